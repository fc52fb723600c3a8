// SPDX-License-Identifier: GPL-3.0-or-later
// The real program under zvhost, on work units made by zvgen: a whole run to its end, and the
// client's control messages in the middle of a longer one.
#include <gtest/gtest.h>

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

class ZelvaneUnderHost : public testing::Test {
protected:
    std::string dir, slot, out;

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_zelvane_host");
        ASSERT_NE(dir, "");
        slot = dir + "/slot";
        out = dir + "/out.txt";
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    // The exit status of a shell command run in the test's directory.
    int shell(const std::string& command) {
        return test_support::run_program(dir, {"/bin/sh", "-c", command}).status;
    }

    std::string make_workunit(const char* preset) {
        std::string wu = dir + "/" + preset + ".zvn";
        EXPECT_EQ(shell(std::string(ZVGEN_BIN) + " --preset " + preset + " -o " + wu), 0);
        return wu;
    }
    // A unit of tests/fixtures/results/units, made into path (by default NAME.zvn here).
    std::string make_kept_unit(const char* name, std::string path = "") {
        if (path.empty()) path = dir + "/" + name + ".zvn";
        std::vector<std::string> gen{ZVGEN_BIN};
        const std::vector<std::string> options =
            test_support::kept_unit_options(std::string(TEST_SOURCE_DIR) + "/fixtures/results/units", name);
        EXPECT_FALSE(options.empty()) << name;
        gen.insert(gen.end(), options.begin(), options.end());
        gen.insert(gen.end(), {"-o", path});
        EXPECT_EQ(test_support::run_program(dir, gen).status, 0) << name;
        return path;
    }
    std::string host_command(const std::string& wu, const std::string& options) {
        return std::string(ZVHOST_BIN) + " run " + wu + " --plain --slot " + slot + " --program " + ZELVANE_BIN +
               " " + options + " >" + out + " 2>&1";
    }
    int run(const std::string& wu, const std::string& options) { return shell(host_command(wu, options)); }
    std::vector<progress_line> progress() { return test_support::zvhost_progress(read_file(out)); }
};

TEST_F(ZelvaneUnderHost, TinyWorkUnitRunsToTheEnd) {
    std::string wu = make_workunit("tiny");
    EXPECT_EQ(run(wu, "--checkpoint-period 1"), 0) << read_file(out);
    EXPECT_TRUE(exists(slot + "/grelt_finish_called"));
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
    // The result went through the slot's link into the project directory.
    std::string result = read_file(slot + "-project/result.zvn");
    EXPECT_EQ(result.rfind("<result>", 0), 0u) << result.substr(0, 200);
    EXPECT_NE(result.find("</result>"), std::string::npos);
    EXPECT_NE(read_file(slot + "/init_data.xml").find("<wu_cpu_time>"), std::string::npos);
    auto lines = progress();
    ASSERT_FALSE(lines.empty()) << read_file(out);
    EXPECT_EQ(lines.back().percent, 100);
}

TEST_F(ZelvaneUnderHost, SuspendResumeAndQuitInTheMiddle) {
    // The longest preset short of hours: the run is still busy when it is told to quit. It runs
    // 15 s after the second resume, longer than its first 8 s: built with ThreadSanitizer, the
    // fraction done grows in steps that far apart.
    std::string wu = make_workunit("bench");
    EXPECT_EQ(run(wu, "--at 8:suspend --at 9:suspend --at 10:resume --at 13:resume --at 28:quit"), 0)
        << read_file(out);
    std::vector<double> between, after;
    for (const auto& l : progress()) {
        if (l.at > 10.5 && l.at < 12.9) between.push_back(l.percent);
        if (l.at > 13.5) after.push_back(l.percent);
    }
    ASSERT_GE(between.size(), 2u) << read_file(out);
    ASSERT_FALSE(after.empty()) << read_file(out);
    for (double p : between) EXPECT_EQ(p, between.front()) << "the worker ran after one resume";
    EXPECT_GT(after.back(), between.front());
    EXPECT_LT(after.back(), 100);
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
    EXPECT_FALSE(exists(slot + "/grelt_lockfile"));
}

TEST_F(ZelvaneUnderHost, AbortEndsWithMinus197) {
    std::string wu = make_workunit("bench");
    EXPECT_EQ(run(wu, "--at 2:abort"), 59) << read_file(out);
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
}

