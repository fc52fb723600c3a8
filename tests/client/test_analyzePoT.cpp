// SPDX-License-Identifier: GPL-3.0-or-later
// Power-over-time extraction: the slices, the GaussPoT filling, the refusals of the set-up,
// and analyze_pot's progress and restart bookkeeping over a whole pair.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pot_test_fixture.h"

namespace {

TEST(PotSlices, LastSliceIsMovedBackToTheEnd) {
    struct row {
        int S, len, stride;
        std::vector<int> starts;
    };
    const std::vector<row> rows = {
        {100, 40, 30, {0, 30, 60}},      // the third slice ends exactly at 100
        {101, 40, 30, {0, 30, 60, 61}},  // a fourth would start at 90: moved back to 61
        {64, 64, 32, {0}},               // one slice as long as the series
    };
    for (const row& r : rows) {
        const int pots = pot_slice_count(r.S, r.len, r.stride);
        std::vector<int> starts;
        for (int k = 0; k < pots; ++k) starts.push_back(pot_slice_start(k, r.S, r.len, r.stride));
        EXPECT_EQ(starts, r.starts) << "S = " << r.S;
    }
}

TEST(GaussPotFill, CopiesSumsAndSpreads) {
    std::vector<float> x(256);
    for (int i = 0; i < 256; ++i) x[i] = static_cast<float>(i % 7);
    std::vector<float> out(64);
    double flops = 0;

    fill_gauss_pot(x.data(), 64, out.data(), 64, flops);
    EXPECT_EQ(out, std::vector<float>(x.begin(), x.begin() + 64));
    EXPECT_EQ(flops, 0);

    fill_gauss_pot(x.data(), 256, out.data(), 64, flops);  // sums of 4
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) << i;
    EXPECT_EQ(flops, 256 + 64);

    // 16 powers of 4 (j + 1) over 64 cells: each cell holds a quarter, the outer half of a group
    // blended with the neighbour, the first and last half groups plain.
    for (int j = 0; j < 16; ++j) x[j] = 4.0f * (j + 1);
    flops = 0;
    fill_gauss_pot(x.data(), 16, out.data(), 64, flops);
    const std::vector<std::pair<int, float>> cells = {
        {0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 0.75f * 1 + 0.25f * 2},
        {4, 0.5f * 2 + 0.5f * 1}, {5, 0.75f * 2 + 0.25f * 1}, {6, 2.0f}, {7, 0.75f * 2 + 0.25f * 3},
        {60, 0.5f * 16 + 0.5f * 15}, {61, 0.75f * 16 + 0.25f * 15}, {62, 16.0f}, {63, 16.0f},
    };
    for (const auto& c : cells) EXPECT_EQ(out[c.first], c.second) << "cell " << c.first;
    EXPECT_EQ(flops, 9 * 64);
}

class PotSetup : public pot_test::fixture {
protected:
    void SetUp() override {
        pot_test::configure(16384);
        open_result();
    }
};

TEST_F(PotSetup, RefusesConfigurationsTheSearchesCannotRun) {
    // L = 64: 256 spectra, 128 per beam width, so slices of 128 with an overlap of 64.
    struct row {
        const char* field;
        std::function<void(analysis_config&)> change;
        ChirpFftPair pair;
        const char* text;
    };
    const std::vector<row> rows = {
        {"gauss_pot_length", [](analysis_config& c) { c.gauss_pot_length = 62; }, {0, 0, 64, 1, 0},
         "analysis_cfg.gauss_pot_length 62 is not a positive multiple of 4"},
        {"gauss_pot_length above the spectra", [](analysis_config& c) { c.gauss_pot_length = 96; }, {0, 0, 256, 1, 0},
         "analysis_cfg.gauss_pot_length 96 is not a multiple of the 64 spectra for transform length 256"},
        {"pot_overlap_factor", [](analysis_config& c) { c.pot_overlap_factor = 1.0; }, {0, 0, 64, 0, 1},
         "analysis_cfg.pot_overlap_factor gives a slice stride of 0 for transform length 64"},
        {"pulse_max", [](analysis_config& c) { c.pulse_max = 100; }, {0, 0, 64, 0, 1},
         "analysis_cfg.pulse_max 100 is below the slice length 128 for transform length 64"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.field);
        pot_test::configure(16384);
        r.change(swi.analysis_cfg);
        pair = r.pair;
        std::string text;
        EXPECT_EQ(pot_test::raised_code([] { setup_pot_params(1, 16384); }, &text), -6);
        EXPECT_NE(text.find(r.text), std::string::npos) << text;
    }
    // The same values are harmless where no pair needs them.
    pot_test::configure(16384);
    swi.analysis_cfg.gauss_pot_length = 62;
    swi.analysis_cfg.pulse_max = 100;
    swi.analysis_cfg.triplet_min = 1000;
    pair = ChirpFftPair{0, 0, 64, 0, 0};
    EXPECT_EQ(pot_test::raised_code([] { setup_pot_params(1, 16384); }), 0);
    EXPECT_EQ(pot_params.max_spectra, 256);
    EXPECT_EQ(pot_params.wu_duration, 1.0);
    EXPECT_FLOAT_EQ(static_cast<float>(pot_params.beam_rate), 2.0f);
}

