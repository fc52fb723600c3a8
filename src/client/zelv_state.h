// SPDX-License-Identifier: GPL-3.0-or-later
// The checkpoint state file "state.zvn": how far the analysis has come, the signal count, the
// operation count and the four best signals, so that a restarted process continues there.
//
// Invariants:
//   1. "state.zvn" on disk is always whole, the old one or the new one: a checkpoint writes
//      "state.zvn.tmp", syncs it to the disk and renames it over "state.zvn" [checkpoint].
//   2. The state file records, as <result_len>, the length of "result.zvn" that belongs to it;
//      the result file is flushed and synced before the new state file is written, so the
//      recorded length is always on disk [checkpoint].
//   3. A restart cuts "result.zvn" back to that length and drops an end-of-run text (best
//      signals, "</result>") found before it, so after any kills every signal, the best signals
//      and the closing tag are in the file exactly once [parse_state_file].
//   4. A state file that cannot be trusted (a cut record, block or display array, a missing
//      encoding attribute, a position outside the plan, a result file shorter than recorded)
//      is dropped with a message and the work unit starts afresh [parse_state_file].
//   5. Every number counts only with its closing tag on its line, and the file ends with
//      "<state_end/>": a file of this program's without it was cut and is not used. A file with
//      none of this program's elements (<result_len>, <..._exact>, "<state_end/>") is an older
//      program's and is used only when its head is complete and its Gaussian block (always
//      written) is there [parse_state_file].
//   6. Scores and the Gaussian display threshold are also written exactly (<..._exact>), so a
//      restarted run takes the same "better than the best" decisions as an uninterrupted one.
//   7. <fft_plans> names the transform plans the checkpoint's numbers were computed with
//      ("estimate", also for files without it, or the kept plan file's identity); a restart
//      that cannot use exactly those plans starts the work unit afresh [parse_state_file].
#pragma once

#include "client/analysis_state.h"

// Name of the state file in the slot, and of the file the next one is written to first.
extern const char* const STATE_FILE_NAME;
extern const char* const STATE_TMP_NAME;

// Writes the state file when the runtime says a checkpoint is due, or always when final is true,
// after flushing outfile. Returns 0; raises -1 when the file cannot be created, -3 when a write,
// a flush, the close or the rename fails.
int checkpoint(bool final);

// Restores progress, signal_count, flops, the best signals and the plan position from the state
// file into s and the globals, and cuts "result.zvn" back to the checkpoint. A file that cannot
// be trusted starts the work unit afresh instead (initialize_for_wu). Returns 0; raises -5 when
// the file cannot be opened.
int parse_state_file(analysis_state* s);
