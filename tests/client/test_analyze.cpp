// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/analyzeFuncs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "client/analyzeFuncs_progress.h"
#include "client/zelv_error.h"
#include "platform/platform.h"
#include "records/encodings.h"
#include "records/signal_records.h"
#include "test_analyze_fixture.h"

using namespace analysis_test;

namespace {

constexpr int N = 262144;
constexpr int LENGTHS = 16384 | 32768;
// Steps: 64 Hz/s at 32768 (k = 0, +-1 .. +-45: 91 pairs), 256 Hz/s at 16384 (k = 0, +-4 .. +-44:
// 23 pairs) -> 114 spike-only pairs; equal chirp indices of the two lengths sit side by side.
constexpr double CHIRP_LIMIT = 45 * 64;
constexpr int TONE_BIN = 100;
constexpr double TONE_RATE = -7 * 64;  // a chirp rate of the plan [Hz/s]

// Standard error of the calling code, captured in a file of the slot.
class stderr_capture {
public:
    explicit stderr_capture(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        FILE* f = fopen(path.c_str(), "w");
        dup2(fileno(f), 2);
        fclose(f);
    }
    std::string finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        FILE* f = fopen(path_.c_str(), "r");
        std::string s;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        fclose(f);
        return s;
    }

private:
    std::string path_;
    int saved_ = -1;
};

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        configure(N, LENGTHS, {chirp_parameter_t{CHIRP_LIMIT, LENGTHS}});
        swi.analysis_cfg.chirp_resolution = 1.0;
        ASSERT_EQ(zelv_init_state(), 0);
        xml_indent(2);  // as the driver leaves it after the header copy
        wu_state.nsamples = N;
        wu_state.samples = noise(N, 7);
        wu_state.work_samples = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
        // A tone in bin TONE_BIN of the 32768-point transforms once de-chirped at TONE_RATE.
        for (int n = 0; n < N; ++n) {
            double t = n / swi.subband_sample_rate;
            double phase = -2 * M_PI * TONE_BIN * n / 32768.0 - M_PI * TONE_RATE * t * t;
            wu_state.samples[n].re += static_cast<float>(0.3 * std::cos(phase));
            wu_state.samples[n].im += static_cast<float>(0.3 * std::sin(phase));
        }
    }
    void TearDown() override {
        zelv_aligned_free(wu_state.samples);
        zelv_aligned_free(wu_state.work_samples);
    }

    // The plan as the walk will see it, rebuilt here to predict the record order.
    std::vector<ChirpFftPair> plan() {
        fill_fft_len_table(LENGTHS);
        ChirpFftPair* pairs = nullptr;
        double res = 0;
        int n = make_chirp_fft_pairs(&pairs, &res);
        std::vector<ChirpFftPair> out(pairs, pairs + n);
        free(pairs);
        return out;
    }

    slot slot_;
};

struct step {
    int fft_len;
    double chirp_rate;
    int j;
};

// Pairs below 80 one after another; from `batch_from` on one spike-only batch: slices outside,
// pairs inside, each slice holding (N/8)/L transforms of a pair.
std::vector<step> expected_order(const std::vector<ChirpFftPair>& plan, int start, int batch_from) {
    std::vector<step> out;
    for (int i = start; i < batch_from; ++i)
        for (int j = 0; j < N / plan[i].fft_len; ++j) out.push_back({plan[i].fft_len, plan[i].chirp_rate, j});
    for (int s = 0; s < 8; ++s)
        for (int i = std::max(start, batch_from); i < static_cast<int>(plan.size()); ++i) {
            int per_slice = N / 8 / plan[i].fft_len;
            for (int j = s * per_slice; j < (s + 1) * per_slice; ++j)
                out.push_back({plan[i].fft_len, plan[i].chirp_rate, j});
        }
    return out;
}

void expect_order(const std::string& result, const std::vector<step>& expected) {
    std::vector<double> lens = field_values(result, "spike", "fft_len");
    std::vector<double> rates = field_values(result, "spike", "chirp_rate");
    std::vector<double> times = field_values(result, "spike", "time");
    ASSERT_EQ(lens.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const step& e = expected[k];
        double t = 2450000.5 + ((e.j + 0.5) * e.fft_len / 262144.0) * 1.1574074074074073e-5;
        ASSERT_EQ(lens[k], e.fft_len) << "record " << k;
        ASSERT_EQ(rates[k], e.chirp_rate) << "record " << k;
        ASSERT_NEAR(times[k], t, 2e-7) << "record " << k;  // 14 digits of a Julian date
    }
}

