// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit driver: takes one work unit from its file to a finished result.
//
// Order of one run (each step raises zelv_error on failure):
//   read_wu_state: header + samples -> zelv_init_state (counters, best signals, outfile "ab")
//     -> restore_or_start_afresh: restart from "state.zvn" if it exists and can be used, else
//        initialize_for_wu empties "result.zvn" and starts it with "<result>\n" and the header copy
//   zelv_do_work: the analysis, then the sample buffers are freed
//   worker: reports the operation count and finishes through the runtime.
#pragma once

#include <cstdio>

#include "client/analysis_state.h"

// Runs the whole work unit and ends the process; does not return in normal operation.
void worker();

// Reads "work_unit.zvn", resets the state and starts or restores the result. Returns 0.
int read_wu_state();

// Header, then sample data, from the open work unit file. Returns 0 or an error code.
int zelv_parse_wu(FILE* f, analysis_state* s);

// Resets the counters and best signals and opens outfile on "result.zvn" for appending. Returns 0.
int zelv_init_state();

// Restores the checkpoint in "state.zvn" when there is one that can be used (true); else (no
// file, or one that cannot be trusted) starts the result file afresh with initialize_for_wu.
bool restore_or_start_afresh();

// Fresh start only: empties "result.zvn" and writes "<result>\n" and the header copy. Returns 0.
int initialize_for_wu();

// Runs the analysis and frees the sample buffers; returns the analysis result (0 or a code).
int zelv_do_work();
