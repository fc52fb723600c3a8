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

TEST(Weights, ValuesOfTheWorkWeights) {
    EXPECT_DOUBLE_EQ(spike_weight(8), 1 + std::log(8.0) / 11.783);
    EXPECT_DOUBLE_EQ(spike_weight(131072), 1 + std::log(131072.0) / 11.783);
    EXPECT_EQ(gauss_weight(), 8.7);
    EXPECT_EQ(triplet_weight(), 0.1);
    EXPECT_DOUBLE_EQ(pulse_weight(100.0, 7), 100.0 * 100.0 * std::log(100.0) * 7 / 2650000.0 / 4);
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

TEST_F(ProgressUnit, OnePairAtRateZeroCountsOnlyItsSpikeSearch) {
    std::vector<ChirpFftPair> plan = {{0.0, 0, 8, 0, 0}};
    const double total = 1 + std::log(8.0) * 0.08486803021301877;
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));
}

TEST_F(ProgressUnit, ChirpWeightPerRateChangeAndSearchWeights) {
    // Rates 0, 0, 1.5, 1.5, -1.5: two changes of rate -> chirp weight 4.
    std::vector<ChirpFftPair> plan = {
        {0.0, 0, 8, 1, 0}, {0.0, 0, 16, 0, 0}, {1.5, 1, 8, 1, 0}, {1.5, 1, 16, 0, 0}, {-1.5, -1, 16, 0, 1},
    };
    int n = 0, overlap = 0;
    pulse_pot_geometry((1 << 20) / 16, &n, &overlap);
    ASSERT_GT(n, 1);
    const double spike = 2 * spike_weight(8) + 3 * spike_weight(16);
    const double total = spike + 2 * 8.7 + pulse_weight(n, 15) + 0.0 + 4.0;
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));
}

TEST_F(ProgressUnit, TripletWeightInsideTheSliceRange) {
    std::vector<ChirpFftPair> plan = {{0.0, 0, 8, 0, 0}, {0.0, 0, 16, 0, 0}};
    int n8 = 0, n16 = 0, overlap = 0;
    pulse_pot_geometry((1 << 20) / 8, &n8, &overlap);
    pulse_pot_geometry((1 << 20) / 16, &n16, &overlap);
    ASSERT_NE(n8, n16);
    swi.analysis_cfg.triplet_min = n8;  // only the pair of length 8 is inside [triplet_min, triplet_max]
    swi.analysis_cfg.triplet_max = n8;
    const double total = spike_weight(8) + spike_weight(16) + 0.1;
    EXPECT_EQ(unit(plan), 1.0f / static_cast<float>(total + 0.0001 * total));
}

TEST_F(ProgressUnit, EmptyPlanGivesAnInfiniteUnit) {
    std::vector<ChirpFftPair> plan;
    EXPECT_TRUE(std::isinf(unit(plan)));
}

}  // namespace
