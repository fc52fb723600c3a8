// SPDX-License-Identifier: GPL-3.0-or-later
// De-chirp, power with statistics and transposition. Each kernel has a scalar version that
// defines the result; the vector paths repeat its operations in the same order, element by
// element, so the bits are equal (no fused multiply-add, no reordered sums).
#include "client/analyzeFuncs_vector.h"

#include <cstring>

#include "client/avx2_transpose.h"
#include "platform/platform.h"

#if ZELV_X86
#include <immintrin.h>
#endif

namespace {

// Set once by fft_init_dispatch (through kernel_dispatch_avx2) before the kernels run.
bool use_avx2 = false;
// The de-chirp's AVX-512 path, on with AVX2 where the processor has it, unless turned off.
bool use_avx512 = false;
bool avx512_wanted = true;

constexpr double TWO_52 = 4503599627370496.0;

// The rotation polynomials of the quarter angle a = pi f / 2, with E = f^2:
//   sin a = f * ((ROT_S1 - ROT_S3 * E) + E^2 * (ROT_S5 - ROT_S7 * E))
//   cos a = (1 - ROT_C2 * E) + E^2 * (ROT_C4 - ROT_C6 * E)
// The coefficients lie near the Taylor terms (pi/2)^k / k! without being them. The scalar and
// both vector paths use these single-precision values, and the results depend on them bit for bit.
constexpr float ROT_S1 = 1.5707963705062866f;
constexpr float ROT_S3 = 0.6459636092185974f;
constexpr float ROT_S5 = 0.07968197762966156f;
constexpr float ROT_S7 = 0.004607575014233589f;
constexpr float ROT_C2 = 1.233697772026062f;
constexpr float ROT_C4 = 0.2536086142063141f;
constexpr float ROT_C6 = 0.020439162850379944f;

// Phase factor of the quadratic: g = (rate / 2) / sample_rate^2 [cycles / sample^2].
double chirp_g(double chirp_rate, double sample_rate) {
    return (chirp_rate * 0.5) / (sample_rate * sample_rate);
}

// (cos 2 pi f, sin 2 pi f) for f in [-0.5, 0.5], from polynomials for the quarter angle, doubled
// twice with one first-order length correction.
inline void unit_rotation(float f, float& COS, float& SIN) {
    const float E = f * f;
    const float E2 = E * E;
    const float S = f * ((ROT_S1 - ROT_S3 * E) + E2 * (ROT_S5 - ROT_S7 * E));
    const float C = (1.0f - ROT_C2 * E) + E2 * (ROT_C4 - ROT_C6 * E);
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

#if ZELV_X86
// ---- SSE2 (every x86-64): four samples per step ----

inline __m128 rotation_poly_sse(__m128 f, __m128* SIN) {
    const __m128 E = _mm_mul_ps(f, f);
    const __m128 E2 = _mm_mul_ps(E, E);
    const __m128 S = _mm_mul_ps(
        f, _mm_add_ps(_mm_sub_ps(_mm_set1_ps(ROT_S1), _mm_mul_ps(_mm_set1_ps(ROT_S3), E)),
                      _mm_mul_ps(E2, _mm_sub_ps(_mm_set1_ps(ROT_S5),
                                                _mm_mul_ps(_mm_set1_ps(ROT_S7), E)))));
    const __m128 C = _mm_add_ps(
        _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(ROT_C2), E)),
        _mm_mul_ps(E2, _mm_sub_ps(_mm_set1_ps(ROT_C4), _mm_mul_ps(_mm_set1_ps(ROT_C6), E))));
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
               _mm256_sub_ps(_mm256_set1_ps(ROT_S1), _mm256_mul_ps(_mm256_set1_ps(ROT_S3), E)),
               _mm256_mul_ps(E2, _mm256_sub_ps(_mm256_set1_ps(ROT_S5),
                                               _mm256_mul_ps(_mm256_set1_ps(ROT_S7), E)))));
    const __m256 C = _mm256_add_ps(
        _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(ROT_C2), E)),
        _mm256_mul_ps(E2, _mm256_sub_ps(_mm256_set1_ps(ROT_C4),
                                        _mm256_mul_ps(_mm256_set1_ps(ROT_C6), E))));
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

