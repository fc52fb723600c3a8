// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-program runs of the runtime under zvhost. The application is prog_worker, which starts
// the runtime as the program does and reports its CPU time used as its fraction done, so the
// fraction freezes exactly while its worker thread is suspended. The waits (35 s lock retry,
// 30 s heartbeat allowance) are the real ones; ctest runs these tests side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using test_support::progress_line;
using test_support::read_file;

bool exists(const std::string& path) { return test_support::file_exists(path); }

// zvhost's line of the application's end: the status as the system reports it (the low 8 bits
// on Linux, the whole code on Windows), then the code and its meaning.
testing::AssertionResult shows_end(const std::string& output, int code, const std::string& meaning) {
    for (int shown : {code & 0xFF, code})
        if (output.find("application ended: exit status " + std::to_string(shown) + " (" + std::to_string(code) + ": " +
                        meaning + ")\n") != std::string::npos)
            return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no end with " << code << " (" << meaning << ") in\n" << output;
}

// A shell command in the background, its output in a file.
struct process {
    pid_t pid = -1;
    double started = 0;
    void start(const std::string& command) {
        started = platform::wall_seconds();
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    bool running() { return waitpid(pid, &status_word, WNOHANG) == 0; }
    // Exit status as Linux reports it.
    int wait() {
        if (!reaped) waitpid(pid, &status_word, 0);
        reaped = true;
        return test_support::exit_status(status_word);
    }
    int status_word = 0;
    bool reaped = false;
};

class ZvhostRun : public testing::Test {
protected:
    std::string dir, slot, out;
    double seconds = 0;  // duration of the last run()

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_zvhost");
        ASSERT_NE(dir, "");
        slot = dir + "/slot";
        out = dir + "/out.txt";
        test_support::write_file(dir + "/wu.zvn", "<workunit/>\n");
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    std::string host_command(const std::string& options, const std::string& worker_args) {
        return std::string(ZVHOST_BIN) + " run " + dir + "/wu.zvn --plain --slot " + slot +
               " --program " + PROG_WORKER_BIN + " " + options + " -- " + worker_args + " >" +
               out + " 2>&1";
    }
    int run(const std::string& options, const std::string& worker_args) {
        process p;
        p.start(host_command(options, worker_args));
        int status = p.wait();
        seconds = platform::wall_seconds() - p.started;
        return status;
    }
    std::string output() { return read_file(out); }
    std::string slot_stderr() { return read_file(slot + "/stderr.txt"); }
    std::vector<progress_line> progress() { return test_support::zvhost_progress(output()); }
};

TEST(ZvhostHelp, ExplainsCommandsOptionsAndEvents) {
    std::string cmd = std::string(ZVHOST_BIN) + " --help";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) text += buf;
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    for (const char* word : {"zvhost run WORKUNIT", "--slot", "--checkpoint-period", "--status-period",
                             "--at SECONDS:EVENT", "suspend", "resume", "quit", "abort",
                             "heartbeat-stop", "--no-init-data", "\nExit status:\n", "  59       the application was aborted (-197)\n"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    struct {
        const char* args;
    } bad[] = {{""}, {" run"}, {" run /nonexistent.zvn"}, {" run x --at 5"}, {" run x --at 5:jump"},
               {" run x --status-period -1"}, {" run x --bogus"}};
    for (const auto& b : bad) {
        std::string c = std::string(ZVHOST_BIN) + b.args + " >/dev/null 2>&1";
        int st = system(c.c_str());
        EXPECT_EQ(WEXITSTATUS(st), 2) << b.args;
    }
}

TEST_F(ZvhostRun, StandaloneWithoutInitData) {
    EXPECT_EQ(run("--no-init-data", "--cpu 1"), 0);
    // Read once by the science code's start and once more by the runtime's.
    EXPECT_EQ(slot_stderr(),
              "Can't open init data file - running in standalone mode\n"
              "Can't open init data file - running in standalone mode\n"
              "called grelt_finish\n");
    EXPECT_TRUE(exists(slot + "/grelt_finish_called"));
    EXPECT_TRUE(progress().empty()) << "no status messages without a client";
}

TEST_F(ZvhostRun, MissingSharedMemoryMeansStandalone) {
    EXPECT_EQ(run("--no-shm", "--cpu 1"), 0);
    EXPECT_EQ(slot_stderr(),
              "Can't set up shared mem: -1\nWill run in standalone mode.\n"
              "called grelt_finish\n");
}

TEST_F(ZvhostRun, StatusMessagesShowIncreasingFraction) {
    EXPECT_EQ(run("--status-period 1", "--cpu 4"), 0);
    auto lines = progress();
    ASSERT_GE(lines.size(), 3u) << output();
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].percent, lines[i - 1].percent);
    EXPECT_LT(lines.front().percent, 50);
    EXPECT_EQ(lines.back().percent, 100);
    EXPECT_NE(output().find("application ended: exit status 0"), std::string::npos);
    EXPECT_NE(output().find("done, CPU 0:00:01, no checkpoint yet, about "), std::string::npos) << output();
}

