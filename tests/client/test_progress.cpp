// SPDX-License-Identifier: GPL-3.0-or-later
// The progress estimate: the unit for a plan and the blended fraction done.
#include "client/analyzeFuncs_progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "client/analyzePoT.h"
#include "client/chirpfft.h"
#include "client/zelv_header.h"
#include "runtime/grelt_api.h"

namespace {

TEST(ReportFractionDone, BlendsProgressWithThePlanPosition) {
    struct fraction_case {
        double p, r, reported;
    };
    const fraction_case cases[] = {
        {0.3, 1.0, 0.3},                                  // start of the run: the progress itself
        {0.3, 0.0, 1.0},                                  // plan passed: exactly 1
        {1.7, 1.0, 1.0},                                  // progress capped at 1
        {0.5, 0.5, 0.5 * (1 - 0.015625) + 0.0078125},     // c^6 and c^7 with c = 0.5
        {0.0, 0.5, 0.0078125},                            // c^7 alone
        {1.0, 0.75, 1.0 * (1 - 1.0 / 4096) + 1.0 / 16384},
    };
    for (const fraction_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << " r " << c.r);
        report_fraction_done(c.p, c.r);
        EXPECT_DOUBLE_EQ(fraction_done.load(), c.reported);
    }
}

TEST(Weights, FollowTheCostsOfTheirPieces) {
    // The transforms of a pair cost in proportion to the samples; a de-chirp of all samples
    // costs a fraction of a pair's transforms; longer slices cost more per slice, continuously
    // across the measured lengths.
    EXPECT_DOUBLE_EQ(spike_weight(32768, 1 << 21, false), 2 * spike_weight(32768, 1 << 20, false));
    EXPECT_GT(spike_weight(16384, 1 << 20, true), spike_weight(16384, 1 << 20, false));
    EXPECT_LT(chirp_weight(1 << 20), spike_weight(131072, 1 << 20, false));
    double previous = 0;
    for (int n = 32; n <= 40000; n += n / 8) {
        EXPECT_GT(pulse_weight(n), previous) << n;
        EXPECT_GT(pulse_weight(n), triplet_weight(n)) << n;
        EXPECT_NEAR(pulse_weight(n + 1) / pulse_weight(n), 1.0, 0.1) << n;
        previous = pulse_weight(n);
    }
    EXPECT_GT(gauss_weight(4096), gauss_weight(64));
}

// A plan whose slice lengths stay below triplet_min, so the triplet weight never applies; the
// slice length comes from the power-over-time geometry for N / L spectra.
class ProgressUnit : public testing::Test {
protected:
    void SetUp() override {
        swi.nsamples = 1 << 20;
        swi.analysis_cfg.triplet_min = 1 << 30;
        swi.analysis_cfg.triplet_max = 1 << 30;
        swi.analysis_cfg.pulse_beams = 1.0;
        swi.analysis_cfg.pot_overlap_factor = 0.5;
        pot_params = pot_params_t();
        pot_params.wu_duration = 1.0;
        pot_params.beam_rate = 0.0;
    }
    void TearDown() override { ChirpFftPairs = nullptr; }

    float unit(std::vector<ChirpFftPair>& plan) {
        ChirpFftPairs = plan.data();
        return compute_progress_unit(swi.nsamples, static_cast<int>(plan.size()));
    }
};

TEST_F(ProgressUnit, DeChirpIsChargedWhereThePlanNeedsNewSamples) {
    // Indices 5, 5, 6: the second pair uses the first one's samples. The fourth pair shares the
    // index of the third, but that one was transformed in place and left no samples.
    std::vector<ChirpFftPair> plan = {
        {1.5, 5, 8, 0, 0}, {1.5, 5, 16, 0, 0}, {1.8, 6, 131072, 0, 0}, {1.8, 6, 32, 0, 0},
    };
    ChirpFftPairs = plan.data();
    const int N = swi.nsamples;
    EXPECT_EQ(spectra_weight(0, N), spike_weight(8, N, false) + chirp_weight(N));
    EXPECT_EQ(spectra_weight(1, N), spike_weight(16, N, false));
    EXPECT_EQ(spectra_weight(2, N), spike_weight(131072, N, false) + chirp_weight(N));
    EXPECT_EQ(spectra_weight(3, N), spike_weight(32, N, false) + chirp_weight(N));
    double total = 0;
    for (int i = 0; i < 4; ++i) total += spectra_weight(i, N);
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));
}

TEST_F(ProgressUnit, SearchWeightsPerBinAndSlice) {
    std::vector<ChirpFftPair> plan = {{0.0, 0, 16, 1, 1}, {0.0, 0, 8, 0, 0}};
    int n = 0, overlap = 0;
    pulse_pot_geometry((1 << 20) / 16, &n, &overlap);
    ASSERT_GT(n, 1);
    const double slices = 15.0 * pot_slice_count((1 << 20) / 16, n, n - overlap);
    ChirpFftPairs = plan.data();
    const int N = swi.nsamples;
    const double pulses = spectra_weight(0, N) + 15 * gauss_weight((1 << 20) / 16) + slices * pulse_weight(n);
    double total = pulses + spectra_weight(1, N);
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));

    // A pair inside the triplet range without the pulse search pays for the triplet search
    // alone, and its transforms keep their powers.
    plan = {{0.0, 0, 16, 0, 0}};
    swi.analysis_cfg.triplet_min = 1;
    swi.analysis_cfg.triplet_max = 1 << 30;
    total = spike_weight(16, N, true) + chirp_weight(N) + slices * triplet_weight(n);
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));
}

TEST_F(ProgressUnit, EmptyPlanGivesAnInfiniteUnit) {
    std::vector<ChirpFftPair> plan;
    EXPECT_TRUE(std::isinf(unit(plan)));
}

}  // namespace
