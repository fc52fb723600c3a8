// De-chirp, power with statistics and transposition. Each kernel has a scalar version that
// defines the result; the vector paths repeat its operations in the same order, element by
// element, so the bits are equal (no fused multiply-add, no reordered sums).
#include "client/analyzeFuncs_vector.h"

#include <immintrin.h>

#include <cstring>

#include "platform/platform.h"

namespace vec_detail {
extern bool use_avx2;
}

namespace {

constexpr double TWO_52 = 4503599627370496.0;

// Phase factor of the quadratic: g = (rate / 2) / sample_rate^2 [cycles / sample^2].
double chirp_g(double chirp_rate, double sample_rate) {
    return (chirp_rate * 0.5) / (sample_rate * sample_rate);
}

// (cos 2 pi f, sin 2 pi f) for f in [-0.5, 0.5], from polynomials for the quarter angle, doubled
// twice with one first-order length correction.
inline void unit_rotation(float f, float& COS, float& SIN) {
    const float E = f * f;
    const float E2 = E * E;
    const float S = f * ((1.5707963705062866f - 0.6459636092185974f * E) +
                         E2 * (0.07968197762966156f - 0.004607575014233589f * E));
    const float C = (1.0f - 1.233697772026062f * E) + E2 * (0.2536086142063141f - 0.020439162850379944f * E);
    const float S2 = 2.0f * S * C;
    const float C2 = C * C - S * S;
    const float k = (2.0f - C2 * C2) - S2 * S2;
    SIN = 2.0f * S2 * C2 * k;
    COS = (C2 * C2 - S2 * S2) * k;
}

// Fractional part of g * n^2 (rounded to nearest, ties to even), rounded to single precision.
inline float chirp_fraction(double g, double round_const, int n) {
    const double nd = n;
    const double x = g * (nd * nd);
    return static_cast<float>(x - ((x + round_const) - round_const));
}

inline void rotate_one(const sample_t& in, sample_t& out, float COS, float SIN) {
    const float re = in.re, im = in.im;
    out.re = re * COS - im * SIN;
    out.im = im * COS + re * SIN;
}

void dechirp_range_scalar(const sample_t* in, sample_t* out, double g, double rc, int from, int to) {
    for (int n = from; n < to; ++n) {
        float COS, SIN;
        unit_rotation(chirp_fraction(g, rc, n), COS, SIN);
        rotate_one(in[n], out[n], COS, SIN);
    }
}

// ---- SSE2 (every x86-64): four samples per step ----

inline __m128 rotation_poly_sse(__m128 f, __m128* SIN) {
    const __m128 E = _mm_mul_ps(f, f);
    const __m128 E2 = _mm_mul_ps(E, E);
    const __m128 S = _mm_mul_ps(
        f, _mm_add_ps(_mm_sub_ps(_mm_set1_ps(1.5707963705062866f), _mm_mul_ps(_mm_set1_ps(0.6459636092185974f), E)),
                      _mm_mul_ps(E2, _mm_sub_ps(_mm_set1_ps(0.07968197762966156f),
                                                _mm_mul_ps(_mm_set1_ps(0.004607575014233589f), E)))));
    const __m128 C = _mm_add_ps(
        _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(1.233697772026062f), E)),
        _mm_mul_ps(E2, _mm_sub_ps(_mm_set1_ps(0.2536086142063141f), _mm_mul_ps(_mm_set1_ps(0.020439162850379944f), E))));
    const __m128 S2 = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.0f), S), C);
    const __m128 C2 = _mm_sub_ps(_mm_mul_ps(C, C), _mm_mul_ps(S, S));
    const __m128 k = _mm_sub_ps(_mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(C2, C2)), _mm_mul_ps(S2, S2));
    *SIN = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.0f), S2), C2), k);
    return _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(C2, C2), _mm_mul_ps(S2, S2)), k);
}

inline __m128d fraction_sse(__m128d nd, __m128d g, __m128d rc) {
    const __m128d x = _mm_mul_pd(g, _mm_mul_pd(nd, nd));
    return _mm_sub_pd(x, _mm_sub_pd(_mm_add_pd(x, rc), rc));
}

// (re, im) x (COS, SIN) for two samples: re*COS - im*SIN, im*COS + re*SIN. a - b is computed as
// a + (-b), which is the same operation in IEEE arithmetic.
inline __m128 complex_rotate_sse(__m128 v, __m128 cc, __m128 ss) {
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 neg_even = _mm_castsi128_ps(_mm_set_epi32(0, static_cast<int>(0x80000000u), 0,
                                                           static_cast<int>(0x80000000u)));
    return _mm_add_ps(_mm_mul_ps(v, cc), _mm_xor_ps(_mm_mul_ps(swapped, ss), neg_even));
}

