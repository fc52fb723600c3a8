// SPDX-License-Identifier: GPL-3.0-or-later
// A whole run of the program on a small generated work unit with one drifting tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The tiny preset: 2^18 samples at 9765.625 samples per second, base 1420 MHz, spike_thresh 24.
constexpr double BASE = 1420.0e6;
constexpr double RATE = 9765.625;
constexpr int TONE_BIN = 1600;                     // of the 32768-point transforms
constexpr double TONE = RATE * TONE_BIN / 32768;   // Hz above the base
constexpr double DRIFT = 0.04436;                  // Hz/s: three chirp steps of length 32768

int run(const std::string& cmd) { return test_support::run_program(".", {"/bin/sh", "-c", cmd}).status; }

std::string element(const std::string& text, const std::string& tag) {
    size_t a = text.find("  <" + tag + ">\n");
    size_t b = text.find("  </" + tag + ">\n", a);
    if (a == std::string::npos || b == std::string::npos) return "";
    return text.substr(a, b + tag.size() + 6 - a);
}

double field(const std::string& elem, const std::string& name) {
    size_t at = elem.find("<" + name + ">");
    return at == std::string::npos ? NAN : strtod(elem.c_str() + at + name.size() + 2, nullptr);
}

class Analysis : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_e2e_analysis");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { test_support::remove_tree(dir); }
    std::string dir;
};

TEST_F(Analysis, TinyWorkUnitFindsTheToneAtItsFrequencyAndChirpRate) {
    char spike[128];
    snprintf(spike, sizeof spike, "%.17g:%.17g:0.08", TONE, DRIFT);
    ASSERT_EQ(run(std::string(ZVGEN_BIN) + " --preset tiny --spike " + spike + " -o '" + dir + "/work_unit.zvn'"), 0);
    ASSERT_EQ(run("cd '" + dir + "' && " + ZELVANE_BIN + " >/dev/null 2>&1"), 0);
    const std::string result = test_support::read_file(dir + "/result.zvn");

    // The best signals close the file in their order, the spike and the always-written Gaussian
    // holder among them, then "</result>" without a newline.
    const std::string best = element(result, "best_spike");
    ASSERT_FALSE(best.empty()) << result.substr(result.size() > 2000 ? result.size() - 2000 : 0);
    const std::string gauss = element(result, "best_gaussian");
    ASSERT_FALSE(gauss.empty());
    const std::string tail = best + gauss + element(result, "best_pulse") + element(result, "best_triplet") + "</result>";
    ASSERT_GE(result.size(), tail.size());
    EXPECT_EQ(result.substr(result.size() - tail.size()), tail);

    // The exact layout of a spike record: element at 2 blanks, its 14 fields at 4, in order.
    const char* const fields[] = {"peak_power", "mean_power", "time", "ra", "decl", "q_pix", "freq",
                                  "detection_freq", "barycentric_freq", "fft_len", "chirp_rate",
                                  "rfi_checked", "rfi_found", "reserved"};
    std::string pattern = "  <best_spike>\n";
    for (const char* f : fields) pattern += std::string("    <") + f + ">[-+.0-9e]+</" + f + ">\n";
    pattern += "  </best_spike>\n";
    EXPECT_TRUE(std::regex_match(best, std::regex(pattern))) << best;

    // Found in the transform length and bin of the tone, at the plan's chirp rate nearest the
    // drift (the finest chirp step of the plan is about 0.0075 Hz/s).
    char freq[64];
    snprintf(freq, sizeof freq, "%.14g", BASE + TONE);
    EXPECT_EQ(field(best, "freq"), strtod(freq, nullptr));
    EXPECT_EQ(field(best, "fft_len"), 32768);
    EXPECT_NEAR(field(best, "chirp_rate"), DRIFT, 0.0038);
    EXPECT_GT(field(best, "peak_power"), 24.0);

    // The best spike was above the threshold, so it is among the reported spikes too.
    const std::string reported = "  <spike>\n" + best.substr(best.find('\n') + 1, best.rfind("  </") - best.find('\n') - 1);
    EXPECT_NE(result.find(reported + "  </spike>\n"), std::string::npos);
}

// Headers the walk cannot process end the run with -6 (250 as Linux reports it) and a message
// that names the field, before anything is analysed.
TEST_F(Analysis, UnusableHeadersEndTheRunWithBadHeader) {
    struct row {
        const char* set;
        const char* field;
    };
    const row rows[] = {
        {"gauss_pot_length=0", "gauss_pot_length"},
        {"triplet_min=0", "triplet_min"},
        {"beam_width=0", "beam_width"},
        {"analysis_fft_lengths=65536", "analysis_fft_lengths"},  // 4 transforms of 2^18 samples
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.set);
        test_support::remove_tree(dir);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        ASSERT_EQ(run(std::string(ZVGEN_BIN) + " --preset tiny --set " + r.set + " -o '" + dir + "/work_unit.zvn'"), 0);
        EXPECT_EQ(run("cd '" + dir + "' && " + ZELVANE_BIN + " >/dev/null 2>&1"), 250);
        const std::string err = test_support::read_file(dir + "/stderr.txt");
        EXPECT_NE(err.find("Zelvane error -6 Bad workunit header\n"), std::string::npos) << err;
        EXPECT_NE(err.find(r.field), std::string::npos) << err;
        EXPECT_EQ(err.find("Work Unit Info"), std::string::npos);
    }
}

}  // namespace
