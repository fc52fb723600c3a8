// SPDX-License-Identifier: GPL-3.0-or-later
// Folding kernels. Every path adds the copies in the same order (o[0], o[1], ...) element by
// element and keeps a running maximum that only a strictly larger sum replaces, so all paths
// give the same bits.
#include "client/pulsefind_vector.h"


#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/platform.h"

#if ZELV_X86
#include <immintrin.h>
#endif

namespace {

// Read at every fold: plain flags, set once at load time, not guarded statics.
bool avx2_on = platform::has_avx2();
bool avx512_on = avx2_on && platform::has_avx512f();

#if ZELV_X86
// The maximum of the lanes; every lane is +0 or a value that beat it, so no -0 or NaN appears.
inline float lane_max_sse(__m128 v) {
    v = _mm_max_ps(_mm_movehl_ps(v, v), v);
    v = _mm_max_ps(_mm_shuffle_ps(v, v, 1), v);
    return _mm_cvtss_f32(v);
}
#endif  // ZELV_X86

// Scalar tail of every path.
float fold_tail(const float* P, const int* o, int m, int from, int d, float* out, float M) {
    for (int i = from; i < d; ++i) {
        float s = P[i + o[0]];
        for (int k = 1; k < m; ++k) s += P[i + o[k]];
        out[i] = s;
        if (s > M) M = s;
    }
    return M;
}

float halve_tail(const float* in, int offset, int from, int d, float* out, float M) {
    for (int i = from; i < d; ++i) {
        const float s = in[i] + in[i + offset];
        out[i] = s;
        if (s > M) M = s;
    }
    return M;
}

#if ZELV_X86
// _mm_max_ps(s, M) returns M unless s > M, the scalar rule.
float fold_copies_sse(const float* P, const int* o, int m, int d, float* out) {
    __m128 M = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= d; i += 4) {
        __m128 s = _mm_loadu_ps(P + i + o[0]);
        for (int k = 1; k < m; ++k) s = _mm_add_ps(s, _mm_loadu_ps(P + i + o[k]));
        _mm_storeu_ps(out + i, s);
        M = _mm_max_ps(s, M);
    }
    return fold_tail(P, o, m, i, d, out, lane_max_sse(M));
}

float fold_halve_sse(const float* in, int offset, int d, float* out) {
    __m128 M = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= d; i += 4) {
        const __m128 s = _mm_add_ps(_mm_loadu_ps(in + i), _mm_loadu_ps(in + i + offset));
        _mm_storeu_ps(out + i, s);
        M = _mm_max_ps(s, M);
    }
    return halve_tail(in, offset, i, d, out, lane_max_sse(M));
}

__attribute__((target("avx2"))) float lane_max_avx2(__m256 v) {
    return lane_max_sse(_mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v)));
}

// The sum of copies 0 .. m-1 of eight elements, added in copy order.
template <int m>
__attribute__((target("avx2"))) inline __m256 copies8(const float* const c[5], int i) {
    __m256 s = _mm256_loadu_ps(c[0] + i);
    for (int k = 1; k < m; ++k) s = _mm256_add_ps(s, _mm256_loadu_ps(c[k] + i));
    return s;
}

// One loop per copy count, the copies' start addresses hoisted and sixteen elements a step with
// two maxima, so the loads of both halves are in flight together.
template <int m>
__attribute__((target("avx2"))) float fold_copies_avx2(const float* P, const int* o, int d, float* out) {
    const float* c[5];
    for (int k = 0; k < m; ++k) c[k] = P + o[k];
    __m256 M0 = _mm256_setzero_ps(), M1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= d; i += 16) {
        const __m256 s0 = copies8<m>(c, i), s1 = copies8<m>(c, i + 8);
        _mm256_storeu_ps(out + i, s0);
        _mm256_storeu_ps(out + i + 8, s1);
        M0 = _mm256_max_ps(s0, M0);
        M1 = _mm256_max_ps(s1, M1);
    }
    if (i + 8 <= d) {
        const __m256 s0 = copies8<m>(c, i);
        _mm256_storeu_ps(out + i, s0);
        M0 = _mm256_max_ps(s0, M0);
        i += 8;
    }
    return fold_tail(P, o, m, i, d, out, lane_max_avx2(_mm256_max_ps(M1, M0)));
}

__attribute__((target("avx2"))) float fold_halve_avx2(const float* in, int offset, int d, float* out) {
    __m256 M = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= d; i += 8) {
        const __m256 s = _mm256_add_ps(_mm256_loadu_ps(in + i), _mm256_loadu_ps(in + i + offset));
        _mm256_storeu_ps(out + i, s);
        M = _mm256_max_ps(s, M);
    }
    return halve_tail(in, offset, i, d, out, lane_max_avx2(M));
}

