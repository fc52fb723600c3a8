// SPDX-License-Identifier: GPL-3.0-or-later
// Folding kernels of the pulse search. Each has a scalar version beside it giving the same bits;
// the dispatching version uses AVX-512 or AVX2 when the processor has it, SSE2 otherwise.
#pragma once

// out[i] = P[i + o[0]] + P[i + o[1]] + ... + P[i + o[m - 1]] summed left to right, i = 0 .. d - 1,
// for m = 3, 4 or 5 copies; returns the maximum of 0 and every out[i].
float fold_copies(const float* P, const int* o, int m, int d, float* out);
float fold_copies_scalar(const float* P, const int* o, int m, int d, float* out);

// out[i] = in[i] + in[i + offset], i = 0 .. d - 1; returns the maximum of 0 and every out[i].
float fold_halve(const float* in, int offset, int d, float* out);
float fold_halve_scalar(const float* in, int offset, int d, float* out);

// The m start offsets of the copies folded at trial value p (period p / q bins, q = m - 1): copy
// k starts k periods in, rounded to the nearest bin, (k p + q / 2) / q; o[0] = 0.
template <int m>
inline void fold_offsets_of(int p, int* o) {
    constexpr int q = m - 1;
    o[0] = 0;
    for (int k = 1; k <= q; ++k) o[k] = (k * p + q / 2) / q;
}

// maxima[k] = fold_copies(P, offsets of p, m, p / (m - 1), ...) for p = hiP - k, k = 0 .. count - 1:
// the top-level maxima of a run of trial values, without the folded profiles.
void fold_maxima(const float* P, int m, int hiP, int count, float* maxima);
void fold_maxima_scalar(const float* P, int m, int hiP, int count, float* maxima);

// The largest value of P[0 .. n-1], the largest of the others (a repeated largest value counts
// twice) and the smallest, NaNs left out; -infinity for a missing one and +infinity for a
// missing smallest.
struct slice_extremes {
    float first, second, least;
};
slice_extremes slice_top_two(const float* P, int n);
slice_extremes slice_top_two_scalar(const float* P, int n);

// Lets tests and benchmarks compare paths: AVX2 is used only when on and the processor has it,
// AVX-512 only together with AVX2.
void fold_dispatch(bool avx2, bool avx512);
