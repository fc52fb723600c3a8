// SPDX-License-Identifier: GPL-3.0-or-later
// The Gaussian search over one frequency bin's power over time.
//
// Caches, each built once per process and never rebuilt (one work unit per process, and what
// they depend on is fixed once the analysis has set up pot_params):
//   - the weight tables f_weight, f_vweight, f_PeakFilter, f_BoxFilter, peak_scale and the work
//     arrays box_conv, peak_conv, padded, edge_mean, centre_mean, centre_peak: built by
//     make_tables at the first GaussScreen (f_weight still null) from pot_params.gauss_sigma,
//     gauss_sigma_sq, gauss_offset_stop and N = gauss_pot_length;
//   - the chi-square levels S1, S2: computed at the first ChooseGaussEvent from
//     gauss_chi_sq_thresh, gauss_null_chi_sq_thresh and N.
#include "client/gaussfit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#if ZELV_X86
#include <immintrin.h>
#endif

#include "client/analysis_state.h"
#include "client/analyzePoT.h"
#include "client/analyzeReport.h"
#include "client/avx2_transpose.h"
#include "client/chirpfft.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"

float* f_weight = nullptr;
float* f_vweight = nullptr;
float* f_PeakFilter = nullptr;
float* f_BoxFilter = nullptr;
float peak_scale = 0.0f;

namespace {

float box = 0.0f;       // 1 / (N - 4 isigma - 1): one cell's share of the mean outside the window
int gauss_fft_len = 0;  // transform length of the pair GaussFit works on

// Work arrays of one call, sized at the first call: the box and peak convolutions by centre,
// and P' padded by isigma zeros on both sides.
float* box_conv = nullptr;
float* peak_conv = nullptr;
float* padded = nullptr;
float* edge_mean = nullptr;  // direct_mean of the centres whose window an end of the array clips
float* centre_mean = nullptr;  // mean(c) and peak(c) - mean(c) of the centres
float* centre_peak = nullptr;

// Where the Gaussian search raises: the places the error print has always shown.
constexpr raise_site VWEIGHT_ALLOC{"gaussfit", 959, "!f_vweight"};
constexpr raise_site PEAK_FILTER_ALLOC{"gaussfit", 964, "!f_PeakFilter"};
constexpr raise_site BOX_FILTER_ALLOC{"gaussfit", 967, "!f_BoxFilter"};
constexpr raise_site WEIGHT_ALLOC{"gaussfit", 973, "!f_weight"};
constexpr raise_site CHOOSE_GAUSS_EVENT{"gaussfit", 1370, "from ChooseGaussEvent"};

float* aligned_table(int n) {
    return static_cast<float*>(platform::aligned_allocate(sizeof(float) * static_cast<size_t>(std::max(n, 1)), 64));
}

int isigma() { return static_cast<int>(std::floor(pot_params.gauss_sigma + 0.5)); }

// The beam's relative power m bins from its centre; 0.693 is about ln 2, so the power is half at
// gauss_sigma bins.
float beam_weight(int m, float sigma_sq) {
    if (m == 0) return 1.0f;
    return static_cast<float>(std::exp(-0.693 * static_cast<double>(m * m) / sigma_sq));
}

void make_tables(int N) {
    const int stop = pot_params.gauss_offset_stop;
    const int is = isigma();
    const float s = static_cast<float>(pot_params.gauss_sigma_sq);
    f_vweight = aligned_table(2 * stop - 1);
    if (!f_vweight) raise_at(-4, VWEIGHT_ALLOC);
    f_PeakFilter = aligned_table(2 * is + 1);
    if (!f_PeakFilter) raise_at(-4, PEAK_FILTER_ALLOC);
    f_BoxFilter = aligned_table(4 * is + 1);
    if (!f_BoxFilter) raise_at(-4, BOX_FILTER_ALLOC);
    // At least isigma + 1 weights: the quick rejection reads w(0) .. w(isigma).
    const int weights = std::max(stop, is + 1);
    f_weight = aligned_table(weights);
    if (!f_weight) raise_at(-4, WEIGHT_ALLOC);
    box_conv = aligned_table(N);
    peak_conv = aligned_table(N);
    padded = aligned_table(N + 2 * is);
    edge_mean = aligned_table(N);
    centre_mean = aligned_table(N);
    centre_peak = aligned_table(N);
    if (!box_conv || !peak_conv || !padded || !edge_mean || !centre_mean || !centre_peak)
        ZELV_RAISE(-4, "(!box_conv) || (!peak_conv) || (!padded)");

    for (int m = 0; m < weights; ++m) f_weight[m] = beam_weight(m, s);
    for (int m = 0; m < stop; ++m) {
        f_vweight[stop - 1 + m] = f_weight[m];
        f_vweight[stop - 1 - m] = f_weight[m];
    }
    const float sigma = static_cast<float>(pot_params.gauss_sigma);
    const float sigma2 = sigma * sigma;
    float sum = 0.0f;
    for (int j = -is; j <= is; ++j) sum += static_cast<float>(std::exp(j * j * -0.693 / sigma2));
    peak_scale = 1.0f / sum;
    for (int j = -is; j <= is; ++j) f_PeakFilter[is + j] = peak_scale * beam_weight(std::abs(j), s);
    box = 1.0f / static_cast<float>(N - 4 * is - 1);
    for (int i = 0; i < 4 * is + 1; ++i) f_BoxFilter[i] = box;
}

// The tables' operations are counted at the first fit, after the first bin's filling, where
// they have always been counted: the screen of a batch makes the tables before that.
bool tables_counted = false;

gauss_window current_window(int N) {
    gauss_window w;
    w.N = N;
    w.isigma = isigma();
    w.start = pot_params.gauss_offset_start;
    w.stop = pot_params.gauss_offset_stop;
    w.weight = f_weight;
    w.peak_scale = peak_scale;
    return w;
}

// Mean of P outside the window of +-2 isigma around c, summed directly (used where the window
// is clipped by an end of the array).
float direct_mean(const float* P, int N, int c, int is) {
    const int lo = std::max(c - 2 * is, 0);
    const int hi = std::min(c + 2 * is + 1, N);
    float sum = 0.0f;
    for (int i = lo; i < hi; ++i) sum += P[i];
    return (static_cast<float>(N) - sum) / static_cast<float>(N - (hi - lo));
}

// edge_mean[c] = direct_mean(P, N, c, is) for every clipped centre of lo .. hi - 1, with the same
// additions in the same order. Where the start of the array clips, every window sums from P[0]
// and one sum grows centre by centre. Where only the end clips, the windows start at c - 2 isigma:
// eight sums run side by side, each taking 0 for the cells before its start (0 + 0 and 0 + x
// change nothing, as the direct sum starts from 0 too).
void clipped_means(const float* P, int N, int lo, int hi, int is) {
    auto mean_of = [N](float sum, int cells) {
        return (static_cast<float>(N) - sum) / static_cast<float>(N - cells);
    };
    int c = lo;
    float sum = 0.0f;
    int end = 0;  // P[0 .. end - 1] are in sum
    for (; c < hi && c - 2 * is < 0; ++c) {
        const int h = std::min(c + 2 * is + 1, N);
        while (end < h) sum += P[end++];
        edge_mean[c] = mean_of(sum, h);
    }
    c = std::max(c, N - 2 * is);
    for (; c < hi; c += 8) {
        const int lanes = std::min(8, hi - c);
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const int first = c - 2 * is;
        for (int i = first; i < N; ++i)
            for (int j = 0; j < 8; ++j) s[j] += i >= first + j ? P[i] : 0.0f;
        for (int j = 0; j < lanes; ++j) edge_mean[c + j] = mean_of(s[j], N - (first + j));
    }
}

float clipped_window_flops(int N, int c, int is) {
    const int lo = std::max(c - 2 * is, 0);
    const int hi = std::min(c + 2 * is + 1, N);
    return static_cast<float>(hi - lo + 5);
}

}  // namespace

