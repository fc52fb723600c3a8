// SPDX-License-Identifier: GPL-3.0-or-later
// The progress estimate. The unit is rounded to single precision because the stored progress of a
// checkpoint was accumulated with that unit; a restart must advance by the same steps.
//
// The weights are CPU times of the pieces of this program's walk, measured with
// bench/bench_walk_progress (its tables of costs per kind of pair, transform length and
// power-over-time phase): on the bench unit, on the bench unit with the benchmark's --spike-only,
// and with --spike-only on a bench unit whose chirps reach 30 Hz/s at every length up to 16384
// (zvgen --preset bench --chirp 30:0x7FF8), with estimated plans, on one machine (an AMD EPYC
// with AVX-512, shared with other work). The lengths measured in a single pair are rounded, and
// ordered where one kind of pair cannot cost less than the other. The fraction done needs only
// their proportions; on another processor they are a measured guess.
#include "client/analyzeFuncs_progress.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "client/analyzePoT.h"
#include "client/chirpfft.h"
#include "client/zelv_header.h"
#include "runtime/grelt_api.h"

double progress = 0.0;
double remaining = 1.0;
double progress_unit = 0.0;

namespace {

constexpr int IN_PLACE_LEN = 131072;  // transformed in place: the next pair de-chirps again
constexpr double SAMPLES_MEASURED = 1 << 20;

// [us per 2^20 samples] The transforms, power statistics and spike search of one pair, by the
// order of its length (2^3 .. 2^17), without its de-chirp: of a spike-only pair (one power row
// reused), and of a pair with power-over-time work (the power rows kept and transposed).
constexpr double SPIKE_ONLY_US[] = {9000, 6400, 5000, 3500, 2400, 2000, 2000, 2000,
                                    1700, 1700, 2600, 3900, 4100, 4100, 3200};
constexpr double WITH_POT_US[] = {9500, 6700, 5300, 3800, 3200, 3000, 2700, 2700,
                                  2600, 2800, 3000, 4300, 4600, 4600, 3800};
constexpr int FIRST_ORDER = 3;
constexpr double DECHIRP_US = 400;  // [us per 2^20 samples], a pair and its mirror on average

// The Gaussian search of one bin: filling its gauss_pot_length cells from S spectra and the
// screen of the cells, [us] = GAUSS_CELL_US * cells + GAUSS_SPECTRUM_US * S.
constexpr double GAUSS_CELL_US = 0.12 / 64;
constexpr double GAUSS_SPECTRUM_US = 1.6e-4;

// [us per slice] by slice length: the pulse search with the triplet search of its slice, and the
// triplet search alone (most slices rejected by its bound). Between the lengths measured the
// cost is interpolated in log-log, beyond them it follows the nearest segment.
struct cost_point {
    double n, us;
};
constexpr cost_point PULSE_US[] = {{32, 0.102},   {63, 0.176},   {127, 0.433},  {253, 3.49},    {507, 10.8},
                                   {1014, 33.8},  {2028, 105.6}, {4055, 316.7}, {8110, 1112.0}, {16220, 4718.0}};
constexpr cost_point TRIPLET_US[] = {{16, 0.005},   {32, 0.007},   {63, 0.013},  {127, 0.016},
                                     {253, 0.060},  {507, 0.080},  {1014, 0.234}, {2028, 0.53},
                                     {4055, 1.09},  {8110, 4.55},   {16220, 9.0}};

template <size_t K>
double interpolate(const cost_point (&table)[K], double n) {
    if (n <= table[0].n) return table[0].us * n / table[0].n;
    size_t k = 1;
    while (k + 1 < K && table[k].n < n) ++k;
    const cost_point &a = table[k - 1], &b = table[k];
    const double slope = std::log(b.us / a.us) / std::log(b.n / a.n);
    return a.us * std::exp(slope * std::log(n / a.n));
}

double by_order(const double (&table)[15], int L) {
    int order = 0;
    while ((1 << order) < L && order < 30) ++order;
    const int k = std::clamp(order - FIRST_ORDER, 0, static_cast<int>(std::size(table)) - 1);
    return table[k];
}

bool triplets_in_range(int n) {
    const analysis_config& cfg = swi.analysis_cfg;
    return cfg.triplet_min <= n && n <= cfg.triplet_max;
}

}  // namespace

double spike_weight(int L, int nsamples, bool with_pot) {
    return by_order(with_pot ? WITH_POT_US : SPIKE_ONLY_US, L) * (nsamples / SAMPLES_MEASURED);
}

double chirp_weight(int nsamples) { return DECHIRP_US * (nsamples / SAMPLES_MEASURED); }

double gauss_weight(int spectra) {
    return GAUSS_CELL_US * swi.analysis_cfg.gauss_pot_length + GAUSS_SPECTRUM_US * spectra;
}

double pulse_weight(int n) { return interpolate(PULSE_US, n); }

double triplet_weight(int n) { return interpolate(TRIPLET_US, n); }

double spectra_weight(int i, int nsamples) {
    const ChirpFftPair& pair = ChirpFftPairs[i];
    int n = 0, overlap = 0;
    pulse_pot_geometry(nsamples / pair.fft_len, &n, &overlap);
    const bool with_pot = pair.gauss_search || pair.pulse_search || triplets_in_range(n);
    const bool new_samples = i == 0 || ChirpFftPairs[i - 1].chirp_index != pair.chirp_index ||
                             ChirpFftPairs[i - 1].fft_len == IN_PLACE_LEN;
    return spike_weight(pair.fft_len, nsamples, with_pot) + (new_samples ? chirp_weight(nsamples) : 0.0);
}

float compute_progress_unit(int nsamples, int num_pairs) {
    double spectra = 0, gauss = 0, pulse = 0, triplet = 0;
    for (int i = 0; i < num_pairs; ++i) {
        const ChirpFftPair& pair = ChirpFftPairs[i];
        const int L = pair.fft_len;
        const int S = nsamples / L;
        int n = 0, overlap = 0;
        pulse_pot_geometry(S, &n, &overlap);
        spectra += spectra_weight(i, nsamples);
        if (pair.gauss_search) gauss += (L - 1) * gauss_weight(S);
        const bool triplets = triplets_in_range(n);
        if (!pair.pulse_search && !triplets) continue;
        const double slices = static_cast<double>(L - 1) * pot_slice_count(S, n, n - overlap);
        if (pair.pulse_search)
            pulse += slices * pulse_weight(n);
        else
            triplet += slices * triplet_weight(n);
    }
    const double total = spectra + gauss + pulse + triplet;
    return 1.0f / static_cast<float>(total + 0.0001 * total);
}

void report_fraction_done(double p, double r) {
    const double c = 1 - r;
    const double capped = p > 1.0 ? 1.0 : p;
    const double c3 = c * c * c;
    const double c6 = c3 * c3;
    grelt_fraction_done(capped * (1 - c6) + c6 * c);
}