// An absurd earlier CPU time in the init data (the client's file) is shown as unknown, not
// as a negative duration from an overflowing conversion.
TEST_F(ZvhostRun, AbsurdCpuTimeIsShownAsUnknown) {
    test_support::write_file(dir + "/from", "<wu_cpu_time>0.000000</wu_cpu_time>");
    test_support::write_file(dir + "/to", "<wu_cpu_time>1e300</wu_cpu_time>");
    EXPECT_EQ(run("", "--replace-in-init-data " + dir + "/from " + dir + "/to --cpu 2"), 0);
    ASSERT_FALSE(progress().empty()) << output();
    EXPECT_NE(output().find("done, CPU -, "), std::string::npos) << output();
    EXPECT_EQ(output().find("CPU -2"), std::string::npos) << output();
}

// The client's init data file, edited before the program starts, decides whether the run talks
// to the client and what is written back at finish.
TEST_F(ZvhostRun, InitDataWrittenBackOnlyWhenReadWhole) {
    auto run_edited = [&](const std::string& from, const std::string& to) {
        test_support::write_file(dir + "/from", from);
        test_support::write_file(dir + "/to", to);
        EXPECT_EQ(run("", "--replace-in-init-data " + dir + "/from " + dir + "/to --copy-init-data " + dir +
                              "/given.xml --cpu 1.5"),
                  0);
    };
    // An unknown element with an attribute: the rest of the file is still read.
    run_edited("<app_init_data>\n", "<app_init_data>\n<foo a=\"1\">x</foo>\n");
    EXPECT_FALSE(progress().empty()) << "not stand-alone\n" << output() << slot_stderr();
    std::string back = read_file(slot + "/init_data.xml");
    EXPECT_NE(back.find("<comm_obj_name>"), std::string::npos) << back;
    EXPECT_NE(back.find("<host_info>"), std::string::npos) << back;
    EXPECT_EQ(back.find("<checkpoint_period>0.000000</checkpoint_period>"), std::string::npos) << back;

    // A cut file runs stand-alone and is left as the client wrote it.
    run_edited("</app_init_data>\n", "");
    EXPECT_NE(slot_stderr().find("Can't parse init data file - running in standalone mode\n"), std::string::npos)
        << slot_stderr();
    EXPECT_EQ(read_file(slot + "/init_data.xml"), read_file(dir + "/given.xml"));
}