// The two convolutions for the centres lo .. hi - 1: out[c] = sum over t of src[c + t] *
// filter[taps - 1 - t], the taps added in order t = 0, 1, ... from 0, as the direct sum does.
// The vector paths keep the sums of several centres in registers across all taps, with one
// multiply and one add per tap and element, so they give the scalar loop's bits.
void gauss_convolve_scalar(float* out, const float* src, const float* filter, int taps, int lo, int hi) {
    for (int c = lo; c < hi; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t) acc += src[c + t] * filter[taps - 1 - t];
        out[c] = acc;
    }
}

#if ZELV_X86
// Taps outside, four centres a step inside, the sums in memory: one chain per centre would wait
// on every addition.
void gauss_convolve_sse(float* out, const float* src, const float* filter, int taps, int lo, int hi) {
    for (int c = lo; c < hi; ++c) out[c] = 0.0f;
    for (int t = 0; t < taps; ++t) {
        const float f = filter[taps - 1 - t];
        const __m128 tap = _mm_set1_ps(f);
        int c = lo;
        for (; c + 4 <= hi; c += 4)
            _mm_storeu_ps(out + c, _mm_add_ps(_mm_loadu_ps(out + c), _mm_mul_ps(_mm_loadu_ps(src + c + t), tap)));
        for (; c < hi; ++c) out[c] += src[c + t] * f;
    }
}

