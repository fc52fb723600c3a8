// SPDX-License-Identifier: GPL-3.0-or-later
// The pulse search (folding) and the triplet search over one power-over-time slice.
#include "client/pulsefind.h"

#include "platform/platform.h"
#if ZELV_X86
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "client/analysis_state.h"
#include "client/analyzeReport.h"
#include "client/gaussfit.h"
#include "client/pulsefind_mean.h"
#include "client/pulsefind_vector.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "platform/platform.h"

namespace {

// Where the pulse and triplet searches raise: the places the error print has always shown.
constexpr raise_site TRIPLET_BINS_ALLOC{"pulsefind", 172, "!binsAboveThreshold"};
constexpr raise_site T_FUNCT_TAB_ALLOC{"pulsefind", 338, "!t_funct_tab"};
constexpr raise_site FOLD_BUFFERS_ALLOC{"pulsefind", 4658, "(!div) || (!FoldedPOT)"};
constexpr raise_site THRESHOLD_NEGATIVE{"pulsefind", 4659, "t_funct(6,1000,0)<0"};

void* aligned_block(size_t bytes) { return platform::aligned_allocate(bytes, 64); }

// ---- threshold cache ------------------------------------------------------------------------
//
// The folds only ask for a = m * 2^j copies (m = 3, 4, 5; j below the deepest level of
// pulse_max) with d <= pulse_max >> j bins, so one float per (m, j, d) holds every value,
// NaN until computed. The values depend on the significance (pulse_thresh, offset with the
// robust slice mean), which the table remembers. The robust mean's thresholds depend on the
// slice length as well: one table of them per slice length, kept, since a plan's pairs take
// turns with their lengths.

float* t_funct_tab = nullptr;  // the table in use
float* gamma_tab = nullptr;    // the thresholds against the mean of all values
std::map<int, float*> robust_tabs;
int tab_levels = 0;
int tab_total = 0;
int slice_n = 0;  // the slice length being searched
int robust_tab_n = -1;  // the slice length of the robust table in use
int tab_offsets[3][32];  // start of (m, j)'s row in t_funct_tab
int tab_lengths[32];     // d values per row of level j
double tab_thresh = 0.0;

void clear_table(float* tab) {
    for (int i = 0; i < tab_total; ++i) tab[i] = std::numeric_limits<float>::quiet_NaN();
}

float* new_table() {
    float* tab = static_cast<float*>(aligned_block(sizeof(float) * static_cast<size_t>(tab_total)));
    if (!tab) raise_at(-4, T_FUNCT_TAB_ALLOC);
    clear_table(tab);
    return tab;
}

// Points t_funct_tab at the table of the current significance, mean and slice length.
void choose_t_funct_tab() {
    const double sig = pulse_significance();
    if (tab_thresh != sig) {
        clear_table(gamma_tab);
        for (auto& [n, tab] : robust_tabs) clear_table(tab);
        tab_thresh = sig;
    }
    if (!robust_slice_mean_on()) {
        t_funct_tab = gamma_tab;
        return;
    }
    if (t_funct_tab != gamma_tab && slice_n == robust_tab_n) return;
    float*& tab = robust_tabs[slice_n];
    if (!tab) tab = new_table();
    t_funct_tab = tab;
    robust_tab_n = slice_n;
}

void allocate_t_funct_tab() {
    const int pulse_max = std::max(swi.analysis_cfg.pulse_max, 1);
    tab_levels = std::min(pulse_levels(pulse_max), 32);
    int total = 0;
    for (int m = 0; m < 3; ++m)
        for (int j = 0; j < tab_levels; ++j) {
            tab_lengths[j] = (pulse_max >> j) + 1;
            tab_offsets[m][j] = total;
            total += tab_lengths[j];
        }
    tab_total = total;
    gamma_tab = new_table();
    t_funct_tab = gamma_tab;
    tab_thresh = pulse_significance();
}

// The cache cell of (d, a), or null when (d, a) is not a fold's.
float* t_funct_cell(int d, int a) {
    if (!t_funct_tab || a <= 0 || d < 0) return nullptr;
    int j = __builtin_ctz(static_cast<unsigned>(a));
    const int odd = a >> j;
    int m;
    if (odd == 3) {
        m = 0;
    } else if (odd == 5) {
        m = 2;
    } else if (odd == 1 && j >= 2) {
        m = 1;
        j -= 2;
    } else {
        return nullptr;
    }
    if (j >= tab_levels || d >= tab_lengths[j]) return nullptr;
    return t_funct_tab + tab_offsets[m][j] + d;
}

float t_funct_uncached(int d, int a) {
    if (robust_slice_mean_on()) return robust_pulse_threshold(d, a, slice_n, pulse_significance());
    const float ln_d = std::log(static_cast<float>(d));
    const float y = static_cast<float>(-pulse_significance() - ln_d);
    return invert_log_upper_gamma(y, static_cast<float>(a), 0.0001f) / a;
}

// t_funct(d, m << j) for the folds' own copy counts (m = 3, 4, 5), straight from the table's row
// of (m, j): the search asks for it at every trial period. find_pulse has made sure the table
// holds the values of the current significance.
inline float t_funct_fold(int d, int m, int j) {
    if (j >= tab_levels || d < 0 || d >= tab_lengths[j]) return t_funct(d, m << j);
    float& cell = t_funct_tab[tab_offsets[m - 3][j] + d];
    if (std::isnan(cell)) cell = t_funct_uncached(d, m << j);
    return cell;
}

// ---- pulse search buffers ---------------------------------------------------------------------

float* div = nullptr;        // folded profiles: the top level, then each halving at a multiple of 4
float* FoldedPOT = nullptr;  // the slice's candidate profile

void set_up_pulse_buffers() {
    if (!t_funct_tab) allocate_t_funct_tab();
    if (div) return;
    const size_t pulse_max = static_cast<size_t>(std::max(swi.analysis_cfg.pulse_max, 1));
    div = static_cast<float*>(aligned_block(sizeof(float) * 3 * pulse_max));
    FoldedPOT = static_cast<float*>(aligned_block((4 * pulse_max + 4) / 3));
    if (!div || !FoldedPOT) raise_at(-4, FOLD_BUFFERS_ALLOC);
    if (t_funct(6, 1000) < 0) raise_at(-4, THRESHOLD_NEGATIVE);
}

// What one slice's search carries from fold to fold.
struct slice_search {
    float mean = 0.0f;
    float inv = 0.0f;
    float dis = 0.0f;   // display threshold fraction
    int time_bin = 0;
    int freq_bin = 0;
    float best_excess = 0.0f;
    // The candidate to write at the end; period 0 while there is none.
    float cand_v = 0.0f, cand_period = 0.0f, cand_snr = 0.0f, cand_thresh = 0.0f, cand_scale = 0.0f;
};

// Offers one fold of a copies (maximum per copy v, profile F of d bins) to best_pulse and
// keeps it as the candidate when it beats the best excess so far. The display threshold of the
// top level and of the halvings round in their own orders.
void offer_fold(slice_search& ss, float v, float period, const float* F, int d, int m, int j, float scale) {
    const bool top = j == 0;
    const int a = m << j;
    const float t = t_funct_fold(d, m, j);
    const float thr = t * ss.mean;
    const float disp = top ? (t * ss.dis + (1 - ss.dis)) * ss.mean : (t * ss.dis + 1 - ss.dis) * ss.mean;
    if (!(v > disp)) return;
    const float root = std::sqrt(static_cast<float>(a));
    const float snr = (v - ss.mean) * root * ss.inv;
    const float thresh = (thr - ss.mean) * root * ss.inv;
    // Without writing, ReportPulseEvent only offers the fold to best_pulse, which takes it when its
    // score snr / thresh beats the held one: a fold that cannot is not built into a signal.
    if (snr / thresh > best_pulse.score)
        ReportPulseEvent(v * ss.inv, ss.mean, period, ss.time_bin, ss.freq_bin, snr, thresh, F, scale, 0);
    if (v > ss.best_excess + thr) {
        ss.cand_v = v;
        ss.cand_period = period;
        ss.cand_snr = snr;
        ss.cand_thresh = thresh;
        ss.cand_scale = scale;
        std::memcpy(FoldedPOT, F, sizeof(float) * static_cast<size_t>(d));
        ss.best_excess = v - thr;
    }
}

// The level below which no fold of this period family can matter: the deepest level's full
// threshold blended towards the mean by the best score so far.
float bound_score(const slice_search& ss) {
    float s = static_cast<float>(best_pulse.score);
    if (s > 1.0f) s = 1.0f;
    if (s <= ss.dis) s = ss.dis;
    return s;
}

float bound_of(const slice_search& ss, float s, int d, int m, int levels) {
    const float tdeep = t_funct_fold(d >> (levels - 1), m, levels - 1);
    return (tdeep * s + 1 - s) * ss.mean;
}

float pruning_bound(const slice_search& ss, int d, int m, int levels) {
    return bound_of(ss, bound_score(ss), d, m, levels);
}

// Below this slice length nearly every top-level fold falls under the pruning bound, so the
// search finds all top-level maxima of one copy count first (folds the processor overlaps, none
// waiting on the comparison of the one before) and folds again only the few that pass. The
// maxima depend on the slice alone, so the order of the search and its results are unchanged.
constexpr int MAXIMA_FIRST_BELOW = 128;
float top_maxima[MAXIMA_FIRST_BELOW];  // trial values of one copy count: fewer than n / 6 + 1

bool maxima_first_on = true;

bool top_maxima_first(int n) { return maxima_first_on && n < MAXIMA_FIRST_BELOW; }

// Folds the slice at trial value p with m copies, then halves the period level by level.
// top_max is the top-level fold's maximum when the caller has it (see top_maxima_first), or
// negative.
void search_period(slice_search& ss, const float* P, int p, int m, int levels, float top_max) {
    const int q = m - 1;
    const float period = static_cast<float>(p) * (1.0f / q);
    int d = p / q;

    float* F = div;
    float scale = 1.0f / m;
    int o[5];
    float v;
    if (top_max >= 0.0f) {
        v = top_max * scale;
        if (v < pruning_bound(ss, d, m, levels)) return;
        fold_offsets(p, m, o);
        fold_copies(P, o, m, d, F);
    } else {
        fold_offsets(p, m, o);
        v = fold_copies(P, o, m, d, F) * scale;
    }
    const float bound = pruning_bound(ss, d, m, levels);
    if (v < bound) return;
    offer_fold(ss, v, period, F, d, m, 0, scale);

    float period_j = period;
    for (int j = 1; j < levels; ++j) {
        const int D = q << j;
        const int dj = d >> 1;
        const int r = p - D * dj;
        const int offset = r < D - D / 2 ? dj : dj + 1;
        float* Fj = F + (d + 3) / 4 * 4;
        scale *= 0.5f;
        period_j *= 0.5f;
        v = fold_halve(F, offset, dj, Fj) * scale;
        if (v < bound) return;
        offer_fold(ss, v, period_j, Fj, dj, m, j, scale);
        F = Fj;
        d = dj;
    }
}

// The extremes of a slice not looked at: no bound follows from them.
constexpr slice_extremes no_extremes{0.0f, 0.0f, -1.0f};

// Whether no top-level fold of m copies at hiP .. loP + 1 can reach its pruning bound, from the
// slice's extremes alone: a fold adds m different values (each period is at least a bin), so
// its maximum is at most the largest value plus m - 1 times the second. With no negative value
// the float sums exceed the exact ones by at most (m - 1) roundings and the scaling by two
// more, under 2^-21 together; the margin of 2^-19 and 1e-30 (for flushed subnormals) covers
// them. Then no period passes, best_pulse stays, and the bound keeps its score throughout.
template <int m>
bool below_every_bound(const slice_search& ss, float s, int hiP, int loP, int levels, const slice_extremes& e) {
    constexpr int q = m - 1;
    if (loP + 1 < q || !(e.least >= 0.0f) || !std::isfinite(e.first)) return false;
    const double most = (static_cast<double>(e.first) + (m - 1) * static_cast<double>(e.second)) / m;
    const double reach = most * (1.0 + 0x1p-19) + 1e-30;
    int bound_d = -1;
    for (int p = hiP; p > loP; --p) {
        const int deepest = (p / q) >> (levels - 1);
        if (deepest == bound_d) continue;
        bound_d = deepest;
        if (!(reach < bound_of(ss, s, p / q, m, levels))) return false;
    }
    return true;
}

// The trial values hiP down to loP + 1 of m copies on a short slice (see top_maxima_first):
// their top-level maxima first, then each period in turn, those below the pruning bound at the
// cost of a comparison. The bound changes only with the deepest level's fold length and with
// best_pulse, which only a period that passes the bound can change.
template <int m>
void search_copies_maxima_first(slice_search& ss, const float* P, int hiP, int loP, int levels,
                                const slice_extremes& e) {
    constexpr int q = m - 1;
    const float scale = 1.0f / m;
    float s = bound_score(ss);
    if (below_every_bound<m>(ss, s, hiP, loP, levels, e)) return;
    fold_maxima(P, m, hiP, hiP - loP, top_maxima);
    int bound_d = -1;  // the deepest fold length bound belongs to
    float bound = 0.0f;
    for (int p = hiP; p > loP; --p) {
        const float M = top_maxima[hiP - p];
        const int deepest = (p / q) >> (levels - 1);
        if (deepest != bound_d) {
            bound = bound_of(ss, s, p / q, m, levels);
            bound_d = deepest;
        }
        if (M * scale < bound) continue;
        search_period(ss, P, p, m, levels, M);
        s = bound_score(ss);
        bound_d = -1;
    }
}

// Appends the four indices of every group of four holding a strong value, then each strong
// value of the last n mod 4. Returns the list length.
int list_strong(const float* P, int n, float thr, int* list) {
    int k = 0;
    const int whole = n - n % 4;
    for (int g = 0; g < whole; g += 4) {
        if (P[g] >= thr || P[g + 1] >= thr || P[g + 2] >= thr || P[g + 3] >= thr)
            for (int i = g; i < g + 4; ++i) list[k++] = i;
    }
    for (int i = whole; i < n; ++i)
        if (P[i] >= thr) list[k++] = i;
    return k;
}

int* binsAboveThreshold = nullptr;

// The largest of P[0 .. n-1] and 0 (the order of comparisons does not change a maximum).
float slice_max(const float* P, int n) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) lanes[j] = P[i + j] > lanes[j] ? P[i + j] : lanes[j];
    float M = 0.0f;
    for (; i < n; ++i) M = P[i] > M ? P[i] : M;
    for (int j = 0; j < 8; ++j) M = lanes[j] > M ? lanes[j] : M;
    return M;
}

