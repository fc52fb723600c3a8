// SPDX-License-Identifier: GPL-3.0-or-later
// The kept result files of tests/fixtures/results: every unit listed in its "units" file runs
// stand-alone and must write its kept result file byte for byte with estimated transform plans
// (as the tests run; the files were made with them), and agree with it at zvres compare's
// default tolerance with kept measured plans, whose transforms differ in the last bits. A change
// that is meant to change results remakes them with tests/fixtures/results/make_results and says
// why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/fixtures/results";

using unit = test_support::kept_unit;

std::vector<unit> read_units() { return test_support::read_kept_units(fixtures + "/units"); }

class ResultFixture : public ::testing::TestWithParam<unit> {};

TEST_P(ResultFixture, ResultIsTheKeptOne) {
    const unit& u = GetParam();
    const std::string dir = test_support::make_temp_dir("zv_fixture");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> gen{ZVGEN_BIN};
    gen.insert(gen.end(), u.options.begin(), u.options.end());
    gen.insert(gen.end(), {"-o", dir + "/work_unit.zvn"});
    ASSERT_EQ(test_support::run_program(dir, gen).status, 0);
    const test_support::run_result run = test_support::run_program(dir, {ZELVANE_BIN});
    EXPECT_EQ(run.status, 0) << test_support::read_file(dir + "/stderr.txt");
    const std::string kept = test_support::read_file(fixtures + "/" + u.name + ".zvn");
    ASSERT_FALSE(kept.empty());
    // Compared whole rather than with EXPECT_EQ: a difference would print two large files.
    const bool same = test_support::read_file(dir + "/result.zvn") == kept;
    EXPECT_TRUE(same) << "result of " << u.name << " differs from the kept one; compare with: "
                      << "zvres compare " << dir << "/result.zvn " << fixtures << "/" << u.name
                      << ".zvn";
    if (same) test_support::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Units, ResultFixture, ::testing::ValuesIn(read_units()),
                         [](const ::testing::TestParamInfo<unit>& info) { return info.param.name; });

TEST(ResultFixtures, EveryUnitHasItsKeptFile) {
    const std::vector<unit> units = read_units();
    EXPECT_GE(units.size(), 4u);
    for (const unit& u : units)
        EXPECT_TRUE(test_support::file_exists(fixtures + "/" + u.name + ".zvn")) << u.name;
}

// One plan file measured by the first unit's run serves the next (a second work unit on the
// machine pays nothing, in a slot of its own); the last finds it cut, says so and plans afresh.
// Every result agrees with the kept one. The demo unit is left out for its length.
TEST(ResultFixtures, KeptPlansAgreeWithTheKeptResults) {
    setenv("ZELVANE_FFT_PLANS", "measure", 1);
    const std::string dir = test_support::make_temp_dir("zv_kept_plans");
    ASSERT_FALSE(dir.empty());
    const std::string plans = dir + "/plans";
    setenv("ZELVANE_PLAN_DIR", plans.c_str(), 1);
    std::vector<unit> units;
    for (const unit& u : read_units())
        if (u.name != "demo") units.push_back(u);
    ASSERT_GE(units.size(), 3u);
    size_t cut_size = 0;
    for (size_t k = 0; k < units.size(); ++k) {
        const unit& u = units[k];
        const bool first = k == 0, cut = k + 1 == units.size();
        const std::string slot = dir + "/" + u.name;
        ASSERT_TRUE(std::filesystem::create_directory(slot));
        std::vector<std::string> gen{ZVGEN_BIN};
        gen.insert(gen.end(), u.options.begin(), u.options.end());
        gen.insert(gen.end(), {"-o", slot + "/work_unit.zvn"});
        ASSERT_EQ(test_support::run_program(dir, gen).status, 0);
        const std::string path = test_support::plan_file_in(plans);
        ASSERT_EQ(path.empty(), first);
        if (cut) {
            const std::string text = test_support::read_file(path);
            cut_size = text.size() / 2;
            test_support::write_file(path, text.substr(0, cut_size));
        }
        ASSERT_EQ(test_support::run_program(slot, {ZELVANE_BIN}).status, 0) << u.name;
        const std::string err = test_support::read_file(slot + "/stderr.txt");
        EXPECT_EQ(err.find("Measuring the transform plans") != std::string::npos, first || cut) << u.name << "\n" << err;
        EXPECT_EQ(err.find("The plan file " + path + " cannot be used (it is cut short or garbled): "
                           "planning the transforms afresh.") != std::string::npos,
                  cut)
            << u.name << "\n" << err;
        EXPECT_EQ(test_support::plan_file_in(slot), "") << u.name;
        // A cut plan file is replaced by a whole one.
        if (cut) {
            EXPECT_GT(test_support::read_file(path).size(), cut_size);
        }
        const test_support::run_result cmp = test_support::run_program(
            dir, {ZVRES_BIN, "compare", fixtures + "/" + u.name + ".zvn", slot + "/result.zvn"});
        EXPECT_EQ(cmp.status, 0) << u.name << "\n" << cmp.out << cmp.err;
    }
    test_support::remove_tree(dir);
}

}  // namespace