namespace {

// R registers of eight centres each, their sums held across all taps.
template <int R>
__attribute__((target("avx2"))) inline void convolve_block(float* out, const float* src, const float* filter, int taps,
                                                           int c) {
    __m256 a[R];
    for (int r = 0; r < R; ++r) a[r] = _mm256_setzero_ps();
    const float* s = src + c;
    for (int t = 0; t < taps; ++t) {
        const __m256 tap = _mm256_set1_ps(filter[taps - 1 - t]);
        for (int r = 0; r < R; ++r) a[r] = _mm256_add_ps(a[r], _mm256_mul_ps(_mm256_loadu_ps(s + t + 8 * r), tap));
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out + c + 8 * r, a[r]);
}

// Thirty-two centres at a time in four registers: a centre's sum is a chain of one addition per
// tap, and four chains side by side keep the adder busy; then sixteen and eight at a time, and
// the last few centres one by one, the same additions in the same order.
__attribute__((target("avx2"))) void convolve_avx2(float* out, const float* src, const float* filter, int taps, int lo,
                                                   int hi) {
    int c = lo;
    for (; c + 32 <= hi; c += 32) convolve_block<4>(out, src, filter, taps, c);
    if (c + 16 <= hi) {
        convolve_block<2>(out, src, filter, taps, c);
        c += 16;
    }
    if (c + 8 <= hi) {
        convolve_block<1>(out, src, filter, taps, c);
        c += 8;
    }
    gauss_convolve_scalar(out, src, filter, taps, c, hi);
}

const bool gauss_avx2 = platform::has_avx2();

}  // namespace
#endif  // ZELV_X86

void gauss_convolve(float* out, const float* src, const float* filter, int taps, int lo, int hi) {
#if ZELV_X86
    if (gauss_avx2)
        convolve_avx2(out, src, filter, taps, lo, hi);
    else
        gauss_convolve_sse(out, src, filter, taps, lo, hi);
#else
    gauss_convolve_scalar(out, src, filter, taps, lo, hi);
#endif
}

namespace {

void box_convolution(const float* P, int lo, int hi, int is) {
    gauss_convolve(box_conv, P - 2 * is, f_BoxFilter, 4 * is + 1, lo, hi);
}

// P' is P on 0 .. last and 0 elsewhere; the added zero products leave every sum unchanged.
void peak_convolution(const float* P, int N, int last, int lo, int hi, int is) {
    const int width = N + 2 * is;
    const int kept = std::max(0, std::min(last + 1, N));  // P[0 .. kept - 1] at padded[isigma ...]
    std::fill(padded, padded + is, 0.0f);
    std::copy(P, P + kept, padded + is);
    std::fill(padded + is + kept, padded + width, 0.0f);
    gauss_convolve(peak_conv, padded, f_PeakFilter, 2 * is + 1, lo, hi);  // padded[c + t] is P'[c - is + t]
}

// mean(c) for the centres lo .. hi - 1 into centre_mean: from the box convolution where the
// whole window lies inside the array (the centres inner_lo .. inner_hi - 1), directly where an
// end clips it; and centre_peak = peak_conv - centre_mean.
void local_means(int N, int lo, int hi, int inner_lo, int inner_hi) {
    for (int c = lo; c < inner_lo; ++c) centre_mean[c] = edge_mean[c];
    const float inner = static_cast<float>(N) * box;
    for (int c = inner_lo; c < inner_hi; ++c) centre_mean[c] = inner - box_conv[c];
    for (int c = inner_hi; c < hi; ++c) centre_mean[c] = edge_mean[c];
    for (int c = lo; c < hi; ++c) centre_peak[c] = peak_conv[c] - centre_mean[c];
}

// The centre the strongest window of isigma values points at, clamped to the searched range.
int estimate_centre(const float* P, int N, int is, int start, int stop) {
    int c = is - is / 2;
    if (is > 0 && is <= N) {
        float sum = 0.0f;
        for (int i = 0; i < is; ++i) sum += P[i];
        float best = sum;
        for (int e = is; e < N; ++e) {
            sum += P[e] - P[e - is];
            if (sum > best) {
                best = sum;
                c = e - is / 2;
            }
        }
    }
    return std::min(std::max(c, start), stop - 1);
}

// P[i] *= scale for every i, and the maximum of 0 and the scaled values: the lanes' maxima give
// the value a running std::max gives (max_ps keeps the lane when a value is not greater).
float scale_and_max(float* P, int N, float scale) {
    float M = 0.0f;
    int i = 0;
#if ZELV_X86
    const __m128 k = _mm_set1_ps(scale);
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
    for (; i + 8 <= N; i += 8) {
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(P + i), k), b = _mm_mul_ps(_mm_loadu_ps(P + i + 4), k);
        _mm_storeu_ps(P + i, a);
        _mm_storeu_ps(P + i + 4, b);
        m0 = _mm_max_ps(a, m0);
        m1 = _mm_max_ps(b, m1);
    }
    float lanes[8];
    _mm_storeu_ps(lanes, m0);
    _mm_storeu_ps(lanes + 4, m1);
    for (float v : lanes) M = std::max(M, v);
#endif
    for (; i < N; ++i) {
        P[i] *= scale;
        M = std::max(M, P[i]);
    }
    return M;
}

