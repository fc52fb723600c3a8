// SPDX-License-Identifier: GPL-3.0-or-later
// Signal reporting: the derived frequencies, times and positions, the byte profiles, the best
// holders and the signal limit, with the records as they reach the result file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/analysis_state.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "records/encodings.h"
#include "test_support.h"

namespace {

// A work unit of 1024 samples/s at a base of 1 MHz, one pair (L = 64, 2 Hz/s), and outfile
// writing into a fresh temporary file.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("report_test");
        ASSERT_FALSE(dir.empty());
        path = dir + "/result.zvn";
        swi = workunit_info();
        swi.subband_sample_rate = 1024;
        swi.subband_base = 1e6;
        swi.ifft_len = 8;
        swi.time_recorded_jd = 2455000.5;
        swi.analysis_cfg.max_signals = 100;
        swi.analysis_cfg.pulse_pot_length = 5;
        swi.analysis_cfg.triplet_pot_length = 8;
        pair = ChirpFftPair{2.0, 1, 64, 0, 1};
        ChirpFftPairs = &pair;
        num_cfft = 1;
        wu_state.pair_index = 0;
        signal_count = spike_count = gaussian_count = pulse_count = triplet_count = 0;
        xml_indent_level = 0;
        reset_best_signals();
        ASSERT_EQ(outfile.open(path.c_str(), "ab"), 0);
    }
    void TearDown() override {
        outfile.close();
        ChirpFftPairs = nullptr;
        num_cfft = 0;
        test_support::remove_tree(dir);
    }
    std::string written() {
        outfile.flush();
        return test_support::read_file(path);
    }

    std::string dir, path;
    ChirpFftPair pair{};
};

int raised_code(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const zelv_error& e) {
        if (text) {
            testing::internal::CaptureStderr();
            e.print();
            *text = testing::internal::GetCapturedStderr();
        }
        return e.code();
    }
    return 0;
}

SPIKE_CANDIDATE spike_at(double power) {
    SPIKE_CANDIDATE c;
    c.signal.peak_power = power;
    c.signal.fft_len = 64;
    return c;
}

TEST_F(Report, BinFrequencyPutsTheTopBinsOnTheNegativeSide) {
    // ifft_len 8 and L 1024: the top 1024 / 16 = 64 bins are negative offsets.
    swi.subband_sample_rate = 2048;
    swi.subband_base = 1000;
    EXPECT_EQ(bin_frequency(0, 1024), 1000.0);
    EXPECT_EQ(bin_frequency(959, 1024), 1000.0 + 2048.0 * 959 / 1024);
    EXPECT_EQ(bin_frequency(960, 1024), 1000.0 - 128);
    EXPECT_EQ(bin_frequency(1023, 1024), 1000.0 - 2);
    swi.ifft_len = 0;  // a header without ifft_len must not divide by zero
    EXPECT_EQ(bin_frequency(1023, 1024), 1000.0 + 2046);
}

TEST_F(Report, ChirpedFrequencyFoldsIntoTheBand) {
    // Band: lo = 1e6 - 0.5 * 1024 / 8 = 1e6 - 64, hi = lo + 1024.
    EXPECT_EQ(chirped_frequency(1e6 + 10, 2.0, 5.0), 1e6 + 20);
    EXPECT_EQ(chirped_frequency(1e6 + 900, 2.0, 30.0), 1e6 + 960);  // hi itself stays
    EXPECT_EQ(chirped_frequency(1e6 + 900, 2.0, 40.0), 1e6 + 980 - 1024);
    EXPECT_EQ(chirped_frequency(1e6 - 60, -2.0, 3.0), 1e6 - 66 + 1024);
    EXPECT_EQ(chirped_frequency(1e6 + 500, 1.0, 1e4), 1e6 + 500 + 1e4 - 10 * 1024.0);
    swi.subband_sample_rate = 0;  // no band to fold into: returned as it is, no endless loop
    EXPECT_EQ(chirped_frequency(5e6, 1.0, 1.0), 5e6 + 1);
}