// Eight samples: the rotation of samples n..n+7 applied to in[n..n+7].
__attribute__((target("avx2"))) inline void rotate8_avx2(const sample_t* in, sample_t* out, __m256 COS, __m256 SIN) {
    const __m256 clo = _mm256_unpacklo_ps(COS, COS), chi = _mm256_unpackhi_ps(COS, COS);
    const __m256 slo = _mm256_unpacklo_ps(SIN, SIN), shi = _mm256_unpackhi_ps(SIN, SIN);
    const float* src = reinterpret_cast<const float*>(in);
    float* dst = reinterpret_cast<float*>(out);
    _mm256_storeu_ps(dst, complex_rotate_avx(_mm256_loadu_ps(src), _mm256_permute2f128_ps(clo, chi, 0x20),
                                             _mm256_permute2f128_ps(slo, shi, 0x20)));
    _mm256_storeu_ps(dst + 8, complex_rotate_avx(_mm256_loadu_ps(src + 8), _mm256_permute2f128_ps(clo, chi, 0x31),
                                                 _mm256_permute2f128_ps(slo, shi, 0x31)));
}

__attribute__((target("avx2"))) inline __m256 fraction8_avx2(int n, __m256d gv, __m256d rcv) {
    const __m256d n0 = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(n)), _mm256_set_pd(3, 2, 1, 0));
    const __m256d n1 = _mm256_add_pd(n0, _mm256_set1_pd(4.0));
    return _mm256_set_m128(fraction_avx(n1, gv, rcv), fraction_avx(n0, gv, rcv));
}

// Sixteen samples per iteration as two independent groups of eight: the rotation is a long chain
// of dependent operations, and two chains side by side keep the arithmetic units busy.
__attribute__((target("avx2"))) void dechirp_steps8_avx2(const sample_t* in, sample_t* out, double g, double rc,
                                                         int from, int to) {
    const __m256d gv = _mm256_set1_pd(g), rcv = _mm256_set1_pd(rc);
    int n = from;
    for (; n + 16 <= to; n += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(in + n + 16), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(in + n + 24), _MM_HINT_T0);
        __m256 SIN0, SIN1;
        const __m256 COS0 = rotation_poly_avx(fraction8_avx2(n, gv, rcv), &SIN0);
        const __m256 COS1 = rotation_poly_avx(fraction8_avx2(n + 8, gv, rcv), &SIN1);
        rotate8_avx2(in + n, out + n, COS0, SIN0);
        rotate8_avx2(in + n + 8, out + n + 8, COS1, SIN1);
    }
    for (; n + 8 <= to; n += 8) {
        __m256 SIN;
        const __m256 COS = rotation_poly_avx(fraction8_avx2(n, gv, rcv), &SIN);
        rotate8_avx2(in + n, out + n, COS, SIN);
    }
    dechirp_range_scalar(in, out, g, rc, n, to);
}

// ---- AVX-512: sixteen samples per step, the same operations lane by lane ----

__attribute__((target("avx512f"))) inline __m512 rotation_poly_avx512(__m512 f, __m512* SIN) {
    const __m512 E = _mm512_mul_ps(f, f);
    const __m512 E2 = _mm512_mul_ps(E, E);
    const __m512 S = _mm512_mul_ps(
        f, _mm512_add_ps(
               _mm512_sub_ps(_mm512_set1_ps(1.5707963705062866f), _mm512_mul_ps(_mm512_set1_ps(0.6459636092185974f), E)),
               _mm512_mul_ps(E2, _mm512_sub_ps(_mm512_set1_ps(0.07968197762966156f),
                                               _mm512_mul_ps(_mm512_set1_ps(0.004607575014233589f), E)))));
    const __m512 C = _mm512_add_ps(
        _mm512_sub_ps(_mm512_set1_ps(1.0f), _mm512_mul_ps(_mm512_set1_ps(1.233697772026062f), E)),
        _mm512_mul_ps(E2, _mm512_sub_ps(_mm512_set1_ps(0.2536086142063141f),
                                        _mm512_mul_ps(_mm512_set1_ps(0.020439162850379944f), E))));
    const __m512 S2 = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(2.0f), S), C);
    const __m512 C2 = _mm512_sub_ps(_mm512_mul_ps(C, C), _mm512_mul_ps(S, S));
    const __m512 k = _mm512_sub_ps(_mm512_sub_ps(_mm512_set1_ps(2.0f), _mm512_mul_ps(C2, C2)), _mm512_mul_ps(S2, S2));
    *SIN = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(2.0f), S2), C2), k);
    return _mm512_mul_ps(_mm512_sub_ps(_mm512_mul_ps(C2, C2), _mm512_mul_ps(S2, S2)), k);
}