// Work unit, slot and project directory with names beyond ASCII (which Windows' narrow calls
// cannot hold): made, run and the result written as with any other names.
TEST_F(ZelvaneUnderHost, PathsBeyondAsciiWork) {
    const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";
    const std::vector<std::string> options = test_support::kept_unit_options(fixtures + "/units", "all_kinds");
    ASSERT_FALSE(options.empty());
    const std::string wu = dir + "/w\xc3\xbc.zvn", here = dir + "/sl\xc3\xb6t-\xc4\x8d",
                      project = dir + "/proj\xc3\xa9kt-\xe6\x97\xa5\xe6\x9c\xac";
    std::vector<std::string> gen{ZVGEN_BIN};
    gen.insert(gen.end(), options.begin(), options.end());
    gen.insert(gen.end(), {"-o", wu});
    ASSERT_EQ(test_support::run_program(dir, gen).status, 0);
    const test_support::run_result r = test_support::run_program(
        dir, {ZVHOST_BIN, "run", wu, "--plain", "--slot", here, "--project", project, "--program", ZELVANE_BIN});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(project + "/result.zvn") == read_file(fixtures + "/all_kinds.zvn"));
    EXPECT_TRUE(exists(here + "/grelt_finish_called"));
}

// The project's copy of the work unit is what every run of the slot reads. A disk that fills
// while it is made (a file size limit here, its signal ignored so that the write fails as on a
// full disk) leaves no cut copy in its place, which the next run would take as the work unit.
TEST_F(ZelvaneUnderHost, FullDiskLeavesNoCutCopyOfTheWorkUnit) {
    const std::string wu = make_kept_unit("all_kinds"), copy = slot + "-project/all_kinds.zvn";
    ASSERT_GT(read_file(wu).size(), 100u * 512);  // beyond the limit (dash counts 512-byte blocks)
    EXPECT_EQ(shell("trap '' XFSZ; ulimit -f 100; exec " + host_command(wu, "")), 1);
    EXPECT_NE(read_file(out).find("zvhost: can't copy " + wu + " to " + copy + ": File too large\n"),
              std::string::npos)
        << read_file(out);
    EXPECT_FALSE(exists(copy));
    EXPECT_FALSE(exists(copy + ".tmp"));
    EXPECT_FALSE(exists(slot + "/grelt_finish_called"));
}

// A copy that differs from its source (cut short by an earlier copy, or the source made anew) is
// made again, and the unit starts afresh: the slot's state file belongs to the copy it replaced.
// A copy equal to its source is kept, with the state, for the restart.
TEST_F(ZelvaneUnderHost, CopyOfTheWorkUnitFollowsItsSource) {
    const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";
    const std::string wu = make_kept_unit("all_kinds"), copy = slot + "-project/all_kinds.zvn";
    ASSERT_EQ(run(wu, "--checkpoint-period 1"), 0) << read_file(out);
    EXPECT_TRUE(read_file(slot + "-project/result.zvn") == read_file(fixtures + "/all_kinds.zvn"));
    ASSERT_TRUE(exists(slot + "/state.zvn")) << "a checkpoint near the end, for the next run to restore";

    // The source becomes another unit, and its copy is cut short.
    make_kept_unit("drift", wu);
    const std::string whole = read_file(wu);
    test_support::write_file(copy, whole.substr(0, whole.size() / 2));
    EXPECT_EQ(run(wu, ""), 0) << read_file(out);
    EXPECT_NE(read_file(out).find("zvhost: " + copy + " differs from " + wu + ": copying it again\n"),
              std::string::npos)
        << read_file(out);
    EXPECT_TRUE(read_file(copy) == whole);
    EXPECT_TRUE(read_file(slot + "-project/result.zvn") == read_file(fixtures + "/drift.zvn"));

    // Kept as it is.
    EXPECT_EQ(run(wu, ""), 0) << read_file(out);
    EXPECT_EQ(read_file(out).find("differs from"), std::string::npos) << read_file(out);
}

// Virus scanners, indexers and backup tools open files for moments; on Windows such a reader of
// the state file (one that does not let it be replaced) made the checkpoint's replace fail, and
// the unit ended with -3. A reader that holds the state file for 3 s in the middle of the run
// delays the checkpoints and changes nothing else. (make test-windows runs this with the
// Windows programs, the reader among them.) The demo unit: under Wine the analysis of a small
// one is over before its second checkpoint.
TEST_F(ZelvaneUnderHost, CheckpointWaitsForAReaderOfTheStateFile) {
    const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";
    const std::string wu = make_kept_unit("demo"), state = slot + "/state.zvn";
    const std::string command = host_command(wu, "--checkpoint-period 1");
    const char* const host_argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    platform::child_process host;
    ASSERT_EQ(platform::start_program(host_argv[0], host_argv, host), 0);
    platform::program_end end;
    const bool running =
        test_support::wait_until([&] { return exists(state) || !platform::program_running(host, end); }, 120) &&
        !host.empty();
    ASSERT_TRUE(running) << "the unit ended before its first checkpoint\n" << read_file(out);
    EXPECT_EQ(test_support::run_to_end({PROG_PLATFORM_BIN, "read-hold", state, dir + "/reading", "3"}), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return !platform::program_running(host, end); }, 300));
    EXPECT_EQ(end.status, 0) << read_file(out);
    EXPECT_TRUE(read_file(slot + "-project/result.zvn") == read_file(fixtures + "/demo.zvn"));
}

}  // namespace
