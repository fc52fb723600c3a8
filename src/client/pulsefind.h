// SPDX-License-Identifier: GPL-3.0-or-later
// The pulse search (folding one power-over-time slice at trial periods) and the triplet search
// (three equally spaced strong values in one slice).
#pragma once

// Folds the n powers P of one slice (starting at slice_start in freq_bin's series) with 3, 4 and
// 5 copies and their halvings; offers every fold above the display threshold to best_pulse and
// writes the most significant fold above the full threshold. thresh is not used: the configured
// pulse_thresh enters through t_funct. Folds are measured against the slice mean of
// pulsefind_mean.h. Returns 0; raises on failure.
int find_pulse(const float* P, int n, float thresh, int slice_start, int freq_bin);
// find_pulse of a slice whose slice_sum the caller has already made.
int find_pulse_summed(const float* P, int n, float sum, int slice_start, int freq_bin);
// find_pulse of a slice whose pulse_slice_mean (pulsefind_mean.h) the caller has already made.
int find_pulse_at_mean(const float* P, int n, float mean, int slice_start, int freq_bin);

// Lets tests compare the two orders of the search of short slices (on by default): all top-level
// maxima of a copy count first, or each fold in turn. Both give the same results.
void pulse_search_maxima_first(bool on);

// P[0] + P[1] + ... + P[n - 1], added in that order from 0: the slice mean of both searches
// (unless the work unit asks for the robust one for the pulse search).
float slice_sum(const float* P, int n);
// sums[k] = slice_sum(x + starts[k], n) for k = 0 .. count - 1, several slices at a time.
void slice_sums(const float* x, const int* starts, int count, int n, float* sums);

// Halving levels of a slice of n values: 1 plus the number of k >= 0 with 32 * 2^k <= n.
int pulse_levels(int n);

// The m start offsets of the copies folded at trial value p (period p / (m - 1) bins): copy k
// starts k periods in, rounded to the nearest bin.
void fold_offsets(int p, int m, int* o);

// Threshold per folded copy [slice means] for a profile of d bins made of a copies, cached.
float t_funct(int d, int a);

// The x with log_upper_gamma(a, x) == y to relative tolerance tol; 0 when the search fails.
float invert_log_upper_gamma(float y, float a, float tol);

// Writes every triplet of the n powers P whose values reach thresh times the slice mean.
// Returns 0; raises on failure.
int find_triplets(const float* P, int n, float thresh, int slice_start, int freq_bin);
// find_triplets of a slice whose slice_sum the caller has already made.
int find_triplets_summed(const float* P, int n, float thresh, float sum, int slice_start, int freq_bin);
// True only when no value of the n values P can reach thresh times their slice mean, shown by a
// bound that needs no exact sum: find_triplets_summed would then find no candidate. False proves
// nothing. factor = triplet_reach_factor(n, thresh), made once for all slices of a length.
double triplet_reach_factor(int n, float thresh);
bool triplet_threshold_out_of_reach(const float* P, int n, double factor);
// Counts the operations of find_triplets_summed on a slice of n values without a candidate.
void count_triplet_search_skipped(int n);