// Every operation is counted once: the smoothing (chunks of 4096), the transforms, the power rows
// and spike searches of pairs start.., and one de-chirp of the whole data per nonzero chirp
// index, since pairs that share an index (also inside a batch, and across its start) reuse the
// de-chirped samples.
double expected_flops(const std::vector<ChirpFftPair>& pairs, size_t start) {
    const int C = 4096;
    double expected = (N / C) * (3.0 * C + 10.0 * C + 10.0 * C * 12);
    std::set<int> indices;
    for (size_t i = start; i < pairs.size(); ++i) {
        const double L = pairs[i].fft_len;
        expected += (N / L) * (5 * L * std::log2(L) + L + 3 * L + L);
        if (pairs[i].chirp_index != 0) indices.insert(pairs[i].chirp_index);
    }
    return expected + 12.0 * N * indices.size();
}

TEST_F(Walk, FreshRunFindsTheToneInPlanOrderAndEndsTheResultFile) {
    swi.analysis_cfg.credit_rate = 1.5;
    std::vector<ChirpFftPair> pairs = plan();
    ASSERT_EQ(pairs.size(), 114u);

    stderr_capture err(slot_.dir() + "/stderr.txt");
    EXPECT_EQ(zelv_analyze(&wu_state), 0);
    std::string messages = err.finish();

    // Pairs 0..79 alone, then 80..113 in one batch.
    std::string result = slot_.read("result.zvn");
    expect_order(result, expected_order(pairs, 0, 80));

    EXPECT_EQ(best_spike.signal.fft_len, 32768);
    EXPECT_EQ(best_spike.signal.chirp_rate, TONE_RATE);
    EXPECT_EQ(best_spike.bin, TONE_BIN);
    EXPECT_EQ(best_spike.signal.freq, bin_frequency(TONE_BIN, 32768));
    EXPECT_GT(best_spike.signal.peak_power, 50.0);

    // The best signals at the level the driver set, then the closing tag without a newline.
    xml_indent(2);
    std::string tail = signal_text(best_spike.signal, "best_spike") +
                       signal_text(best_gaussian.signal, "best_gaussian") + "</result>";
    xml_indent(-2);
    ASSERT_GE(result.size(), tail.size());
    EXPECT_EQ(result.substr(result.size() - tail.size()), tail);
    EXPECT_EQ(result.find("<best_pulse>"), std::string::npos);

    EXPECT_EQ(progress, 1.0);
    EXPECT_EQ(remaining, 0.0);
    EXPECT_EQ(wu_state.pair_index, 113);  // the batch leaves its last pair as the last one finished
    EXPECT_EQ(wu_state.flops, expected_flops(pairs, 0));
    EXPECT_EQ(credit_multiplier, 1.5);
    EXPECT_NE(messages.find("Work Unit Info:\n...............\nCredit multiplier is :  1.50\n"
                            "WU true angle range is :  1.000000\n"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("\nVersion info: SSE2x (AMD/Intel, Core 2-optimized v8-nographics) V5.13"),
              std::string::npos);
    EXPECT_NE(messages.find("\nSSE2x Win32 Build 44"), std::string::npos);
    EXPECT_NE(messages.find("\nFlopcounter: "), std::string::npos);
    EXPECT_NE(messages.find("Spike count:    1096\nPulse count:    0\nTriplet count:  0\nGaussian count: 0\n"),
              std::string::npos)
        << messages;
    EXPECT_EQ(messages.find("Restarted at"), std::string::npos);
}

TEST_F(Walk, RestartContinuesAtThePairIndexAndDeChirpsOncePerChirpIndex) {
    std::vector<ChirpFftPair> pairs = plan();
    wu_state.pair_index = 85;
    progress = 0.5;
    swi.analysis_cfg.credit_rate = 0.0;
    stderr_capture err(slot_.dir() + "/stderr.txt");
    EXPECT_EQ(zelv_analyze(&wu_state), 0);
    std::string messages = err.finish();

    EXPECT_EQ(messages.substr(0, 27), "Restarted at 50.00 percent.");
    EXPECT_EQ(messages.find("Work Unit Info"), std::string::npos);
    EXPECT_EQ(swi.analysis_cfg.credit_rate, 2.85);
    expect_order(slot_.read("result.zvn"), expected_order(pairs, 85, 85));

    EXPECT_EQ(wu_state.flops, expected_flops(pairs, 85));
}

// Short transforms go eight to a call: a burst in transform 13 (the sixth of its eight) must
// still be found there, in its own bin, by a spike-only batch and by a pair processed alone
// (here because it runs the pulse search).
TEST(ShortTransforms, KeepTheirPlaceInTime) {
    for (bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "pair alone" : "spike-only batch");
        slot s;
        configure(N, 32, {chirp_parameter_t{0.0, 32}});
        swi.analysis_cfg.spike_thresh = 1e9;  // nothing written; only the best spike is kept
        if (alone) {
            swi.analysis_cfg.pulse_max = 1 << 20;  // pulse lengths from 1 ...
            swi.analysis_cfg.pulse_fft_max = 64;   // ... to 64
        }
        ASSERT_EQ(zelv_init_state(), 0);
        analysis_state& st = wu_state;
        st.nsamples = N;
        st.samples = noise(N, 3);
        st.work_samples = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
        for (int n = 13 * 32; n < 14 * 32; ++n) {
            st.samples[n].re += static_cast<float>(20 * std::cos(-2 * M_PI * 3 * n / 32.0));
            st.samples[n].im += static_cast<float>(20 * std::sin(-2 * M_PI * 3 * n / 32.0));
        }
        stderr_capture err(s.dir() + "/stderr.txt");
        EXPECT_EQ(zelv_analyze(&st), 0);
        err.finish();
        EXPECT_EQ(best_spike.fft_ind, 13);
        EXPECT_EQ(best_spike.bin, 3);
        zelv_aligned_free(st.samples);
        zelv_aligned_free(st.work_samples);
    }
}

