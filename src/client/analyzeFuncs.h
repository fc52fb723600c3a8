// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis main loop.
#pragma once

#include "client/analysis_state.h"

// Analyses the whole work unit: set-up, smoothing, the plan, and the walk from st->pair_index to
// the plan's end; then writes the best signals and "</result>" and closes outfile.
// Before any set-up it refuses with -6, and a text naming the field, a header the walk cannot
// process safely: nsamples not a multiple of 262144; a transform length below 4, giving a number
// of transforms that is not a multiple of 8, above 2 * nsamples / 9 (or, for 131072, more than 8
// transforms); gauss_pot_length, triplet_min, beam_width or angle_range 0; and, once the plan is
// built, an empty plan.
// st is the process's wu_state: the searches, the reporting and the checkpoint find the current
// pair at wu_state.pair_index.
// Returns the result of the final checkpoint (0 in practice); every failure raises zelv_error.
int zelv_analyze(analysis_state* st);
