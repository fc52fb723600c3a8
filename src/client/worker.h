// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit driver: takes one work unit from its file to a finished result.
//
// Order of one run (each step raises zelv_error on failure):
//   read_wu_state: header + samples -> zelv_init_state (counters, best signals, outfile "ab")
//     -> restart from "state.zvn" if it exists, else initialize_for_wu empties "result.zvn"
//        and starts it with "<result>\n" and the header copy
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

// Fresh start only: empties "result.zvn" and writes "<result>\n" and the header copy. Returns 0.
int initialize_for_wu();

// Runs the analysis and frees the sample buffers; returns the analysis result (0 or a code).
int zelv_do_work();
