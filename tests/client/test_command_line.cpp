// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a copy of text; returns the words, or {"<refused>"} when the splitter refuses.
std::vector<std::string> split(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    char* argv[ARGV_SIZE];
    int n = split_command_line(buf.data(), argv);
    if (n < 0) return {"<refused>"};
    std::vector<std::string> words;
    for (int i = 0; i < n; i++) {
        // The words are cut in place out of the text itself.
        EXPECT_GE(argv[i], buf.data());
        EXPECT_LT(argv[i], buf.data() + buf.size());
        words.push_back(argv[i]);
    }
    EXPECT_EQ(argv[n], nullptr);
    return words;
}

using words = std::vector<std::string>;

struct split_case {
    const char* text;
    words expected;
};

TEST(SplitCommandLine, WordsAndQuotes) {
    const split_case cases[] = {
        {"", {}},
        {" \t\n\v\f\r ", {}},
        {"zelvane.exe", {"zelvane.exe"}},
        {"  zelvane.exe   -standalone\t-verbose\r\n", {"zelvane.exe", "-standalone", "-verbose"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog 'say \"hi\"' x", {"prog", "say \"hi\"", "x"}},
        {"prog \"it's\"", {"prog", "it's"}},
        // A quoted word runs to the next quote of its kind, even inside what follows.
        {"prog \"a\"b", {"prog", "a", "b"}},
        // The closing quote is looked for from the second character on: a quoted word is
        // never empty.
        {"prog \"\" x\"", {"prog", "\" x"}},
        {"prog \"\"", {"prog", "\""}},
        // Without a closing quote the word runs to the end of the text.
        {"prog \"open end", {"prog", "open end"}},
        {"prog \"", {"prog", ""}},
        {"prog '", {"prog", ""}},
        {"a\"b c", {"a\"b", "c"}},
    };
    for (const split_case& c : cases) EXPECT_EQ(split(c.text), c.expected) << "[" << c.text << "]";
}

TEST(SplitCommandLine, AtMost99Words) {
    std::string text;
    for (int i = 0; i < 99; i++) text += "w" + std::to_string(i) + " ";
    words got = split(text);
    ASSERT_EQ(got.size(), 99u);
    EXPECT_EQ(got.back(), "w98");

    testing::internal::CaptureStderr();
    EXPECT_EQ(split(text + "one_too_many"), words{"<refused>"});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("more than 99 words"), std::string::npos);
}

TEST(OptionTexts, UsageAndVersionBanner) {
    testing::internal::CaptureStdout();
    print_usage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "options:\n"
              " -nographics run without graphics\n"
              " -version  show version info\n"
              " -verbose  print running status\n"
              " -standalone \n");

    testing::internal::CaptureStdout();
    print_version();
    std::string out = testing::internal::GetCapturedStdout();
    // The credits text follows the banner after a blank line.
    EXPECT_EQ(out.rfind("Zelvane client.\nVersion: 4.11\n\n", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

struct option_case {
    words args;
    int status;             // -1: start-up goes on
    const char* bad;        // the argument named in the complaint, or null
    bool version_printed;
};

TEST(HandleOptions, PrefixesAfterAnyNumberOfDashes) {
    const option_case cases[] = {
        {{}, -1, nullptr, false},
        {{"-verbose", "-verbosity", "-standalone", "-stop", "-nographics", "-noise"}, -1, nullptr, false},
        {{"st", "---no"}, -1, nullptr, false},
        {{"--version"}, 0, nullptr, true},
        {{"-version"}, 0, nullptr, true},
        {{"version"}, 0, nullptr, true},
        {{"-versionX"}, 0, nullptr, true},
        {{"-version", "-bogus"}, 0, nullptr, true},
        {{"-v"}, 1, "-v", false},
        {{"-ver"}, 1, "-ver", false},
        {{"-n"}, 1, "-n", false},
        {{"-s"}, 1, "-s", false},
        {{"--"}, 1, "--", false},
        {{""}, 1, "", false},
        {{"-VERSION"}, 1, "-VERSION", false},
        {{"-verbose", "-bogus", "-version"}, 1, "-bogus", false},
    };
    for (const option_case& c : cases) {
        std::vector<std::string> storage = {"zelvane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(&s[0]);
        argv.push_back(nullptr);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = handle_options(static_cast<int>(storage.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();

        std::string label = storage.size() > 1 ? storage[1] : "(none)";
        EXPECT_EQ(status, c.status) << label;
        if (c.bad) {
            EXPECT_EQ(err, std::string("bad arg: ") + c.bad + "\n") << label;
            EXPECT_EQ(out.rfind("options:\n", 0), 0u) << label;
        } else {
            EXPECT_EQ(err, "") << label;
        }
        EXPECT_EQ(out.rfind("Zelvane client.\n", 0) == 0, c.version_printed) << label;
        if (!c.bad && !c.version_printed) {
            EXPECT_EQ(out, "") << label;
        }
    }
}

}  // namespace