// The fractions of samples n .. n + 15, each computed in double as the scalar code does.
__attribute__((target("avx512f"))) inline __m512 fraction16_avx512(int n, __m512d gv, __m512d rcv) {
    const __m512d n0 = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(n)), _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0));
    const __m512d n1 = _mm512_add_pd(n0, _mm512_set1_pd(8.0));
    const __m512d x0 = _mm512_mul_pd(gv, _mm512_mul_pd(n0, n0));
    const __m512d x1 = _mm512_mul_pd(gv, _mm512_mul_pd(n1, n1));
    const __m256 f0 = _mm512_cvtpd_ps(_mm512_sub_pd(x0, _mm512_sub_pd(_mm512_add_pd(x0, rcv), rcv)));
    const __m256 f1 = _mm512_cvtpd_ps(_mm512_sub_pd(x1, _mm512_sub_pd(_mm512_add_pd(x1, rcv), rcv)));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(f0)), _mm256_castps_pd(f1), 1));
}

// re*COS - im*SIN in the even lanes, im*COS + re*SIN in the odd ones; a - b as a + (-b).
__attribute__((target("avx512f"))) inline __m512 complex_rotate_avx512(__m512 v, __m512 cc, __m512 ss) {
    const __m512 swapped = _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m512i neg_even = _mm512_set1_epi64(static_cast<long long>(0x80000000ull));
    const __m512 t = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(_mm512_mul_ps(swapped, ss)), neg_even));
    return _mm512_add_ps(_mm512_mul_ps(v, cc), t);
}

__attribute__((target("avx512f"))) void dechirp_steps16_avx512(const sample_t* in, sample_t* out, double g, double rc,
                                                              int from, int to) {
    const __m512d gv = _mm512_set1_pd(g), rcv = _mm512_set1_pd(rc);
    // Each rotation value twice, for the real and the imaginary part of its sample.
    const __m512i lo = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const __m512i hi = _mm512_set_epi32(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8);
    int n = from;
    for (; n + 16 <= to; n += 16) {
        __m512 SIN;
        const __m512 COS = rotation_poly_avx512(fraction16_avx512(n, gv, rcv), &SIN);
        const float* src = reinterpret_cast<const float*>(in + n);
        float* dst = reinterpret_cast<float*>(out + n);
        _mm512_storeu_ps(dst, complex_rotate_avx512(_mm512_loadu_ps(src), _mm512_permutexvar_ps(lo, COS),
                                                    _mm512_permutexvar_ps(lo, SIN)));
        _mm512_storeu_ps(dst + 16, complex_rotate_avx512(_mm512_loadu_ps(src + 16), _mm512_permutexvar_ps(hi, COS),
                                                         _mm512_permutexvar_ps(hi, SIN)));
    }
    dechirp_steps8_avx2(in, out, g, rc, n, to);
}
#endif  // ZELV_X86

// ---- a rate and its mirror, the negative rate, in one pass ----
//
// The mirror's phase -g n^2 rounds to the mirror image of g n^2's nearest integer, so its fraction
// is -f, except where g n^2 is a whole number and n > 0: there both fractions are +0 (at n = 0
// they are +0 and -0). COS depends on f^2 alone and every operation of SIN is odd in f, so the
// mirror's rotation is (COS, -SIN), with SIN (+0) in the samples where f is +0. This holds bit for
// bit while every nonzero fraction is a normal float (flush-to-zero would drop the sign of a
// smaller one): a nonzero fraction is at least min(g, 2^-53), so g >= MIRROR_MIN_G suffices.
constexpr double MIRROR_MIN_G = 1e-30;

// The definition: each output as dechirp_range_scalar makes it with its own phase factor.
void dechirp_mirror_range_scalar(const sample_t* in, sample_t* out, sample_t* mir, double g, double rc, double gm,
                                 double rcm, int from, int to) {
    for (int n = from; n < to; ++n) {
        float COS, SIN;
        unit_rotation(chirp_fraction(g, rc, n), COS, SIN);
        rotate_one(in[n], out[n], COS, SIN);
        unit_rotation(chirp_fraction(gm, rcm, n), COS, SIN);
        rotate_one(in[n], mir[n - from], COS, SIN);
    }
}

