// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

// Checks the platform layer's clocks, child programs, temporary directories, host facts and
// environment variables. The children run the helper program, whose first argument picks what it
// does. A test either starts one itself and polls program_running, which also fills in how the
// program ended, or has helper_status run it to its end and return the status.
TEST(PlatformProcess, WallClockIsUnixTime) {
    double now = platform::wall_seconds();
    // time() drops the fraction, so 12.9 against 12 is already 0.9 apart; the tolerance covers
    // that and a turn of the second between the calls.
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(PlatformProcess, SleepWaitsAtLeastTheTime) {
    double start = platform::wall_seconds();
    platform::sleep_seconds(0.15);
    EXPECT_GE(platform::wall_seconds() - start, 0.149);
    platform::sleep_seconds(-1);  // nothing to wait for
}

TEST(PlatformProcess, CpuTimeGrowsWithWork) {
    double before = platform::process_cpu_time();
    // volatile keeps the compiler from dropping the loop, which would leave no work to measure.
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + 1e-9;
    EXPECT_GT(platform::process_cpu_time(), before);
}

// The status of a helper run to its end, as the system reports it; -1000 when it could not
// be started.
int helper_status(const char* mode, const char* dir = nullptr) {
    return test_support::run_to_end({PROG_PLATFORM_BIN, mode}, dir, 60);
}

// Linux keeps the low 8 bits of the status (-5 is 251), Windows all of it.
TEST(PlatformProcess, ExitNowSkipsExitHandlersAndKeepsTheStatus) {
#ifdef _WIN32
    EXPECT_EQ(helper_status("exit-now"), -5);
#else
    EXPECT_EQ(helper_status("exit-now"), 251);
#endif
}

TEST(PlatformProcess, ChildProgramRunsUntilTerminatedOrDone) {
    platform::child_process c;
    const char* const long_argv[] = {PROG_PLATFORM_BIN, "sleep", "30", nullptr};
    ASSERT_EQ(platform::start_program(long_argv[0], long_argv, c), 0);
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(platform::program_running(c));
    platform::terminate_program(c);
    // No wait here: the child has to be gone when terminate_program returns.
    EXPECT_FALSE(platform::program_running(c));
    EXPECT_TRUE(c.empty());

    platform::child_process quick;
    const char* const quick_argv[] = {PROG_PLATFORM_BIN, "sleep", "0", nullptr};
    ASSERT_EQ(platform::start_program(quick_argv[0], quick_argv, quick), 0);
    platform::program_end end;
    // Preset to a wrong value, so the 0 expected below must have come from program_running.
    end.status = -1;
    EXPECT_TRUE(test_support::wait_until([&] { return !platform::program_running(quick, end); }, 60));
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.signal, 0);

    platform::child_process missing;
    const std::string dir = test_support::make_temp_dir("zv_pproc");
    const std::string nowhere = dir + "/no_such_program";
    const char* const missing_argv[] = {nowhere.c_str(), nullptr};
    // A program that cannot be found is reported by the start itself, not by a child that ends
    // early, and program_running then answers false.
    EXPECT_EQ(platform::start_program(nowhere.c_str(), missing_argv, missing), -ENOENT);
    EXPECT_FALSE(platform::program_running(missing));
    test_support::remove_tree(dir);
}

TEST(PlatformProcess, KilledProgramIsReportedByItsEnd) {
    platform::child_process c;
    const char* const argv[] = {PROG_PLATFORM_BIN, "sleep", "30", nullptr};
    ASSERT_EQ(platform::start_program(argv[0], argv, c), 0);
    // The end is still to be read after this call, so c must go on naming the child.
    platform::kill_program(c);
    platform::program_end end;
    ASSERT_TRUE(test_support::wait_until([&] { return !platform::program_running(c, end); }, 60));
#ifdef _WIN32
    EXPECT_EQ(static_cast<unsigned>(end.status), 0xC000013Au);
    EXPECT_EQ(end.signal, 0);
#else
    // The convention of the shells: 128 plus the signal's number, here 137.
    EXPECT_EQ(end.status, 128 + 9);
    EXPECT_EQ(end.signal, 9);
    EXPECT_EQ(platform::signal_text(9), "Killed");
#endif
}

TEST(PlatformProcess, ProgramStartsInTheDirectoryItIsGivenAndTemporaryOnesAreNew) {
    const std::string dir = test_support::make_temp_dir("zv_pproc");
    ASSERT_NE(dir, "");
    // "sleep" without its seconds matches no mode of the helper, which then returns 2. That status
    // shows that it started in the given directory.
    EXPECT_EQ(helper_status("sleep", dir.c_str()), 2) << "no seconds given: the usage status";
    EXPECT_EQ(helper_status("sleep", (dir + "/missing").c_str()), -1000) << "no such directory";
    std::string made, again;
    ASSERT_EQ(platform::make_temp_directory("zv_ptemp", made), 0);
    ASSERT_EQ(platform::make_temp_directory("zv_ptemp", again), 0);
    // The same prefix twice must give two directories.
    EXPECT_NE(made, again);
    EXPECT_TRUE(platform::is_directory(made.c_str()));
    EXPECT_NE(made.find("zv_ptemp"), std::string::npos);
    test_support::remove_tree(made);
    test_support::remove_tree(again);
    test_support::remove_tree(dir);
}

TEST(PlatformProcess, OwnPathAndHostFacts) {
    std::string self;
    ASSERT_EQ(platform::executable_path(self), 0);
    // Tied to the name of the test's executable: renaming that means changing this text.
    EXPECT_NE(self.find("platform_test_process"), std::string::npos) << self;
    const platform::host_facts h = platform::describe_host();
    EXPECT_GE(h.processors, 1);
    EXPECT_GT(h.memory_bytes, 0);
    EXPECT_FALSE(h.os_name.empty());
}

// zvhost names the plan directory to the program it starts through the environment; a path
// may hold any characters.
TEST(PlatformProcess, EnvironmentTakesAndGivesUtf8) {
    const char* name = "ZV_TEST_PLATFORM_VARIABLE";
    std::string value = "kept";
    EXPECT_FALSE(platform::get_environment(name, value));
    ASSERT_EQ(platform::set_environment(name, "C:/u/j\xc3\xa1n/\xe6\x9d\xb1"), 0);
    ASSERT_TRUE(platform::get_environment(name, value));
    EXPECT_EQ(value, "C:/u/j\xc3\xa1n/\xe6\x9d\xb1");
    // Empty is not the same as unset: the variable must still be found afterwards.
    ASSERT_EQ(platform::set_environment(name, ""), 0);
    ASSERT_TRUE(platform::get_environment(name, value));
    EXPECT_EQ(value, "");
}

}  // namespace
