// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost campaign on small units that find signals: the results equal the units' stand-alone
// ones after a plain run, after kills of the campaign host at random instants and after a
// Ctrl-C; a failing unit is retried, reported and given up while the others go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::read_file;

// Starts zvhost campaign as a child process and judges it by what it leaves behind: its log, its
// result files and its .campaign directory. The suite's set-up generates the units with seeds 1 to
// UNITS and runs each one alone, and the tests only read that shared directory. Each test has its
// own scratch directory and log, and its runs of the host go through campaign(), which fixes the
// command line. A restart within a test uses the same results directory, so it goes on from what
// the earlier host recorded there.
const int UNITS = 4;

// The search resumes one character after each hit, so overlapping hits would count too: "aa" is in
// "aaa" twice.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Campaign : public testing::Test {
protected:
    // The units and their stand-alone results, made once for all the tests.
    static std::string shared;

    static void SetUpTestSuite() {
        shared = test_support::make_temp_dir("zv_campaign_units");
        ASSERT_NE(shared, "");
        std::filesystem::create_directories(shared + "/units");
        std::filesystem::create_directories(shared + "/alone");
        std::vector<pid_t> alone;
        for (int i = 1; i <= UNITS; ++i) {
            const std::string name = "u" + std::to_string(i);
            ASSERT_EQ(test_support::run_to_end({ZVGEN_BIN, "--preset", "small", "--seed", std::to_string(i), "-o",
                                                shared + "/units/" + name + ".zvn"}),
                      0);
            // The runs are started without waiting and go side by side. Only the generator is
            // waited for first, because the run reads the unit it writes.
            alone.push_back(test_support::start_logged({ZVHOST_BIN, "run", shared + "/units/" + name + ".zvn",
                                                        "--no-init-data", "--plain", "--program", ZELVANE_BIN,
                                                        "--slot", shared + "/alone/" + name},
                                                       shared + "/alone.txt"));
        }
        // The results must be complete before the first test, since alone() reads them as the
        // reference.
        for (pid_t pid : alone) ASSERT_EQ(test_support::wait_child(pid), 0) << read_file(shared + "/alone.txt");
    }
    static void TearDownTestSuite() { test_support::remove_tree(shared); }

    std::string dir, out, log;
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_campaign");
        ASSERT_NE(dir, "");
        out = dir + "/out";
        log = dir + "/log.txt";
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    // Two slots for four units keep some units queued while others run. The short checkpoint
    // period lets a state.zvn appear while a unit is still running, which the Ctrl-C test waits
    // for. Extra options go at the end.
    std::vector<std::string> campaign(const std::string& units, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {ZVHOST_BIN,  "campaign", units, "--results", out, "--plain",
                                         "--program", ZELVANE_BIN, "--slots", "2", "--checkpoint-period", "1"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    // Runs the host to its end and returns its exit status. Successive runs in one test add to the
    // same log, and the tests' counts rely on that.
    int run_campaign(const std::string& units, const std::vector<std::string>& options = {}) {
        return test_support::wait_child(test_support::start_logged(campaign(units, options), log));
    }
    // The result lies in the directory named after the slot with "-project" added, beside the slot
    // and not in it.
    static std::string alone(int i) {
        return read_file(shared + "/alone/u" + std::to_string(i) + "-project/result.zvn");
    }
    void expect_every_result_alone() {
        for (int i = 1; i <= UNITS; ++i) {
            const std::string result = out + "/u" + std::to_string(i) + ".result.zvn";
            EXPECT_TRUE(test_support::file_exists(result)) << result;
            // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both whole files
            // on a mismatch.
            EXPECT_TRUE(read_file(result) == alone(i)) << "u" << i << " differs from its stand-alone result";
        }
    }
    // No shared memory left by the units' last runs (each names its block in its init data).
    void expect_no_shared_memory() {
        for (int i = 1; i <= UNITS; ++i) {
            const std::string init = read_file(out + "/.campaign/units/u" + std::to_string(i) + "/slot/init_data.xml");
            const size_t at = init.find("<comm_obj_name>");
            // A unit whose init data names no block has nothing to look for.
            if (at == std::string::npos) continue;
            // 15 is the length of "<comm_obj_name>". With "<comm_obj_name>abc<" at 0, the name
            // runs from 15 up to the '<' at 18, giving "abc" and the path /dev/shm/shm_abc.
            const size_t from = at + 15;
            const std::string name = init.substr(from, init.find('<', from) - from);
            EXPECT_FALSE(test_support::file_exists("/dev/shm/shm_" + name)) << name;
        }
    }
};
std::string Campaign::shared;

TEST_F(Campaign, ResultsEqualTheStandAloneOnesAndAreCounted) {
    ASSERT_EQ(run_campaign(shared + "/units"), 0) << read_file(log);
    expect_every_result_alone();
    // Read before the later runs add to the log, so these checks see the first run alone.
    const std::string text = read_file(log);
    EXPECT_NE(text.find("campaign of 4 units on 2 slots"), std::string::npos) << text;
    EXPECT_NE(text.find("results: 4 of 4 whole in " + out), std::string::npos) << text;
    const std::string record = read_file(out + "/.campaign/campaign.txt");
    for (int i = 1; i <= UNITS; ++i)
        EXPECT_NE(record.find("done u" + std::to_string(i) + " 0 "), std::string::npos) << record;
    // Run again: nothing to do, nothing run twice; --check counts the same results.
    ASSERT_EQ(run_campaign(shared + "/units"), 0);
    ASSERT_EQ(run_campaign(shared + "/units", {"--check"}), 0);
    // Three invocations but only four starts: neither the second run nor --check started a unit.
    EXPECT_EQ(count_of(read_file(log), " started"), UNITS);
    // One summary from each of the three invocations.
    EXPECT_EQ(count_of(read_file(log), "results: 4 of 4 whole"), 3);
}

// Killed at random instants (SIGKILL, the host alone: its runs notice and quit) and started
// again each time, the campaign ends with every unit's stand-alone result, each unit done once.
TEST_F(Campaign, KillsAtAnyInstantLoseAndRepeatNothing) {
    // Seeded afresh, so the instants differ from one run of the test to the next.
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> instant(0.3, 3.5);
    // The loop variable hides the function of the same name, hence ::kill in the body.
    for (int kill = 0; kill < 5; ++kill) {
        const pid_t host = test_support::start_logged(campaign(shared + "/units"), log);
        ASSERT_GT(host, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(instant(random)));
        ::kill(host, SIGKILL);
        // Reaps the host before the next one starts. Its status is not checked, as it may have
        // finished before the signal came.
        test_support::wait_child(host);
    }
    ASSERT_EQ(run_campaign(shared + "/units"), 0) << read_file(log);
    expect_every_result_alone();
    const std::string text = read_file(log);
    for (int i = 1; i <= UNITS; ++i) EXPECT_EQ(count_of(text, "u" + std::to_string(i) + " done in"), 1) << text;
    // A progress line such as "1 done, 0 running, 1 failed, 0 queued" adds to the left count only,
    // while one with " 0 failed" adds to both. Equal counts therefore mean that no failure was
    // logged by any of the hosts.
    EXPECT_EQ(count_of(text, "failed"), count_of(text, " 0 failed")) << text;
    expect_no_shared_memory();
}

// Ctrl-C reaches the whole job: every unit quits with a checkpoint (not killed), the
// campaign says so and ends with 0, no shared memory is left, and a restart finishes the units.
TEST_F(Campaign, CtrlCStopsEveryUnitCleanly) {
    // The signal below goes to -host, the process group with that number, so the child has to lead
    // a group of its own.
    const pid_t host = test_support::start_logged(campaign(shared + "/units"), log, true);
    ASSERT_GT(host, 0);
    const std::string units = out + "/.campaign/units/";
    // With two slots u1 and u2 run first. Waiting for both checkpoints makes sure that the stop
    // meets units that are under way. The sleep inside the condition paces the polling.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return test_support::file_exists(units + "u1/slot/state.zvn") &&
                   test_support::file_exists(units + "u2/slot/state.zvn");
        },
        60))
        << read_file(log);
    ::kill(-host, SIGINT);
    EXPECT_EQ(test_support::wait_child(host), 0);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("stop requested: asking the running units to quit"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped: "), std::string::npos) << text;
    // Only the units known to have started have a run log to look at.
    for (const char* u : {"u1", "u2"}) {
        const std::string run = read_file(units + u + "/zvhost.txt");
        EXPECT_NE(run.find("Terminated: asking the application to quit"), std::string::npos) << run;
        EXPECT_EQ(run.find("killing"), std::string::npos) << run;
    }
    expect_no_shared_memory();
    // A unit still recorded as running would mean that the host ended without noting its stop.
    EXPECT_EQ(read_file(out + "/.campaign/campaign.txt").find("running"), std::string::npos);
    ASSERT_EQ(run_campaign(shared + "/units"), 0) << read_file(log);
    expect_every_result_alone();
}