// The maximum of 0 and the sums of copies 0 .. m-1 of d elements, nothing stored: the last
// d mod 8 elements are loaded under a mask, whose masked-off lanes load +0 (sum +0, which never
// beats the running maximum) without touching their memory.
template <int m>
__attribute__((target("avx2"))) float fold_max_avx2(const float* const c[5], int d) {
    __m256 M0 = _mm256_setzero_ps(), M1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= d; i += 16) {
        M0 = _mm256_max_ps(copies8<m>(c, i), M0);
        M1 = _mm256_max_ps(copies8<m>(c, i + 8), M1);
    }
    if (i + 8 <= d) {
        M0 = _mm256_max_ps(copies8<m>(c, i), M0);
        i += 8;
    }
    if (i < d) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(d - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        __m256 s = _mm256_maskload_ps(c[0] + i, lanes);
        for (int k = 1; k < m; ++k) s = _mm256_add_ps(s, _mm256_maskload_ps(c[k] + i, lanes));
        M1 = _mm256_max_ps(s, M1);
    }
    return lane_max_avx2(_mm256_max_ps(M1, M0));
}

template <int m>
__attribute__((target("avx2"))) void fold_maxima_avx2(const float* P, int hiP, int count, float* maxima) {
    for (int k = 0; k < count; ++k) {
        const int p = hiP - k;
        int o[5];
        fold_offsets_of<m>(p, o);
        const float* c[5];
        for (int j = 0; j < m; ++j) c[j] = P + o[j];
        maxima[k] = fold_max_avx2<m>(c, p / (m - 1));
    }
}

#endif  // ZELV_X86
template <int m>
void fold_maxima_plain(const float* P, int hiP, int count, float* maxima) {
    for (int k = 0; k < count; ++k) {
        const int p = hiP - k;
        int o[5];
        fold_offsets_of<m>(p, o);
        float M = 0.0f;
        for (int i = 0; i < p / (m - 1); ++i) {
            float s = P[i + o[0]];
            for (int j = 1; j < m; ++j) s += P[i + o[j]];
            if (s > M) M = s;
        }
        maxima[k] = M;
    }
}

#if ZELV_X86
// Per lane the largest value, the second largest and the smallest; a NaN x leaves each as it
// was (max and min return their second operand when one is NaN).
__attribute__((target("avx2"))) slice_extremes slice_top_two_avx2(const float* P, int n) {
    const __m256 none = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 first = none, second = none, least = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(P + i);
        second = _mm256_max_ps(_mm256_min_ps(first, x), second);
        first = _mm256_max_ps(x, first);
        least = _mm256_min_ps(x, least);
    }
    alignas(32) float f[8], s[8], l[8];
    _mm256_store_ps(f, first);
    _mm256_store_ps(s, second);
    _mm256_store_ps(l, least);
    slice_extremes e = slice_top_two_scalar(P + i, n - i);
    for (int k = 0; k < 8; ++k) {
        // Merging lane k's two into the running two: the larger first wins, the loser competes
        // for second.
        e.second = std::max(e.second, std::max(s[k], std::min(f[k], e.first)));
        e.first = std::max(e.first, f[k]);
        e.least = std::min(e.least, l[k]);
    }
    return e;
}

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source and warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512: sixteen lanes, the rest as the AVX2 path. Measured here (bench_pot), the wider
// steps pay only on long folds: below 256 elements the AVX2 path takes them, and masked tails
// were slower than the narrower steps.

// The maximum of the lanes, as lane_max_sse.
__attribute__((target("avx512f"))) inline float lane_max_avx512(__m512 v) {
    const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    const __m256 m8 = _mm256_max_ps(hi, _mm512_castps512_ps256(v));
    return lane_max_sse(_mm_max_ps(_mm256_extractf128_ps(m8, 1), _mm256_castps256_ps128(m8)));
}

template <int m>
__attribute__((target("avx512f"))) inline __m512 copies16(const float* const c[5], int i) {
    __m512 s = _mm512_loadu_ps(c[0] + i);
    for (int k = 1; k < m; ++k) s = _mm512_add_ps(s, _mm512_loadu_ps(c[k] + i));
    return s;
}

template <int m>
__attribute__((target("avx512f"))) float fold_copies_avx512(const float* P, const int* o, int d, float* out) {
    const float* c[5];
    for (int k = 0; k < m; ++k) c[k] = P + o[k];
    __m512 M0 = _mm512_setzero_ps(), M1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= d; i += 32) {
        const __m512 s0 = copies16<m>(c, i), s1 = copies16<m>(c, i + 16);
        _mm512_storeu_ps(out + i, s0);
        _mm512_storeu_ps(out + i + 16, s1);
        M0 = _mm512_max_ps(s0, M0);
        M1 = _mm512_max_ps(s1, M1);
    }
    if (i + 16 <= d) {
        const __m512 s0 = copies16<m>(c, i);
        _mm512_storeu_ps(out + i, s0);
        M0 = _mm512_max_ps(s0, M0);
        i += 16;
    }
    float M = lane_max_avx512(_mm512_max_ps(M1, M0));
    if (i + 8 <= d) {
        const __m256 s = copies8<m>(c, i);
        _mm256_storeu_ps(out + i, s);
        M = std::max(lane_max_avx2(s), M);
        i += 8;
    }
    return fold_tail(P, o, m, i, d, out, M);
}