// One pair of length 64 over 16384 samples of exponential noise: 63 bins of 256 powers, slices
// of 128 at 0, 64 and 128.
class AnalyzePot : public pot_test::fixture {
protected:
    void SetUp() override {
        pot_test::configure(16384);
        pair = ChirpFftPair{0.0, 0, 64, 1, 1};
        open_result();
        setup_pot_params(1, 16384);
        progress_unit = 1.0f / 4096;  // the pair's weights stay far below 1
        powers = client_test::noise_powers(16384, 5);
    }
    // Progress of the pulse and triplet phase over bins first .. 63, slice by slice.
    double slice_progress(int first) const {
        double p = 0;
        for (int b = first; b < 64; ++b)
            for (int k = 0; k < 3; ++k) p += progress_unit * pulse_weight(128);
        return p;
    }
    std::vector<float> powers;
};

TEST_F(AnalyzePot, WholePairAdvancesByItsWeightsAndEndsBetweenPhases) {
    EXPECT_EQ(analyze_pot(powers.data(), 16384, &pair), 0);
    EXPECT_EQ(wu_state.pot_freq, -1);
    EXPECT_EQ(wu_state.pot_activity, 0);
    EXPECT_NEAR(progress, 63 * progress_unit * gauss_weight(256) + slice_progress(1), 1e-12);
    EXPECT_NEAR(progress, progress_unit * 63 * (gauss_weight(256) + 3 * pulse_weight(128)), 1e-9);
}

TEST_F(AnalyzePot, RestartInsideThePulsePhaseRunsNoGaussianFit) {
    wu_state.pot_activity = 2;
    wu_state.pot_freq = 5;
    EXPECT_EQ(analyze_pot(powers.data(), 16384, &pair), 0);
    EXPECT_NEAR(progress, slice_progress(5), 1e-12);
    EXPECT_EQ(best_gaussian.display_power_thresh, 0.0);  // no position was ever examined
    EXPECT_EQ(wu_state.pot_freq, -1);
    EXPECT_EQ(wu_state.pot_activity, 0);
}

TEST_F(AnalyzePot, RestartInsideTheGaussianPhaseContinuesAtItsBin) {
    wu_state.pot_activity = 1;
    wu_state.pot_freq = 60;
    EXPECT_EQ(analyze_pot(powers.data(), 16384, &pair), 0);
    double expected = 0;
    for (int b = 60; b < 64; ++b) expected += progress_unit * gauss_weight(256);
    EXPECT_NEAR(progress, expected + slice_progress(1), 1e-12);
}

TEST_F(AnalyzePot, PairWithoutSearchesDoesNothing) {
    pair = ChirpFftPair{0.0, 0, 64, 0, 0};
    swi.analysis_cfg.triplet_min = 1000;
    const double flops = wu_state.flops;
    EXPECT_EQ(analyze_pot(powers.data(), 16384, &pair), 0);
    EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(wu_state.flops, flops);
}

TEST_F(AnalyzePot, ErrorsOfTheSearchesPassThroughWithTheirPlace) {
    // A pulse train strong enough to be written in bin 7, and no room left for it.
    for (int t = 3; t < 256; t += 20) powers[7 * 256 + t] += 30.0f;
    swi.analysis_cfg.max_signals = 0;
    signal_count = 1;
    pair.gauss_search = 0;
    swi.analysis_cfg.triplet_min = 1000;
    std::string text;
    EXPECT_EQ(pot_test::raised_code([&] { analyze_pot(powers.data(), 16384, &pair); }, &text), -9);
    EXPECT_NE(text.find("in ReportPulseEvent"), std::string::npos) << text;
    EXPECT_EQ(wu_state.pot_activity, 2);
    EXPECT_EQ(wu_state.pot_freq, 6);  // the last bin finished
}

}  // namespace
