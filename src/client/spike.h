// SPDX-License-Identifier: GPL-3.0-or-later
// The spike search: the strongest bins of one power spectrum, scored, kept as best spike and
// reported when above analysis_cfg.spike_thresh.
#pragma once

#include "client/zelv_header.h"

// Searches one power row of L floats, transform j of the current pair
// (ChirpFftPairs[wu_state.pair_index]).
// Up to analysis_cfg.spikes_per_spectrum spikes are taken, strongest first; each updates
// best_spike before its threshold test. The statistics come from the power kernel; a negative
// max_power (or max_bin) means "absent, search the row", a negative mean_power "absent, average
// the row". Returns 0; reporting failures raise zelv_error.
int FindSpikes(const float* power, int L, int j, const workunit_info& swi, float max_power = -1.0f,
               int max_bin = -1, float mean_power = -1.0f);
