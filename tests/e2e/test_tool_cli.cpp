// SPDX-License-Identifier: GPL-3.0-or-later
// The tools' command lines as a user meets them: --version and --help, and the one-line message
// and exit status of each kind of bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelvane_version.h"

namespace {

using test_support::run_result;

class ToolCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_tool_cli");
        ASSERT_NE(dir, "");
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    run_result run(const std::vector<std::string>& argv) { return test_support::run_program(dir, argv); }

    std::string dir;
};

// --help after a command shows the help too (zvgen has no commands).
TEST_F(ToolCli, HelpAfterACommandIsTheHelp) {
    const std::vector<std::vector<std::string>> asked = {
        {ZVHOST_BIN, "run", "--help"}, {ZVRES_BIN, "list", "--help"}, {ZVRES_BIN, "compare", "a", "b", "--help"}};
    for (const std::vector<std::string>& argv : asked) {
        run_result top = run({argv[0], "--help"});
        run_result after = run(argv);
        EXPECT_EQ(after.status, 0) << argv[1];
        EXPECT_EQ(after.out, top.out) << argv[1];
        EXPECT_NE(after.out.find("sage: "), std::string::npos) << argv[1];
    }
}

TEST_F(ToolCli, EveryToolPrintsTheProjectVersion) {
    EXPECT_STREQ(ZELVANE_VERSION, "4.11");
    const struct {
        const char* name;
        const char* path;
    } tools[] = {{"zvgen", ZVGEN_BIN}, {"zvhost", ZVHOST_BIN}, {"zvres", ZVRES_BIN}};
    for (const auto& t : tools) {
        run_result r = run({t.path, "--version"});
        EXPECT_EQ(r.status, 0) << t.name;
        EXPECT_EQ(r.out, std::string(t.name) + " (Zelvane) 4.11\n");
        EXPECT_EQ(r.err, "") << t.name;
    }
}

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    test_support::run_result r = test_support::run_program(dir, {"/bin/ls", "-A", dir});
    std::vector<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        names.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return names;
}