// Reports the triplets the outer pulses i1 < i2 frame: each needs a weak value on both sides
// of its middle pulse.
void triplets_of_pair(const float* P, int n, float thr, float mean, int i1, int i2, int slice_start,
                      int freq_bin) {
    const float mid = (i1 + i2) * 0.5f;
    const float period = std::abs(i1 - i2) * 0.5f;
    float peak = std::max(P[i1], P[i2]);
    const int c = static_cast<int>(std::floor(mid));

    int i = i1 + 1;
    while (i <= c && P[i] >= thr) ++i;
    if (!(i < c)) return;
    int j = c + 1;
    while (j <= i2 && P[j] >= thr) ++j;
    if (!(j < i2)) return;

    if (mid - c <= 0.1f) {
        if (P[c] >= thr)
            ReportTripletEvent(std::max(peak, P[c]) / mean, mean, period, mid, slice_start, freq_bin, n, P, 1);
        return;
    }
    if (P[c] >= thr) {
        peak = std::max(peak, P[c]);
        ReportTripletEvent(peak / mean, mean, period, mid, slice_start, freq_bin, n, P, 1);
    }
    if (P[c + 1] >= thr)
        ReportTripletEvent(std::max(peak, P[c + 1]) / mean, mean, period, mid, slice_start, freq_bin, n, P, 1);
}

}  // namespace