#if ZELV_X86
// T[i * W + j] = P[j * N + i] for the count bins j < W, 0 for the lanes after them: eight bins
// by eight cells at a time turned in registers.
__attribute__((target("avx2"))) void turn_bins(const float* P, int count, int N, int W, float* T) {
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        const float* row = P + static_cast<size_t>(j) * N;
        int i = 0;
        for (; i + 8 <= N; i += 8) {
            __m256 v[8];
            for (int k = 0; k < 8; ++k) v[k] = _mm256_loadu_ps(row + k * N + i);
            transpose8x8(v);
            for (int k = 0; k < 8; ++k) _mm256_storeu_ps(T + (i + k) * W + j, v[k]);
        }
        for (; i < N; ++i)
            for (int k = 0; k < 8; ++k) T[i * W + j + k] = row[k * N + i];
    }
    for (; j < W; ++j)
        for (int i = 0; i < N; ++i) T[i * W + j] = j < count ? P[static_cast<size_t>(j) * N + i] : 0.0f;
}

// -1 in the lanes whose cell i lies in 0 .. N - 1, else 0.
__attribute__((target("avx2"))) inline __m256i cells_inside(__m256i i, int N) {
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), i), _mm256_cmpgt_epi32(i, _mm256_set1_epi32(N - 1)));
    return _mm256_andnot_si256(outside, _mm256_set1_epi32(-1));
}

// T[i * W + column] of each lane where in is set, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256 gather_cells(const float* T, __m256i i, int W, __m256i column,
                                                           __m256i in) {
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(i, _mm256_set1_epi32(W)), column);
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), T, at, _mm256_castsi256_ps(in), 4);
}

// The screen's lanes: every bin of the batch in its own lane, its sums in the scalar code's
// order. The powers are turned so that cell i of all bins lies in T[i * W ...]; the windows
// around each bin's own centre are gathered, the cells outside the array taken as 0 (adding 0
// to these sums, which start at +0 and never become -0, changes nothing). R registers of eight
// lanes side by side hide the adder's latency in the serial sums.
template <int R>
__attribute__((target("avx2"))) void screen_avx2(const float* P, int count, const gauss_window& w, gauss_screen_t* out,
                                                 float* T) {
    constexpr int W = 8 * R;
    const int N = w.N, is = w.isigma;
    turn_bins(P, count, N, W, T);

    const __m256 zero = _mm256_setzero_ps();
    __m256 total[R], scale[R], M[R], positive[R];
    for (int r = 0; r < R; ++r) total[r] = zero;
    for (int i = 0; i < N; ++i)
        for (int r = 0; r < R; ++r) total[r] = _mm256_add_ps(total[r], _mm256_loadu_ps(T + i * W + 8 * r));
    const __m256 cells = _mm256_set1_ps(static_cast<float>(N));
    for (int r = 0; r < R; ++r) {
        positive[r] = _mm256_cmp_ps(total[r], zero, _CMP_GT_OQ);
        scale[r] = _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(cells, total[r]), positive[r]);
        M[r] = zero;
    }
    for (int i = 0; i < N; ++i)
        for (int r = 0; r < R; ++r) {
            const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(T + i * W + 8 * r), scale[r]);
            _mm256_storeu_ps(T + i * W + 8 * r, v);
            M[r] = _mm256_max_ps(v, M[r]);  // (v > M) ? v : M, a running std::max(M, v)
        }

    __m256i c[R];
    for (int r = 0; r < R; ++r) c[r] = _mm256_set1_epi32(is - is / 2);
    if (is > 0 && is <= N) {
        __m256 sum[R], best[R];
        for (int r = 0; r < R; ++r) sum[r] = zero;
        for (int i = 0; i < is; ++i)
            for (int r = 0; r < R; ++r) sum[r] = _mm256_add_ps(sum[r], _mm256_loadu_ps(T + i * W + 8 * r));
        for (int r = 0; r < R; ++r) best[r] = sum[r];
        for (int e = is; e < N; ++e) {
            const __m256i here = _mm256_set1_epi32(e - is / 2);
            for (int r = 0; r < R; ++r) {
                const __m256 step =
                    _mm256_sub_ps(_mm256_loadu_ps(T + e * W + 8 * r), _mm256_loadu_ps(T + (e - is) * W + 8 * r));
                sum[r] = _mm256_add_ps(sum[r], step);
                const __m256 gt = _mm256_cmp_ps(sum[r], best[r], _CMP_GT_OQ);
                best[r] = _mm256_blendv_ps(best[r], sum[r], gt);
                c[r] = _mm256_castps_si256(
                    _mm256_blendv_ps(_mm256_castsi256_ps(c[r]), _mm256_castsi256_ps(here), gt));
            }
        }
    }
    const __m256i start = _mm256_set1_epi32(w.start), last = _mm256_set1_epi32(w.stop - 1);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i size = _mm256_set1_epi32(N);
    __m256 mean[R], peak[R];
    for (int r = 0; r < R; ++r) {
        c[r] = _mm256_min_epi32(_mm256_max_epi32(c[r], start), last);
        // direct_mean: the cells lo .. hi - 1 of the window c - 2 isigma .. c + 2 isigma.
        const __m256i first = _mm256_sub_epi32(c[r], _mm256_set1_epi32(2 * is));
        const __m256i column = _mm256_add_epi32(lane, _mm256_set1_epi32(8 * r));
        __m256 sum = zero;
        __m256i inside = _mm256_setzero_si256();
        for (int k = 0; k <= 4 * is; ++k) {
            const __m256i i = _mm256_add_epi32(first, _mm256_set1_epi32(k));
            const __m256i in = cells_inside(i, N);
            sum = _mm256_add_ps(sum, gather_cells(T, i, W, column, in));
            inside = _mm256_sub_epi32(inside, in);  // in is -1 where the cell is inside
        }
        mean[r] = _mm256_div_ps(_mm256_sub_ps(cells, sum), _mm256_cvtepi32_ps(_mm256_sub_epi32(size, inside)));
        // The beam-weighted excess over the cells of c - isigma .. c + isigma inside the array.
        __m256 excess = zero;
        for (int k = -is; k <= is; ++k) {
            const __m256i i = _mm256_add_epi32(c[r], _mm256_set1_epi32(k));
            const __m256i in = cells_inside(i, N);
            const __m256 v = gather_cells(T, i, W, column, in);
            const __m256 term = _mm256_mul_ps(_mm256_sub_ps(v, mean[r]), _mm256_set1_ps(w.weight[std::abs(k)]));
            excess = _mm256_add_ps(excess, _mm256_and_ps(term, _mm256_castsi256_ps(in)));
        }
        peak[r] = _mm256_mul_ps(_mm256_set1_ps(w.peak_scale), excess);
    }

    float t[W], sc[W], m[W], mn[W], pk[W];
    int32_t ce[W];
    for (int r = 0; r < R; ++r) {
        // Bins without power screen to nothing, as in the scalar screen.
        _mm256_storeu_ps(t + 8 * r, total[r]);
        _mm256_storeu_ps(sc + 8 * r, _mm256_and_ps(scale[r], positive[r]));
        _mm256_storeu_ps(m + 8 * r, _mm256_and_ps(M[r], positive[r]));
        _mm256_storeu_ps(mn + 8 * r, _mm256_and_ps(mean[r], positive[r]));
        _mm256_storeu_ps(pk + 8 * r, _mm256_and_ps(peak[r], positive[r]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ce + 8 * r),
                            _mm256_and_si256(c[r], _mm256_castps_si256(positive[r])));
    }
    for (int j = 0; j < count; ++j) {
        out[j].total = t[j];
        out[j].scale = sc[j];
        out[j].max_power = m[j];
        out[j].centre = ce[j];
        out[j].mean = mn[j];
        out[j].peak = pk[j];
    }
}
#endif  // ZELV_X86

