// SPDX-License-Identifier: GPL-3.0-or-later
// The progress estimate: work weights, the size of one weight unit for a plan, and the fraction
// done reported to the host runtime.
#pragma once

extern double progress;       // estimated fraction of the work done, 0..1; saved in the checkpoint
extern double remaining;      // 1 - fraction of plan pairs passed; 1.0 until the walk sets it
extern double progress_unit;  // progress per unit of work weight; holds a single-precision value

// Work weights [units: microseconds of CPU time where they were measured]. Each is what that
// piece of the walk costs in this program, so that the fraction done follows the CPU time.
double spike_weight(int L, int nsamples, bool with_pot);  // transforms and spike search of one pair
double chirp_weight(int nsamples);                        // de-chirping all samples for one pair
double gauss_weight(int spectra);                         // Gaussian search of one frequency bin
double pulse_weight(int n);                               // pulse (and triplet) search of one slice
double triplet_weight(int n);                             // triplet search alone of one slice

// Pair i of the plan (ChirpFftPairs): its transforms and spike search, and its de-chirp when the
// samples of the pair before cannot serve it (another chirp, or transformed in place). A pure
// function of the plan, so that a restart charges what the interrupted run would have.
double spectra_weight(int i, int nsamples);

// The progress per weight unit for the plan's first num_cfft pairs (ChirpFftPairs), rounded to
// single precision; infinite for an empty plan.
float compute_progress_unit(int nsamples, int num_cfft);

// Blends the progress p with the plan position (r = remaining) and hands the fraction done to
// the host runtime: p * (1 - c^6) + c^7 with c = 1 - r, p capped at 1.
void report_fraction_done(double p, double r);