TEST_F(Report, InterpolatePositionChoosesSegmentsAndWrapsRightAscension) {
    swi.coords = {{1.0, 23.9, 10.0}, {2.0, 0.1, 20.0}, {3.0, 0.3, 40.0}};
    swi.num_positions = 3;
    double ra = -1, dec = -1;
    // Across 24 h: 23.9 moves forward to 24.1 and is wrapped.
    interpolate_position(1.75, &ra, &dec);
    EXPECT_EQ(ra, 23.9 + (1.75 - 1.0) * ((0.1 + 24) - 23.9) / 1.0 - 24);
    EXPECT_EQ(dec, 17.5);
    // Before the first entry: extrapolated from entries 0 and 1.
    interpolate_position(0.5, &ra, &dec);
    EXPECT_EQ(dec, 5.0);
    // Past the last entry: the last segment.
    interpolate_position(4.0, &ra, &dec);
    EXPECT_EQ(dec, 60.0);
    EXPECT_DOUBLE_EQ(ra, 0.5);
    interpolate_position(2.5, &ra, &dec);
    EXPECT_EQ(dec, 30.0);
    // A single position has no segment: the telescope stood still.
    swi.coords.resize(1);
    swi.num_positions = 1;
    interpolate_position(7.0, &ra, &dec);
    EXPECT_EQ(ra, 23.9);
    EXPECT_EQ(dec, 10.0);
}

TEST_F(Report, ScaleToBytesRoundsHalfDownAndClamps) {
    const float in[] = {2.5f, 2.51f, -3.0f, 255.4f, 255.6f, 1e9f, 0.4f, NAN};
    const unsigned char expected[] = {2, 3, 0, 255, 255, 255, 0, 0};
    unsigned char out[8];
    scale_to_bytes(in, out, 8, 1.0f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << "value " << in[i];
    const float halves[] = {5.0f, 5.04f};
    scale_to_bytes(halves, out, 2, 2.0f);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
}

TEST_F(Report, SignalLimitUsesGreaterOrEqualForSpikesOnly) {
    swi.analysis_cfg.max_signals = 2;
    EXPECT_EQ(result_spike(spike_at(30)), 0);
    EXPECT_EQ(result_spike(spike_at(31)), 0);
    std::string print;
    EXPECT_EQ(raised_code([] { result_spike(spike_at(32)); }, &print), -9);
    EXPECT_EQ(print, "Zelvane error -9 result_overflow\nin result_spike\nFile: analyzeReport\nLine: 150\n\n");
    // 2 > 2 is false: a pulse still goes out, the next one does not.
    EXPECT_GT(ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, std::vector<float>{1, 3, 2, 5}.data(), 0.5f, 1), 0);
    EXPECT_EQ(signal_count, 3);
    // The refused pulse still became the best one: the holder is updated before the test.
    const std::vector<float> fold{1, 3, 2, 5};
    EXPECT_EQ(raised_code([&] { ReportPulseEvent(5, 2, 4.5f, 7, 3, 20, 4, fold.data(), 0.5f, 1); }), -9);
    EXPECT_EQ(best_pulse.score, 5.0);
    EXPECT_EQ(raised_code([] {
                  GAUSS_CANDIDATE g;
                  result_gaussian(g);
              }),
              -9);
    EXPECT_EQ(spike_count, 2);
    EXPECT_EQ(pulse_count, 1);
    EXPECT_EQ(gaussian_count, 0);
    EXPECT_EQ(signal_count, 3);
}

TEST_F(Report, RecordsReachTheResultFileWithTheirSeparators) {
    xml_indent_level = 2;
    SPIKE_CANDIDATE s = spike_at(30);
    GAUSS_CANDIDATE g;
    g.signal.sigma = 2;
    g.signal.pot.values = {1, 2};
    result_spike(s);
    result_gaussian(g);
    const std::vector<float> fold{1, 3, 2, 5};
    const int n = ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, fold.data(), 0.5f, 1);
    const std::string text = written();
    const std::string pulse_text = signal_text(best_pulse.signal, "pulse");
    EXPECT_EQ(n, static_cast<int>(pulse_text.size()));
    EXPECT_EQ(text, signal_text(s.signal, "spike") + signal_text(g.signal, "gaussian") + "\n" + pulse_text + "\n");
    EXPECT_EQ(text.substr(0, 10), "  <spike>\n");
    EXPECT_EQ(ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, fold.data(), 0.5f, 0), 0);  // not written
    EXPECT_EQ(signal_count, 3);
}

