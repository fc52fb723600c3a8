// SPDX-License-Identifier: GPL-3.0-or-later
// The progress estimate. The unit is rounded to single precision because the stored progress of a
// checkpoint was accumulated with that unit; a restart must advance by the same steps.
#include "client/analyzeFuncs_progress.h"

#include <cmath>

#include "client/analyzePoT.h"
#include "client/chirpfft.h"
#include "client/zelv_header.h"
#include "runtime/grelt_api.h"

double progress = 0.0;
double remaining = 1.0;
double progress_unit = 0.0;

namespace {

// Scale factors of the work weights: ln(L) * SPIKE_LOG_FACTOR is ln(L) / 11.783, and
// PULSE_COST_FACTOR is 1 / 2,650,000 per n^2 ln(n) m. A restarted run continues the stored
// progress with them, so they stay exactly these doubles.
constexpr double SPIKE_LOG_FACTOR = 0.08486803021301877;
constexpr double PULSE_COST_FACTOR = 3.773584905660377e-7;

}  // namespace

double spike_weight(int L) { return 1 + std::log(static_cast<double>(L)) * SPIKE_LOG_FACTOR; }

double gauss_weight() { return 8.7; }

double pulse_weight(double n, int m) { return n * n * std::log(n) * m * PULSE_COST_FACTOR * 0.25; }

double triplet_weight() { return 0.1; }

float compute_progress_unit(int nsamples, int num_pairs) {
    const analysis_config& cfg = swi.analysis_cfg;
    double spike = 0, gauss = 0, pulse = 0, triplet = 0, chirp = 0;
    double previous_rate = 0.0;
    for (int i = 0; i < num_pairs; ++i) {
        const ChirpFftPair& pair = ChirpFftPairs[i];
        const int L = pair.fft_len;
        int n = 0, overlap = 0;
        pulse_pot_geometry(nsamples / L, &n, &overlap);
        spike += spike_weight(L);
        if (pair.chirp_rate != previous_rate) {
            chirp += CHIRP_WEIGHT;
            previous_rate = pair.chirp_rate;
        }
        if (pair.gauss_search) gauss += gauss_weight();
        if (pair.pulse_search) pulse += pulse_weight(n, L - 1);
        if (cfg.triplet_min <= n && n <= cfg.triplet_max) triplet += triplet_weight();
    }
    const double total = spike + gauss + pulse + triplet + chirp;
    return 1.0f / static_cast<float>(total + 0.0001 * total);
}

void report_fraction_done(double p, double r) {
    const double c = 1 - r;
    const double capped = p > 1.0 ? 1.0 : p;
    const double c3 = c * c * c;
    const double c6 = c3 * c3;
    grelt_fraction_done(capped * (1 - c6) + c6 * c);
}
