// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Reading the captured text also ends the capture. googletest allows one stderr capture at a time,
// so a caller must not hold one of its own.
std::string printed(const zelv_error& e) {
    testing::internal::CaptureStderr();
    e.print();
    return testing::internal::GetCapturedStderr();
}

struct print_case {
    int code;
    const char* first_line;
};

TEST(ZelvError, FirstLineNamesTheCodeAndItsText) {
    const print_case cases[] = {
        {0, "Zelvane error 0 Success"},
        {-1, "Zelvane error -1 Can't create file -- disk full?"},
        {-4, "Zelvane error -4 Can't allocate memory"},
        {-9, "Zelvane error -9 result_overflow"},
        {-11, "Zelvane error -11 atexit() failure"},
        // Outside the program's own codes: a runtime code, one past the table, a positive one.
        {-12, "Zelvane error -12 Unknown error"},
        {-108, "Zelvane error -108 Unknown error"},
        {1, "Zelvane error 1 Unknown error"},
        {INT_MIN, "Zelvane error -2147483648 Unknown error"},
    };
    for (const print_case& c : cases) {
        // Built directly, so the file name is printed as given: f.cpp keeps its extension, unlike
        // the name ZELV_RAISE records. The same tail is expected for known and unknown codes.
        zelv_error e(c.code, "f.cpp", 1, "m");
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(printed(e), std::string(c.first_line) + "\nm\nFile: f.cpp\nLine: 1\n\n");
    }
}

TEST(ZelvError, MessageIsPrintedUnchanged) {
    EXPECT_EQ(printed(zelv_error(-5, "worker", 87, "")),
              "Zelvane error -5 Can't open file\n\nFile: worker\nLine: 87\n\n");
    // A message with its own newline is followed by an extra empty line.
    EXPECT_EQ(printed(zelv_error(-5, "worker", 87, "Can't open work_unit.zvn\n")),
              "Zelvane error -5 Can't open file\nCan't open work_unit.zvn\n\nFile: worker\nLine: 87\n\n");
}

TEST(ZelvError, RaisedByValueWithThePlaceOfTheRaise) {
    int line = 0;
    try {
        // ZELV_RAISE must stay on the very next line: the + 1 predicts its line number, and the
        // expected print is built from it.
        line = __LINE__ + 1;
        ZELV_RAISE(-4, "PowerSpectrum == NULL");
    } catch (zelv_error e) {
        // Printing from a copy of an exception already caught by value shows that message, file
        // and line survive copying.
        zelv_error copy = e;
        EXPECT_EQ(copy.code(), -4);
        // The file is the short name, however the build tree names the source.
        EXPECT_EQ(printed(copy), "Zelvane error -4 Can't allocate memory\nPowerSpectrum == NULL\nFile: "
                                 "test_zelv_error\nLine: " + std::to_string(line) + "\n\n");
        return;
    }
    FAIL() << "nothing raised";
}

// N is deduced from the array and counts the closing NUL, so literals and arrays fit but a const
// char* does not.
template <std::size_t N>
std::string short_name(const char (&path)[N]) {
    return short_source_name<N>(path).text;
}

TEST(ZelvError, ShortSourceNameDropsDirectoryAndExtension) {
    // Made while compiling, as the raise sites make theirs.
    static constexpr short_source_name<sizeof("/b/src/client/worker.cpp")> made("/b/src/client/worker.cpp");
    EXPECT_STREQ(made.text, "worker");
    // Backslashes separate directories as slashes do, whatever the platform. In the next path the
    // dot of v1.2 goes with its directory, and spike has nothing to drop.
    EXPECT_EQ(short_name("C:\\b\\src\\client\\zelv.cpp"), "zelv");
    EXPECT_EQ(short_name("../src/v1.2/analyzeFuncs.smooth.cpp"), "analyzeFuncs.smooth");  // the last extension only
    EXPECT_EQ(short_name("spike"), "spike");
}

TEST(ZelvError, NamedSiteRaisesWithItsOwnPlaceAndTheGivenCode) {
    // The site holds file, line and message; raise_at adds the code when it throws.
    constexpr raise_site site{"analyzePoT", 261, "from GaussFit"};
    try {
        raise_at(-108, site);
    } catch (const zelv_error& e) {
        EXPECT_EQ(e.code(), -108);
        EXPECT_EQ(printed(e), "Zelvane error -108 Unknown error\nfrom GaussFit\nFile: analyzePoT\nLine: 261\n\n");
        return;
    }
    FAIL() << "nothing raised";
}

}  // namespace