const bool screen_in_lanes = platform::has_avx2();

}  // namespace

void gauss_screen_bin(const float* powers, const gauss_window& w, gauss_screen_t* out) {
    const int N = w.N, is = w.isigma;
    *out = gauss_screen_t{};
    float total = 0.0f;
    for (int i = 0; i < N; ++i) total += powers[i];
    out->total = total;
    if (!(total > 0.0f)) return;
    static std::vector<float> normalised;
    normalised.assign(powers, powers + N);
    float* P = normalised.data();
    out->scale = static_cast<float>(N) / total;
    out->max_power = scale_and_max(P, N, out->scale);
    const int c = estimate_centre(P, N, is, w.start, w.stop);
    const float mean = direct_mean(P, N, c, is);
    float sum = 0.0f;
    for (int i = c - is; i <= c + is; ++i) {
        if (i < 0 || i >= N) continue;
        sum += (P[i] - mean) * w.weight[std::abs(i - c)];
    }
    out->centre = c;
    out->mean = mean;
    out->peak = w.peak_scale * sum;
}

void gauss_screen_bins(const float* P, int count, const gauss_window& w, gauss_screen_t* out) {
    static std::vector<float> turned;
#if ZELV_X86
    if (screen_in_lanes) {
        turned.resize(static_cast<size_t>(w.N) * GAUSS_BATCH);
        screen_avx2<GAUSS_BATCH / 8>(P, count, w, out, turned.data());
        return;
    }
#endif
    for (int j = 0; j < count; ++j) gauss_screen_bin(P + static_cast<size_t>(j) * w.N, w, out + j);
}

void GaussScreen(const float* P, int count, gauss_screen_t* out) {
    const int N = swi.analysis_cfg.gauss_pot_length;
    if (!f_weight) make_tables(N);
    gauss_screen_bins(P, count, current_window(N), out);
}

namespace {

const bool centres_in_lanes = platform::has_avx2();

// The chi-square levels of the two thresholds, computed at the first ChooseGaussEvent.
bool levels_ready = false;
float S1 = 0.0f;
float S2 = 0.0f;

#if ZELV_X86
// The first centre of from .. hi - 1 whose peak reaches d times its mean, or hi; eight centres
// a step where the processor has AVX2 (the same comparison, ordered: NaN never passes).
__attribute__((target("avx2"))) int next_passing_avx2(int from, int hi, float d) {
    const __m256 level = _mm256_set1_ps(d);
    int c = from;
    for (; c + 8 <= hi; c += 8) {
        const __m256 pass = _mm256_cmp_ps(_mm256_loadu_ps(centre_peak + c),
                                          _mm256_mul_ps(_mm256_loadu_ps(centre_mean + c), level), _CMP_GE_OQ);
        const int bits = _mm256_movemask_ps(pass);
        if (bits) return c + __builtin_ctz(static_cast<unsigned>(bits));
    }
    for (; c < hi; ++c)
        if (centre_peak[c] >= centre_mean[c] * d) return c;
    return hi;
}
#endif  // ZELV_X86

int next_passing(int from, int hi, float d) {
#if ZELV_X86
    if (centres_in_lanes) return next_passing_avx2(from, hi, d);
#endif
    for (int c = from; c < hi; ++c)
        if (centre_peak[c] >= centre_mean[c] * d) return c;
    return hi;
}

}  // namespace