#if ZELV_X86
// The vector paths: g >= MIRROR_MIN_G and from > 0 (sample 0 goes through the definition).
__attribute__((target("avx2"))) void dechirp_mirror8_avx2(const sample_t* in, sample_t* out, sample_t* mir, double g,
                                                          double rc, int from, int to) {
    const __m256d gv = _mm256_set1_pd(g), rcv = _mm256_set1_pd(rc);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int n = from;
    for (; n + 8 <= to; n += 8) {
        const __m256 f = fraction8_avx2(n, gv, rcv);
        __m256 SIN;
        const __m256 COS = rotation_poly_avx(f, &SIN);
        const __m256 whole = _mm256_cmp_ps(f, _mm256_setzero_ps(), _CMP_EQ_OQ);
        const __m256 MSIN = _mm256_blendv_ps(_mm256_xor_ps(SIN, sign), SIN, whole);
        rotate8_avx2(in + n, out + n, COS, SIN);
        rotate8_avx2(in + n, mir + (n - from), COS, MSIN);
    }
    dechirp_mirror_range_scalar(in, out, mir + (n - from), g, rc, -g, -rc, n, to);
}

__attribute__((target("avx512f"))) void dechirp_mirror16_avx512(const sample_t* in, sample_t* out, sample_t* mir,
                                                               double g, double rc, int from, int to) {
    const __m512d gv = _mm512_set1_pd(g), rcv = _mm512_set1_pd(rc);
    const __m512i lo = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const __m512i hi = _mm512_set_epi32(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8);
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    int n = from;
    for (; n + 16 <= to; n += 16) {
        const __m512 f = fraction16_avx512(n, gv, rcv);
        __m512 SIN;
        const __m512 COS = rotation_poly_avx512(f, &SIN);
        const __mmask16 whole = _mm512_cmp_ps_mask(f, _mm512_setzero_ps(), _CMP_EQ_OQ);
        const __m512 MSIN =
            _mm512_mask_mov_ps(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(SIN), sign)), whole, SIN);
        const __m512 clo = _mm512_permutexvar_ps(lo, COS), chi = _mm512_permutexvar_ps(hi, COS);
        const float* src = reinterpret_cast<const float*>(in + n);
        const __m512 v0 = _mm512_loadu_ps(src), v1 = _mm512_loadu_ps(src + 16);
        float* dst = reinterpret_cast<float*>(out + n);
        _mm512_storeu_ps(dst, complex_rotate_avx512(v0, clo, _mm512_permutexvar_ps(lo, SIN)));
        _mm512_storeu_ps(dst + 16, complex_rotate_avx512(v1, chi, _mm512_permutexvar_ps(hi, SIN)));
        float* mdst = reinterpret_cast<float*>(mir + (n - from));
        _mm512_storeu_ps(mdst, complex_rotate_avx512(v0, clo, _mm512_permutexvar_ps(lo, MSIN)));
        _mm512_storeu_ps(mdst + 16, complex_rotate_avx512(v1, chi, _mm512_permutexvar_ps(hi, MSIN)));
    }
    dechirp_mirror8_avx2(in, out, mir + (n - from), g, rc, n, to);
}

#endif  // ZELV_X86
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
#if ZELV_X86
    dechirp_with(dechirp_steps4, in, out, chirp_index, chirp_rate, start, count, sample_rate, flops);
#else
    dechirp_with(dechirp_range_scalar, in, out, chirp_index, chirp_rate, start, count, sample_rate, flops);
#endif
}

void dechirp(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start, int count,
             double sample_rate, double& flops) {
#if ZELV_X86
    const dechirp_body body = use_avx512 ? dechirp_steps16_avx512 : use_avx2 ? dechirp_steps8_avx2 : dechirp_steps4;
#else
    const dechirp_body body = dechirp_range_scalar;
#endif
    dechirp_with(body, in, out, chirp_index, chirp_rate, start, count, sample_rate, flops);
}