// However zvhost is stopped, it stops the application, waits for it and removes the
// shared-memory block. Asked through helper programs of the application's system: whether a
// process holds the slot's lock (the application does while it runs) and whether the block
// (named after zvhost in the init data) is there.
class StoppedHost : public ZvhostRun {
protected:
    std::string host_command() const {
        return std::string(ZVHOST_BIN) + " run " + dir + "/wu.zvn --plain --slot " + slot + " --program " +
               PROG_WORKER_BIN + " -- --cpu 60";
    }
    int helper(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {PROG_PLATFORM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_program(dir, argv, 60).status;
    }
    void expect_application_and_shared_memory_gone() {
        const std::string init = read_file(slot + "/init_data.xml");
        const std::string open = "<comm_obj_name>";
        const size_t at = init.find(open), end = init.find("</comm_obj_name>");
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << init;
        const std::string shm = "shm_" + init.substr(at + open.size(), end - at - open.size());
        EXPECT_EQ(helper({"lock", slot + "/grelt_lockfile"}), 0) << "the application outlived zvhost";
        EXPECT_EQ(helper({"shm", shm}), 1) << shm << " is left";
        std::remove(("/dev/shm/" + shm).c_str());  // should it be left on Linux, so that it goes now
    }
    // Stops zvhost by sig once the application talks to it (so that the block is in use).
    void stop_by_signal(int sig, const char* note) {
        SCOPED_TRACE(sig);
        unlink(out.c_str());
        process p;
        p.start("exec " + host_command() + " >" + out + " 2>&1");
        ASSERT_TRUE(test_support::wait_until([&] { return !progress().empty() || !p.running(); }, 60)) << output();
        kill(p.pid, sig);
        EXPECT_EQ(p.wait(), 0) << output();
        EXPECT_NE(output().find(note), std::string::npos) << output();
        expect_application_and_shared_memory_gone();
    }
};

TEST_F(StoppedHost, ByAnInterruptStopsTheApplicationAndRemovesTheSharedMemory) {
    stop_by_signal(SIGINT, "interrupted: asking the application to quit");
}

TEST_F(StoppedHost, ByTerminateOrHangupStopsTheApplicationAndRemovesTheSharedMemory) {
    stop_by_signal(SIGTERM, "Terminated: asking the application to quit");
    stop_by_signal(SIGHUP, "Hangup: asking the application to quit");
}

TEST_F(StoppedHost, ByItsOutputClosingStopsTheApplicationAndRemovesTheSharedMemory) {
    process p;
    p.start(host_command() + " 2>" + dir + "/err.txt | head -1 >" + out);
    p.wait();
    EXPECT_EQ(output().find("zvhost: "), 0u) << output();
    expect_application_and_shared_memory_gone();
}

// A program that cannot be started is zvhost's own failure, not an application exit status.
TEST_F(ZvhostRun, ProgramThatCannotStartIsZvhostsFailure) {
    process p;
    p.start(std::string(ZVHOST_BIN) + " run " + dir + "/wu.zvn --plain --slot " + slot + " --program " + dir +
            "/missing >" + out + " 2>&1");
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(output().find("zvhost: can't start " + dir + "/missing: No such file or directory\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(output().find("application ended"), std::string::npos) << output();
}

TEST_F(ZvhostRun, TwoSuspendsNeedTwoResumes) {
    EXPECT_EQ(run("--at 2:suspend --at 3:suspend --at 4:resume --at 7:resume", "--cpu 6"), 0);
    std::vector<double> between, after;
    for (const auto& l : progress()) {
        EXPECT_FALSE(l.at > 2.5 && l.at < 4) << "status while suspended, at " << l.at;
        if (l.at > 4.5 && l.at < 6.9) between.push_back(l.percent);
        if (l.at > 8.5) after.push_back(l.percent);
    }
    ASSERT_GE(between.size(), 2u) << output();
    ASSERT_FALSE(after.empty()) << output();
    for (double p : between) EXPECT_EQ(p, between.front()) << "the worker ran after one resume";
    EXPECT_GT(after.back(), between.front()) << "the worker runs again after the second resume";
}

TEST_F(ZvhostRun, QuitEndsWithZeroWithoutMarker) {
    EXPECT_EQ(run("--at 2:quit", "--cpu 100"), 0);
    EXPECT_LT(seconds, 20);
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
    EXPECT_NE(output().find("sent <quit/>"), std::string::npos);
}

TEST_F(ZvhostRun, QuitWhileSuspendedEndsTheRun) {
    EXPECT_EQ(run("--at 1:suspend --at 2:quit", "--cpu 100"), 0);
    EXPECT_LT(seconds, 20);
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
}

TEST_F(ZvhostRun, AbortEndsWithMinus197) {
    EXPECT_EQ(run("--at 2:abort", "--cpu 100"), 59);
    EXPECT_LT(seconds, 20);
    EXPECT_TRUE(shows_end(output(), -197, "aborted by the client"));
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
}

TEST_F(ZvhostRun, LostHeartbeatEndsWithZeroAfterThirtySeconds) {
    EXPECT_EQ(run("--at 1:heartbeat-stop", "--cpu 1000"), 0);
    EXPECT_GE(seconds, 30);
    EXPECT_LT(seconds, 60);
    EXPECT_NE(slot_stderr().find("No heartbeat from core client for 30 sec - exiting\n"),
              std::string::npos);
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
}

TEST_F(ZvhostRun, NormalFinishLeavesMarkerAndCheckpointCpuTime) {
    // The first permission comes at 2 s, when at most a third of the work is done; the last
    // one is taken before half of it.
    EXPECT_EQ(run("--checkpoint-period 2 --wu-cpu-time 10", "--cpu 6 --last-checkpoint 0.5"), 0);
    EXPECT_GE(seconds, 8) << "six seconds of work and the two-second pause";
    EXPECT_TRUE(exists(slot + "/grelt_finish_called"));
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
    // The written-back CPU time is that of the last checkpoint, not of the end.
    std::string ckpts = read_file(slot + "/checkpoints.txt");
    ASSERT_FALSE(ckpts.empty());
    double last_fraction = 0;
    std::istringstream in(ckpts);
    std::string word;
    while (in >> word >> last_fraction) {
    }
    std::string init = read_file(slot + "/init_data.xml");
    double written = 0;
    size_t at = init.find("<wu_cpu_time>");
    ASSERT_NE(at, std::string::npos) << init;
    written = atof(init.c_str() + at + strlen("<wu_cpu_time>"));
    EXPECT_NEAR(written, 10 + 6 * last_fraction, 0.3);
    EXPECT_LT(written, 13.2) << "not the CPU time of the end, about 16 s";
    EXPECT_NE(init.find("<checkpoint_period>2.000000</checkpoint_period>"), std::string::npos);
    EXPECT_NE(output().find("no checkpoint yet"), std::string::npos) << output();
    EXPECT_NE(output().find(", checkpoint 0:00:0"), std::string::npos) << output();
    EXPECT_EQ(output().find("the last lines of"), std::string::npos) << "only after a failing exit";
}

TEST_F(ZvhostRun, FinishWithErrorLeavesNoMarker) {
    EXPECT_EQ(run("", "--cpu 0.5 --status -108"), 148);
    EXPECT_GE(seconds, 2);
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
    EXPECT_TRUE(shows_end(output(), -108, "fopen() failed"));
    // What the application said last is in the slot, not on the terminal: zvhost shows it.
    const std::string said = slot_stderr();
    ASSERT_FALSE(said.empty());
    std::string last = said.substr(0, said.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(output().find("zvhost: the last lines of " + slot + "/stderr.txt:\n"), std::string::npos) << output();
    EXPECT_NE(output().find("\n  " + last + "\n"), std::string::npos) << output();
}

TEST_F(ZvhostRun, SecondCopyInTheSlotWaitsAndLeavesTheFirstAlone) {
    process first;
    first.start(host_command("--at 45:quit", "--cpu 1000"));
    test_support::wait_until([&] { return exists(slot + "/grelt_lockfile"); }, 10);
    ASSERT_TRUE(exists(slot + "/grelt_lockfile"));

    process second;
    second.start(std::string("cd ") + slot + " && " + PROG_WORKER_BIN + " --cpu 1");
    EXPECT_EQ(second.wait(), 0);
    double waited = platform::wall_seconds() - second.started;
    EXPECT_GE(waited, 35);
    EXPECT_LT(waited, 44);
    EXPECT_NE(slot_stderr().find("Can't acquire lockfile - exiting\n"), std::string::npos);
    EXPECT_TRUE(first.running()) << "the first copy goes on";
    EXPECT_TRUE(exists(slot + "/grelt_lockfile")) << "and keeps its lock";

    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
    auto lines = progress();
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(lines.back().at, 40) << "status messages kept coming";
}

}  // namespace