void pulse_search_maxima_first(bool on) { maxima_first_on = on; }

int pulse_levels(int n) {
    int levels = 1;
    for (long long w = 32; w <= n; w *= 2) ++levels;
    return levels;
}

void fold_offsets(int p, int m, int* o) {
    switch (m) {
        case 3: return fold_offsets_of<3>(p, o);
        case 4: return fold_offsets_of<4>(p, o);
        case 5: return fold_offsets_of<5>(p, o);
        default: {
            const int q = m - 1;
            const int h = q / 2;
            o[0] = 0;
            for (int k = 1; k <= q; ++k) o[k] = (k * p + h) / q;
        }
    }
}

float invert_log_upper_gamma(float y, float a, float tol) {
    float xh = a + 1.5f;
    float xl = static_cast<float>(a - 2.0 * y * std::sqrt(static_cast<double>(a)));
    float x = (xh + xl) * 0.5f;
    float dx = std::fabs(xh - xl);
    float dxold = dx;
    auto slope_at = [a](float at) { return (log_upper_gamma(a, at + 0.1f) - log_upper_gamma(a, at - 0.1f)) * 5; };
    float f = log_upper_gamma(a, x) - y;
    float slope = slope_at(x);
    for (int round = 0; round < 1000; ++round) {
        if (((x - xh) * slope - f) * ((x - xl) * slope - f) >= 0 || std::fabs(2 * f) > std::fabs(dxold * slope)) {
            dxold = dx;
            dx = (xh - xl) * 0.5f;
            x = xl + dx;
            if (x == xl || x == xh) return x;
        } else {
            dxold = dx;
            dx = f / slope;
            const float next = x - dx;
            if (next == x) return x;
            x = next;
        }
        f = log_upper_gamma(a, x) - y;
        if (std::fabs(f) < std::fabs(tol * y)) return x;
        slope = slope_at(x);
        if (f < 0)
            xl = x;
        else
            xh = x;
    }
    return 0.0f;
}