void dechirp_with_mirror(const sample_t* in, sample_t* out, sample_t* mirror, double chirp_rate, int start, int count,
                         double sample_rate, double& flops) {
    if (count <= 0) return;
    const double g = chirp_g(chirp_rate, sample_rate), gm = chirp_g(-chirp_rate, sample_rate);
    const double rc = g >= 0 ? TWO_52 : -TWO_52, rcm = gm >= 0 ? TWO_52 : -TWO_52;
    flops += 12.0 * count;
    if (!ZELV_X86 || !use_avx2 || !(g >= MIRROR_MIN_G)) {
        dechirp_mirror_range_scalar(in, out, mirror, g, rc, gm, rcm, start, start + count);
        return;
    }
#if ZELV_X86
    int from = start;
    if (from == 0) {  // the one sample whose fractions are +0 and -0
        dechirp_mirror_range_scalar(in, out, mirror, g, rc, gm, rcm, 0, 1);
        from = 1;
    }
    sample_t* mir = mirror + (from - start);
    if (use_avx512)
        dechirp_mirror16_avx512(in, out, mir, g, rc, from, start + count);
    else
        dechirp_mirror8_avx2(in, out, mir, g, rc, from, start + count);
#endif
}

void count_dechirp(int count, double& flops) {
    if (count > 0) flops += 12.0 * count;
}

void kernel_dispatch_avx2(bool on) {
    use_avx2 = on && platform::has_avx2();
    use_avx512 = use_avx2 && avx512_wanted && platform::has_avx512f();
}

void kernel_dispatch_avx512(bool on) {
    avx512_wanted = on;
    kernel_dispatch_avx2(use_avx2);
}

bool kernel_uses_avx512() { return use_avx512; }

bool kernel_uses_avx2() { return use_avx2; }

// ---- power and statistics ----------------------------------------------------------------------

