// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis plan. Its order is stored state (the checkpoint records a position in it), so the
// evaluation orders below are kept exactly: a changed rounding moves rates in the result file.
#include "client/chirpfft.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "client/zelv_error.h"
#include "client/zelv_header.h"

fft_len_table_t fft_len_table;
ChirpFftPair* ChirpFftPairs = nullptr;
int num_cfft = 0;

void fill_fft_len_table(int analysis_fft_lengths) {
    fft_len_table = fft_len_table_t();
    const unsigned mask = static_cast<unsigned>(analysis_fft_lengths);
    for (int b = 0; b < 32; ++b) {
        if (!(mask & (1u << b))) continue;
        fft_len_table.lengths[fft_len_table.count] = static_cast<int>(1u << b);
        fft_len_table.orders[fft_len_table.count] = b;
        ++fft_len_table.count;
    }
}

namespace {

// Quotient of unsigned integers; a zero divisor gives 0 (no length qualifies) instead of a trap.
// The walk refuses such headers before it analyses anything.
uint32_t quotient(int a, int b) {
    return b == 0 ? 0u : static_cast<uint32_t>(a) / static_cast<uint32_t>(b);
}

// Truncation toward zero to an unsigned 32-bit integer, saturating where the conversion would
// be undefined (infinite or out of range, as from a zero divisor).
uint32_t to_u32(double v) {
    if (!(v > 0.0)) return 0u;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// The quantities of the work unit that decide steps and flags.
struct plan_geometry {
    double N = 0.0;             // [samples]
    bool slew_ok = false;
    double t_beam = 0.0;        // [s] for the sky to drift by one beam width
    uint32_t gauss_max_len = 0;
    double pulse_min_len = 0.0; // an integer, kept as double so a zero divisor cannot overflow
    uint32_t pulse_max_len = 0;
    uint32_t triplet_len_limit = 0;
};

plan_geometry make_geometry() {
    const analysis_config& cfg = swi.analysis_cfg;
    plan_geometry g;
    g.N = static_cast<double>(static_cast<uint32_t>(swi.nsamples));
    const double T = g.N / swi.subband_sample_rate;
    const double slew = swi.true_angle_range / T;
    g.slew_ok = cfg.pot_min_slew <= slew && slew <= cfg.pot_max_slew;
    const double beams = std::max(swi.angle_range / swi.beam_width, 1.0);
    g.t_beam = ((1.0 / swi.angle_range) * T) * swi.beam_width;
    g.gauss_max_len = quotient(swi.nsamples, cfg.gauss_pot_length);
    g.pulse_min_len = std::ceil(g.N / (cfg.pulse_max * beams * cfg.pulse_beams));
    g.pulse_max_len = std::min(to_u32(g.N / (cfg.pulse_min * cfg.pulse_beams * beams)),
                               static_cast<uint32_t>(cfg.pulse_fft_max));
    g.triplet_len_limit = quotient(swi.nsamples, cfg.triplet_min);
    return g;
}

bool gauss_length(const plan_geometry& g, int L) {
    return static_cast<uint32_t>(L) <= g.gauss_max_len && g.slew_ok;
}

bool pulse_length(const plan_geometry& g, int L) {
    return g.pulse_min_len <= L && static_cast<uint32_t>(L) <= g.pulse_max_len;
}

// Chirp step [Hz/s] of length L: the chirp resolution over (integration time x transform time).
double chirp_step(const plan_geometry& g, int L) {
    const analysis_config& cfg = swi.analysis_cfg;
    const double T = g.N / swi.subband_sample_rate;
    const double t_fft = (1.0 / (g.N / L)) * T;
    double t_int;
    if (gauss_length(g, L))
        t_int = 2.0 * g.t_beam;
    else if (static_cast<uint32_t>(L) <= g.pulse_max_len && static_cast<uint32_t>(L) <= g.triplet_len_limit)
        t_int = std::min(swi.beam_width / cfg.pot_min_slew, g.t_beam);
    else
        t_int = t_fft;
    return cfg.chirp_resolution / (t_int * t_fft);
}

void check_step(double step) {
    if (step > 0.0 && std::isfinite(step)) return;
    if (!(swi.analysis_cfg.chirp_resolution > 0.0))
        ZELV_RAISE(-6, "chirp_resolution must be above 0 in make_chirp_fft_pairs()");
    ZELV_RAISE(-6, "chirp step is not a positive number (angle_range, beam_width, subband_sample_rate) "
                   "in make_chirp_fft_pairs()");
}

using pair_map = std::map<int64_t, ChirpFftPair>;

constexpr double MAX_CHIRP_INDEX = 1 << 30;

// All chirp values of one (chirps entry, length): w = 0, step, 2 step, ... up to chirp_limit.
void add_chirp_values(pair_map& pairs, const plan_geometry& g, double chirp_limit, int L, double step,
                      double res, int M) {
    const int32_t gauss = gauss_length(g, L) ? 1 : 0;
    if (chirp_limit < 0) return;
    // Keeps k = chirp_index and the keys (2k + 1) x 2M + L within their integer types.
    if (chirp_limit / res >= MAX_CHIRP_INDEX)
        ZELV_RAISE(-6, "analysis_cfg.chirps: chirp_limit / chirp_resolution is too large in make_chirp_fft_pairs()");
    int32_t previous_pulse = 0;
    double w = 0.0;
    do {
        int32_t pulse;
        if (!g.slew_ok)
            pulse = pulse_length(g, L) ? 1 : 0;
        else
            pulse = (previous_pulse == 0 && gauss == 1 && pulse_length(g, L)) ? 1 : 0;
        const double kd = std::floor(w / res + 0.5);
        const int32_t k = static_cast<int32_t>(kd);
        const double rate = kd * res;
        const int64_t span = 2 * static_cast<int64_t>(M);
        pairs[(2 * static_cast<int64_t>(k)) * span + L] = ChirpFftPair{rate, k, L, gauss, pulse};
        if (w != 0) pairs[(2 * static_cast<int64_t>(k) + 1) * span + L] = ChirpFftPair{-rate, -k, L, gauss, pulse};
        previous_pulse = pulse;
        w = w + step;
    } while (w <= chirp_limit);
}

}  // namespace

int make_chirp_fft_pairs(ChirpFftPair** pairs_out, double* chirp_res) {
    const plan_geometry g = make_geometry();
    const int count = fft_len_table.count;
    std::vector<double> step(count);
    double res = 0.0;
    for (int i = 0; i < count; ++i) {
        step[i] = chirp_step(g, fft_len_table.lengths[i]);
        check_step(step[i]);
        if (i == 0 || step[i] < res) res = step[i];
    }
    const int M = count ? fft_len_table.lengths[count - 1] : 0;

    pair_map pairs;
    for (const chirp_parameter_t& e : swi.analysis_cfg.chirps) {
        for (int i = 0; i < count; ++i) {
            const int L = fft_len_table.lengths[i];
            if ((e.fft_len_flags & L) == 0) continue;
            add_chirp_values(pairs, g, e.chirp_limit, L, step[i], res, M);
        }
    }

    ChirpFftPair* plan = static_cast<ChirpFftPair*>(std::malloc(std::max<size_t>(pairs.size(), 1) * sizeof(ChirpFftPair)));
    if (!plan) return MALLOC_FAILED;
    int n = 0;
    for (const auto& kv : pairs) plan[n++] = kv.second;
    *pairs_out = plan;
    *chirp_res = res;
    return n;
}
