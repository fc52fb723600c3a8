// SPDX-License-Identifier: GPL-3.0-or-later
// Baseline smoothing. The cache (transform and arrays of the last chunk size) lives for the
// process: the program smooths once per run, tests and benchmarks call it repeatedly.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/analyzeFuncs_vector.h"
#include "client/zelv_error.h"
#include "runtime/grelt_api.h"

namespace {

struct smooth_cache {
    int chunk_size = 0;         // C the cache was made for; 0: none yet
    fft_setup* setup = nullptr;
    float* power = nullptr;     // C floats
    sample_t* work = nullptr;   // C samples
};

smooth_cache cache;

void prepare_cache(int C) {
    if (cache.chunk_size == C) return;
    if (cache.chunk_size) {
        fft_setup_free(cache.setup);
        zelv_aligned_free(cache.power);
        zelv_aligned_free(cache.work);
        cache = smooth_cache();
    }
    cache.power = static_cast<float*>(zelv_aligned_malloc(static_cast<size_t>(C) * sizeof(float)));
    if (!cache.power) {
        std::fputs("Could not allocate Power Spectrum array in v_BaseLineSmooth()\n", stdout);
        grelt_exit(1);
    }
    std::memset(cache.power, 0, static_cast<size_t>(C) * sizeof(float));
    cache.work = static_cast<sample_t*>(zelv_aligned_malloc(static_cast<size_t>(C) * sizeof(sample_t)));
    cache.chunk_size = C;
    // Without the work array or the transform nothing can be smoothed; going on would write
    // through a null pointer, so this ends the run like the power array's failure.
    if (!cache.work || fft_setup_create(&cache.setup, order_of(C), FFT_HINT_ACCURATE) != 0) {
        std::fputs("Could not allocate work array or transform in v_BaseLineSmooth()\n", stdout);
        grelt_exit(1);
    }
}

inline void scale_bin(sample_t& x, float s) {
    const float inv = 1.0f / s;
    x.re = x.re * inv;
    x.im = x.im * inv;
}

// Divides every bin of X by sqrt(0.5 * mean power of its boxcar). Position q stands for bin
// (q + C/2) mod C, so the boxcar runs across the band from the most negative frequency up.
void flatten_spectrum(sample_t* X, const float* P, int C, int B) {
    const int h = C / 2, w = B / 2;
    const int mask = C - 1;
    auto at = [&](int q) { return (q + h) & mask; };
    const float invB = 1.0f / static_cast<float>(B);
    float sum = 0.0f;
    for (int q = 0; q < B; ++q) sum += P[at(q)];
    float mean = sum * invB;
    float s = std::sqrt(0.5f * mean);
    for (int q = 0; q < w; ++q) scale_bin(X[at(q)], s);
    for (int t = 0; t < C - B; ++t) {
        mean = mean + (P[at(B + t)] - P[at(t)]) * invB;
        s = std::sqrt(0.5f * mean);
        scale_bin(X[at(w + t)], s);
    }
    for (int q = w + C - B; q < C; ++q) scale_bin(X[at(q)], s);
}

void smooth_chunk(sample_t* chunk, int C, int B, double& flops) {
    sample_t* X = cache.work;
    float* P = cache.power;
    std::memcpy(X, chunk, static_cast<size_t>(C) * sizeof(sample_t));
    fft_pos(cache.setup, X, X, nullptr);
    flops += 3.0 * C;
    for (int i = 0; i < C; ++i) P[i] = X[i].re * X[i].re + X[i].im * X[i].im;
    flatten_spectrum(X, P, C, B);
    fft_neg_inplace(cache.setup, X, nullptr);
    flops += 10.0 * C + 10.0 * C * order_of(C);
    const float invC = 1.0f / static_cast<float>(C);
    for (int i = 0; i < C; ++i) {
        chunk[i].re = X[i].re * invC;
        chunk[i].im = X[i].im * invC;
    }
}

}  // namespace

int v_BaseLineSmooth(sample_t* samples, int N, int B, int C, double& flops) {
    // A chunk size that is not a power of two would make the transform read past the work array.
    if (C < 2 || (C & (C - 1)) != 0) ZELV_RAISE(-6, "bsmooth_chunk_size is not a power of two in v_BaseLineSmooth()");
    if (B < 1 || B > C) ZELV_RAISE(-6, "bsmooth_boxcar_length is outside 1 to bsmooth_chunk_size in v_BaseLineSmooth()");
    prepare_cache(C);
    for (long k = 0; (k + 1) * static_cast<long>(C) <= N; ++k) smooth_chunk(samples + k * C, C, B, flops);
    return 0;
}
