// SPDX-License-Identifier: GPL-3.0-or-later
// The zvres tests' fixture: the real tools run in a scratch directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

class tool_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zvres_test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { test_support::remove_tree(dir); }

    // Writes text into the scratch directory as name; its path.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        test_support::write_file(path, text);
        return path;
    }

    // Runs program with args (split at blanks) in the scratch directory; returns the exit
    // status and keeps what it wrote in output and errors.
    int run_tool(const char* program, const std::string& args) {
        std::vector<std::string> argv{program};
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        const test_support::run_result r = test_support::run_program(dir, argv);
        output = r.out;
        errors = r.err;
        return r.status;
    }

    std::string dir, output, errors;
};
