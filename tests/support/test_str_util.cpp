// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/str_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that grelt_error_text gives known codes their exact message and turns others into "Error
// " and the number. Rows of this type pair a code with its text; the other tests cover the gaps
// and count the assigned codes between -100 and -227. Formatted messages share one buffer, so a
// pointer from an earlier unknown code shows the text of the latest one.
struct text_case {
    int code;
    const char* text;
};

TEST(ErrorText, CodesTheProgramProducesAndTrickyRows) {
    const text_case cases[] = {
        {0, "Success"},
        {-101, "malloc() failed"},
        {-105, "fwrite() failed"},
        {-108, "fopen() failed"},
        {-110, "unlink() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-116, "unexpected null pointer"},
        {-124, "thread failure"},
        {-178, "invalid parameter"},
        {-197, "result aborted via GUI"},
        {-216, "fflush() failed"},
        // First and last rows, the odd spelling, and texts with quotes.
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {-100, "select() failed"},
        {-227, "rmdir() failed"},
        {-139, "gets()/fgets() failedj"},
        {-225, "file name is empty or has '..'"},
        {-129, "user preferences say can't start work"},
    };
    for (const text_case& c : cases) EXPECT_STREQ(grelt_error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, UnassignedCodesAreFormatted) {
    const int gaps[] = {-126, -135, -141, -142, -164, -188, -207, -214, -215, -219, -220};
    for (int code : gaps) {
        EXPECT_EQ(grelt_error_text(code), "Error " + std::to_string(code));
    }
    for (int code : {200, 1, -1, -99, -228, 405}) {
        EXPECT_EQ(grelt_error_text(code), "Error " + std::to_string(code));
    }
}

TEST(ErrorText, EveryOtherCodeFromMinus100ToMinus227HasAText) {
    int assigned = 0;
    for (int code = -100; code >= -227; code--) {
        // rfind() from position 0 looks at the start alone, so a message with "Error " further in
        // still counts as assigned.
        if (std::string(grelt_error_text(code)).rfind("Error ", 0) != 0) assigned++;
    }
    // 128 codes in the range, 11 of them unassigned.
    EXPECT_EQ(assigned, 117);
}

TEST(ErrorText, UnknownCodesShareOneBuffer) {
    const char* first = grelt_error_text(-126);
    const char* second = grelt_error_text(200);
    // Both sides are char pointers, so this compares addresses; the line below compares the
    // characters.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Error 200");
}

}  // namespace