void gauss_tables_counted_before() { tables_counted = true; }

int GaussFit(float* P, int L, int b) {
    const int N = swi.analysis_cfg.gauss_pot_length;
    if (!f_weight) make_tables(N);
    gauss_screen_t s;
    gauss_screen_bin(P, current_window(N), &s);
    return GaussFitScreened(P, L, b, s);
}

int GaussFitScreened(float* P, int L, int b, const gauss_screen_t& s) {
    const analysis_config& cfg = swi.analysis_cfg;
    const int N = cfg.gauss_pot_length;
    if (!tables_counted) {
        wu_state.flops += 3 + 13 * pot_params.gauss_sigma;
        tables_counted = true;
    }
    gauss_fft_len = L;
    const int is = isigma();

    wu_state.flops += 2 + 3.0 * N;
    // An array without power (all cells 0) holds no Gaussian and cannot be normalised.
    if (!(s.total > 0.0f)) return 0;
    const float M = s.max_power;
    if (!(M > static_cast<float>(cfg.gauss_power_thresh))) return 0;

    // The strongest part of P too weak to matter for the display threshold.
    if (best_gaussian.display_power_thresh != 0.0) {
        wu_state.flops += 5.0 * N + 5 + 6 * is + clipped_window_flops(N, s.centre, is);
        if (s.peak < s.mean * best_gaussian.display_power_thresh * 0.5) return 0;
    }
    for (int i = 0; i < N; ++i) P[i] *= s.scale;  // the values the screen's maximum is of

    const int start = pot_params.gauss_offset_start;
    const int stop = pot_params.gauss_offset_stop;
    const int last = stop - start + 2 * is - 1;
    float d = static_cast<float>(best_gaussian.display_power_thresh);
    const int lo = std::max(start, 0);
    const int hi = std::min(stop, N);
    box_convolution(P, std::max(lo, 2 * is), std::min(hi, N - 2 * is), is);
    peak_convolution(P, N, last, lo, hi, is);
    clipped_means(P, N, lo, hi, is);
    // Centres whose window an end of the array clips lie before inner_lo and from inner_hi on.
    const int inner_lo = std::min(std::max(lo, 2 * is), hi);
    const int inner_hi = std::max(inner_lo, std::min(hi, N - 2 * is));
    local_means(N, lo, hi, inner_lo, inner_hi);
    // The operations count, held here between the fits: each clipped centre's count is added
    // before the fits of the centres after it, the same additions in the same order.
    double flops = wu_state.flops;
    int counted = lo;  // the clipped centres before it are counted
    auto count_to = [&](int end) {
        for (int c = counted; c < std::min(end, inner_lo); ++c) flops += clipped_window_flops(N, c, is);
        for (int c = std::max(counted, inner_hi); c < end; ++c) flops += clipped_window_flops(N, c, is);
        counted = std::max(counted, end);
    };
    for (int c = lo; (c = next_passing(c, hi, d)) < hi; ++c) {
        count_to(c + 1);
        const float mean = centre_mean[c];
        const float peak = centre_peak[c];
        if (d == 0.0f) {
            best_gaussian.display_power_thresh = cfg.gauss_peak_power_thresh / 3;
            d = static_cast<float>(best_gaussian.display_power_thresh);
        }
        wu_state.flops = flops;
        float null_chisq = 0.0f;
        const float chisq = gauss_chi_square(P, N, c, peak, mean, f_vweight, &null_chisq);
        int r = ChooseGaussEvent(c, peak, mean, chisq, null_chisq, b, static_cast<float>(pot_params.gauss_sigma), M, P);
        if (r) raise_at(r, CHOOSE_GAUSS_EVENT);
        flops = wu_state.flops;
    }
    count_to(hi);
    wu_state.flops = flops;
    wu_state.flops += static_cast<double>(stop - start) * 6 * is +
                      static_cast<double>(std::min(stop, N - 2 * is) - std::max(start, 2 * is)) * (6 + 4 * is);
    return 0;
}