void dechirp_steps4(const sample_t* in, sample_t* out, double g, double rc, int from, int to) {
    const __m128d gv = _mm_set1_pd(g), rcv = _mm_set1_pd(rc);
    int n = from;
    for (; n + 4 <= to; n += 4) {
        const double base = n;
        const __m128d n01 = _mm_set_pd(base + 1, base), n23 = _mm_set_pd(base + 3, base + 2);
        const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(fraction_sse(n01, gv, rcv)), _mm_cvtpd_ps(fraction_sse(n23, gv, rcv)));
        __m128 SIN;
        const __m128 COS = rotation_poly_sse(f, &SIN);
        const float* src = reinterpret_cast<const float*>(in + n);
        float* dst = reinterpret_cast<float*>(out + n);
        _mm_storeu_ps(dst, complex_rotate_sse(_mm_loadu_ps(src), _mm_unpacklo_ps(COS, COS), _mm_unpacklo_ps(SIN, SIN)));
        _mm_storeu_ps(dst + 4,
                      complex_rotate_sse(_mm_loadu_ps(src + 4), _mm_unpackhi_ps(COS, COS), _mm_unpackhi_ps(SIN, SIN)));
    }
    dechirp_range_scalar(in, out, g, rc, n, to);
}

// ---- AVX2: eight samples per step ----

__attribute__((target("avx2"))) inline __m256 rotation_poly_avx(__m256 f, __m256* SIN) {
    const __m256 E = _mm256_mul_ps(f, f);
    const __m256 E2 = _mm256_mul_ps(E, E);
    const __m256 S = _mm256_mul_ps(
        f, _mm256_add_ps(
               _mm256_sub_ps(_mm256_set1_ps(1.5707963705062866f), _mm256_mul_ps(_mm256_set1_ps(0.6459636092185974f), E)),
               _mm256_mul_ps(E2, _mm256_sub_ps(_mm256_set1_ps(0.07968197762966156f),
                                               _mm256_mul_ps(_mm256_set1_ps(0.004607575014233589f), E)))));
    const __m256 C = _mm256_add_ps(
        _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(1.233697772026062f), E)),
        _mm256_mul_ps(E2, _mm256_sub_ps(_mm256_set1_ps(0.2536086142063141f),
                                        _mm256_mul_ps(_mm256_set1_ps(0.020439162850379944f), E))));
    const __m256 S2 = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), S), C);
    const __m256 C2 = _mm256_sub_ps(_mm256_mul_ps(C, C), _mm256_mul_ps(S, S));
    const __m256 k = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(C2, C2)), _mm256_mul_ps(S2, S2));
    *SIN = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), S2), C2), k);
    return _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(C2, C2), _mm256_mul_ps(S2, S2)), k);
}

__attribute__((target("avx2"))) inline __m128 fraction_avx(__m256d nd, __m256d g, __m256d rc) {
    const __m256d x = _mm256_mul_pd(g, _mm256_mul_pd(nd, nd));
    return _mm256_cvtpd_ps(_mm256_sub_pd(x, _mm256_sub_pd(_mm256_add_pd(x, rc), rc)));
}

// addsub: even lanes re*COS - im*SIN, odd lanes im*COS + re*SIN.
__attribute__((target("avx2"))) inline __m256 complex_rotate_avx(__m256 v, __m256 cc, __m256 ss) {
    const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm256_addsub_ps(_mm256_mul_ps(v, cc), _mm256_mul_ps(swapped, ss));
}

__attribute__((target("avx2"))) void dechirp_steps8_avx2(const sample_t* in, sample_t* out, double g, double rc,
                                                         int from, int to) {
    const __m256d gv = _mm256_set1_pd(g), rcv = _mm256_set1_pd(rc);
    const __m256d lane = _mm256_set_pd(3, 2, 1, 0);
    int n = from;
    for (; n + 8 <= to; n += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(in + n + 8), _MM_HINT_T0);
        const __m256d base = _mm256_set1_pd(static_cast<double>(n));
        const __m256d n0 = _mm256_add_pd(base, lane), n1 = _mm256_add_pd(n0, _mm256_set1_pd(4.0));
        const __m256 f = _mm256_set_m128(fraction_avx(n1, gv, rcv), fraction_avx(n0, gv, rcv));
        __m256 SIN;
        const __m256 COS = rotation_poly_avx(f, &SIN);
        const __m256 clo = _mm256_unpacklo_ps(COS, COS), chi = _mm256_unpackhi_ps(COS, COS);
        const __m256 slo = _mm256_unpacklo_ps(SIN, SIN), shi = _mm256_unpackhi_ps(SIN, SIN);
        const float* src = reinterpret_cast<const float*>(in + n);
        float* dst = reinterpret_cast<float*>(out + n);
        _mm256_storeu_ps(dst, complex_rotate_avx(_mm256_loadu_ps(src), _mm256_permute2f128_ps(clo, chi, 0x20),
                                                 _mm256_permute2f128_ps(slo, shi, 0x20)));
        _mm256_storeu_ps(dst + 8, complex_rotate_avx(_mm256_loadu_ps(src + 8), _mm256_permute2f128_ps(clo, chi, 0x31),
                                                     _mm256_permute2f128_ps(slo, shi, 0x31)));
    }
    dechirp_range_scalar(in, out, g, rc, n, to);
}

