// SPDX-License-Identifier: GPL-3.0-or-later
// The progress estimate: work weights, the size of one weight unit for a plan, and the fraction
// done reported to the host runtime.
#pragma once

extern double progress;       // estimated fraction of the work done, 0..1; saved in the checkpoint
extern double remaining;      // 1 - fraction of plan pairs passed; 1.0 until the walk sets it
extern double progress_unit;  // progress per unit of work weight; holds a single-precision value

// Work weights [units].
double spike_weight(int L);               // spike search over all transforms of one pair of length L
double gauss_weight();                    // Gaussian search of one pair
double pulse_weight(double n, int m);     // pulse search, power-over-time length n
double triplet_weight();                  // triplet search of one pair
constexpr double CHIRP_WEIGHT = 2.0;      // a pair that needs new de-chirped samples

// The progress per weight unit for the plan's first num_cfft pairs (ChirpFftPairs), rounded to
// single precision; infinite for an empty plan.
float compute_progress_unit(int nsamples, int num_cfft);

// Blends the progress p with the plan position (r = remaining) and hands the fraction done to
// the host runtime: p * (1 - c^6) + c^7 with c = 1 - r, p capped at 1.
void report_fraction_done(double p, double r);
