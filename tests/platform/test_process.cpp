#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/platform.h"
#include "test_support.h"

namespace {

TEST(PlatformProcess, WallClockIsUnixTime) {
    double now = platform::wall_seconds();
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
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + 1e-9;
    EXPECT_GT(platform::process_cpu_time(), before);
}

// Linux keeps the low 8 bits of the status: -5 is seen as 251.
TEST(PlatformProcess, ExitNowSkipsExitHandlersAndKeepsTheStatus) {
    pid_t pid = fork();
    if (pid == 0) {
        std::atexit([] { _exit(99); });
        platform::exit_now(-5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 251);
}

TEST(PlatformProcess, ChildProgramRunsUntilTerminatedOrDone) {
    platform::child_process c;
    const char* const long_argv[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(platform::start_program("/bin/sleep", long_argv, c), 0);
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(platform::program_running(c));
    platform::terminate_program(c);
    EXPECT_FALSE(platform::program_running(c));

    platform::child_process quick;
    const char* const true_argv[] = {"/bin/true", nullptr};
    ASSERT_EQ(platform::start_program("/bin/true", true_argv, quick), 0);
    test_support::wait_until([&] { return !platform::program_running(quick); }, 10);
    EXPECT_FALSE(platform::program_running(quick));

    platform::child_process missing;
    const char* const missing_argv[] = {"/no/such/program", nullptr};
    EXPECT_EQ(platform::start_program("/no/such/program", missing_argv, missing), -ENOENT);
    EXPECT_FALSE(platform::program_running(missing));
}

}  // namespace