namespace {

// One cell's two chi-square terms, as the sum takes them.
struct chi_terms {
    float fit, flat;
};

chi_terms chi_term(float observed_power, float weight, float peak, float mean, float rebin) {
    const float predicted = (peak * weight + mean) / mean;
    const float observed = observed_power / mean;
    const float variance = 1.0f + 2.0f * std::sqrt(std::max(predicted, 1.0f) - 1.0f);
    const float fit = predicted - observed;
    const float flat = 1.0f - observed;
    return {rebin * (fit * fit) / variance, rebin * (flat * flat) / variance};
}

#if ZELV_X86
// The terms of eight cells at a time (their divisions and roots are what costs), the same
// operations as chi_term lane by lane; max_ps(1, p) is (1 > p) ? 1 : p, std::max(p, 1).
__attribute__((target("avx2"))) void chi_terms_avx2(const float* P, const float* weight, int N, float peak,
                                                    float mean, float rebin, float* fit, float* flat) {
    const __m256 pk = _mm256_set1_ps(peak), mn = _mm256_set1_ps(mean), rb = _mm256_set1_ps(rebin);
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    int i = 0;
    for (; i + 8 <= N; i += 8) {
        const __m256 predicted = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(pk, _mm256_loadu_ps(weight + i)), mn), mn);
        const __m256 observed = _mm256_div_ps(_mm256_loadu_ps(P + i), mn);
        const __m256 variance =
            _mm256_add_ps(one, _mm256_mul_ps(two, _mm256_sqrt_ps(_mm256_sub_ps(_mm256_max_ps(one, predicted), one))));
        const __m256 f = _mm256_sub_ps(predicted, observed);
        const __m256 g = _mm256_sub_ps(one, observed);
        _mm256_storeu_ps(fit + i, _mm256_div_ps(_mm256_mul_ps(rb, _mm256_mul_ps(f, f)), variance));
        _mm256_storeu_ps(flat + i, _mm256_div_ps(_mm256_mul_ps(rb, _mm256_mul_ps(g, g)), variance));
    }
    for (; i < N; ++i) {
        const chi_terms t = chi_term(P[i], weight[i], peak, mean, rebin);
        fit[i] = t.fit;
        flat[i] = t.flat;
    }
}
#endif  // ZELV_X86

const bool chi_in_lanes = platform::has_avx2();

float chi_rebin(int N) {
    const unsigned spectra = static_cast<unsigned>(swi.nsamples) / static_cast<unsigned>(gauss_fft_len);
    return static_cast<float>(spectra / static_cast<unsigned>(N));
}

}  // namespace

float gauss_chi_square_scalar(const float* P, int N, int c, float peak, float mean, const float* vweight,
                              float* null_chisq) {
    const float rebin = chi_rebin(N);
    const float* weight = vweight + (pot_params.gauss_offset_stop - 1 - c);
    float chisq = 0.0f;
    float null = 0.0f;
    for (int i = 0; i < N; ++i) {
        const chi_terms t = chi_term(P[i], weight[i], peak, mean, rebin);
        chisq += t.fit;
        null += t.flat;
    }
    wu_state.flops += 5 + 20.0 * N;
    *null_chisq = null / N;
    return chisq / N;
}

// The terms side by side, then the two sums in the cells' order.
float gauss_chi_square(const float* P, int N, int c, float peak, float mean, const float* vweight,
                       float* null_chisq) {
    if (!ZELV_X86 || !chi_in_lanes) return gauss_chi_square_scalar(P, N, c, peak, mean, vweight, null_chisq);
#if ZELV_X86
    static std::vector<float> fit, flat;
    fit.resize(static_cast<size_t>(N));
    flat.resize(static_cast<size_t>(N));
    chi_terms_avx2(P, vweight + (pot_params.gauss_offset_stop - 1 - c), N, peak, mean, chi_rebin(N), fit.data(),
                   flat.data());
    float chisq = 0.0f;
    float null = 0.0f;
    for (int i = 0; i < N; ++i) {
        chisq += fit[i];
        null += flat[i];
    }
    wu_state.flops += 5 + 20.0 * N;
    *null_chisq = null / N;
    return chisq / N;
#endif
}