TEST_F(Campaign, AFailingUnitIsRetriedReportedAndGivenUp) {
    // A separate unit directory keeps the broken file out of the shared one.
    const std::string units = dir + "/units";
    ASSERT_TRUE(std::filesystem::create_directory(units));
    std::filesystem::copy_file(shared + "/units/u1.zvn", units + "/u1.zvn");
    test_support::write_file(units + "/broken.zvn", "not a work unit\n");
    EXPECT_EQ(run_campaign(units, {"--attempts", "2"}), 1);
    const std::string text = read_file(log);
    // The status is -6 cut to 8 bits, 256 - 6 = 250. With --attempts 2 the first failure announces
    // a retry and the second gives the unit up.
    EXPECT_NE(text.find("broken failed (1 of 2): exit status 250 (-6: bad work unit header), retrying\n"
                        "  the last lines of " + out + "/.campaign/units/broken/slot/stderr.txt:\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    Zelvane error -6 Bad workunit header\n"), std::string::npos) << text;
    EXPECT_NE(text.find("broken failed (2 of 2): exit status 250 (-6: bad work unit header), given up"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("1 done, 0 running, 1 failed, 0 queued"), std::string::npos) << text;
    EXPECT_NE(text.find("results: 1 of 2 whole in " + out), std::string::npos) << text;
    EXPECT_TRUE(read_file(out + "/u1.result.zvn") == alone(1));
    EXPECT_NE(read_file(out + "/.campaign/campaign.txt").find("failed broken 2 "), std::string::npos);
}

}  // namespace
