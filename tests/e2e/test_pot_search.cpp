// SPDX-License-Identifier: GPL-3.0-or-later
// Whole runs of the program on the demo work unit: the injected Gaussian, pulse train and
// triplet are each found at their frequency, time and period; pure noise at the same thresholds
// reports none of them. A strong train of wide pulses that only the robust slice mean finds, and
// restarts inside the power-over-time phases with either mean.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The demo preset: 2^20 samples at 9765.625 samples/s from 1420 MHz; its signals lie on the grid
// of 4096-point bins: Gaussian at bin 600 peaking at T / 2, pulses at bin 1000 every 2 s,
// triplet at bin 1400 with its middle pulse at 80 s and 1 s spacing.
constexpr double BASE = 1420.0e6;
constexpr double RATE = 9765.625;
constexpr double BIN = RATE / 4096;
constexpr double T = 1048576 / RATE;
constexpr double JD = 2460371.0;

using test_support::read_file;

int run(const std::string& cmd) { return test_support::run_program(".", {"/bin/sh", "-c", cmd}).status; }

struct record {
    double freq, time, period, chirp_rate;
};

double field(const std::string& elem, const std::string& name) {
    size_t at = elem.find("<" + name + ">");
    return at == std::string::npos ? NAN : strtod(elem.c_str() + at + name.size() + 2, nullptr);
}

// Every signal record written under tag (the best-signal elements have other tags).
std::vector<record> records(const std::string& text, const std::string& tag) {
    std::vector<record> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t a = text.find(open); a != std::string::npos; a = text.find(open, a + 1)) {
        const std::string elem = text.substr(a, text.find(close, a) - a);
        out.push_back({field(elem, "freq"), field(elem, "time"), field(elem, "period"), field(elem, "chirp_rate")});
    }
    return out;
}

// Seconds from the start of the recording.
double seconds(const record& r) { return (r.time - JD) * 86400; }

class PotSearch : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_e2e_pot");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { test_support::remove_tree(dir); }
    std::string analyse(const std::string& zvgen_options) {
        EXPECT_EQ(run(std::string(ZVGEN_BIN) + " --preset demo " + zvgen_options + " -o '" + dir + "/work_unit.zvn'"), 0);
        EXPECT_EQ(run("cd '" + dir + "' && " + ZELVANE_BIN + " >/dev/null 2>&1"), 0);
        return read_file(dir + "/result.zvn");
    }
    std::string dir;
};

TEST_F(PotSearch, DemoSignalsAreFoundAtTheirFrequencyTimeAndPeriod) {
    const std::string result = analyse("");
    ASSERT_NE(result.find("</result>"), std::string::npos);

    // The Gaussian: at zero drift in its own bin, centred within two cells of 64 (1.7 s each)
    // of the beam's transit. (De-chirped at other rates the tone drifts through the
    // neighbouring bins and is reported there as well, earlier or later.)
    int gaussians = 0;
    for (const record& g : records(result, "gaussian")) {
        if (std::fabs(g.freq - (BASE + 600 * BIN)) > 0.1 * BIN || std::fabs(g.chirp_rate) > 1e-6) continue;
        ++gaussians;
        EXPECT_NEAR(seconds(g), T / 2, 2 * T / 64);
    }
    EXPECT_GT(gaussians, 0);

    // The pulse train: folded at its 2 s period in its bin.
    int pulses = 0;
    for (const record& p : records(result, "pulse"))
        if (std::fabs(p.freq - (BASE + 1000 * BIN)) < 0.5 * BIN && std::fabs(p.period - 2.0) < 0.02) ++pulses;
    EXPECT_GT(pulses, 0);

    // The triplet: spaced 1 s apart (to the 0.105 s of a 1024-point spectrum), middle at 80 s.
    int triplets = 0;
    for (const record& t : records(result, "triplet"))
        if (std::fabs(t.freq - (BASE + 1400 * BIN)) < 0.5 * BIN && std::fabs(t.period - 1.0) < 0.06 &&
            std::fabs(seconds(t) - 80.0) < 0.5)
            ++triplets;
    EXPECT_GT(triplets, 0);
}

TEST_F(PotSearch, NoiseAtTheDemoThresholdsReportsNone) {
    for (const char* mean : {"", " --set robust_slice_mean=1"}) {
        SCOPED_TRACE(mean);
        const std::string result = analyse(std::string("--clear-signals") + mean);
        ASSERT_NE(result.find("</result>"), std::string::npos);
        EXPECT_EQ(records(result, "gaussian").size(), 0u);
        EXPECT_EQ(records(result, "pulse").size(), 0u);
        EXPECT_EQ(records(result, "triplet").size(), 0u);
    }
}

