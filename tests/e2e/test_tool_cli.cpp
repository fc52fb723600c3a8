// The tools' command lines as a user meets them: --version, and the one-line message and exit
// status of each kind of bad input.
#include <gtest/gtest.h>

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

}  // namespace