float t_funct(int d, int a) {
    if (t_funct_tab) choose_t_funct_tab();
    float* cell = t_funct_cell(d, a);
    if (!cell) return t_funct_uncached(d, a);
    if (std::isnan(*cell)) *cell = t_funct_uncached(d, a);
    return *cell;
}

float slice_sum(const float* P, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += P[i];
    return sum;
}

// Eight chains side by side: each is one slice's serial sum, and the processor overlaps them.
void slice_sums(const float* x, const int* starts, int count, int n, float* sums) {
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        const float* p[8];
        float s[8];
        for (int j = 0; j < 8; ++j) {
            p[j] = x + starts[k + j];
            s[j] = 0.0f;
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 8; ++j) s[j] += p[j][i];
        for (int j = 0; j < 8; ++j) sums[k + j] = s[j];
    }
    for (; k < count; ++k) sums[k] = slice_sum(x + starts[k], n);
}

int find_pulse(const float* P, int n, float /*thresh*/, int slice_start, int freq_bin) {
    return find_pulse_summed(P, n, slice_sum(P, n), slice_start, freq_bin);
}

int find_pulse_summed(const float* P, int n, float sum, int slice_start, int freq_bin) {
    return find_pulse_at_mean(P, n, pulse_slice_mean(P, n, sum), slice_start, freq_bin);
}