using dechirp_body = void (*)(const sample_t*, sample_t*, double, double, int, int);

void dechirp_with(dechirp_body body, const sample_t* in, sample_t* out, int chirp_index, double chirp_rate,
                  int start, int count, double sample_rate, double& flops) {
    if (count <= 0) return;
    if (chirp_index == 0) {
        if (in != out) std::memcpy(out + start, in + start, static_cast<size_t>(count) * sizeof(sample_t));
        return;
    }
    const double g = chirp_g(chirp_rate, sample_rate);
    // rint by adding and subtracting 2^52 toward the sign of the phase.
    const double rc = g >= 0 ? TWO_52 : -TWO_52;
    body(in, out, g, rc, start, start + count);
    flops += 12.0 * count;
}

}  // namespace

void dechirp_scalar(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start, int count,
                    double sample_rate, double& flops) {
    dechirp_with(dechirp_range_scalar, in, out, chirp_index, chirp_rate, start, count, sample_rate, flops);
}

void dechirp4(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start, int count,
              double sample_rate, double& flops) {
    dechirp_with(dechirp_steps4, in, out, chirp_index, chirp_rate, start, count, sample_rate, flops);
}

void dechirp(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start, int count,
             double sample_rate, double& flops) {
    dechirp_with(vec_detail::use_avx2 ? dechirp_steps8_avx2 : dechirp_steps4, in, out, chirp_index, chirp_rate,
                 start, count, sample_rate, flops);
}

// ---- power and statistics ----------------------------------------------------------------------

namespace {

// One pass over the transform output. The mean's four partial sums (bins = 0, 1, 2, 3 mod 4) are
// part of the result's bits; the lowest bin wins among equal maxima; bin 0 counts as power 0.
template <bool STORE>
power_stats power_scalar(sample_t* data, int L) {
    float* row = reinterpret_cast<float*>(data);
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    power_stats r;
    for (int i = 0; i < L; ++i) {
        const float re = data[i].re, im = data[i].im;
        const float p = re * re + im * im;
        if (STORE) row[i] = p;
        s[i & 3] += p;
        if (i > 0 && p > r.max_power) {
            r.max_power = p;
            r.max_bin = i;
        }
    }
    r.mean_power = ((s[0] + s[2]) + (s[1] + s[3])) * (1.0f / static_cast<float>(L));
    return r;
}

// Four bins per step with SSE2: lane j of the accumulators sees bins j, j+4, j+8, ... in order,
// which is the scalar partial sum s[j]; per-lane maxima keep their first bin.
template <bool STORE>
power_stats power_sse(sample_t* data, int L) {
    float* row = reinterpret_cast<float*>(data);
    __m128 sum = _mm_setzero_ps(), maxv = _mm_setzero_ps();
    __m128i maxi = _mm_setzero_si128(), idx = _mm_set_epi32(3, 2, 1, 0);
    const __m128i four = _mm_set1_epi32(4);
    const int vec_end = L & ~3;
    for (int i = 0; i < vec_end; i += 4) {
        const __m128 a = _mm_loadu_ps(row + 2 * i), b = _mm_loadu_ps(row + 2 * i + 4);
        const __m128 aa = _mm_mul_ps(a, a), bb = _mm_mul_ps(b, b);
        const __m128 p = _mm_add_ps(_mm_shuffle_ps(aa, bb, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(aa, bb, _MM_SHUFFLE(3, 1, 3, 1)));
        if (STORE) _mm_storeu_ps(row + i, p);
        sum = _mm_add_ps(sum, p);
        // Bin 0 takes part in the maximum as power 0.
        const __m128 pm = i == 0 ? _mm_move_ss(p, _mm_setzero_ps()) : p;
        const __m128 gt = _mm_cmpgt_ps(pm, maxv);
        maxv = _mm_or_ps(_mm_and_ps(gt, pm), _mm_andnot_ps(gt, maxv));
        maxi = _mm_or_si128(_mm_and_si128(_mm_castps_si128(gt), idx), _mm_andnot_si128(_mm_castps_si128(gt), maxi));
        idx = _mm_add_epi32(idx, four);
    }
    float s[4], m[4];
    int mi[4];
    _mm_storeu_ps(s, sum);
    _mm_storeu_ps(m, maxv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mi), maxi);
    power_stats r;
    for (int j = 0; j < 4; ++j) {
        if (m[j] > r.max_power || (m[j] == r.max_power && m[j] > 0.0f && mi[j] < r.max_bin)) {
            r.max_power = m[j];
            r.max_bin = mi[j];
        }
    }
    for (int i = vec_end; i < L; ++i) {
        const float re = data[i].re, im = data[i].im;
        const float p = re * re + im * im;
        if (STORE) row[i] = p;
        s[i & 3] += p;
        if (i > 0 && p > r.max_power) {
            r.max_power = p;
            r.max_bin = i;
        }
    }
    r.mean_power = ((s[0] + s[2]) + (s[1] + s[3])) * (1.0f / static_cast<float>(L));
    return r;
}

}  // namespace

