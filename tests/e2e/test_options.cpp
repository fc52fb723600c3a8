// SPDX-License-Identifier: GPL-3.0-or-later
// The program's options, as a user sees them: the real binary in a fresh slot directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::run_result;

// Runs the real binary with chosen arguments in a temporary directory made anew for each test, and
// checks the exit status and the text on both output streams. The tests go through run(), which
// puts the program's path ahead of the arguments.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_options");
        ASSERT_NE(dir, "");
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ZELVANE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = test_support::run_program(dir, argv);
        // Records the failure without ending the test, so the caller's checks still run on the
        // returned result.
        if (r.status == -1) ADD_FAILURE() << "cannot start " << ZELVANE_BIN;
        return r;
    }

    std::string dir;
};

const char* const usage =
    "options:\n"
    " -nographics run without graphics\n"
    " -version  show version info\n"
    " -verbose  print running status\n"
    " -standalone \n";

// With position 0, rfind can match only at the very start.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(OptionsTest, VersionPrintsTheBannerAndCredits) {
    for (const char* arg : {"--version", "-versionX"}) {
        run_result r = run({arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_TRUE(starts_with(r.out, "Zelvane client.\nVersion: 4.11\n\n")) << arg << ": " << r.out;
        EXPECT_GT(r.out.size(), 40u) << "no credits text";
        EXPECT_EQ(r.err, "") << arg;
    }
}

TEST_F(OptionsTest, ArgumentsThatMatchNoPrefixEndWithStatus1) {
    // An option cut short is refused: -ver lacks the end of -version, while -versionX above
    // contains it whole and passes.
    for (const char* arg : {"-v", "-ver", "--"}) {
        run_result r = run({arg});
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_EQ(r.err, std::string("bad arg: ") + arg + "\n");
        EXPECT_EQ(r.out, usage) << arg;
    }
}

TEST_F(OptionsTest, OptionsAreReadInOrder) {
    // -verbose lets reading go on; -bogus then ends the run before -version can print its banner.
    run_result r = run({"-verbose", "-bogus", "-version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad arg: -bogus\n");
    EXPECT_EQ(r.out, usage);

    // Here -version ends the run first, so -bogus is never reported.
    r = run({"-version", "-bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(starts_with(r.out, "Zelvane client.\nVersion: 4.11\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