int find_pulse_at_mean(const float* P, int n, float mean, int slice_start, int freq_bin) {
    slice_n = n;
    set_up_pulse_buffers();
    choose_t_funct_tab();
    slice_search ss;
    ss.mean = mean;
    ss.inv = 1.0f / ss.mean;
    ss.dis = static_cast<float>(swi.analysis_cfg.pulse_display_thresh);
    ss.time_bin = slice_start + n / 2;
    ss.freq_bin = freq_bin;
    const int levels = pulse_levels(n);

    // A slice without power has no mean to measure folds against, and holds no pulse.
    if (ss.mean > 0.0f) {
        static const int hi_num[3] = {2, 3, 4}, hi_den[3] = {3, 4, 5};
        static const int lo_num[3] = {1, 3, 4}, lo_den[3] = {2, 5, 6};
        const bool maxima_first = top_maxima_first(n);
        // Measured: the bound from the extremes settles whole copy counts of slices below 64
        // values (after a pulse has been found, most of them); from 64 on it seldom does.
        const slice_extremes extremes = maxima_first && n < 64 ? slice_top_two(P, n) : no_extremes;
        for (int m = 3; m <= 5; ++m) {
            const int hiP = hi_num[m - 3] * n / hi_den[m - 3];
            const int loP = lo_num[m - 3] * n / lo_den[m - 3];
            if (maxima_first) {
                if (m == 3) search_copies_maxima_first<3>(ss, P, hiP, loP, levels, extremes);
                if (m == 4) search_copies_maxima_first<4>(ss, P, hiP, loP, levels, extremes);
                if (m == 5) search_copies_maxima_first<5>(ss, P, hiP, loP, levels, extremes);
            } else {
                for (int p = hiP; p > loP; --p) search_period(ss, P, p, m, levels, -1.0f);
            }
        }
    }
    wu_state.flops += (n * 0.1818181818182 + 400) * n;

    if (ss.cand_period != 0.0f)
        ReportPulseEvent(ss.cand_v * ss.inv, ss.mean, ss.cand_period, ss.time_bin, freq_bin, ss.cand_snr,
                         ss.cand_thresh, FoldedPOT, ss.cand_scale, 1);
    return 0;
}

