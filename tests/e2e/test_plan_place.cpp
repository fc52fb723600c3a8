// SPDX-License-Identifier: GPL-3.0-or-later
// Where the measured transform plans are kept, and how a run says that it measures them: one
// plan file per user and machine (the user's cache directory), shared by the stand-alone runs
// and the runs under zvhost, so that a new slot or project directory does not measure again.
// The cache is the test's own (XDG_CACHE_HOME), never the user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

using test_support::read_file;

const char* const MEASURING = "Measuring the transform plans";

class PlanPlace : public testing::Test {
protected:
    std::string dir, cache, wu;

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_plan_place");
        ASSERT_NE(dir, "");
        cache = dir + "/cache";
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        unsetenv("ZELVANE_PLAN_DIR");
        setenv("ZELVANE_FFT_PLANS", "measure", 1);  // seconds of measuring, not a minute
        wu = dir + "/wu.zvn";
        ASSERT_EQ(test_support::run_program(dir, {ZVGEN_BIN, "--preset", "tiny", "-o", wu}).status, 0);
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    // A new slot with the work unit, for a stand-alone run.
    std::string new_slot(const std::string& name) {
        const std::string slot = dir + "/" + name;
        EXPECT_EQ(mkdir(slot.c_str(), 0755), 0);
        test_support::write_file(slot + "/work_unit.zvn", read_file(wu));
        return slot;
    }
    test_support::run_result host(const std::string& name) {
        return test_support::run_program(
            dir, {ZVHOST_BIN, "run", wu, "--plain", "--slot", dir + "/" + name, "--program", ZELVANE_BIN});
    }
};

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// zvhost's runs keep the plans where the stand-alone runs do, in the user's cache, made for the
// user alone; the live line says that the first run measures them, and no later run measures.
TEST_F(PlanPlace, UserAndMachineHaveOnePlanFile) {
    const test_support::run_result first = host("first");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("% done, CPU "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(", no checkpoint yet, measuring transform plans, once per machine\n"), std::string::npos)
        << first.out;
    // Once the plans are there the line tells the time left again.
    const size_t last = first.out.rfind("% done");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(first.out.find(" left\n", last), std::string::npos) << first.out;
    const std::string plans = test_support::plan_file_in(cache + "/zelvane");
    ASSERT_NE(plans, "") << read_file(dir + "/first/stderr.txt");
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(cache + "/zelvane"), 0700u);
    EXPECT_EQ(test_support::plan_file_in(dir + "/first-project"), "");
    EXPECT_EQ(test_support::plan_file_in(dir + "/first"), "");
    const std::string kept = read_file(plans);

    const std::string slot = new_slot("alone");
    ASSERT_EQ(test_support::run_program(slot, {ZELVANE_BIN}).status, 0);
    const std::string err = read_file(slot + "/stderr.txt");
    EXPECT_EQ(err.find(MEASURING), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be"), std::string::npos) << err;

    const test_support::run_result again = host("again");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("measuring"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(dir + "/again/stderr.txt").find(MEASURING), std::string::npos);
    EXPECT_EQ(read_file(plans), kept);
}

// A plan directory that others may write to is not used: the run says so and computes with
// estimated plans, which every process makes alike.
TEST_F(PlanPlace, PlanDirectoryOthersMayWriteIsNotUsed) {
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache + "/zelvane").c_str(), 0700), 0);
    ASSERT_EQ(chmod((cache + "/zelvane").c_str(), 0777), 0);
    const std::string slot = new_slot("open");
    ASSERT_EQ(test_support::run_program(slot, {ZELVANE_BIN}).status, 0);
    const std::string err = read_file(slot + "/stderr.txt");
    EXPECT_NE(err.find("The plan directory " + cache + "/zelvane cannot be used (it belongs to another user or "
                       "others may write to it): using estimated plans.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(MEASURING), std::string::npos) << err;
    EXPECT_EQ(test_support::plan_file_in(cache + "/zelvane"), "");
}

// Runs the program stand-alone in slot with its standard error on a new terminal; what the
// terminal showed, and the exit status.
test_support::run_result on_a_terminal(const std::string& slot) {
    test_support::run_result r;
    int master = -1, terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, terminal, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addchdir_np(&actions, slot.c_str());
    char* argv[] = {const_cast<char*>(ZELVANE_BIN), nullptr};
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(terminal);
    if (started) r.status = test_support::detail::wait_or_kill(pid, 300);
    // The program has ended: everything it wrote is there, and then the terminal is gone (EIO).
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(master);
    return r;
}

// Stand-alone, standard error goes into the slot's stderr.txt: the user's terminal hears once
// that the plans are measured, and nothing from a run that finds them.
TEST_F(PlanPlace, StandAloneOnATerminalSaysItOnce) {
    const std::string first = new_slot("first");
    const test_support::run_result measured = on_a_terminal(first);
    ASSERT_EQ(measured.status, 0);
    EXPECT_EQ(measured.err, "measuring transform plans, once per machine\r\n");
    const std::string err = read_file(first + "/stderr.txt");
    EXPECT_NE(err.find(std::string(MEASURING) + " for " + cache + "/zelvane/zelvane_fft_plans_"), std::string::npos)
        << err;
    EXPECT_NE(test_support::plan_file_in(cache + "/zelvane"), "");

    const test_support::run_result found = on_a_terminal(new_slot("second"));
    ASSERT_EQ(found.status, 0);
    EXPECT_EQ(found.err, "");
}

}  // namespace