TEST_F(Report, PulseCandidateFields) {
    const std::vector<float> fold{1, 3, 2, 5, 9};
    ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, fold.data(), 0.5f, 0);
    const pulse& p = best_pulse.signal;
    EXPECT_EQ(best_pulse.score, 2.5);
    EXPECT_EQ(best_pulse.freq_bin, 3);
    EXPECT_EQ(best_pulse.time_bin, 7);
    EXPECT_EQ(p.peak_power, 4.0);
    EXPECT_EQ(p.mean_power, 2.0);
    EXPECT_EQ(p.period, 0.28125);  // 4.5 bins * 64 / 1024 s
    EXPECT_EQ(p.snr, 10.0);
    EXPECT_EQ(p.thresh, 4.0);
    EXPECT_EQ(p.fft_len, 64);
    EXPECT_EQ(p.chirp_rate, 2.0);
    EXPECT_EQ(p.freq, 1e6 + 48);  // bin 3 of 64 at 1024 samples/s
    const double t = 7.5 * 64 / 1024;
    EXPECT_EQ(p.detection_freq, 1e6 + 48 + 2.0 * t);
    EXPECT_EQ(p.time, 2455000.5 + t / 86400);
    // floor(4.5) = 4 < pulse_pot_length 5: the fold stretched from its minimum 1 by
    // f = 255 * 0.5 / (5 * 2 - 1 * 0.5) in single precision.
    EXPECT_EQ(p.len_prof, 4);
    EXPECT_EQ(p.pot.values, (std::vector<unsigned char>{0, 26, 13, 53}));
    EXPECT_EQ(p.pot.encoding, ENC_X_CSV);
}

TEST_F(Report, PulseProfileIsLeftOutAtThePotLength) {
    swi.analysis_cfg.pulse_pot_length = 4;
    reset_best_signals();
    const std::vector<float> fold{1, 3, 2, 5};
    ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, fold.data(), 0.5f, 1);
    EXPECT_EQ(best_pulse.signal.len_prof, 4);
    EXPECT_TRUE(best_pulse.signal.pot.empty());
    EXPECT_EQ(written().find("<pot"), std::string::npos);
    EXPECT_EQ(best_pulse.pot_min.size(), 4u);
}

TEST_F(Report, EqualScoreKeepsTheEarlierBest) {
    const std::vector<float> fold{1, 3, 2, 5};
    ReportPulseEvent(5, 2, 4.5f, 7, 3, 10, 4, fold.data(), 0.5f, 0);
    ReportPulseEvent(5, 2, 4.5f, 7, 9, 10, 4, fold.data(), 0.5f, 0);  // snr = thresh * best score
    EXPECT_EQ(best_pulse.freq_bin, 3);
    ReportTripletEvent(6, 1, 1, 1, 0, 2, 4, std::vector<float>{1, 4, 2, 0}.data(), 0);
    ReportTripletEvent(6, 1, 1, 1, 0, 5, 4, std::vector<float>{1, 4, 2, 0}.data(), 0);
    EXPECT_EQ(best_triplet.freq_bin, 2);
}

TEST_F(Report, PulseWriteFailureRaisesMinusThree) {
    // A profile whose text reaches the formatter's limit makes the record printf fail.
    swi.analysis_cfg.pulse_pot_length = 40000;
    reset_best_signals();
    std::vector<float> fold(30000, 600.0f);
    fold[0] = 0.0f;  // every other byte becomes 153: four characters each in x-csv
    std::string print;
    EXPECT_EQ(raised_code([&] { ReportPulseEvent(1000, 1, 30000.5f, 0, 3, 10, 4, fold.data(), 1.0f, 1); }, &print),
              -3);
    EXPECT_NE(print.find("in ReportPulseEvent\nFile: analyzeReport\nLine: 415\n"), std::string::npos) << print;
    EXPECT_EQ(signal_count, 0);
}