int ChooseGaussEvent(int c, float peak, float mean, float chisq, float null_chisq, int b, float sigma,
                     float max_power, const float* P) {
    analysis_config& cfg = swi.analysis_cfg;
    const int N = cfg.gauss_pot_length;
    const double dof_fit = (N - 2) / 2.0;
    const double dof_null = (N - 1) / 2.0;
    wu_state.flops += 24;
    if (!levels_ready) {
        S1 = log_upper_gamma(static_cast<float>(dof_fit), static_cast<float>(cfg.gauss_chi_sq_thresh * 0.5 * N));
        S2 = log_upper_gamma(static_cast<float>(dof_null), static_cast<float>(cfg.gauss_null_chi_sq_thresh * 0.5 * N));
        levels_ready = true;
    }
    // The default comes after S2 on purpose: S2 of a header without the null threshold is the
    // level of 0, as the program has always scored such work units, and the scores decide which
    // Gaussian is best; only the reporting gate below uses 1.89.
    if (cfg.gauss_null_chi_sq_thresh == 0.0) cfg.gauss_null_chi_sq_thresh = 1.89;
    if (chisq > cfg.gauss_chi_sq_thresh) return 0;

    const float a_fit = static_cast<float>(dof_fit), a_null = static_cast<float>(dof_null);
    const float x_fit = static_cast<float>(std::max(chisq * 0.5 * N, dof_fit + 1));
    const float x_null = static_cast<float>(std::max(null_chisq * 0.5 * N, dof_null + 1));
    const bool reportable = peak >= mean * cfg.gauss_peak_power_thresh && null_chisq >= cfg.gauss_null_chi_sq_thresh;
    // Most fits that pass the chi-square are noise far below the best: their score, two
    // continued fractions, can change nothing.
    if (!reportable && gauss_score_bound(a_fit, x_fit, a_null, x_null, S1, S2) <= best_gaussian.score) return 0;
    const float fit_level = log_upper_gamma(a_fit, x_fit);
    const float null_level = log_upper_gamma(a_null, x_null);
    const float score = fit_level - S1 + S2 - null_level;
    const bool is_best = score > best_gaussian.score;
    if (!is_best && !reportable) return 0;

    GAUSS_CANDIDATE g;
    gaussian& s = g.signal;
    g.score = score;
    g.bin = b;
    g.fft_ind = c;
    s.peak_power = peak;
    s.mean_power = mean;
    s.sigma = sigma;
    s.chisqr = chisq;
    s.null_chisqr = null_chisq;
    s.max_power = max_power;
    s.fft_len = gauss_fft_len;
    s.chirp_rate = ChirpFftPairs[wu_state.pair_index].chirp_rate;
    s.freq = bin_frequency(b, gauss_fft_len);
    const double t_offset = (c + 0.5) / N * pot_params.wu_duration;
    s.detection_freq = chirped_frequency(s.freq, s.chirp_rate, t_offset);
    s.time = swi.time_recorded_jd + t_offset / 86400;
    interpolate_position(s.time, &s.ra, &s.decl);
    s.pot.values.resize(static_cast<size_t>(N));
    scale_to_bytes(P, s.pot.values.data(), N, max_power * (1.0f / 255));

    if (is_best) copy_candidate(best_gaussian, g);
    if (reportable) return result_gaussian(g);
    return 0;
}

double gauss_score_bound(float a_fit, float x_fit, float a_null, float x_null, float S1, float S2) {
    // Past x - a + 1 = 2^126 the continued fraction's first reciprocal flushes to zero and its
    // ln Q is -infinity (a null chi-square that large scores +infinity): no bound there, with a
    // factor of two to spare.
    constexpr double LARGEST_TAIL = 0x1p125;
    const bool bounded = a_fit >= 1.0f && a_null >= 1.0f && x_fit > a_fit - 1.0f && x_null > a_null - 1.0f &&
                         x_fit - a_fit + 1.0 <= LARGEST_TAIL && x_null - a_null + 1.0 <= LARGEST_TAIL;
    if (!bounded) return HUGE_VAL;
    // ln of x^(a - 1) e^-x / Gamma(a), the lower bound, and its size for the margin.
    auto tail = [](double a, double x, double* size) {
        const double lg = std::lgamma(a), ax = (a - 1) * std::log(x);
        *size += std::fabs(ax) + x + std::fabs(lg);
        return ax - x - lg;
    };
    double size = std::fabs(S1) + std::fabs(S2);
    const double fit_high = tail(a_fit, x_fit, &size) + std::log(x_fit / (x_fit - a_fit + 1.0));
    const double null_low = tail(a_null, x_null, &size);
    // The float evaluation rounds a few times at the size of its largest terms (6e-8 of them
    // each) and stops its continued fraction within 1e-6: far inside the margin.
    return fit_high - S1 + S2 - null_low + 0.05 + 1e-5 * size;
}

float log_upper_gamma(float a, float x) {
    // ln Gamma(a) from Lanczos' series: six terms with g = 5; 2.5066282746310007 is sqrt(2 pi).
    static const double cof[6] = {76.18009172947146,     -86.50532032941678,    24.01409824083091,
                                  -1.231739572450155,    0.001208650973866179, -5.395239384953e-6};
    double ser = 1.000000000190015;
    for (int j = 0; j < 6; ++j) ser += cof[j] / (a + 1.0 + j);
    const double ad = a;
    const float lngamma =
        static_cast<float>(std::log(2.5066282746310007 * ser / ad) - ((ad + 5.5) - (ad + 0.5) * std::log(ad + 5.5)));

    // Modified Lentz evaluation of the continued fraction for Q(a, x).
    const float tiny = 1e-35f;
    float B = (1.0f - a) + x;
    float C = 9.999999e34f;  // about 1 / tiny: the first quotient stays finite
    float D = 1.0f / B;
    float H = D;
    for (int i = 1; i <= 1000; ++i) {
        const float an = -i * (i - a);
        B += 2.0f;
        D = an * D + B;
        if (std::fabs(D) < tiny) D = tiny;
        C = B + an / C;
        if (std::fabs(C) < tiny) C = tiny;
        D = 1.0f / D;
        const float delta = D * C;
        H *= delta;
        if (std::fabs(delta - 1.0f) < 1e-6f) break;
    }
    return std::log(H) - x - lngamma + a * std::log(x);
}
