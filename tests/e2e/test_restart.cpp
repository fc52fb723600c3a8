// SPDX-License-Identifier: GPL-3.0-or-later
// Kill and restart: zelvane under zvhost with a one-second checkpoint period is killed with
// SIGKILL at random instants, during a checkpoint and after the last pair, restarted in the same
// slot each time, and must end with the result file of a run that was never interrupted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

using test_support::read_file;

bool exists(const std::string& path) { return test_support::file_exists(path); }

timespec wall_now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Whether path was written after the instant t.
bool modified_since(const std::string& path, const timespec& t) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return st.st_mtim.tv_sec > t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec > t.tv_nsec);
}

pid_t start(const std::vector<std::string>& args, const std::string& log) {
    return test_support::start_logged(args, log);
}

int wait_status(pid_t pid) { return test_support::wait_child(pid); }

int run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = start(args, log);
    return pid > 0 ? wait_status(pid) : -1;
}

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("restart_test");
        ASSERT_FALSE(dir.empty());
        log = dir + "/log.txt";
        wu = dir + "/wu.zvn";
        // A tiny work unit with about 2000 pairs (seconds, so that one-second checkpoints fall
        // all over the walk and inside the power-over-time phases) and injected tones, pulses and
        // a triplet that give a few thousand spikes, pulses and triplets to keep exactly once.
        ASSERT_EQ(run({ZVGEN_BIN, "--preset", "tiny", "--set", "spike_thresh=30", "--set", "max_signals=100000",
                       "--chirp", "0:65528", "--chirp", "3:65528", "--pulse", "2384.2:0:0.2:2:0.3:10", "--triplet",
                       "3337.9:0:0.25:13:1:0.21", "--gaussian", "1430.5:0:0.1:13", "-o", wu},
                      log),
                  0);
    }
    void TearDown() override {
        if (HasFailure()) {
            const std::string text = read_file(log);
            std::printf("%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        }
        test_support::remove_tree(dir);
    }

    std::vector<std::string> host(const std::string& slot) { return host(slot, wu); }
    std::vector<std::string> host(const std::string& slot, const std::string& unit) {
        return host_in(slot, slot + "-project", unit);
    }

    // A run in slot whose project directory (where the kept plan file lives) is project.
    std::vector<std::string> host_in(const std::string& slot, const std::string& project) {
        return host_in(slot, project, wu);
    }
    std::vector<std::string> host_in(const std::string& slot, const std::string& project, const std::string& unit) {
        return {ZVHOST_BIN, "run", unit, "--slot", dir + "/" + slot, "--project", dir + "/" + project,
                "--checkpoint-period", "1", "--plain"};
    }

    // Starts args and kills the application once it has written a checkpoint in slot; true when
    // it was killed then (not ended by itself before).
    bool kill_after_checkpoint(const std::vector<std::string>& args, const std::string& slot) {
        const pid_t zvhost = start(args, log);
        if (zvhost <= 0) return false;
        pid_t app = 0;
        const bool checkpointed = test_support::wait_until(
            [&] {
                if (!app) app = test_support::application_in(dir + "/" + slot);
                return exists(dir + "/" + slot + "/state.zvn") || waitpid(zvhost, nullptr, WNOHANG) != 0;
            },
            120);
        const bool killed = checkpointed && app && exists(dir + "/" + slot + "/state.zvn") && kill(app, SIGKILL) == 0;
        wait_status(zvhost);
        return killed;
    }

    std::string dir, log, wu;
};

// How one run of the soak is ended.
enum class kill_when { at_random, in_checkpoint, after_last_pair };

TEST_F(Restart, KillsAtAnyInstantLoseAndDuplicateNothing) {
    const auto ref_start = clock_type::now();
    ASSERT_EQ(run(host("ref"), log), 0);
    const double ref_seconds = std::chrono::duration<double>(clock_type::now() - ref_start).count();
    const std::string reference = dir + "/ref-project/result.zvn";
    const std::string expected = read_file(reference);
    for (const char* kind : {"<spike>", "<pulse>", "<triplet>"})
        ASSERT_NE(expected.find(kind), std::string::npos) << "the reference run found no " << kind;

    const std::string slot = dir + "/soak";
    const std::string result = slot + "-project/result.zvn";
    const unsigned seed = static_cast<unsigned>(getpid());
    std::mt19937 random(seed);
    // Every fourth kill waits for a checkpoint in progress, every fourth for the end of the
    // result file; the others fall at random instants of a run as long as the last one that
    // ended by itself.
    double run_seconds = ref_seconds;
    int kills = 0;
    int kills_in_checkpoint = 0;
    int kills_after_last_pair = 0;
    for (int attempt = 0; kills < 12 && attempt < 30; ++attempt) {
        const kill_when when = attempt % 4 == 1 ? kill_when::in_checkpoint
                               : attempt % 4 == 3 ? kill_when::after_last_pair
                                                  : kill_when::at_random;
        std::uniform_real_distribution<double> delay(0.05, 0.95 * run_seconds);
        pid_t zvhost = start(host("soak"), log);
        ASSERT_GT(zvhost, 0);
        const auto started = clock_type::now();
        const timespec run_began = wall_now();
        const auto deadline = started + std::chrono::milliseconds(static_cast<int>(delay(random) * 1000));
        pid_t app = 0;
        auto next_look = started;  // for the application: a look through /proc can take ms
        bool fire = false;
        // Poll fast, so that a kill can land inside a checkpoint's short window.
        while (!fire && waitpid(zvhost, nullptr, WNOHANG) == 0) {
            if (!app && clock_type::now() >= next_look) {
                app = test_support::application_in(slot);
                next_look = clock_type::now() + std::chrono::milliseconds(5);
            }
            switch (when) {
            case kill_when::at_random:  // once the application is to be seen (under Wine a moment)
                fire = app && clock_type::now() >= deadline;
                break;
            case kill_when::in_checkpoint:
                fire = exists(slot + "/state.zvn.tmp");
                break;
            case kill_when::after_last_pair:
                // The ending of an earlier run stays until this run has restored its state.
                fire = modified_since(result, run_began) && read_file(result).find("</result>") != std::string::npos;
                break;
            }
            if (!fire) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (fire && app && kill(app, SIGKILL) == 0) {
            ++kills;
            kills_in_checkpoint += when == kill_when::in_checkpoint;
            kills_after_last_pair += when == kill_when::after_last_pair;
            wait_status(zvhost);
        } else {
            if (fire) wait_status(zvhost);
            run_seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        }
    }
    EXPECT_GE(kills_after_last_pair, 1) << "seed " << seed;
    std::printf("kills: %d (%d during a checkpoint, %d after the last pair)\n", kills, kills_in_checkpoint,
                kills_after_last_pair);
    EXPECT_GE(kills, 10) << "seed " << seed;

    // The last restart runs to the end.
    ASSERT_EQ(run(host("soak"), log), 0) << "seed " << seed;
    const std::string compare = dir + "/compare.txt";
    EXPECT_EQ(run({ZVRES_BIN, "compare", reference, result, "--rtol", "0", "--pot-atol", "0"}, compare), 0)
        << "seed " << seed << "\n" << read_file(compare);
    const std::string text = read_file(result);
    EXPECT_EQ(text.find("</result>"), text.size() - 9);
    EXPECT_EQ(text.find("<best_spike>"), text.rfind("<best_spike>"));
}

// A kill inside a long run of spike-only pairs loses at most the slice under way: a checkpoint
// due inside the batch is taken between two of its slices, the restart continues the batch
// there, and the result is byte for byte the one of an uninterrupted run.
TEST_F(Restart, AKillInsideASpikeOnlyBatchLosesAtMostOneSlice) {
    // From pair 80 on this plan (length 32768 at chirps up to 20 Hz/s) is one spike-only batch of
    // several seconds, in which the drifting tone gives spikes.
    const std::string unit = dir + "/batch.zvn";
    ASSERT_EQ(run({ZVGEN_BIN, "--preset", "tiny", "--set", "spike_thresh=30", "--chirp", "0:65528", "--chirp",
                   "20:32768", "--spike", "476.837:0.5:0.06", "--pulse", "2384.2:0:0.2:2:0.3:10", "--triplet",
                   "3337.9:0:0.25:13:1:0.21", "-o", unit},
                  log),
              0);
    ASSERT_EQ(run(host("ref", unit), log), 0);
    const std::string expected = read_file(dir + "/ref-project/result.zvn");
    ASSERT_NE(expected.find("<triplet>"), std::string::npos);

    const pid_t zvhost = start(host("killed", unit), log);
    ASSERT_GT(zvhost, 0);
    const std::string state = dir + "/killed/state.zvn";
    pid_t app = 0;
    bool inside_batch = false, ended = false;
    // Inside the long batch, two slices done or more, so that the restart is seen to skip work.
    // (The single spike-only pairs before it take checkpoints between their slices too.) The
    // kill follows at once, before the next checkpoint a second later.
    test_support::wait_until(
        [&] {
            if (!app) app = test_support::application_in(dir + "/killed");
            const std::string text = read_file(state);
            inside_batch = text.find("<batch_pair>80<") != std::string::npos &&
                           text.find("<batch_slices>1<") == std::string::npos;
            if (inside_batch && app) kill(app, SIGKILL);
            ended = !inside_batch && waitpid(zvhost, nullptr, WNOHANG) == zvhost;
            return inside_batch || ended;
        },
        120);
    if (app) kill(app, SIGKILL);
    if (!ended) wait_status(zvhost);
    ASSERT_TRUE(inside_batch) << read_file(state);
    const std::string at_kill = read_file(state);  // the last one on disk
    ASSERT_NE(at_kill.find("<batch_pair>80</batch_pair>\n"), std::string::npos) << at_kill;
    EXPECT_NE(at_kill.find("<ncfft>79</ncfft>\n"), std::string::npos) << at_kill;  // for older readers

    ASSERT_EQ(run(host("killed", unit), log), 0);
    EXPECT_TRUE(read_file(dir + "/killed-project/result.zvn") == expected);
    // The restart went on from the checkpoint's progress, not from the start of the batch.
    const double prog = strtod(at_kill.c_str() + at_kill.find("<prog>") + 6, nullptr);
    char restarted[64];
    std::snprintf(restarted, sizeof restarted, "Restarted at %.2f percent.", prog * 100);
    EXPECT_NE((read_file(log) + read_file(dir + "/killed/stderr.txt")).find(restarted), std::string::npos)
        << restarted;
}

// Kept measured plans: every start in a project uses the plan file made by the first one, so a
// killed and restarted run computes the same bits as an uninterrupted one.
TEST_F(Restart, KeptPlansGiveARestartTheSameBits) {
    setenv("ZELVANE_FFT_PLANS", "measure", 1);
    const std::string plans = dir + "/plans";
    setenv("ZELVANE_PLAN_DIR", plans.c_str(), 1);
    ASSERT_EQ(run(host_in("ref", "machine"), log), 0);
    EXPECT_NE(read_file(dir + "/ref/stderr.txt").find("Measuring the transform plans"), std::string::npos);
    ASSERT_NE(test_support::plan_file_in(plans), "");
    EXPECT_EQ(test_support::plan_file_in(dir + "/machine"), "");
    const std::string reference = dir + "/reference.zvn";
    ASSERT_EQ(std::rename((dir + "/machine/result.zvn").c_str(), reference.c_str()), 0);
    ASSERT_TRUE(kill_after_checkpoint(host_in("soak", "machine"), "soak"));
    EXPECT_NE(read_file(dir + "/soak/state.zvn").find("<fft_plans>"), std::string::npos);
    ASSERT_EQ(run(host_in("soak", "machine"), log), 0);
    const std::string err = read_file(dir + "/soak/stderr.txt");
    EXPECT_EQ(err.find("Measuring the transform plans"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be used"), std::string::npos) << err;
    // The same signals with the same bits (a restart may write them in another order).
    const std::string compare = dir + "/compare.txt";
    EXPECT_EQ(run({ZVRES_BIN, "compare", reference, dir + "/machine/result.zvn", "--rtol", "0", "--pot-atol", "0"},
                  compare),
              0)
        << read_file(compare);
}

// A checkpoint whose plan file is gone starts afresh with new plans, and a checkpoint of
// estimated plans continues with estimated plans even where kept plans are the default.
TEST_F(Restart, CheckpointKeepsItsPlansOrStartsAfresh) {
    setenv("ZELVANE_FFT_PLANS", "estimate", 1);
    const std::string plans = dir + "/plans";
    setenv("ZELVANE_PLAN_DIR", plans.c_str(), 1);
    ASSERT_EQ(run(host("estimated"), log), 0);
    const std::string estimated = dir + "/estimated-project/result.zvn";
    const std::string compare = dir + "/compare.txt";
    ASSERT_TRUE(kill_after_checkpoint(host("mixed"), "mixed"));
    EXPECT_NE(read_file(dir + "/mixed/state.zvn").find("<fft_plans>estimate</fft_plans>"), std::string::npos);
    setenv("ZELVANE_FFT_PLANS", "measure", 1);
    ASSERT_EQ(run(host("mixed"), log), 0);
    EXPECT_EQ(run({ZVRES_BIN, "compare", estimated, dir + "/mixed-project/result.zvn", "--rtol", "0", "--pot-atol",
                   "0"},
                  compare),
              0)
        << read_file(compare);
    EXPECT_EQ(test_support::plan_file_in(plans), "");

    ASSERT_TRUE(kill_after_checkpoint(host("gone"), "gone"));
    const std::string plan_file = test_support::plan_file_in(plans);
    ASSERT_NE(plan_file, "");
    ASSERT_EQ(std::remove(plan_file.c_str()), 0);
    ASSERT_EQ(run(host("gone"), log), 0);
    const std::string err = read_file(dir + "/gone/stderr.txt");
    EXPECT_NE(err.find("The checkpoint in state.zvn cannot be used (the plan file it was made with cannot be "
                       "used): starting the work unit afresh."),
              std::string::npos)
        << err;
    EXPECT_EQ(run({ZVRES_BIN, "compare", estimated, dir + "/gone-project/result.zvn"},
                  compare),
              0)
        << read_file(compare);
}

}  // namespace
