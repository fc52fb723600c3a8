// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/analysis_state.h"

// Defines the globals the walk shares.
analysis_state wu_state;
MFILE outfile;
// set_up copies this into a zero credit_rate.
double credit_multiplier = 2.85;
