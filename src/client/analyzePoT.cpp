// SPDX-License-Identifier: GPL-3.0-or-later
// Power-over-time extraction: pot_params, the slice geometry and analyze_pot's two phases.
#include "client/analyzePoT.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/analysis_state.h"
#include "client/analyzeFuncs_progress.h"
#include "client/gaussfit.h"
#include "client/pulsefind.h"
#include "client/pulsefind_mean.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "client/zelv_state.h"
#include "platform/platform.h"

pot_params_t pot_params;
pot_search_stats_t pot_search_stats;
bool pot_search_timing = false;
float* GaussPoT = nullptr;
float* PulsePoT = nullptr;

namespace {

// ---- search timing --------------------------------------------------------------------------
//
// The searches are timed with the time-stamp counter, which costs a few cycles where a clock
// call would cost as much as a short triplet search; the ticks become seconds by the counter's
// rate over the whole run so far.

struct tick_totals {
    uint64_t gauss = 0, pulse = 0, triplet = 0;
};
tick_totals ticks;
uint64_t first_tick = 0;
double first_wall = 0.0;

// The counter, or 0 while the searches are not timed.
uint64_t tick() { return pot_search_timing ? platform::read_tsc() : 0; }

void publish_seconds() {
    if (!pot_search_timing) return;
    if (first_tick == 0) {
        first_tick = platform::read_tsc();
        first_wall = platform::wall_seconds();
        return;
    }
    const double elapsed = platform::wall_seconds() - first_wall;
    const uint64_t counted = platform::read_tsc() - first_tick;
    if (!(elapsed > 0.0) || counted == 0) return;
    const double per_tick = elapsed / static_cast<double>(counted);
    pot_search_stats.gauss_seconds = ticks.gauss * per_tick;
    pot_search_stats.pulse_seconds = ticks.pulse * per_tick;
    pot_search_stats.triplet_seconds = ticks.triplet * per_tick;
}

// Where the power-over-time analysis raises: the places the error print has always shown.
constexpr raise_site GAUSS_POT_ALLOC{"analyzePoT", 204, "GaussPoT == NULL"};
constexpr raise_site PULSE_POT_ALLOC{"analyzePoT", 210, "PulsePoT == NULL"};
constexpr raise_site GAUSS_FIT{"analyzePoT", 261, "from GaussFit"};
constexpr raise_site CHECKPOINT_GAUSS{"analyzePoT", 276, "from checkpoint()"};
constexpr raise_site FIND_TRIPLETS{"analyzePoT", 370, "from find_triplets()"};
constexpr raise_site FIND_PULSE{"analyzePoT", 383, "from find_pulse()"};
constexpr raise_site CHECKPOINT_PULSE{"analyzePoT", 414, "from checkpoint()"};

float* aligned_floats(size_t bytes) { return static_cast<float*>(platform::aligned_allocate(bytes, 64)); }

bool triplets_searched(int len) {
    const analysis_config& cfg = swi.analysis_cfg;
    return cfg.triplet_min <= len && len <= cfg.triplet_max;
}

// The power-over-time work every pair of the plan will ask for must be able to run: the
// Gaussian normalisation works on groups of four, the slice loop advances by the stride, and the
// pulse search's buffers are sized by pulse_max.
void check_pot_conditions(int num_pairs, int N) {
    const analysis_config& cfg = swi.analysis_cfg;
    for (int i = 0; i < num_pairs; ++i) {
        const ChirpFftPair& p = ChirpFftPairs[i];
        const std::string where = " for transform length " + std::to_string(p.fft_len);
        if (p.gauss_search && (cfg.gauss_pot_length <= 0 || cfg.gauss_pot_length % 4 != 0))
            ZELV_REFUSE("analysis_cfg.gauss_pot_length " + std::to_string(cfg.gauss_pot_length) +
                         " is not a positive multiple of 4");
        const int S = N / p.fft_len;
        // Spreading fewer spectra over the cells needs whole groups, or the last cells would
        // read past the bin's series.
        const int G = cfg.gauss_pot_length;
        if (p.gauss_search && S < G && (S < 1 || G % S != 0))
            ZELV_REFUSE("analysis_cfg.gauss_pot_length " + std::to_string(G) + " is not a multiple of the " +
                         std::to_string(S) + " spectra" + where);
        int len = 0, overlap = 0;
        pulse_pot_geometry(S, &len, &overlap);
        if (!p.pulse_search && !triplets_searched(len)) continue;
        if (len < 1) ZELV_REFUSE("analysis_cfg.pulse_beams gives an empty slice" + where);
        if (len - overlap <= 0)
            ZELV_REFUSE("analysis_cfg.pot_overlap_factor gives a slice stride of " + std::to_string(len - overlap) +
                         where);
        if (p.pulse_search && len > cfg.pulse_max)
            ZELV_REFUSE("analysis_cfg.pulse_max " + std::to_string(cfg.pulse_max) + " is below the slice length " +
                         std::to_string(len) + where);
    }
}

void allocate_work_arrays() {
    if (!GaussPoT) {
        GaussPoT = aligned_floats(sizeof(float) * static_cast<size_t>(swi.analysis_cfg.gauss_pot_length) * GAUSS_BATCH);
        if (!GaussPoT) raise_at(-4, GAUSS_POT_ALLOC);
    }
    if (!PulsePoT) {
        PulsePoT = aligned_floats(sizeof(float) * static_cast<size_t>(pot_params.max_spectra) + 16);
        if (!PulsePoT) raise_at(-4, PULSE_POT_ALLOC);
    }
}

// The bins are filled and screened GAUSS_BATCH at a time (the screen is a pure function of each
// bin's powers), then fitted one by one in order, each bin's operations counted in their place.
void gauss_phase(const float* transposed, int S, int L) {
    analysis_state& st = wu_state;
    if (st.pot_activity == 2) return;
    const int first = st.pot_activity == 1 ? st.pot_freq : 1;
    const int G = swi.analysis_cfg.gauss_pot_length;
    gauss_screen_t screens[GAUSS_BATCH];
    double fill_flops[GAUSS_BATCH];
    for (int b0 = first; b0 < L; b0 += GAUSS_BATCH) {
        const int n = std::min(GAUSS_BATCH, L - b0);
        const uint64_t t0 = tick();
        for (int j = 0; j < n; ++j) {
            fill_flops[j] = 0.0;
            fill_gauss_pot(transposed + static_cast<size_t>(b0 + j) * S, S, GaussPoT + static_cast<size_t>(j) * G, G,
                           fill_flops[j]);
        }
        GaussScreen(GaussPoT, n, screens);
        ticks.gauss += tick() - t0;
        for (int j = 0; j < n; ++j) {
            const int b = b0 + j;
            const uint64_t t1 = tick();
            const double f0 = st.flops;
            st.flops += fill_flops[j];
            int r = GaussFitScreened(GaussPoT + static_cast<size_t>(j) * G, L, b, screens[j]);
            if (r) raise_at(r, GAUSS_FIT);
            ticks.gauss += tick() - t1;
            pot_search_stats.gauss_flops += st.flops - f0;
            progress = std::min(1.0, progress + progress_unit * gauss_weight(S));
            report_fraction_done(progress, remaining);
            st.pot_activity = 1;
            st.pot_freq = b;
            r = checkpoint(false);
            if (r) raise_at(r, CHECKPOINT_GAUSS);
        }
    }
    st.pot_freq = -1;
    st.pot_activity = 0;
}

struct slice_plan {
    int len = 0;
    int stride = 0;
    int pots = 0;  // slices per bin
    bool pulses = false;
    bool triplets = false;
    double step = 0.0;  // progress of one slice searched
};

// The pulse search of the slice in PulsePoT, its time and operations counted apart from the
// triplet search's.
void timed_find_pulse(int len, float mean, int offset, int b) {
    const uint64_t t0 = tick();
    const double f0 = wu_state.flops;
    int r = find_pulse_at_mean(PulsePoT, len, mean, offset, b);
    if (r) raise_at(r, FIND_PULSE);
    ticks.pulse += tick() - t0;
    pot_search_stats.pulse_flops += wu_state.flops - f0;
}

// Slice starts and sums of one bin, made together before its slices are searched.
std::vector<int> slice_starts;
std::vector<float> slice_sum_of;

// The slices of one bin's series x when the pair has no pulse search. A slice whose values a
// cheap bound shows to lie below the threshold is counted as searched without its exact sum (it
// could hold no candidate); the others are searched where they lie.
void search_triplet_slices(const float* x, int S, int b, const slice_plan& sp) {
    const float thresh = static_cast<float>(swi.analysis_cfg.triplet_thresh);
    const double factor = triplet_reach_factor(sp.len, thresh);
    for (int k = 0; k < sp.pots; ++k) {
        const int offset = pot_slice_start(k, S, sp.len, sp.stride);
        const float* P = x + offset;
        if (triplet_threshold_out_of_reach(P, sp.len, factor)) {
            count_triplet_search_skipped(sp.len);
        } else {
            int r = find_triplets_summed(P, sp.len, thresh, slice_sum(P, sp.len), offset, b);
            if (r) raise_at(r, FIND_TRIPLETS);
        }
        progress += sp.step;
        progress = std::min(progress, 1.0);
    }
}

// Searches every slice of one bin's series x. The fraction done is reported once, after the
// bin's last slice: the reports in between would only show the same steps sooner.
void search_bin_slices(const float* x, int S, int b, const slice_plan& sp) {
    const analysis_config& cfg = swi.analysis_cfg;
    if (!sp.pulses) {
        search_triplet_slices(x, S, b, sp);
        report_fraction_done(progress, remaining);
        return;
    }
    const bool robust = robust_slice_mean_on();
    slice_starts.resize(static_cast<size_t>(sp.pots));
    slice_sum_of.resize(static_cast<size_t>(sp.pots));
    for (int k = 0; k < sp.pots; ++k) slice_starts[k] = pot_slice_start(k, S, sp.len, sp.stride);
    slice_sums(x, slice_starts.data(), sp.pots, sp.len, slice_sum_of.data());
    for (int k = 0; k < sp.pots; ++k) {
        const int offset = slice_starts[k];
        std::memcpy(PulsePoT, x + offset, sizeof(float) * static_cast<size_t>(sp.len));
        // The triplet search measures against the mean of all values; the pulse search against
        // it as it has always rounded it, or against the robust mean.
        const float sum = slice_sum_of[k];
        if (sp.triplets) {
            int r = find_triplets_summed(PulsePoT, sp.len, static_cast<float>(cfg.triplet_thresh), sum, offset, b);
            if (r) raise_at(r, FIND_TRIPLETS);
        }
        timed_find_pulse(sp.len, robust ? robust_mean(PulsePoT, sp.len) : sum * (1.0f / sp.len), offset, b);
        progress += sp.step;
        progress = std::min(progress, 1.0);
    }
    report_fraction_done(progress, remaining);
}

void pulse_phase(const float* transposed, int S, int L, const slice_plan& sp) {
    analysis_state& st = wu_state;
    const int first = st.pot_activity == 2 ? st.pot_freq : 1;
    const uint64_t t0 = tick();
    const double f0 = st.flops;
    const uint64_t pulse_t0 = ticks.pulse;
    const double pulse_f0 = pot_search_stats.pulse_flops;
    for (int b = first; b < L; ++b) {
        search_bin_slices(transposed + static_cast<size_t>(b) * S, S, b, sp);
        st.pot_activity = 2;
        st.pot_freq = b;
        int r = checkpoint(false);
        if (r) raise_at(r, CHECKPOINT_PULSE);
    }
    if (sp.triplets) {
        ticks.triplet += tick() - t0 - (ticks.pulse - pulse_t0);
        pot_search_stats.triplet_flops += st.flops - f0 - (pot_search_stats.pulse_flops - pulse_f0);
    }
    st.pot_freq = -1;
    st.pot_activity = 0;
}

}  // namespace

