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
//   4. A state file that cannot be trusted is not used: the driver starts the work unit afresh
//      after the message. Not trusted: a cut record, block, display array or number, a missing
//      encoding attribute, an element twice, a checksum that does not match, a position outside
//      the plan, a result length that does not end a record of the result file or whose records
//      are not the signal count [parse_state_file].
//   5. This program's files end with <state_sum> (FNV-1a 64 of all text before it) and
//      "<state_end/>"; a file with any element of this program's that lacks either was cut or
//      changed. Files of the earlier releases (head, <result_len> and the <..._exact> lines, or
//      only the head) are whole when their last line closes a best-signal block, as those
//      releases always ended them [parse_state_file].
//   6. Scores, the Gaussian display threshold and the operation count are also written exactly
//      (<..._exact>), so a restarted run takes the same "better than the best" decisions as an
//      uninterrupted one and claims the same operations.
//   7. <fft_plans> names the transform plans the checkpoint's numbers were computed with
//      ("estimate", also for files without it, or the kept plan file's identity); a restart
//      that cannot use exactly those plans starts the work unit afresh [parse_state_file].
//   8. A checkpoint between two slices of a spike-only batch has the head of the moment the
//      batch began (the pair before it finished, the signal count, operations, progress and
//      result length of then), so a reader that knows no batches cuts the result back and redoes
//      the whole batch; <batch_...> elements carry the figures of the slices done, from which
//      this program continues [checkpoint_inside_batch, parse_state_file].
#pragma once

#include "client/analysis_state.h"

// Name of the state file in the slot, and of the file the next one is written to first.
extern const char* const STATE_FILE_NAME;
extern const char* const STATE_TMP_NAME;

// Writes the state file when the runtime says a checkpoint is due, or always when final is true,
// after flushing outfile. Returns 0; raises -1 when the file cannot be created, -3 when a write,
// a flush, the close or the rename fails.
int checkpoint(bool final);

// Notes the figures of the moment a spike-only batch starting at pair b begins (its first slice).
void begin_spike_only_batch(analysis_state& s, int b);

// checkpoint(false) between two slices of the spike-only batch begun last, after slices_done of
// its eight. Returns what checkpoint returns; raises as it does.
int checkpoint_inside_batch(analysis_state& s, int slices_done);

// What parse_state_file returns for a state file it did not use.
constexpr int STATE_UNUSABLE = 1;

// Restores progress, signal_count, flops, the best signals, the de-chirped slices and the plan
// position from the state file into s and the globals, and cuts "result.zvn" back to the
// checkpoint. Returns 0; STATE_UNUSABLE, with a message and the file removed, when the file
// cannot be trusted (nothing is restored then); raises -5 when the file cannot be opened.
int parse_state_file(analysis_state* s);