__attribute__((target("avx512f"))) float fold_halve_avx512(const float* in, int offset, int d, float* out) {
    const float* far = in + offset;
    __m512 M0 = _mm512_setzero_ps(), M1 = _mm512_setzero_ps();
    int i = 0;
    for (; i + 32 <= d; i += 32) {
        const __m512 s0 = _mm512_add_ps(_mm512_loadu_ps(in + i), _mm512_loadu_ps(far + i));
        const __m512 s1 = _mm512_add_ps(_mm512_loadu_ps(in + i + 16), _mm512_loadu_ps(far + i + 16));
        _mm512_storeu_ps(out + i, s0);
        _mm512_storeu_ps(out + i + 16, s1);
        M0 = _mm512_max_ps(s0, M0);
        M1 = _mm512_max_ps(s1, M1);
    }
    if (i + 16 <= d) {
        const __m512 s0 = _mm512_add_ps(_mm512_loadu_ps(in + i), _mm512_loadu_ps(far + i));
        _mm512_storeu_ps(out + i, s0);
        M0 = _mm512_max_ps(s0, M0);
        i += 16;
    }
    return halve_tail(in, offset, i, d, out, lane_max_avx512(_mm512_max_ps(M1, M0)));
}

#pragma GCC diagnostic pop

constexpr int AVX512_FROM = 256;  // fold length [elements] from which the AVX-512 path runs
#endif  // ZELV_X86

}  // namespace

float fold_copies_scalar(const float* P, const int* o, int m, int d, float* out) {
    return fold_tail(P, o, m, 0, d, out, 0.0f);
}

float fold_halve_scalar(const float* in, int offset, int d, float* out) {
    return halve_tail(in, offset, 0, d, out, 0.0f);
}

float fold_copies(const float* P, const int* o, int m, int d, float* out) {
#if !ZELV_X86
    return fold_copies_scalar(P, o, m, d, out);
#else
    if (avx512_on && d >= AVX512_FROM) {
        switch (m) {
            case 3: return fold_copies_avx512<3>(P, o, d, out);
            case 4: return fold_copies_avx512<4>(P, o, d, out);
            case 5: return fold_copies_avx512<5>(P, o, d, out);
            default: break;
        }
    }
    if (avx2_on) {
        switch (m) {
            case 3: return fold_copies_avx2<3>(P, o, d, out);
            case 4: return fold_copies_avx2<4>(P, o, d, out);
            case 5: return fold_copies_avx2<5>(P, o, d, out);
            default: break;
        }
    }
    return fold_copies_sse(P, o, m, d, out);
#endif
}

float fold_halve(const float* in, int offset, int d, float* out) {
#if !ZELV_X86
    return fold_halve_scalar(in, offset, d, out);
#else
    if (avx512_on && d >= AVX512_FROM) return fold_halve_avx512(in, offset, d, out);
    return avx2_on ? fold_halve_avx2(in, offset, d, out) : fold_halve_sse(in, offset, d, out);
#endif
}

void fold_maxima_scalar(const float* P, int m, int hiP, int count, float* maxima) {
    switch (m) {
        case 3: return fold_maxima_plain<3>(P, hiP, count, maxima);
        case 4: return fold_maxima_plain<4>(P, hiP, count, maxima);
        default: return fold_maxima_plain<5>(P, hiP, count, maxima);
    }
}

void fold_maxima(const float* P, int m, int hiP, int count, float* maxima) {
    if (!ZELV_X86 || !avx2_on) return fold_maxima_scalar(P, m, hiP, count, maxima);
#if ZELV_X86
    switch (m) {
        case 3: return fold_maxima_avx2<3>(P, hiP, count, maxima);
        case 4: return fold_maxima_avx2<4>(P, hiP, count, maxima);
        default: return fold_maxima_avx2<5>(P, hiP, count, maxima);
    }
#endif
}

slice_extremes slice_top_two_scalar(const float* P, int n) {
    slice_extremes e{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::infinity()};
    for (int i = 0; i < n; ++i) {
        const float x = P[i];
        if (std::isnan(x)) continue;
        if (x > e.first) {
            e.second = e.first;
            e.first = x;
        } else if (x > e.second) {
            e.second = x;
        }
        if (x < e.least) e.least = x;
    }
    return e;
}

slice_extremes slice_top_two(const float* P, int n) {
#if ZELV_X86
    if (avx2_on) return slice_top_two_avx2(P, n);
#endif
    return slice_top_two_scalar(P, n);
}

void fold_dispatch(bool avx2, bool avx512) {
    avx2_on = avx2 && platform::has_avx2();
    avx512_on = avx2_on && avx512 && platform::has_avx512f();
}
