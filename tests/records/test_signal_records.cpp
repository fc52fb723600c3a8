// SPDX-License-Identifier: GPL-3.0-or-later
// The four signal records: their exact XML text, field counts, and the round trip through parse.
#include <gtest/gtest.h>

#include <string>

#include "records/encodings.h"
#include "records/signal_records.h"

namespace {

// Sets the indentation level for one test and restores it.
class SignalRecords : public ::testing::Test {
protected:
    // Sets the level directly, so unlike a step through xml_indent it does not depend on the value
    // found, and TearDown can put that value back exactly.
    void SetUp() override { saved = xml_indent_level; xml_indent_level = 0; }
    void TearDown() override { xml_indent_level = saved; }
    int saved = 0;
};

// Every printed element ends in a line feed, so counting line feeds counts lines. The comparison
// adds 1 or 0.
int count_lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Fills what the four signal types have in common and leaves the other fields, such as q_pix and
// barycentric_freq, at their defaults. The numbers need no more than 14 significant digits, so
// they print and read back unchanged; the time uses exactly 14.
template <class R>
void fill_head(R& r) {
    r.id = 77;  // never printed
    r.peak_power = 30.5;
    r.mean_power = 1.0;
    r.time = 2455000.1234567;
    r.ra = 12.25;
    r.decl = -3.5;
    r.freq = 1420000000.125;
    r.detection_freq = 1420000010.5;
    r.fft_len = 1024;
    r.chirp_rate = -0.1;
}

// Compares the whole text, so a field that is added, renamed, moved or formatted differently fails
// here. The id set by fill_head must not appear.
TEST_F(SignalRecords, SpikeAtLevelZeroHasExactText) {
    spike s;
    fill_head(s);
    const std::string expected =
        "<spike>\n"
        "  <peak_power>30.5</peak_power>\n"
        "  <mean_power>1</mean_power>\n"
        "  <time>2455000.1234567</time>\n"
        "  <ra>12.25</ra>\n"
        "  <decl>-3.5</decl>\n"
        "  <q_pix>0</q_pix>\n"
        "  <freq>1420000000.125</freq>\n"
        "  <detection_freq>1420000010.5</detection_freq>\n"
        "  <barycentric_freq>0</barycentric_freq>\n"
        "  <fft_len>1024</fft_len>\n"
        "  <chirp_rate>-0.1</chirp_rate>\n"
        "  <rfi_checked>0</rfi_checked>\n"
        "  <rfi_found>0</rfi_found>\n"
        "  <reserved>0</reserved>\n"
        "</spike>\n";
    EXPECT_EQ(signal_text(s, "spike"), expected);
    EXPECT_EQ(xml_indent_level, 0);
}

// The length is 1 + 4 + 9 + 1 + 2 = 17. It includes the line feeds and blanks, so the same three
// values get a different length at another indentation level.
TEST_F(SignalRecords, PulsePotLineCountsEncodedCharacters) {
    pulse p;
    fill_head(p);
    p.period = 0.25;
    p.snr = 7.5;
    p.thresh = 6;
    p.len_prof = 3;
    p.pot.values = {0, 128, 255};
    const std::string text = signal_text(p, "pulse");
    // x-csv at field level 2: a line feed, 4 blanks, the values, a line feed, 2 blanks.
    const std::string pot_line = "  <pot length=17 encoding=\"x-csv\">\n    0,128,255\n  </pot>\n";
    EXPECT_NE(text.find("  <len_prof>3</len_prof>\n" + pot_line + "</pulse>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  <reserved>0</reserved>\n  <period>0.25</period>\n  <snr>7.5</snr>\n"
                        "  <thresh>6</thresh>\n  <score>0</score>\n"),
              std::string::npos)
        << text;
}

// The first four counts have empty pots, which are not written. Subtracting 2 removes the record's
// opening and closing lines. With a pot set, a further 2 reduces its three lines to one field, so
// 19 becomes 20.
TEST_F(SignalRecords, FieldLinesPerKind) {
    spike s;
    gaussian g;
    pulse p;
    triplet t;
    // Element lines are 2 of each count; an x-csv pot takes 3 lines.
    EXPECT_EQ(count_lines(signal_text(s, "spike")) - 2, 14);
    EXPECT_EQ(count_lines(signal_text(t, "triplet")) - 2, 15);
    EXPECT_EQ(count_lines(signal_text(g, "gaussian")) - 2, 19);
    EXPECT_EQ(count_lines(signal_text(p, "pulse")) - 2, 19);
    g.pot.values = {1, 2};
    p.pot.values = {3};
    EXPECT_EQ(count_lines(signal_text(g, "gaussian")) - 2 - 2, 20);
    EXPECT_EQ(count_lines(signal_text(p, "pulse")) - 2 - 2, 20);
    EXPECT_EQ(signal_text(s, "spike").find("<id>"), std::string::npos);
    EXPECT_EQ(signal_text(s, "spike").find("result_id"), std::string::npos);
}

TEST_F(SignalRecords, IndentedRecordShiftsEveryLine) {
    triplet t;
    t.period = 1.5;
    xml_indent_level = 2;
    const std::string text = signal_text(t, "best_triplet");
    // 33 characters are the first line with its two blanks and line feed, 17 in all, plus four
    // blanks and the 12 characters of "<peak_power>".
    EXPECT_EQ(text.substr(0, 33), "  <best_triplet>\n    <peak_power>");
    EXPECT_NE(text.find("\n    <period>1.5</period>\n  </best_triplet>\n"), std::string::npos) << text;
    EXPECT_EQ(xml_indent_level, 2);
}

TEST_F(SignalRecords, GaussianRoundTripsThroughParseAtAnyIndentation) {
    gaussian g;
    fill_head(g);
    g.sigma = 3.25;
    g.chisqr = 1.0 / 3.0;
    g.null_chisqr = 2.5e-7;
    g.max_power = 12;
    g.pot.values = {0, 17, 255, 3};
    xml_indent_level = 4;
    const std::string text = signal_text(g, "gaussian");
    // The level is put back before parsing to show that reading does not depend on the level the
    // text was written at.
    xml_indent_level = 0;

    gaussian back;
    ASSERT_EQ(parse(back, text, "gaussian"), 0);
    EXPECT_EQ(back.id, 0);  // ids are never written
    EXPECT_EQ(back.peak_power, 30.5);
    EXPECT_EQ(back.time, 2455000.1234567);
    EXPECT_EQ(back.fft_len, 1024);
    EXPECT_EQ(back.chirp_rate, -0.1);
    EXPECT_EQ(back.sigma, 3.25);
    EXPECT_EQ(back.chisqr, 0.33333333333333);  // 14 significant digits
    EXPECT_EQ(back.null_chisqr, 2.5e-7);
    EXPECT_EQ(back.max_power, 12);
    EXPECT_EQ(back.pot.values, g.pot.values);
    // Printing what was read gives the same text again: a restored record is written unchanged.
    xml_indent_level = 4;
    // The level must be 4 again, since both the blanks and the pot's length depend on it. The
    // rounded chisqr does no harm: its 14 digits print the same way a second time.
    EXPECT_EQ(signal_text(back, "gaussian"), text);
}

// A length alone is not enough, because without an encoding the reader cannot choose a decoder.
// The error is returned, yet len_prof is still filled in.
TEST_F(SignalRecords, PotWithoutEncodingIsReported) {
    const std::string text = "<pulse>\n  <len_prof>2</len_prof>\n  <pot length=3>1,2</pot>\n</pulse>\n";
    pulse p;
    EXPECT_EQ(parse(p, text, "pulse"), -112);
    EXPECT_EQ(p.len_prof, 2);
}

}  // namespace