// Every kind of bad input gets one line on standard error that names the problem, the
// documented exit status, nothing on standard output and nothing left in the directory.
// "D" in an argument stands for the scratch directory, which holds a directory "d", a
// plain file "f" (not a work unit or result) and a kept result "r.zvn".
TEST_F(ToolCli, BadInputIsNamedInOneLineAndLeavesNothing) {
    struct row {
        std::vector<std::string> argv;
        int status;
        const char* says;
    };
    std::vector<row> rows = {
        {{ZVGEN_BIN, "--bogus"}, 2, "zvgen: unknown option \"--bogus\""},
        {{ZVGEN_BIN, "--preset"}, 2, "zvgen: --preset needs a value"},
        {{ZVGEN_BIN, "-o", "d"}, 1, "zvgen: cannot write d: it is a directory"},
        {{ZVGEN_BIN, "-o", "nodir/wu.zvn"}, 1, "zvgen: cannot write nodir/wu.zvn: No such file or directory"},
        {{ZVHOST_BIN, "--bogus"}, 2, "zvhost: unknown option '--bogus'"},
        {{ZVHOST_BIN, "runn", "f"}, 2, "zvhost: unknown command 'runn'"},
        {{ZVHOST_BIN, "run", "f", "--slot", "D/slot", "--bogus"}, 2, "zvhost: unknown option '--bogus'"},
        {{ZVHOST_BIN, "run", "D/missing.zvn", "--slot", "D/slot"},
         2,
         "zvhost: can't read the work unit D/missing.zvn: No such file or directory"},
        {{ZVHOST_BIN, "run", "D/d", "--slot", "D/slot"}, 2, "zvhost: the work unit D/d is a directory"},
        {{ZVHOST_BIN, "run", "D/f", "--slot", "D/f"}, 2, "zvhost: D/f exists and is not a directory"},
        {{ZVRES_BIN, "--bogus"}, 2, "zvres: unknown command or wrong arguments: --bogus"},
        {{ZVRES_BIN, "list", "r.zvn", "--bogus"}, 2, "zvres: list: unknown option '--bogus'"},
        {{ZVRES_BIN, "compare", "r.zvn", "r.zvn", "--rtol"}, 2, "zvres: compare: --rtol needs a value"},
        {{ZVRES_BIN, "plot", "r.zvn", "--signal", "pulse"}, 2, "zvres: plot: bad value 'pulse' of --signal"},
        {{ZVRES_BIN, "report", "r.zvn", "-o", "nodir/page.html"},
         2,
         "zvres: cannot write nodir/page.html: No such file or directory"},
        {{ZVRES_BIN, "summary", "missing.zvn"}, 2, "zvres: cannot open missing.zvn: No such file or directory"},
        {{ZVRES_BIN, "summary", "d"}, 2, "zvres: cannot read d: it is a directory"},
        {{ZVRES_BIN, "summary", "f"}, 2, "zvres: f is not a result file"},
        {{ZVRES_BIN, "check", "r.zvn", "d"}, 2, "zvres: cannot read d: it is a directory"},
        {{ZELVANE_BIN, "-bogus"}, 1, "bad arg: -bogus"},
    };
    test_support::write_file(dir + "/f", "not a work unit\n");
    test_support::write_file(dir + "/r.zvn", test_support::read_file(std::string(TEST_SOURCE_DIR) +
                                                                     "/fixtures/results/all_kinds.zvn"));
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
    // A file without read permission stops only other users than root (CI runs as root).
    if (geteuid() != 0) {
        test_support::write_file(dir + "/u.zvn", "<result>\n");
        ASSERT_EQ(chmod((dir + "/u.zvn").c_str(), 0), 0);
        rows.push_back({{ZVRES_BIN, "summary", "u.zvn"}, 2, "zvres: cannot open u.zvn: Permission denied"});
        rows.push_back({{ZVHOST_BIN, "run", "D/u.zvn", "--slot", "D/slot"},
                        2,
                        "zvhost: can't read the work unit D/u.zvn: Permission denied"});
    }
    const std::vector<std::string> before = listing(dir);
    for (const row& r : rows) {
        std::vector<std::string> argv;
        for (std::string a : r.argv) {
            if (a.rfind("D/", 0) == 0) a = dir + a.substr(1);
            argv.push_back(a);
        }
        std::string says = r.says;
        for (size_t at; (at = says.find("D/")) != std::string::npos;) says.replace(at, 1, dir);
        SCOPED_TRACE(argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
        run_result out = run(argv);
        EXPECT_EQ(out.status, r.status);
        EXPECT_EQ(out.err.rfind(says, 0), 0u) << out.err;
        EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
        if (argv[0] != ZELVANE_BIN) {
            EXPECT_EQ(out.out, "");  // the program shows its options text
        }
        EXPECT_EQ(listing(dir), before);
    }
}

// A write cut short (here by the file size limit) says why and leaves no half work unit.
TEST_F(ToolCli, ZvgenLeavesNoHalfWrittenWorkUnit) {
    run_result r = run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec " + std::string(ZVGEN_BIN) + " -o big.zvn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zvgen: cannot write big.zvn: File too large\n");
    EXPECT_FALSE(test_support::file_exists(dir + "/big.zvn"));
}

// A work unit is binary data: zvgen writes none to a terminal (script gives it one).
TEST_F(ToolCli, ZvgenWritesNoWorkUnitToATerminal) {
    run_result r = run({"/usr/bin/script", "-qec", std::string(ZVGEN_BIN) + " --preset tiny", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("zvgen: standard output is a terminal: give -o FILE or redirect it", 0), 0u) << r.out;
    EXPECT_LT(r.out.size(), 200u);
}

// The program's own files are fixed: a missing work unit or a directory in its place is a
// fatal error of the program, told in the slot's stderr.txt, and no result file is started.
TEST_F(ToolCli, ProgramWithoutAWorkUnitStartsNoResult) {
    const struct {
        bool directory;
        int status;
        const char* says;
    } rows[] = {{false, 251, "Zelvane error -5 Can't open file\n(work_unit.zvn)"},
                {true, 250, "Zelvane error -6 Bad workunit header"}};
    for (const auto& r : rows) {
        const std::string slot = dir + (r.directory ? "/with_directory" : "/empty");
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        if (r.directory) {
            ASSERT_EQ(mkdir((slot + "/work_unit.zvn").c_str(), 0755), 0);
        }
        run_result out = test_support::run_program(slot, {ZELVANE_BIN});
        EXPECT_EQ(out.status, r.status);
        EXPECT_NE(test_support::read_file(slot + "/stderr.txt").find(r.says), std::string::npos);
        EXPECT_FALSE(test_support::file_exists(slot + "/result.zvn"));
        EXPECT_FALSE(test_support::file_exists(slot + "/state.zvn"));
    }
}

}  // namespace