power_stats power_and_stats_scalar(sample_t* data, int L, double& flops) {
    flops += 3.0 * L;
    return power_scalar<true>(data, L);
}

power_stats power_stats_only_scalar(const sample_t* data, int L, double& flops) {
    flops += 3.0 * L;
    return power_scalar<false>(const_cast<sample_t*>(data), L);
}

power_stats power_and_stats(sample_t* data, int L, double& flops) {
    flops += 3.0 * L;
    return power_sse<true>(data, L);
}

power_stats power_stats_only(const sample_t* data, int L, double& flops) {
    flops += 3.0 * L;
    return power_sse<false>(const_cast<sample_t*>(data), L);
}

// ---- transposition -----------------------------------------------------------------------------

namespace {

void transpose_bins_scalar(const float* first_row, int stride, float* dst, int nffts, int from, int to) {
    for (int b = from; b < to; ++b)
        for (int r = 0; r < 8; ++r) dst[static_cast<size_t>(b) * nffts + r] = first_row[static_cast<size_t>(r) * stride + b];
}

// 8 x 8 blocks: eight bins of the eight rows in, eight rows of PowerSpectrum out.
__attribute__((target("avx2"))) void transpose_rows_avx2(const float* first_row, int stride, int L, float* dst,
                                                         int nffts) {
    const int vec_end = L & ~7;
    for (int b = 0; b < vec_end; b += 8) {
        __m256 v[8];
        for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(first_row + static_cast<size_t>(r) * stride + b);
        const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
        const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
        const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
        const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 out[8] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
        };
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(dst + static_cast<size_t>(b + k) * nffts, out[k]);
    }
    transpose_bins_scalar(first_row, stride, dst, nffts, vec_end, L);
}

// 4 x 4 blocks with SSE2 for processors without AVX2.
void transpose_rows_sse(const float* first_row, int stride, int L, float* dst, int nffts) {
    const int vec_end = L & ~3;
    for (int b = 0; b < vec_end; b += 4) {
        for (int half = 0; half < 8; half += 4) {
            __m128 r0 = _mm_loadu_ps(first_row + static_cast<size_t>(half) * stride + b);
            __m128 r1 = _mm_loadu_ps(first_row + static_cast<size_t>(half + 1) * stride + b);
            __m128 r2 = _mm_loadu_ps(first_row + static_cast<size_t>(half + 2) * stride + b);
            __m128 r3 = _mm_loadu_ps(first_row + static_cast<size_t>(half + 3) * stride + b);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst + static_cast<size_t>(b) * nffts + half, r0);
            _mm_storeu_ps(dst + static_cast<size_t>(b + 1) * nffts + half, r1);
            _mm_storeu_ps(dst + static_cast<size_t>(b + 2) * nffts + half, r2);
            _mm_storeu_ps(dst + static_cast<size_t>(b + 3) * nffts + half, r3);
        }
    }
    transpose_bins_scalar(first_row, stride, dst, nffts, vec_end, L);
}

}  // namespace

void transpose_rows_scalar(const float* first_row, int stride, int L, float* dst, int nffts) {
    transpose_bins_scalar(first_row, stride, dst, nffts, 0, L);
}

void transpose_rows(const float* first_row, int stride, int L, float* dst, int nffts) {
    if (vec_detail::use_avx2)
        transpose_rows_avx2(first_row, stride, L, dst, nffts);
    else
        transpose_rows_sse(first_row, stride, L, dst, nffts);
}
