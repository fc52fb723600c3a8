// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/spike.h"

#include <cmath>

#include "client/analysis_state.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/zelv_error.h"

namespace {

// Where the spike search raises: the place the error print has always shown.
constexpr raise_site RESULT_SPIKE{"spike", 380, "from result_spike()"};

constexpr double DAYS_PER_SECOND = 1.1574074074074073e-5;  // 1 / 86400

// The largest power over bins 1..L-1 strictly below `below` (bin 0 counts as power 0); the
// lowest bin wins among equal powers. Bin 0 with power 0 when nothing qualifies.
void strongest_below(const float* power, int L, float below, int& bin, float& value) {
    bin = 0;
    value = 0.0f;
    for (int i = 1; i < L; ++i) {
        float p = power[i];
        if (p > value && p < below) {
            value = p;
            bin = i;
        }
    }
}

float row_mean(const float* power, int L) {
    float sum = 0.0f;
    for (int i = 0; i < L; ++i) sum += power[i];
    return sum / static_cast<float>(L);
}

}  // namespace

int FindSpikes(const float* power, int L, int j, const workunit_info& wu, float max_power, int max_bin,
               float mean_power) {
    const int per_spectrum = wu.analysis_cfg.spikes_per_spectrum;
    if (per_spectrum <= 0) return 0;
    if (mean_power < 0.0f) mean_power = row_mean(power, L);
    const float inverse_mean = 1.0f / mean_power;
    const ChirpFftPair& pair = ChirpFftPairs[wu_state.pair_index];

    SPIKE_CANDIDATE c;
    int bin = 0;
    float value = 0.0f;
    for (int i = 0; i < per_spectrum; ++i) {
        // Every power of the row has been taken: starting again from the maximum would report
        // the same spikes a second time.
        if (i > 0 && bin == 0) break;
        if (i == 0) {
            if (max_power < 0.0f || max_bin < 0) {
                strongest_below(power, L, INFINITY, bin, value);
            } else {
                bin = max_bin;
                value = max_power;
            }
        } else {
            strongest_below(power, L, value, bin, value);
        }

        const double peak = static_cast<double>(value * inverse_mean);
        const double v = 0.025 * peak;
        c.score = v > 0.0 ? static_cast<double>(static_cast<float>(std::log10(v))) : 0.0;
        const bool best = c.score > best_spike.score || best_spike.signal.fft_len == 0;
        const bool reported = peak > wu.analysis_cfg.spike_thresh;
        // Most spectra neither beat the best spike nor reach the threshold; their candidate is
        // discarded unseen, so its frequencies, time and position are not worked out.
        if (!best && !reported) continue;

        spike& s = c.signal;
        s.peak_power = peak;
        s.mean_power = 1.0;
        s.chirp_rate = pair.chirp_rate;
        s.fft_len = pair.fft_len;
        s.freq = bin_frequency(bin, s.fft_len);
        // The middle of transform j, in seconds from the first sample.
        const double t = (j + 0.5) * s.fft_len / wu.subband_sample_rate;
        s.detection_freq = chirped_frequency(s.freq, s.chirp_rate, t);
        s.time = wu.time_recorded_jd + t * DAYS_PER_SECOND;
        interpolate_position(s.time, &s.ra, &s.decl);
        c.bin = bin;
        c.fft_ind = j;

        // Tracked before the threshold test, so a run without a reportable spike still has a best one.
        if (best) copy_candidate(best_spike, c);
        if (reported) {
            int r = result_spike(c);
            if (r) raise_at(r, RESULT_SPIKE);
        }
    }
    return 0;
}
