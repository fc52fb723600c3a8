// The Gaussian search over one frequency bin's power over time.
#include "client/gaussfit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "client/analysis_state.h"
#include "client/analyzePoT.h"
#include "client/analyzeReport.h"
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

// The beam's relative power m bins from its centre.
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
    if (!box_conv || !peak_conv || !padded) ZELV_RAISE(-4, "(!box_conv) || (!peak_conv) || (!padded)");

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
    wu_state.flops += 3 + 13 * pot_params.gauss_sigma;
    for (int j = -is; j <= is; ++j) f_PeakFilter[is + j] = peak_scale * beam_weight(std::abs(j), s);
    box = 1.0f / static_cast<float>(N - 4 * is - 1);
    for (int i = 0; i < 4 * is + 1; ++i) f_BoxFilter[i] = box;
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

float clipped_window_flops(int N, int c, int is) {
    const int lo = std::max(c - 2 * is, 0);
    const int hi = std::min(c + 2 * is + 1, N);
    return static_cast<float>(hi - lo + 5);
}

// The two convolutions for the centres lo .. hi - 1. Each output adds its taps in the order of
// the direct sum, so looping over the taps outside and the centres inside (which vectorises)
// gives the same bits as summing one centre at a time.
// acc[c] += src[c] * tap for c = lo .. hi - 1: one multiply and one add per element, four at a
// time, the same bits as the plain loop.
void add_tap(float* acc, const float* src, float tap, int lo, int hi) {
    const __m128 t = _mm_set1_ps(tap);
    int c = lo;
    for (; c + 4 <= hi; c += 4)
        _mm_storeu_ps(acc + c, _mm_add_ps(_mm_loadu_ps(acc + c), _mm_mul_ps(_mm_loadu_ps(src + c), t)));
    for (; c < hi; ++c) acc[c] += src[c] * tap;
}

void box_convolution(const float* P, int lo, int hi, int is) {
    for (int c = lo; c < hi; ++c) box_conv[c] = 0.0f;
    for (int t = 0; t <= 4 * is; ++t) {
        const float tap = f_BoxFilter[4 * is - t];
        const float* src = P - 2 * is + t;
        add_tap(box_conv, src, tap, lo, hi);
    }
}

// P' is P on 0 .. last and 0 elsewhere; the added zero products leave every sum unchanged.
void peak_convolution(const float* P, int N, int last, int lo, int hi, int is) {
    const int width = N + 2 * is;
    for (int i = 0; i < width; ++i) {
        const int src = i - is;
        padded[i] = src >= 0 && src <= last && src < N ? P[src] : 0.0f;
    }
    for (int c = lo; c < hi; ++c) peak_conv[c] = 0.0f;
    for (int t = 0; t <= 2 * is; ++t) {
        const float tap = f_PeakFilter[2 * is - t];
        const float* src = padded + t;  // padded[c + t] is P'[c - is + t]
        add_tap(peak_conv, src, tap, lo, hi);
    }
}

// mean(c): from the box convolution where the whole window lies inside the array, directly
// where an end clips it.
float local_mean(const float* P, int N, int c, int is) {
    if (c - 2 * is < 0 || c + 2 * is + 1 > N) {
        wu_state.flops += clipped_window_flops(N, c, is);
        return direct_mean(P, N, c, is);
    }
    return static_cast<float>(N) * box - box_conv[c];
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

// True when the strongest part of P is too weak to matter for the display threshold.
bool quick_reject(const float* P, int N, int is) {
    const int start = pot_params.gauss_offset_start;
    const int stop = pot_params.gauss_offset_stop;
    const int c = estimate_centre(P, N, is, start, stop);
    const float mean = direct_mean(P, N, c, is);
    float sum = 0.0f;
    for (int i = c - is; i <= c + is; ++i) {
        if (i < 0 || i >= N) continue;
        sum += (P[i] - mean) * f_weight[std::abs(i - c)];
    }
    const float peak = peak_scale * sum;
    wu_state.flops += 5.0 * N + 5 + 6 * is + clipped_window_flops(N, c, is);
    return peak < mean * best_gaussian.display_power_thresh * 0.5;
}

// First call: the chi-square levels of the two thresholds.
bool levels_ready = false;
float S1 = 0.0f;
float S2 = 0.0f;

}  // namespace