// The bound: a sum of n values >= 0 in any order is at most (1 + u)^(n-1) times the exact sum
// (u = 2^-24), the serial slice_sum at least (1 - u)^(n-1) times it, and the mean's division and
// the threshold's product round once each; so find_triplets_summed's threshold is at least
// thresh * any_sum / n * (1 - 2 n u). The margin 2 (n + 2) u also covers the bound's own three
// roundings in double. Sums of values >= 0 never pass through the flushed range, and the bound
// must lie above it (1e-30), so that the threshold does not underflow to 0; an infinite or NaN
// sum proves nothing.
double triplet_reach_factor(int n, float thresh) {
    if (!(thresh > 0.0f) || n <= 0) return 0.0;
    return static_cast<double>(thresh) / n * (1.0 - 2.0 * (n + 2) * 0x1p-24);
}

// The sum and maximum of P in four lanes, then lane 0 with 2 and 1 with 3, then the two: the
// order of the SSE path, which the portable one repeats for the same bits.
#if ZELV_X86
bool triplet_threshold_out_of_reach(const float* P, int n, double factor) {
    __m128 s = _mm_setzero_ps(), m = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(P + i);
        s = _mm_add_ps(s, v);
        m = _mm_max_ps(v, m);
    }
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    float sum = _mm_cvtss_f32(s), M = _mm_cvtss_f32(m);
#else
bool triplet_threshold_out_of_reach(const float* P, int n, double factor) {
    float s[4] = {}, m[4] = {};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) {
            s[l] += P[i + l];
            m[l] = P[i + l] > m[l] ? P[i + l] : m[l];
        }
    }
    const float m02 = m[0] > m[2] ? m[0] : m[2], m13 = m[1] > m[3] ? m[1] : m[3];
    float sum = (s[0] + s[2]) + (s[1] + s[3]), M = m02 > m13 ? m02 : m13;
#endif
    for (; i < n; ++i) {
        sum += P[i];
        M = P[i] > M ? P[i] : M;
    }
    const double bound = sum * factor;
    return sum <= std::numeric_limits<float>::max() && bound >= 1e-30 && static_cast<double>(M) < bound;
}

void count_triplet_search_skipped(int n) {
    wu_state.flops += 10 + n;
    wu_state.flops += 0.0;  // 10 k^2 with no candidate
}

int find_triplets(const float* P, int n, float thresh, int slice_start, int freq_bin) {
    return find_triplets_summed(P, n, thresh, slice_sum(P, n), slice_start, freq_bin);
}

int find_triplets_summed(const float* P, int n, float thresh, float sum, int slice_start, int freq_bin) {
    if (!binsAboveThreshold) {
        binsAboveThreshold = static_cast<int*>(
            aligned_block(sizeof(int) * static_cast<size_t>(std::max(swi.analysis_cfg.triplet_max, 1))));
        if (!binsAboveThreshold) raise_at(-4, TRIPLET_BINS_ALLOC);
    }
    const float mean = sum / n;
    const float thr = thresh * mean;
    // Most slices hold no value at the threshold: their maximum shows it without the list.
    const int k = slice_max(P, n) < thr ? 0 : list_strong(P, n, thr, binsAboveThreshold);
    wu_state.flops += 10 + n;

    // Without power every value counts as strong and no gap exists, so no triplet can be found.
    if (k > 2 && mean > 0.0f) {
        const int* list = binsAboveThreshold;
        for (int a = 0; a < k - 1; ++a) {
            if (!(P[list[a]] >= thr)) continue;
            for (int b = a + 1; b < k; ++b) {
                if (!(P[list[b]] >= thr)) continue;
                triplets_of_pair(P, n, thr, mean, list[a], list[b], slice_start, freq_bin);
            }
        }
    }
    wu_state.flops += 10.0 * k * k;
    return 0;
}