void setup_pot_params(int num_pairs, int N) {
    int shortest = 0;
    for (int i = 0; i < num_pairs; ++i)
        if (shortest == 0 || ChirpFftPairs[i].fft_len < shortest) shortest = ChirpFftPairs[i].fft_len;
    pot_params.max_spectra = shortest > 0 ? N / shortest : 0;
    pot_params.wu_duration =
        static_cast<float>(static_cast<double>(static_cast<unsigned>(swi.nsamples)) / swi.subband_sample_rate);
    if (swi.true_angle_range != 0.0) {
        const analysis_config& cfg = swi.analysis_cfg;
        pot_params.slew_rate = static_cast<float>(swi.true_angle_range / pot_params.wu_duration);
        pot_params.beam_rate = static_cast<float>(pot_params.slew_rate / swi.beam_width);
        pot_params.gauss_sigma =
            static_cast<float>((swi.beam_width * 0.5) / (swi.true_angle_range / cfg.gauss_pot_length));
        pot_params.gauss_sigma_sq = pot_params.gauss_sigma * pot_params.gauss_sigma;
        pot_params.gauss_offset_start =
            static_cast<int>(std::floor(cfg.pot_t_offset * pot_params.gauss_sigma + 0.5));
        pot_params.gauss_offset_stop = cfg.gauss_pot_length - pot_params.gauss_offset_start;
    }
    check_pot_conditions(num_pairs, N);
}

