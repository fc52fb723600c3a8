// SPDX-License-Identifier: GPL-3.0-or-later
// The slice mean the pulse search measures against: the mean of all values, or, when the work
// unit sets analysis_cfg.robust_slice_mean, a robust mean that a strong pulse train does not
// raise, with thresholds that keep the false alarms of the mean of all values. (The triplet
// search keeps the mean of all values: with the robust one a strong train's pulses make
// triplets by the hundred, and the result overflows before the pulse search has seen the train.)
//
// The mean. The robust mean of a slice of n values is the mean of its lowest k = n - n / 10,
// scaled so that noise alone gives the mean of all values. For noise the powers of one frequency
// bin over time are exponentially distributed (the power of a complex Gaussian value:
// chi-square with two degrees of freedom). Written with independent unit exponentials Z_j, the
// i-th smallest of n such values is Z_1 / n + Z_2 / (n - 1) + ... + Z_i / (n - i + 1), so the
// lowest k add up to the sum of w_j Z_j with w_j = (k - j + 1) / (n - j + 1), j = 1 .. k. Their
// expected sum is W = w_1 + ... + w_k, and the scale k / W makes the robust mean's expectation
// the noise power (9 / (9 - ln 10) = 1.3438 for long slices). Exact for every slice length.
//
// Its spread. The same sum has the variance w_1^2 + ... + w_k^2, so the robust mean spreads as
// a mean of nu = W^2 / (w_1^2 + ... + w_k^2) exponential values (nu about 0.85 n for long
// slices, against n for the mean of all values).
//
// The pulse threshold. A fold of a copies of noise sums to X ~ Gamma(a) (in units of the noise
// power), and the robust mean, which leaves out the strong values a crossing fold is made of,
// is nearly independent of it and spreads as Y / nu with Y ~ Gamma(nu). The fold's maximum per
// copy crosses t robust means when X / (Y / nu) > a t, which has the chance
// I(nu / (nu + a t); nu, a) (the regularised incomplete beta function), and t solves
// ln I = -(pulse_thresh + ROBUST_PULSE_THRESH_OFFSET) - ln d, as the gamma tail does for the
// mean of all values. That is the chance for a mean that is independent of the fold. The mean
// of all values holds the fold's own values, which caps the ratio of a short slice's fold (a
// fold of m copies of n values never exceeds n / m means), so its false pulses lie far below
// its gamma tail's chance; the robust mean has no such cap, and its false pulses are those of
// the beta tail. Measured on noise work units (the README's "How faint a signal is found"): a
// gamma threshold against the robust mean, even raised by 3, gave false pulses on 3 of 48 small
// units; the beta tail gave none, as the mean of all values does, so ROBUST_PULSE_THRESH_OFFSET
// is 0. Lowered to -3 it found fainter trains but gave false pulses on the demo's noise.
#pragma once

// Whether this work unit's searches use the robust mean.
bool robust_slice_mean_on();

// Added to pulse_thresh (a negative log-probability) for the robust mean's pulse threshold.
constexpr double ROBUST_PULSE_THRESH_OFFSET = 0.0;

// The pulse search's significance: pulse_thresh, offset with the robust mean.
double pulse_significance();

// The values kept of a slice of n values, n - n / 10, their scale k / W and the robust mean's
// equivalent count nu.
int robust_kept(int n);
double robust_scale(int n);
double robust_dof(int n);

// The robust mean of the n values P (n >= 1): the sum of all values less the n / 10 largest,
// found by selection, not by a sort; the same bits whatever the order of equal values.
float robust_mean(const float* P, int n);

// The slice mean of the pulse search: slice_sum / n, or the robust mean. sum is slice_sum(P, n).
float pulse_slice_mean(const float* P, int n, float sum);

// ln I(x; a, b), the regularised incomplete beta function, for 0 <= x <= 1.
double log_incomplete_beta(double x, double a, double b);

// The pulse threshold per copy [robust means] of a fold of d bins made of a copies of a slice
// of n values, for the significance sig (see above).
float robust_pulse_threshold(int d, int a, int n, double sig);