namespace {

// Bins from `from` on, one at a time, continuing the lane sums and the maximum.
template <bool STORE>
void power_tail(sample_t* data, int from, int L, float s[4], power_stats& r) {
    float* row = reinterpret_cast<float*>(data);
    for (int i = from; i < L; ++i) {
        const float re = data[i].re, im = data[i].im;
        const float p = re * re + im * im;
        if (STORE) row[i] = p;
        s[i & 3] += p;
        if (i > 0 && p > r.max_power) {
            r.max_power = p;
            r.max_bin = i;
        }
    }
}

// One pass over the transform output. The mean's four partial sums (bins = 0, 1, 2, 3 mod 4) are
// part of the result's bits; the lowest bin wins among equal maxima; bin 0 counts as power 0.
template <bool STORE>
power_stats power_scalar(sample_t* data, int L) {
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    power_stats r;
    power_tail<STORE>(data, 0, L, s, r);
    r.mean_power = ((s[0] + s[2]) + (s[1] + s[3])) * (1.0f / static_cast<float>(L));
    return r;
}

#if ZELV_X86
// The lane maxima hold no NaN (a lane only takes a value greater than its own), so max_ps is exact.
// Among the lanes holding the overall maximum the lowest bin wins; lanes still at 0 hold bin 0,
// which is the result when no bin is above 0.
inline void reduce_max_sse(__m128 maxv, __m128i maxi, power_stats& r) {
    __m128 m = _mm_max_ps(maxv, _mm_shuffle_ps(maxv, maxv, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i eq = _mm_castps_si128(_mm_cmpeq_ps(maxv, m));
    // Lanes without the maximum take a bin above every real one; then the minimum, SSE2 style.
    __m128i idx = _mm_or_si128(_mm_and_si128(eq, maxi), _mm_andnot_si128(eq, _mm_set1_epi32(0x7fffffff)));
    __m128i other = _mm_shuffle_epi32(idx, _MM_SHUFFLE(1, 0, 3, 2));
    __m128i lt = _mm_cmplt_epi32(other, idx);
    idx = _mm_or_si128(_mm_and_si128(lt, other), _mm_andnot_si128(lt, idx));
    other = _mm_shuffle_epi32(idx, _MM_SHUFFLE(2, 3, 0, 1));
    lt = _mm_cmplt_epi32(other, idx);
    idx = _mm_or_si128(_mm_and_si128(lt, other), _mm_andnot_si128(lt, idx));
    r.max_power = _mm_cvtss_f32(m);
    r.max_bin = _mm_cvtsi128_si32(idx);
}

#endif  // ZELV_X86
// ((s0 + s2) + (s1 + s3)) x (1/L).
inline float lane_mean(const float s[4], int L) {
    return ((s[0] + s[2]) + (s[1] + s[3])) * (1.0f / static_cast<float>(L));
}

#if ZELV_X86
// Four bins per step with SSE2: lane j of the sum sees bins j, j+4, j+8, ... in order, which is
// the scalar partial sum s[j]; per-lane maxima keep their first bin.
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
    power_stats r;
    reduce_max_sse(maxv, maxi, r);
    float s[4];
    _mm_storeu_ps(s, sum);
    power_tail<STORE>(data, vec_end, L, s, r);
    r.mean_power = lane_mean(s, L);
    return r;
}

// Powers of bins i..i+7 of one transform output, in bin order.
__attribute__((target("avx2"))) inline __m256 powers8(const float* row, int i) {
    const __m256 a = _mm256_loadu_ps(row + 2 * i), b = _mm256_loadu_ps(row + 2 * i + 8);
    const __m256 aa = _mm256_mul_ps(a, a), bb = _mm256_mul_ps(b, b);
    // Within each 128-bit half: bins (0 1 4 5) and (2 3 6 7) of the step; permute restores order.
    const __m256 re2 = _mm256_shuffle_ps(aa, bb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im2 = _mm256_shuffle_ps(aa, bb, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_add_ps(re2, im2)), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight bins per step with AVX2. The sum stays four lanes wide and takes the low four bins of a
// step before the high four, so each lane still adds its bins in ascending order.
template <bool STORE>
__attribute__((target("avx2"))) power_stats power_avx2(sample_t* data, int L) {
    float* row = reinterpret_cast<float*>(data);
    __m128 sum = _mm_setzero_ps();
    __m256 maxv = _mm256_setzero_ps();
    __m256i maxi = _mm256_setzero_si256(), idx = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i eight = _mm256_set1_epi32(8);
    const int vec_end = L & ~7;
    for (int i = 0; i < vec_end; i += 8) {
        const __m256 p = powers8(row, i);
        if (STORE) _mm256_storeu_ps(row + i, p);
        sum = _mm_add_ps(sum, _mm256_castps256_ps128(p));
        sum = _mm_add_ps(sum, _mm256_extractf128_ps(p, 1));
        const __m256 pm = i == 0 ? _mm256_blend_ps(p, _mm256_setzero_ps(), 1) : p;
        const __m256 gt = _mm256_cmp_ps(pm, maxv, _CMP_GT_OQ);
        maxv = _mm256_blendv_ps(maxv, pm, gt);
        maxi = _mm256_blendv_epi8(maxi, idx, _mm256_castps_si256(gt));
        idx = _mm256_add_epi32(idx, eight);
    }
    // Fold the eight lanes to four (keeping the lower bin among equals), then as with SSE2.
    const __m128 lo = _mm256_castps256_ps128(maxv), hi = _mm256_extractf128_ps(maxv, 1);
    const __m128i loi = _mm256_castsi256_si128(maxi), hii = _mm256_extracti128_si256(maxi, 1);
    const __m128i take_hi = _mm_castps_si128(_mm_cmpgt_ps(hi, lo));
    const __m128i tie = _mm_castps_si128(_mm_cmpeq_ps(hi, lo));
    power_stats r;
    reduce_max_sse(_mm_max_ps(lo, hi),
                   _mm_blendv_epi8(_mm_blendv_epi8(loi, _mm_min_epi32(loi, hii), tie), hii, take_hi), r);
    float s[4];
    _mm_storeu_ps(s, sum);
    power_tail<STORE>(data, vec_end, L, s, r);
    r.mean_power = lane_mean(s, L);
    return r;
}


// Eight rows at once, one row per lane: blocks of eight bins of the eight rows are transposed so
// that lane r follows row r bin by bin, exactly in the scalar order, with no reduction per row.
__attribute__((target("avx2"))) void power_rows8_avx2(sample_t* rows, int stride, int L, bool store, power_stats out[8]) {
    __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 maxv = _mm256_setzero_ps();
    __m256i maxi = _mm256_setzero_si256();
    for (int c = 0; c < L; c += 8) {
        __m256 v[8];
        for (int r = 0; r < 8; ++r) {
            float* row = reinterpret_cast<float*>(rows + static_cast<size_t>(r) * stride);
            v[r] = powers8(row, c);
            if (store) _mm256_storeu_ps(row + c, v[r]);
        }
        transpose8x8(v);
        for (int k = 0; k < 8; ++k) {
            s[k & 3] = _mm256_add_ps(s[k & 3], v[k]);
            if (c + k == 0) continue;  // bin 0 counts as power 0
            const __m256 gt = _mm256_cmp_ps(v[k], maxv, _CMP_GT_OQ);
            maxv = _mm256_blendv_ps(maxv, v[k], gt);
            maxi = _mm256_blendv_epi8(maxi, _mm256_set1_epi32(c + k), _mm256_castps_si256(gt));
        }
    }
    const __m256 mean = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(s[0], s[2]), _mm256_add_ps(s[1], s[3])),
                                      _mm256_set1_ps(1.0f / static_cast<float>(L)));
    float m[8], mp[8];
    int mi[8];
    _mm256_storeu_ps(m, maxv);
    _mm256_storeu_ps(mp, mean);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mi), maxi);
    for (int r = 0; r < 8; ++r) out[r] = power_stats{m[r], mi[r], mp[r]};
}
#endif  // ZELV_X86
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
#if ZELV_X86
    return use_avx2 ? power_avx2<true>(data, L) : power_sse<true>(data, L);