int GaussFit(float* P, int L, int b) {
    const analysis_config& cfg = swi.analysis_cfg;
    const int N = cfg.gauss_pot_length;
    if (!f_weight) make_tables(N);
    gauss_fft_len = L;
    const int is = isigma();

    float total = 0.0f;
    for (int i = 0; i < N; ++i) total += P[i];
    wu_state.flops += 2 + 3.0 * N;
    // An array without power (all cells 0) holds no Gaussian and cannot be normalised.
    if (!(total > 0.0f)) return 0;
    const float scale = static_cast<float>(N) / total;
    float M = 0.0f;
    for (int i = 0; i < N; ++i) {
        P[i] *= scale;
        M = std::max(M, P[i]);
    }
    if (!(M > static_cast<float>(cfg.gauss_power_thresh))) return 0;

    if (best_gaussian.display_power_thresh != 0.0 && quick_reject(P, N, is)) return 0;

    const int start = pot_params.gauss_offset_start;
    const int stop = pot_params.gauss_offset_stop;
    const int last = stop - start + 2 * is - 1;
    float d = static_cast<float>(best_gaussian.display_power_thresh);
    const int lo = std::max(start, 0);
    const int hi = std::min(stop, N);
    box_convolution(P, std::max(lo, 2 * is), std::min(hi, N - 2 * is), is);
    peak_convolution(P, N, last, lo, hi, is);
    for (int c = lo; c < hi; ++c) {
        const float mean = local_mean(P, N, c, is);
        const float peak = peak_conv[c] - mean;
        if (!(peak >= mean * d)) continue;
        if (d == 0.0f) {
            best_gaussian.display_power_thresh = cfg.gauss_peak_power_thresh / 3;
            d = static_cast<float>(best_gaussian.display_power_thresh);
        }
        float null_chisq = 0.0f;
        const float chisq = gauss_chi_square(P, N, c, peak, mean, f_vweight, &null_chisq);
        int r = ChooseGaussEvent(c, peak, mean, chisq, null_chisq, b, static_cast<float>(pot_params.gauss_sigma), M, P);
        if (r) raise_at(r, CHOOSE_GAUSS_EVENT);
    }
    wu_state.flops += static_cast<double>(stop - start) * 6 * is +
                      static_cast<double>(std::min(stop, N - 2 * is) - std::max(start, 2 * is)) * (6 + 4 * is);
    return 0;
}

float gauss_chi_square(const float* P, int N, int c, float peak, float mean, const float* vweight,
                       float* null_chisq) {
    const unsigned spectra = static_cast<unsigned>(swi.nsamples) / static_cast<unsigned>(gauss_fft_len);
    const float rebin = static_cast<float>(spectra / static_cast<unsigned>(N));
    const int centre = pot_params.gauss_offset_stop - 1 - c;
    float chisq = 0.0f;
    float null = 0.0f;
    for (int i = 0; i < N; ++i) {
        const float predicted = (peak * vweight[centre + i] + mean) / mean;
        const float observed = P[i] / mean;
        const float variance = 1.0f + 2.0f * std::sqrt(std::max(predicted, 1.0f) - 1.0f);
        const float fit = predicted - observed;
        const float flat = 1.0f - observed;
        chisq += rebin * (fit * fit) / variance;
        null += rebin * (flat * flat) / variance;
    }
    wu_state.flops += 5 + 20.0 * N;
    *null_chisq = null / N;
    return chisq / N;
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
    if (cfg.gauss_null_chi_sq_thresh == 0.0) cfg.gauss_null_chi_sq_thresh = 1.89;
    if (chisq > cfg.gauss_chi_sq_thresh) return 0;

    const float fit_level = log_upper_gamma(static_cast<float>(dof_fit),
                                            static_cast<float>(std::max(chisq * 0.5 * N, dof_fit + 1)));
    const float null_level = log_upper_gamma(static_cast<float>(dof_null),
                                             static_cast<float>(std::max(null_chisq * 0.5 * N, dof_null + 1)));
    const float score = fit_level - S1 + S2 - null_level;
    const bool is_best = score > best_gaussian.score;
    const bool reportable = peak >= mean * cfg.gauss_peak_power_thresh && null_chisq >= cfg.gauss_null_chi_sq_thresh;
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

float log_upper_gamma(float a, float x) {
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
    float C = 9.999999e34f;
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