TEST(WalkConditions, BadHeadersAreRefusedBeforeTheWalk) {
    struct row {
        const char* name;
        void (*change)();
        const char* field;
    };
    const row rows[] = {
        {"N not a multiple of 262144", [] { swi.nsamples = 300000; }, "swi.nsamples"},
        {"gauss_pot_length 0", [] { swi.analysis_cfg.gauss_pot_length = 0; }, "gauss_pot_length"},
        {"gauss_pot_length negative", [] { swi.analysis_cfg.gauss_pot_length = -64; }, "gauss_pot_length"},
        {"triplet_min 0", [] { swi.analysis_cfg.triplet_min = 0; }, "triplet_min"},
        {"beam_width 0", [] { swi.beam_width = 0; }, "beam_width"},
        {"angle_range 0", [] { swi.angle_range = 0; }, "angle_range"},
        {"4 transforms of 65536", [] { swi.analysis_cfg.analysis_fft_lengths |= 65536; }, "analysis_fft_lengths"},
        {"2 in-place transforms", [] { swi.analysis_cfg.analysis_fft_lengths = 131072; }, "analysis_fft_lengths"},
        {"a length below 4", [] { swi.analysis_cfg.analysis_fft_lengths |= 2; }, "analysis_fft_lengths"},
        {"no chirps entries", [] { swi.analysis_cfg.chirps.clear(); }, "chirps"},
        {"chirps select no analysed length", [] { swi.analysis_cfg.chirps[0].fft_len_flags = 1 << 20; }, "chirps"},
    };
    slot s;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        configure(N, LENGTHS, {chirp_parameter_t{64, LENGTHS}});
        r.change();
        analysis_state st;
        st.nsamples = swi.nsamples;
        st.samples = noise(swi.nsamples, 1);
        st.work_samples = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * swi.nsamples));
        std::ostringstream printed;
        std::streambuf* old = std::cerr.rdbuf(printed.rdbuf());
        int code = 0;
        try {
            zelv_analyze(&st);
        } catch (const zelv_error& e) {
            code = e.code();
            e.print();
        }
        std::cerr.rdbuf(old);
        EXPECT_EQ(code, -6);
        EXPECT_NE(printed.str().find(r.field), std::string::npos) << printed.str();
        zelv_aligned_free(st.samples);
        zelv_aligned_free(st.work_samples);
    }
}

// An error raised after the analysis buffers and transforms are set up (here the refusal of an
// empty plan) frees them: a third such run leaves the heap about as it found it.
TEST(WalkConditions, AnErrorAfterTheSetUpFreesTheBuffers) {
    slot s;
    auto refused_run = [] {
        configure(N, LENGTHS, {chirp_parameter_t{64, 1 << 20}});  // selects no analysed length
        analysis_state st;
        st.nsamples = swi.nsamples;
        st.samples = noise(swi.nsamples, 1);
        st.work_samples = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * swi.nsamples));
        int code = 0;
        try {
            zelv_analyze(&st);
        } catch (const zelv_error& e) {
            code = e.code();
        }
        zelv_aligned_free(st.samples);
        zelv_aligned_free(st.work_samples);
        return code;
    };
    testing::internal::CaptureStderr();
    ASSERT_EQ(refused_run(), -6);  // the transform library's first plans and caches
    ASSERT_EQ(refused_run(), -6);
    const size_t after_second = platform::heap_bytes_in_use();
    ASSERT_EQ(refused_run(), -6);
    const size_t after_third = platform::heap_bytes_in_use();
    testing::internal::GetCapturedStderr();
    // The buffers are N floats and more; what the transform library keeps growing is a few
    // hundred bytes a run.
    EXPECT_LT(static_cast<long long>(after_third) - static_cast<long long>(after_second),
              static_cast<long long>(sizeof(float) * N / 16));
}

}  // namespace
