// Folding kernels. Every path adds the copies in the same order (o[0], o[1], ...) element by
// element and keeps a running maximum that only a strictly larger sum replaces, so all paths
// give the same bits.
#include "client/pulsefind_vector.h"

#include <immintrin.h>

#include "platform/platform.h"

namespace {

// Read at every fold: a plain flag, set once at load time, not a guarded static.
bool avx2_on = platform::has_avx2();

// The maximum of the lanes; every lane is +0 or a value that beat it, so no -0 or NaN appears.
inline float lane_max_sse(__m128 v) {
    v = _mm_max_ps(_mm_movehl_ps(v, v), v);
    v = _mm_max_ps(_mm_shuffle_ps(v, v, 1), v);
    return _mm_cvtss_f32(v);
}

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

}  // namespace

float fold_copies_scalar(const float* P, const int* o, int m, int d, float* out) {
    return fold_tail(P, o, m, 0, d, out, 0.0f);
}

float fold_halve_scalar(const float* in, int offset, int d, float* out) {
    return halve_tail(in, offset, 0, d, out, 0.0f);
}

float fold_copies(const float* P, const int* o, int m, int d, float* out) {
    if (avx2_on) {
        switch (m) {
            case 3: return fold_copies_avx2<3>(P, o, d, out);
            case 4: return fold_copies_avx2<4>(P, o, d, out);
            case 5: return fold_copies_avx2<5>(P, o, d, out);
            default: break;
        }
    }
    return fold_copies_sse(P, o, m, d, out);
}

float fold_halve(const float* in, int offset, int d, float* out) {
    return avx2_on ? fold_halve_avx2(in, offset, d, out) : fold_halve_sse(in, offset, d, out);
}

void fold_dispatch_avx2(bool on) { avx2_on = on && platform::has_avx2(); }
