// SPDX-License-Identifier: GPL-3.0-or-later
// The Gaussian search: fits the beam's shape to one frequency bin's power over time.
#pragma once

// Tables derived from pot_params at the first GaussFit of the process (64-byte aligned, kept).
extern float* f_weight;      // w(0) .. w(stop - 1), at least isigma + 1 of them
extern float* f_vweight;     // 2 * stop - 1 floats, w(|m|) at index stop - 1 + m
extern float* f_PeakFilter;  // 2 * isigma + 1 floats: peak_scale * w(|j|) at isigma + j
extern float* f_BoxFilter;   // 4 * isigma + 1 floats, each 1 / (N - 4 * isigma - 1)
extern float peak_scale;     // 1 / sum of the Gaussian's weights over -isigma .. isigma

// Counts the tables' set-up as done, for a restart whose checkpoint lies after the work unit's
// first fit: the operation count it restores holds it already.
void gauss_tables_counted_before();

// Searches the gauss_pot_length powers P of frequency bin b of the current pair (transform
// length L) for Gaussians, reporting through ChooseGaussEvent; P is normalised in place to mean 1
// when it gets as far as the fit. Returns 0; raises on failure. The same as gauss_screen_bin
// and GaussFitScreened.
int GaussFit(float* P, int L, int b);

// What GaussFit learns from a bin's powers alone before it fits anything: a pure function of the
// powers, so that many bins can be screened side by side, each in its own vector lane.
struct gauss_screen_t {
    float total = 0.0f;      // sum of the powers
    float scale = 0.0f;      // N / total: the normalisation, where total is positive
    float max_power = 0.0f;  // the largest normalised power, at least 0
    int centre = 0;          // [cells] where the strongest window of isigma powers points, clamped
    float mean = 0.0f;       // mean of the normalised powers outside +-2 isigma around centre
    float peak = 0.0f;       // peak_scale * beam-weighted excess over mean within +-isigma
};

// The window the screen works with: N powers, the half width isigma, the centres start ..
// stop - 1, w(0) .. w(isigma) and peak_scale.
struct gauss_window {
    int N = 0, isigma = 0, start = 0, stop = 0;
    const float* weight = nullptr;
    float peak_scale = 0.0f;
};

// Bins that GaussScreen screens at once.
constexpr int GAUSS_BATCH = 16;

// Screens the count (1 .. GAUSS_BATCH) bins at P + j * N into out[j], with the tables of the
// current work unit (made at the first call). GaussFitScreened(P + j * N, L, b, out[j]) then
// does what GaussFit would.
void GaussScreen(const float* P, int count, gauss_screen_t* out);
int GaussFitScreened(float* P, int L, int b, const gauss_screen_t& s);

// The screen of count bins at P + j * w.N (count <= GAUSS_BATCH): in vector lanes when the
// processor has AVX2, one bin at a time by gauss_screen_bin otherwise; the same bits.
void gauss_screen_bins(const float* P, int count, const gauss_window& w, gauss_screen_t* out);
void gauss_screen_bin(const float* P, const gauss_window& w, gauss_screen_t* out);

// out[c] = src[c] * filter[taps - 1] + src[c + 1] * filter[taps - 2] + ... + src[c + taps - 1] *
// filter[0], added in that order from 0, for c = lo .. hi - 1: the box and peak convolutions.
// gauss_convolve uses AVX2 when the processor has it; all three give the same bits.
void gauss_convolve(float* out, const float* src, const float* filter, int taps, int lo, int hi);
void gauss_convolve_sse(float* out, const float* src, const float* filter, int taps, int lo, int hi);
void gauss_convolve_scalar(float* out, const float* src, const float* filter, int taps, int lo, int hi);

// Scores one fit, keeps it as best_gaussian when it beats the best and writes it when it passes
// the reporting thresholds. Returns 0 or the result of result_gaussian.
int ChooseGaussEvent(int c, float peak, float mean, float chisq, float null_chisq, int b, float sigma,
                     float max_power, const float* P);

// Chi-square per bin of the Gaussian (centre c, height peak over mean) against the N powers P,
// and through null_chisq that of a flat line; weighted by the spectra per cell of the current
// GaussFit's transform length. The terms in vector lanes when the processor has AVX2, their
// sums in the cells' order; gauss_chi_square_scalar gives the same bits.
float gauss_chi_square(const float* P, int N, int c, float peak, float mean, const float* vweight,
                       float* null_chisq);
float gauss_chi_square_scalar(const float* P, int N, int c, float peak, float mean, const float* vweight,
                              float* null_chisq);

// ln Q(a, x), the log of the regularised upper incomplete gamma function, by continued fraction.
float log_upper_gamma(float a, float x);

// An upper bound, with a margin, of the score ChooseGaussEvent computes from log_upper_gamma:
// ln Q(a_fit, x_fit) - S1 + S2 - ln Q(a_null, x_null), from x^(a - 1) e^-x <= Gamma(a, x) <=
// x^(a - 1) e^-x * x / (x - a + 1), true for a >= 1 and x > a - 1; HUGE_VAL outside them, and
// where x - a + 1 exceeds 2^125 (NaN and infinity included).
double gauss_score_bound(float a_fit, float x_fit, float a_null, float x_null, float S1, float S2);
