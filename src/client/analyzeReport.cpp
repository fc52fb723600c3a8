// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/analyzeReport.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "client/analysis_state.h"
#include "client/chirpfft.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"

SPIKE_CANDIDATE best_spike;
GAUSS_CANDIDATE best_gaussian;
PULSE_INFO best_pulse;
TRIPLET_INFO best_triplet;

int signal_count = 0;
int spike_count = 0;
int gaussian_count = 0;
int pulse_count = 0;
int triplet_count = 0;

namespace {

// The start score of best_gaussian: fit scores at or below it never become the best.
constexpr double GAUSS_START_SCORE = -12.0;

// Chirp rate [Hz/s] and transform length of the pair under way.
struct pair_view {
    double chirp_rate;
    int fft_len;
};

pair_view current_pair() {
    const ChirpFftPair& p = ChirpFftPairs[wu_state.pair_index];
    return {p.chirp_rate, p.fft_len};
}

// Truncation toward zero without the undefined behaviour of an out-of-range conversion:
// non-finite values give 0, values beyond int's range the nearest end.
int trunc_to_int(double x) {
    if (!std::isfinite(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

// A display value stored as an unsigned cell: truncated, clamped to the cell's range.
unsigned int to_cell(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<unsigned int>(v);
}

// Where the reporting raises: the places the error print has always shown (the candidate
// constructors report as "zelv").
constexpr raise_site SPIKE_OVERFLOW{"analyzeReport", 150, "in result_spike"};
constexpr raise_site SPIKE_WRITE{"analyzeReport", 156, "in result_spike"};
constexpr raise_site GAUSSIAN_OVERFLOW{"analyzeReport", 170, "in result_gaussian"};
constexpr raise_site GAUSSIAN_WRITE{"analyzeReport", 180, "in result_gaussian"};
constexpr raise_site TRIPLET_OVERFLOW{"analyzeReport", 288, "in ReportTripletEvent"};
constexpr raise_site TRIPLET_WRITE{"analyzeReport", 294, "in ReportTripletEvent"};
constexpr raise_site PULSE_OVERFLOW{"analyzeReport", 401, "in ReportPulseEvent"};
constexpr raise_site PULSE_WRITE{"analyzeReport", 415, "in ReportPulseEvent"};
constexpr raise_site PULSE_POT_MIN_ALLOC{"zelv", 141, "new PULSE_INFO pot_min == NULL"};
constexpr raise_site PULSE_POT_MAX_ALLOC{"zelv", 143, "new PULSE_INFO pot_max == NULL"};
constexpr raise_site TRIPLET_POT_MIN_ALLOC{"zelv", 229, "new TRIPLET_INFO pot_min == NULL"};
constexpr raise_site TRIPLET_POT_MAX_ALLOC{"zelv", 231, "new TRIPLET_INFO pot_max == NULL"};

// Appends one signal record to outfile and counts it. Returns the record printf's result.
int write_signal(const std::string& text, bool blank_line, const raise_site& write_failed, int& kind_count) {
    int written = outfile.printf("%s", text.c_str());
    if (written < 0) raise_at(-3, write_failed);
    if (blank_line && outfile.printf("\n") < 0) raise_at(-3, write_failed);
    ++signal_count;
    ++kind_count;
    return written;
}

// Fills the fields every signal of the current pair shares from a frequency bin and a time
// offset [s] from the start of the recording.
void place_signal(signal_head& s, const pair_view& pair, int freq_bin, double t_offset) {
    s.fft_len = pair.fft_len;
    s.chirp_rate = pair.chirp_rate;
    s.freq = bin_frequency(freq_bin, pair.fft_len);
    s.detection_freq = chirped_frequency(s.freq, pair.chirp_rate, t_offset);
    s.time = swi.time_recorded_jd + t_offset / 86400;
    interpolate_position(s.time, &s.ra, &s.decl);
}

// display_map lookup; cells never mapped, and positions outside the table, read as -1.
int map_at(const std::vector<int>& display_map, int index) {
    if (index < 0 || index >= static_cast<int>(display_map.size())) return -1;
    return display_map[index];
}

void triplet_profile_spread(TRIPLET_INFO& c, float period, float mid, int n, const float* pot,
                            double k);
void triplet_profile_cells(TRIPLET_INFO& c, float period, float mid, int n, const float* pot,
                           double k);

}  // namespace

PULSE_INFO::PULSE_INFO(int pot_length) {
    const size_t n = pot_length > 0 ? static_cast<size_t>(pot_length) : 0;
    try {
        pot_min.assign(n, 0.0f);
    } catch (const std::bad_alloc&) {
        raise_at(-4, PULSE_POT_MIN_ALLOC);
    }
    try {
        pot_max.assign(n, 0.0f);
    } catch (const std::bad_alloc&) {
        raise_at(-4, PULSE_POT_MAX_ALLOC);
    }
}

TRIPLET_INFO::TRIPLET_INFO(int pot_length) {
    const size_t n = pot_length > 0 ? static_cast<size_t>(pot_length) : 0;
    try {
        pot_min.assign(n, 0u);
    } catch (const std::bad_alloc&) {
        raise_at(-4, TRIPLET_POT_MIN_ALLOC);
    }
    try {
        pot_max.assign(n, 0u);
    } catch (const std::bad_alloc&) {
        raise_at(-4, TRIPLET_POT_MAX_ALLOC);
    }
}

void reset_best_signals() {
    best_spike = SPIKE_CANDIDATE();
    best_gaussian = GAUSS_CANDIDATE();
    best_gaussian.score = GAUSS_START_SCORE;
    best_pulse = PULSE_INFO(swi.analysis_cfg.pulse_pot_length);
    best_triplet = TRIPLET_INFO(swi.analysis_cfg.triplet_pot_length);
}

void copy_candidate(SPIKE_CANDIDATE& holder, const SPIKE_CANDIDATE& c) { holder = c; }

void copy_candidate(GAUSS_CANDIDATE& holder, const GAUSS_CANDIDATE& c) {
    const double kept = holder.display_power_thresh;
    holder = c;
    holder.display_power_thresh = kept;
}

void copy_candidate(PULSE_INFO& holder, const PULSE_INFO& c) { holder = c; }

void copy_candidate(TRIPLET_INFO& holder, const TRIPLET_INFO& c) { holder = c; }

int result_spike(const SPIKE_CANDIDATE& c) {
    if (signal_count >= swi.analysis_cfg.max_signals) raise_at(-9, SPIKE_OVERFLOW);
    write_signal(signal_text(c.signal, "spike"), false, SPIKE_WRITE, spike_count);
    return 0;
}

int result_gaussian(const GAUSS_CANDIDATE& c) {
    if (signal_count > swi.analysis_cfg.max_signals) raise_at(-9, GAUSSIAN_OVERFLOW);
    write_signal(signal_text(c.signal, "gaussian"), true, GAUSSIAN_WRITE, gaussian_count);
    return 0;
}

int ReportPulseEvent(float power, float mean_power, float period, int time_bin, int freq_bin,
                     float snr, float thresh, const float* folded_pot, float scale, int write) {
    const pair_view pair = current_pair();
    const double sr = swi.subband_sample_rate;
    PULSE_INFO c(swi.analysis_cfg.pulse_pot_length);
    pulse& s = c.signal;

    c.score = snr / thresh;
    s.peak_power = power - 1;
    s.mean_power = mean_power;
    s.period = static_cast<float>(period * pair.fft_len / sr);
    s.snr = snr;
    s.thresh = thresh;
    c.freq_bin = freq_bin;
    c.time_bin = time_bin;
    s.len_prof = trunc_to_int(std::floor(period));
    place_signal(s, pair, freq_bin, (time_bin + 0.5) * pair.fft_len / sr);

    // The profile is stretched so that the fold's minimum maps to 0 and its maximum to 255.
    const int len_prof = s.len_prof;
    float m = folded_pot[0];
    for (int i = 1; i < len_prof; ++i) {
        if (folded_pot[i] < m) m = folded_pot[i];
    }
    const float f = 255 * scale / (power * mean_power - m * scale);
    if (len_prof < swi.analysis_cfg.pulse_pot_length) {
        for (int i = 0; i < len_prof; ++i) {
            const float v = (folded_pot[i] - m) * f;
            s.pot.push_back(static_cast<unsigned char>(trunc_to_int(v) & 0xff));
        }
    }

    if (c.score > best_pulse.score) copy_candidate(best_pulse, c);
    if (!write) return 0;
    if (signal_count > swi.analysis_cfg.max_signals) raise_at(-9, PULSE_OVERFLOW);
    return write_signal(signal_text(s, "pulse"), true, PULSE_WRITE, pulse_count);
}

int ReportTripletEvent(float power, float mean_power, float period, float mid, int slice_start,
                       int freq_bin, int n, const float* pot, int write) {
    const pair_view pair = current_pair();
    const double sr = swi.subband_sample_rate;
    const int T = swi.analysis_cfg.triplet_pot_length;
    TRIPLET_INFO c(T);
    triplet& s = c.signal;

    c.score = power;
    s.peak_power = power;
    s.mean_power = mean_power;
    s.period = static_cast<float>(period * pair.fft_len / sr);
    c.bperiod = period;
    c.freq_bin = freq_bin;
    c.time_bin = (mid + 0.5f) + slice_start;
    place_signal(s, pair, freq_bin, (mid + 0.5 + slice_start) * pair.fft_len / sr);

    for (unsigned int& cell : c.pot_min) cell = 4294967295u;
    c.scale = static_cast<float>(1.0 / (static_cast<double>(n) / T));
    float max_pot = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (pot[i] > max_pot) max_pot = pot[i];
    }
    // Without a positive value there is nothing to stretch: every display value is 0.
    const double k = max_pot > 0.0f ? 255 / static_cast<double>(max_pot) : 0.0;
    if (T > 0 && n > 0) {
        if (n > T) {
            triplet_profile_spread(c, period, mid, n, pot, k);
        } else {
            triplet_profile_cells(c, period, mid, n, pot, k);
        }
    }

    if (c.score > best_triplet.score) copy_candidate(best_triplet, c);
    if (!write) return 0;
    if (signal_count > swi.analysis_cfg.max_signals) raise_at(-9, TRIPLET_OVERFLOW);
    return write_signal(signal_text(s, "triplet"), false, TRIPLET_WRITE, triplet_count);
}

namespace {

void update_cell(TRIPLET_INFO& c, int cell, double v) {
    if (v < c.pot_min[cell]) c.pot_min[cell] = to_cell(v);
    if (v > c.pot_max[cell]) c.pot_max[cell] = to_cell(v);
}

// More values than display cells: each cell takes the extremes of the values that fall in it.
void triplet_profile_spread(TRIPLET_INFO& c, float period, float mid, int n, const float* pot,
                            double k) {
    const int T = static_cast<int>(c.pot_min.size());
    for (int i = 0; i < n; ++i) {
        const int cell = static_cast<int>((static_cast<int64_t>(T) * i) / n);
        update_cell(c, cell, pot[i] * k);
    }
    const float per_value = 1.0f / n;
    c.tpotind0_0 = c.tpotind0_1 = trunc_to_int((mid - period) * T * per_value);
    c.tpotind1_0 = c.tpotind1_1 = trunc_to_int(mid * T * per_value);
    c.tpotind2_0 = c.tpotind2_1 = trunc_to_int((mid + period) * T * per_value);
}

// At most one value per display cell: each value covers one or more cells.
void triplet_profile_cells(TRIPLET_INFO& c, float period, float mid, int n, const float* pot,
                           double k) {
    const int T = static_cast<int>(c.pot_min.size());
    std::vector<int> display_map(T, -1);
    for (int i = 0; i < T; ++i) {
        const int j = static_cast<int>((static_cast<int64_t>(i) * n) / T);
        if (display_map[j] < 0) display_map[j] = i;
        update_cell(c, i, pot[j] * k);
    }
    const float one = 1.0f;
    c.tpotind0_0 = map_at(display_map, trunc_to_int(mid - period));
    c.tpotind0_1 = map_at(display_map, trunc_to_int(one - period + mid));
    c.tpotind1_0 = (map_at(display_map, trunc_to_int(mid)) +
                    map_at(display_map, trunc_to_int(mid + one))) / 2;
    c.tpotind1_1 = (map_at(display_map, trunc_to_int(mid + one)) +
                    map_at(display_map, trunc_to_int(mid + 2.0f))) / 2;
    c.tpotind2_0 = map_at(display_map, trunc_to_int(period + mid));
    const float last = one + period + mid;
    c.tpotind2_1 = last >= n ? T - 1 : map_at(display_map, trunc_to_int(last));
}

}  // namespace

double bin_frequency(int bin, int fft_len) {
    // A zero ifft_len would divide by zero: treat every bin as the positive side then.
    const int negative_bins = swi.ifft_len > 0 ? fft_len / (2 * swi.ifft_len) : 0;
    const double sr = swi.subband_sample_rate;
    if (bin < fft_len - negative_bins) return swi.subband_base + sr * bin / fft_len;
    return swi.subband_base + sr * (bin - fft_len) / fft_len;
}

double chirped_frequency(double freq, double chirp_rate, double t_offset) {
    const double sr = swi.subband_sample_rate;
    double x = freq + chirp_rate * t_offset;
    const double lo = swi.subband_base - 0.5 * sr / swi.ifft_len;
    const double hi = lo + sr;
    // Without a positive, finite band the folding loops below would never end.
    if (!(sr > 0.0) || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(x)) return x;
    while (x < lo) x += sr;
    while (x > hi) x -= sr;
    return x;
}

void interpolate_position(double time, double* ra, double* decl) {
    const int n = std::min(swi.num_positions, static_cast<int>(swi.coords.size()));
    if (n < 2) {
        // One position (or none) gives no segment: the telescope stood still.
        *ra = n == 1 ? swi.coords[0].ra : 0.0;
        *decl = n == 1 ? swi.coords[0].dec : 0.0;
        return;
    }
    const std::vector<coordinate_t>& c = swi.coords;
    int lo = 0;
    if (n > 2 && time > c[1].time) {
        lo = n - 2;
        for (int i = 1; i <= n - 2; ++i) {
            if (c[i + 1].time >= time) {
                lo = i;
                break;
            }
        }
    }
    const coordinate_t& a = c[lo];
    const coordinate_t& b = c[lo + 1];
    // Right ascension lies on a circle of 24 hours: interpolate the short way round.
    double ra_end = b.ra;
    if (b.ra - a.ra > 12) ra_end = b.ra - 24;
    if (a.ra - b.ra > 12) ra_end = b.ra + 24;
    double r = a.ra + (time - a.time) * (ra_end - a.ra) / (b.time - a.time);
    if (r < 0) {
        r += 24;
    } else if (r > 24) {
        r -= 24;
    }
    *ra = r;
    *decl = a.dec + (time - a.time) * (b.dec - a.dec) / (b.time - a.time);
}

void scale_to_bytes(const float* in, unsigned char* out, int n, float unit) {
    const float inverse = 1 / unit;
    for (int i = 0; i < n; ++i) {
        const float x = in[i] * inverse;
        int k;
        if (!(x > 0.0f)) {
            k = 0;
        } else if (x >= 256.0f) {
            k = 255;
        } else {
            k = static_cast<int>(x);
            if (x - k > 0.5f) ++k;  // an exact half rounds down
            if (k > 255) k = 255;
        }
        out[i] = static_cast<unsigned char>(k);
    }
}