#else
    return power_scalar<true>(data, L);
#endif
}

power_stats power_stats_only(const sample_t* data, int L, double& flops) {
    flops += 3.0 * L;
    sample_t* d = const_cast<sample_t*>(data);
#if ZELV_X86
    return use_avx2 ? power_avx2<false>(d, L) : power_sse<false>(d, L);
#else
    return power_scalar<false>(d, L);
#endif
}

void power_stats_rows8(sample_t* rows, int stride, int L, bool store, power_stats out[8], double& flops) {
    flops += 24.0 * L;
#if ZELV_X86
    if (use_avx2 && L % 8 == 0) {
        power_rows8_avx2(rows, stride, L, store, out);
        return;
    }
    for (int r = 0; r < 8; ++r) {
        sample_t* row = rows + static_cast<size_t>(r) * stride;
        out[r] = store ? power_sse<true>(row, L) : power_sse<false>(row, L);
    }
#else
    for (int r = 0; r < 8; ++r) {
        sample_t* row = rows + static_cast<size_t>(r) * stride;
        out[r] = store ? power_scalar<true>(row, L) : power_scalar<false>(row, L);
    }
#endif
}

// ---- transposition -----------------------------------------------------------------------------

namespace {

void transpose_bins_scalar(const float* first_row, int stride, float* dst, int nffts, int from, int to) {
    for (int b = from; b < to; ++b)
        for (int r = 0; r < 8; ++r) dst[static_cast<size_t>(b) * nffts + r] = first_row[static_cast<size_t>(r) * stride + b];
}

#if ZELV_X86
// 8 x 8 blocks: eight bins of the eight rows in, eight rows of PowerSpectrum out.
__attribute__((target("avx2"))) void transpose_rows_avx2(const float* first_row, int stride, int L, float* dst,
                                                         int nffts) {
    const int vec_end = L & ~7;
    for (int b = 0; b < vec_end; b += 8) {
        __m256 v[8];
        for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(first_row + static_cast<size_t>(r) * stride + b);
        transpose8x8(v);
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(dst + static_cast<size_t>(b + k) * nffts, v[k]);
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

#endif  // ZELV_X86
}  // namespace

void transpose_rows_scalar(const float* first_row, int stride, int L, float* dst, int nffts) {
    transpose_bins_scalar(first_row, stride, dst, nffts, 0, L);
}

// The 8 x 8 blocks win only in the middle: at L = 8 and from L = 16384 on the rows of
// PowerSpectrum are so far apart (or the rows so long) that the 4 x 4 blocks are faster.
void transpose_rows(const float* first_row, int stride, int L, float* dst, int nffts) {
#if ZELV_X86
    if (use_avx2 && L >= 16 && L <= 8192)
        transpose_rows_avx2(first_row, stride, L, dst, nffts);
    else
        transpose_rows_sse(first_row, stride, L, dst, nffts);
#else
    transpose_rows_scalar(first_row, stride, L, dst, nffts);
#endif
}