// 0.3 s pulses every 2 s at 0.5 of the noise amplitude in the small unit: each pulse raises its
// slice's mean of all values so far that no fold clears the threshold measured against it, in
// the tone's own bin, and the bins beside it see too little of the train. The robust mean
// leaves the pulses out and finds the train as a pulse.
TEST_F(PotSearch, AStrongPulseTrainMissedByTheMeanOfAllValuesIsFoundWithTheRobustMean) {
    struct row {
        const char* set;
        int check_status;  // zvres check: 0 found, 1 missed
        const char* summary_line;
    } rows[] = {
        {"", 1, "pulse search: mean of all values of a slice\n"},
        {" --set robust_slice_mean=1", 0, "pulse search: robust slice mean (robust_slice_mean 1)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.set);
        const std::string slot = dir + "/slot";
        test_support::remove_tree(slot);
        ASSERT_EQ(run("mkdir -p '" + slot + "' && " + ZVGEN_BIN + " --preset small --clear-signals --seed 3007" +
                      " --pulse 2384.19:0:0.5:2:0.3:5" + r.set + " -o '" + slot + "/work_unit.zvn' --truth '" + slot +
                      "/truth.json'"),
                  0);
        ASSERT_EQ(run("cd '" + slot + "' && " + ZELVANE_BIN + " >/dev/null 2>&1"), 0);
        const std::string result = read_file(slot + "/result.zvn");
        ASSERT_NE(result.find("</result>"), std::string::npos);
        EXPECT_EQ(result.find("<robust_slice_mean>1</robust_slice_mean>") != std::string::npos, *r.set != 0);
        EXPECT_EQ(run(std::string(ZVRES_BIN) + " check '" + slot + "/result.zvn' '" + slot + "/truth.json' > '" + dir +
                      "/check.txt'"),
                  r.check_status)
            << read_file(dir + "/check.txt");
        ASSERT_EQ(run(std::string(ZVRES_BIN) + " summary '" + slot + "/result.zvn' > '" + dir + "/summary.txt'"), 0);
        EXPECT_NE(read_file(dir + "/summary.txt").find(r.summary_line), std::string::npos)
            << read_file(dir + "/summary.txt");
    }
}

// ---- kills inside the power-over-time phases ------------------------------------------------

pid_t start(const std::vector<std::string>& args, const std::string& log) {
    return test_support::start_logged(args, log);
}

int wait_status(pid_t pid) { return test_support::wait_child(pid); }

// The parameter: robust_slice_mean.
class PotRestart : public PotSearch, public ::testing::WithParamInterface<int> {};

TEST_P(PotRestart, KillsInsideBothPhasesResumeToTheUninterruptedResult) {
    // The tiny recording with every length at two chirp values: seconds, with Gaussian pairs
    // (one beam width crossed) and pulse and triplet pairs, and a pulse train and a triplet to
    // write; one-second checkpoints fall inside the phases. Slices up to 256 values give the
    // pulse and triplet phase enough of the run for a checkpoint to land in it after a restart
    // (with the preset's 64 the phase is so quick that one often does not).
    const std::string wu = dir + "/wu.zvn", log = dir + "/log.txt";
    ASSERT_EQ(run(std::string(ZVGEN_BIN) + " --preset tiny --set max_signals=100000 --set pulse_max=256" +
                  " --chirp 0:65528 --chirp 3:65528" +
                  " --pulse 2384.2:0:0.2:2:0.3:10 --triplet 3337.9:0:0.25:13:1:0.21" +
                  (GetParam() ? " --set robust_slice_mean=1" : "") + " -o '" + wu + "'"),
              0);
    auto host = [&](const std::string& slot) {
        return std::vector<std::string>{ZVHOST_BIN, "run", wu, "--slot", dir + "/" + slot, "--project",
                                        dir + "/" + slot + "-project", "--checkpoint-period", "1", "--plain"};
    };
    ASSERT_EQ(wait_status(start(host("ref"), log)), 0);

    // Each kill waits for a checkpoint taken inside the phase: a restart resumes there.
    const std::string state = dir + "/soak/state.zvn";
    for (const char* activity : {"<potactivity>1</potactivity>", "<potactivity>2</potactivity>"}) {
        SCOPED_TRACE(activity);
        pid_t zvhost = start(host("soak"), log);
        ASSERT_GT(zvhost, 0);
        bool killed = false;
        test_support::wait_until(
            [&] {
                if (waitpid(zvhost, nullptr, WNOHANG) != 0) return true;
                const pid_t app = test_support::application_in(dir + "/soak");
                if (app && read_file(state).find(activity) != std::string::npos) killed = kill(app, SIGKILL) == 0;
                return killed;
            },
            120);
        if (killed) wait_status(zvhost);
        ASSERT_TRUE(killed) << "no checkpoint with " << activity;
        EXPECT_NE(read_file(state).find(activity), std::string::npos);
    }
    ASSERT_EQ(wait_status(start(host("soak"), log)), 0);
    EXPECT_EQ(run(std::string(ZVRES_BIN) + " compare '" + dir + "/ref-project/result.zvn' '" + dir +
                  "/soak-project/result.zvn' --rtol 0 --pot-atol 0 > '" + dir + "/compare.txt' 2>&1"),
              0)
        << read_file(dir + "/compare.txt");
    // The operations claimed are the uninterrupted run's: the resumed pairs' spectra, made again,
    // are not counted twice.
    EXPECT_EQ(test_support::last_flopcounter(dir + "/soak"), test_support::last_flopcounter(dir + "/ref"));
    EXPECT_NE(test_support::last_flopcounter(dir + "/ref"), "");
    // A restart proves something only where there are signals to lose or repeat.
    const std::string result = read_file(dir + "/ref-project/result.zvn");
    EXPECT_GT(records(result, "pulse").size(), 0u);
    EXPECT_GT(records(result, "triplet").size(), 0u);
}

// The mean of all values, and the robust mean (its checkpoints name it).
INSTANTIATE_TEST_SUITE_P(SliceMeans, PotRestart, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Robust" : "AllValues"; });

}  // namespace