void pulse_pot_geometry(int S, int* len, int* overlap) {
    const analysis_config& cfg = swi.analysis_cfg;
    double per_beam;
    // A recording that crosses fewer beam widths than one slice should span gets one slice.
    if (cfg.pulse_beams > pot_params.wu_duration * pot_params.beam_rate)
        per_beam = S;
    else
        per_beam = (1.0 / pot_params.beam_rate) * (S / pot_params.wu_duration);
    *len = std::min(S, static_cast<int>(cfg.pulse_beams * per_beam + 0.5));
    *overlap = static_cast<int>(per_beam * cfg.pot_overlap_factor + 0.5);
}

int pot_slice_count(int S, int len, int stride) {
    int pots = (S - len) / stride + 1;
    if ((S - len) % stride != 0) ++pots;
    return pots;
}

int pot_slice_start(int k, int S, int len, int stride) { return std::min(k * stride, S - len); }

void fill_gauss_pot(const float* x, int S, float* out, int G, double& flops) {
    if (G == S) {
        std::memcpy(out, x, sizeof(float) * static_cast<size_t>(G));
    } else if (G < S) {
        const int k = S / G;
        for (int i = 0; i < G; ++i) {
            float sum = 0.0f;
            for (int j = 0; j < k; ++j) sum += x[i * k + j];
            out[i] = sum;
        }
        flops += S + G;
    } else {
        // Each power is spread over k cells; the outer half of a group leans towards its
        // neighbour so that the spread series stays smooth, the first and last half groups copy.
        const int k = G / S;
        const float w = 1.0f / k;
        const int h = k / 2;
        for (int i = 0; i < G; ++i) {
            const int j = i / k;
            const int r = i - k * j;
            const float a = x[j] * w;
            if (r < h) {
                const float t = (k - h + r) * w;
                out[i] = j == 0 ? a : a * t + (1.0f - t) * x[j - 1] * w;
            } else {
                const float t = (k + h - r) * w;
                out[i] = j == S - 1 ? a : a * t + (1.0f - t) * x[j + 1] * w;
            }
        }
        flops += 9.0 * G;
    }
}

int analyze_pot(const float* transposed, int N, const ChirpFftPair* pair) {
    const int L = pair->fft_len;
    const int S = N / L;
    int overlap = 0;
    slice_plan sp;
    pulse_pot_geometry(S, &sp.len, &overlap);
    sp.stride = sp.len - overlap;
    sp.triplets = triplets_searched(sp.len);
    sp.pulses = pair->pulse_search != 0;
    if (sp.pulses || sp.triplets) {
        sp.pots = pot_slice_count(S, sp.len, sp.stride);
        sp.step = progress_unit * (sp.pulses ? pulse_weight(sp.len) : triplet_weight(sp.len));
    }
    allocate_work_arrays();
    publish_seconds();
    if (pair->gauss_search) gauss_phase(transposed, S, L);
    if (sp.pulses || sp.triplets) pulse_phase(transposed, S, L, sp);
    publish_seconds();
    return 0;
}
