// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/spike.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_analyze_fixture.h"

using namespace analysis_test;

namespace {

// One pair (rate 0, length 8) and a result file in a fresh slot.
class SpikeSearch : public ::testing::Test {
protected:
    void SetUp() override {
        configure(262144, 8, {chirp_parameter_t{0.0, 8}});
        fill_fft_len_table(swi.analysis_cfg.analysis_fft_lengths);
        double res = 0;
        num_cfft = make_chirp_fft_pairs(&ChirpFftPairs, &res);
        ASSERT_EQ(num_cfft, 1);
        ASSERT_EQ(zelv_init_state(), 0);
        wu_state.pair_index = 0;
    }
    void TearDown() override {
        outfile.close();
        free(ChirpFftPairs);
        ChirpFftPairs = nullptr;
    }
    std::string written() const { return outfile.buffered() ? outfile.buffered() : ""; }
    std::vector<double> spike_freqs() const { return field_values(written(), "spike", "freq"); }

    slot slot_;
};

TEST_F(SpikeSearch, ThresholdIsStrictAndTheBestSpikeIsKeptEitherWay) {
    // Mean 1, maximum 30: peak 30 and the score log10(0.75), a negative number.
    const float row[8] = {1, 1, 1, 30, 1, 1, 1, 1};
    const double expected_score = static_cast<float>(std::log10(0.75));
    for (double thresh : {24.0, 30.0}) {
        SCOPED_TRACE(thresh);
        reset_best_signals();
        outfile.close();
        ASSERT_EQ(zelv_init_state(), 0);
        swi.analysis_cfg.spike_thresh = thresh;
        int before = spike_count;
        EXPECT_EQ(FindSpikes(row, 8, 2, swi, 30.0f, 3, 1.0f), 0);
        EXPECT_EQ(spike_count - before, thresh < 30 ? 1 : 0);
        EXPECT_EQ(best_spike.score, expected_score);
        EXPECT_EQ(best_spike.bin, 3);
        EXPECT_EQ(best_spike.fft_ind, 2);
        const spike& s = best_spike.signal;
        EXPECT_EQ(s.peak_power, 30.0);
        EXPECT_EQ(s.mean_power, 1.0);
        EXPECT_EQ(s.fft_len, 8);
        EXPECT_EQ(s.chirp_rate, 0.0);
        EXPECT_EQ(s.freq, bin_frequency(3, 8));
        // The middle of transform 2: 2.5 transforms of 8 samples at 262144 samples per second.
        EXPECT_EQ(s.time, 2450000.5 + (2.5 * 8 / 262144.0) * 1.1574074074074073e-5);
    }
}

TEST_F(SpikeSearch, NoSpikesPerSpectrumLeavesEverythingAlone) {
    swi.analysis_cfg.spikes_per_spectrum = 0;
    const float row[8] = {0, 1, 2, 3, 40, 5, 6, 7};
    EXPECT_EQ(FindSpikes(row, 8, 0, swi, 40.0f, 4, 8.0f), 0);
    EXPECT_EQ(best_spike.signal.fft_len, 0);
    EXPECT_TRUE(written().empty());
}

TEST_F(SpikeSearch, FurtherSpikesTakeTheNextLowerPowerAndTheLowerOfEqualBins) {
    swi.analysis_cfg.spikes_per_spectrum = 2;
    // Bins 3 and 5 share the highest power: bin 3 is reported, then bin 2 (the next lower power);
    // bin 0 never counts.
    const float row[8] = {100, 1, 20, 50, 1, 50, 1, 1};
    EXPECT_EQ(FindSpikes(row, 8, 0, swi, 50.0f, 3, 2.0f), 0);
    EXPECT_EQ(spike_freqs(), (std::vector<double>{bin_frequency(3, 8), bin_frequency(2, 8)}));
    // Without the kernel's statistics the row itself gives the same spikes, its mean 224 / 8.
    EXPECT_EQ(FindSpikes(row, 8, 0, swi), 0);
    std::vector<double> freqs = spike_freqs();
    ASSERT_EQ(freqs.size(), 4u);
    EXPECT_EQ(freqs[2], bin_frequency(3, 8));
    EXPECT_EQ(freqs[3], bin_frequency(2, 8));
    char printed[64];
    snprintf(printed, sizeof printed, "%.14g", static_cast<double>(50.0f * (1.0f / 28.0f)));
    EXPECT_EQ(field_values(written(), "spike", "peak_power")[2], strtod(printed, nullptr));
}

TEST_F(SpikeSearch, MoreSpikesPerSpectrumThanPowersReportsEachBinOnce) {
    swi.analysis_cfg.spikes_per_spectrum = 12;
    swi.analysis_cfg.spike_thresh = 0.5;
    // Powers 1 to 7 in bins 1 to 7: seven spikes, then the row is used up.
    const float row[8] = {0, 7, 6, 5, 4, 3, 2, 1};
    const int before = spike_count;
    EXPECT_EQ(FindSpikes(row, 8, 0, swi, 7.0f, 1, 1.0f), 0);
    std::vector<double> expected;
    for (int b = 1; b < 8; ++b) expected.push_back(bin_frequency(b, 8));
    EXPECT_EQ(spike_freqs(), expected);
    EXPECT_EQ(spike_count - before, 7);
}

TEST_F(SpikeSearch, AnEqualScoreDoesNotReplaceTheBestSpike) {
    const float row[8] = {0, 0, 9, 0, 0, 0, 0, 0};
    EXPECT_EQ(FindSpikes(row, 8, 1, swi, 9.0f, 2, 1.0f), 0);
    EXPECT_EQ(FindSpikes(row, 8, 6, swi, 9.0f, 2, 1.0f), 0);
    EXPECT_EQ(best_spike.fft_ind, 1);
    EXPECT_EQ(field_values(written(), "spike", "freq").size(), 2u);
}

}  // namespace
