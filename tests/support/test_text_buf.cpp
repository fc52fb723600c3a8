// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/text_buf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Builds short texts in a text_buf over a fixed array and compares them with the expected
// characters. built() passes the buffer to fill, whose add calls chain, and returns what was kept.
// size counts the terminator and may be at most 128, the length of the array.
std::string built(void (*fill)(text_buf&), size_t size = 128) {
    char buf[128];
    text_buf b(buf, size);
    fill(b);
    return std::string(b.text(), b.length());
}

TEST(TextBuf, NumbersReadAsTheirPrintfForms) {
    EXPECT_EQ(built([](text_buf& b) { b.add_dec(0).add(" ").add_dec(-42).add(" ").add_dec(LLONG_MIN); }),
              "0 -42 -9223372036854775808");
    // The width is a minimum: 8 pads with zeros, 2 does not shorten "beef".
    EXPECT_EQ(built([](text_buf& b) { b.add_hex(0xBEEF, 8, true).add(" ").add_hex(0xbeef, 2, false); }),
              "0000BEEF beef");
    EXPECT_EQ(built([](text_buf& b) { b.add_02(7).add(":").add_02(45); }), "07:45");
    EXPECT_EQ(built([](text_buf& b) { b.add_seconds(12.3456); }), "12.346 s");
    for (double v : {0.0, 1.0, -2.5e-7, 123456789.0, 1e300}) {
        char expect[64];
        std::snprintf(expect, sizeof(expect), "%e", v);
        char buf[64];
        text_buf b(buf, sizeof(buf));
        EXPECT_EQ(std::string(b.add_e(v).text()), expect);
    }
}

TEST(TextBuf, TextThatDoesNotFitIsCutAndStaysTerminated) {
    EXPECT_EQ(built([](text_buf& b) { b.add("abcdef").add_dec(123); }, 5), "abcd");
    EXPECT_EQ(built([](text_buf& b) { b.add(nullptr).add("x"); }, 1), "");
    EXPECT_EQ(built([](text_buf& b) { b.add(nullptr).add("x"); }), "x");
}

}  // namespace