TEST_F(Report, TripletWithFewerValuesThanCellsSpreadsEachValue) {
    // T = 8 cells, n = 4 values: value j covers cells 2j and 2j + 1; k = 255 / 4.
    const std::vector<float> pot{1, 4, 2, 0};
    const int n = ReportTripletEvent(6, 1.5f, 1, 1, 10, 2, 4, pot.data(), 1);
    const TRIPLET_INFO& b = best_triplet;
    EXPECT_EQ(b.pot_min, (std::vector<unsigned int>{63, 63, 255, 255, 127, 127, 0, 0}));
    EXPECT_EQ(b.pot_max, (std::vector<unsigned int>{63, 63, 255, 255, 127, 127, 0, 0}));
    // display_map = {0, 2, 4, 6, -1, -1, -1, -1}; mid 1, period 1.
    EXPECT_EQ(b.tpotind0_0, 0);
    EXPECT_EQ(b.tpotind0_1, 2);
    EXPECT_EQ(b.tpotind1_0, 3);
    EXPECT_EQ(b.tpotind1_1, 5);
    EXPECT_EQ(b.tpotind2_0, 4);
    EXPECT_EQ(b.tpotind2_1, 6);
    EXPECT_EQ(b.scale, 2.0);
    EXPECT_EQ(b.time_bin, 11.5);
    EXPECT_EQ(b.bperiod, 1.0);
    EXPECT_EQ(b.score, 6.0);
    EXPECT_EQ(b.signal.peak_power, 6.0);
    EXPECT_EQ(b.signal.mean_power, 1.5);
    EXPECT_EQ(b.signal.period, 1.0 * 64 / 1024);
    EXPECT_EQ(b.signal.freq, 1e6 + 32);
    EXPECT_EQ(b.signal.time, 2455000.5 + (1 + 0.5 + 10) * 64 / 1024 / 86400);
    EXPECT_EQ(n, static_cast<int>(signal_text(b.signal, "triplet").size()));
    EXPECT_EQ(written(), signal_text(b.signal, "triplet"));  // no empty line after a triplet

    // Third pulse at the end: its last cell is the last display cell; mid + 2 lies past the
    // values and reads as unmapped.
    ReportTripletEvent(7, 1, 1, 2, 0, 2, 4, pot.data(), 0);
    EXPECT_EQ(best_triplet.tpotind1_1, (6 + -1) / 2);
    EXPECT_EQ(best_triplet.tpotind2_1, 7);
}

TEST_F(Report, TripletWithMoreValuesThanCellsKeepsExtremes) {
    swi.analysis_cfg.triplet_pot_length = 2;
    reset_best_signals();
    const std::vector<float> pot{1, 4, 2, 0};
    ReportTripletEvent(6, 1, 1, 1, 0, 2, 4, pot.data(), 0);
    const TRIPLET_INFO& b = best_triplet;
    EXPECT_EQ(b.pot_min, (std::vector<unsigned int>{63, 0}));
    EXPECT_EQ(b.pot_max, (std::vector<unsigned int>{255, 127}));
    EXPECT_EQ(b.tpotind0_0, 0);
    EXPECT_EQ(b.tpotind1_0, 0);
    EXPECT_EQ(b.tpotind2_0, 1);
    EXPECT_EQ(b.tpotind2_1, 1);
    EXPECT_EQ(b.scale, 0.5);
    // All values 0: nothing to stretch, every display value is 0.
    const std::vector<float> zeros(4, 0.0f);
    ReportTripletEvent(9, 1, 1, 1, 0, 2, 4, zeros.data(), 0);
    EXPECT_EQ(best_triplet.pot_min, (std::vector<unsigned int>{0, 0}));
    EXPECT_EQ(best_triplet.pot_max, (std::vector<unsigned int>{0, 0}));
}

TEST_F(Report, ResetAndCopyOfTheHolders) {
    EXPECT_EQ(best_gaussian.score, -12.0);
    EXPECT_EQ(best_spike.score, 0.0);
    EXPECT_EQ(best_pulse.pot_min, std::vector<float>(5, 0.0f));
    EXPECT_EQ(best_triplet.pot_max, std::vector<unsigned int>(8, 0u));
    best_gaussian.display_power_thresh = 1.25;
    GAUSS_CANDIDATE g;
    g.score = 3;
    g.bin = 9;
    g.display_power_thresh = 7;
    g.signal.pot.values = {4, 5};
    copy_candidate(best_gaussian, g);
    EXPECT_EQ(best_gaussian.score, 3.0);
    EXPECT_EQ(best_gaussian.bin, 9);
    EXPECT_EQ(best_gaussian.signal.pot.values, g.signal.pot.values);
    EXPECT_EQ(best_gaussian.display_power_thresh, 1.25);  // the holder's own
}

}  // namespace
