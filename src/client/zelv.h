// SPDX-License-Identifier: GPL-3.0-or-later
// Sample data decoding: the work unit's samples after the header, as complex floats.
#pragma once

#include <cstdio>

#include "client/analysis_state.h"

// Decodes swi.nsamples samples of the data type in swi from f, which stands after the header's
// closing line, into two 32-byte aligned buffers (work_samples, samples) owned by s from then on.
// Returns 0; raises zelv_error on failure.
int zelv_parse_data(FILE* f, analysis_state* s);

// Frees both sample buffers of s and clears their pointers (a second call does nothing).
void zelv_free_samples(analysis_state* s);
