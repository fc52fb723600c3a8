// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv_header.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/zelv_error.h"
#include "records/encodings.h"
#include "records/record.h"
#include "test_support.h"

namespace {

// A header as the result file copies it: level 2, references expanded, no ids. Every value
// differs from its default so that a field the reader or the printer misses shows. The group's
// name and both sb_id values equal the tape's because the reader takes the first element of a
// name inside the record, and tape_info comes first.
const std::string golden = R"(  <workunit_header>
    <name>zv_26de22aa.1234.5678.3.10.42</name>
    <group_info>
      <tape_info>
        <name>26de22aa</name>
        <start_time>2461031.5</start_time>
        <last_block_time>2461031.75</last_block_time>
        <last_block_done>1234</last_block_done>
        <missed>2</missed>
        <tape_quality>100</tape_quality>
        <sb_id>3</sb_id>
      </tape_info>
      <name>26de22aa</name>
      <data_desc>
        <start_ra>5.25</start_ra>
        <start_dec>-12.5</start_dec>
        <end_ra>5.3125</end_ra>
        <end_dec>-12.25</end_dec>
        <true_angle_range>0.41666666666667</true_angle_range>
        <time_recorded>Tue Dec 22 10:30:00 2026 &amp; later</time_recorded>
        <time_recorded_jd>2461031.9375</time_recorded_jd>
        <nsamples>1048576</nsamples>
        <coords>
          <coordinate_t>
            <time>2461031.9375</time>
            <ra>5.25</ra>
            <dec>-12.5</dec>
          </coordinate_t>
          <coordinate_t>
            <time>2461031.938</time>
            <ra>5.3125</ra>
            <dec>-12.25</dec>
          </coordinate_t>
        </coords>
      </data_desc>
      <receiver_cfg>
        <s4_id>7</s4_id>
        <name>Morvath Dish &lt;K-band&gt;</name>
        <beam_width>0.05</beam_width>
        <center_freq>1420000000</center_freq>
        <latitude>18.34</latitude>
        <longitude>-66.75</longitude>
        <elevation>497</elevation>
        <diameter>305</diameter>
        <az_orientation>180</az_orientation>
        <az_corr_coeff length=39 encoding="x-csv">
          0.1,-0.25,3e-05,1.5
        </az_corr_coeff>
        <zen_corr_coeff length=23 encoding="x-csv">
          2.5
        </zen_corr_coeff>
      </receiver_cfg>
      <recorder_cfg>
        <name>zvrec</name>
        <bits_per_sample>2</bits_per_sample>
        <sample_rate>2500000</sample_rate>
        <beams>7</beams>
        <version>4.02</version>
      </recorder_cfg>
      <splitter_cfg>
        <version>0.18</version>
        <data_type>encoded</data_type>
        <fft_len>2048</fft_len>
        <ifft_len>8</ifft_len>
        <filter>fft</filter>
        <window>welch</window>
      </splitter_cfg>
      <analysis_cfg>
        <spike_thresh>24</spike_thresh>
        <spikes_per_spectrum>1</spikes_per_spectrum>
        <gauss_null_chi_sq_thresh>2.23</gauss_null_chi_sq_thresh>
        <gauss_chi_sq_thresh>1.42</gauss_chi_sq_thresh>
        <gauss_power_thresh>3</gauss_power_thresh>
        <gauss_peak_power_thresh>3.2</gauss_peak_power_thresh>
        <gauss_pot_length>64</gauss_pot_length>
        <pulse_thresh>19.5</pulse_thresh>
        <pulse_display_thresh>0.5</pulse_display_thresh>
        <pulse_max>40960</pulse_max>
        <pulse_min>16</pulse_min>
        <pulse_fft_max>8192</pulse_fft_max>
        <pulse_pot_length>256</pulse_pot_length>
        <triplet_thresh>9.5</triplet_thresh>
        <triplet_max>131072</triplet_max>
        <triplet_min>16</triplet_min>
        <triplet_pot_length>256</triplet_pot_length>
        <pot_overlap_factor>0.5</pot_overlap_factor>
        <pot_t_offset>1</pot_t_offset>
        <pot_min_slew>0.0001</pot_min_slew>
        <pot_max_slew>0.002</pot_max_slew>
        <chirp_resolution>0.1665</chirp_resolution>
        <analysis_fft_lengths>262136</analysis_fft_lengths>
        <bsmooth_boxcar_length>8192</bsmooth_boxcar_length>
        <bsmooth_chunk_size>32768</bsmooth_chunk_size>
        <chirps>
          <chirp_parameter_t>
            <chirp_limit>0.1665</chirp_limit>
            <fft_len_flags>262136</fft_len_flags>
          </chirp_parameter_t>
          <chirp_parameter_t>
            <chirp_limit>100</chirp_limit>
            <fft_len_flags>65528</fft_len_flags>
          </chirp_parameter_t>
        </chirps>
        <pulse_beams>1</pulse_beams>
        <max_signals>30</max_signals>
        <max_spikes>8</max_spikes>
        <max_gaussians>0</max_gaussians>
        <max_pulses>0</max_pulses>
        <max_triplets>0</max_triplets>
        <keyuniq>11235</keyuniq>
        <credit_rate>2.85</credit_rate>
      </analysis_cfg>
      <sb_id>3</sb_id>
    </group_info>
    <subband_desc>
      <number>10</number>
      <center>1419882812.5</center>
      <base>1419878906.25</base>
      <sample_rate>9765.625</sample_rate>
    </subband_desc>
    <sb_id>3</sb_id>
  </workunit_header>
)";

// The search resumes behind the inserted text, so a replacement may contain its own pattern, as
// when an id is added after an opening tag. An empty pattern would never end the loop. A pattern
// that does not occur leaves the text unchanged without any sign, so the patterns below must
// follow the golden header's line breaks and indentation exactly.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The golden header as a work unit carries it: ids in, unindented lines are fine as well.
std::string work_unit_header() {
    // The three ids differ, so a test can tell which record each one was read into. The golden
    // text has none, which lets the copy test see that printing leaves them out.
    std::string h = golden;
    h = replace_all(h, "<workunit_header>\n", "<workunit_header>\n<id>11</id>\n");
    h = replace_all(h, "<tape_info>\n", "<tape_info>\n<id>12</id>\n");
    h = replace_all(h, "<analysis_cfg>\n", "<analysis_cfg>\n  <id>13</id>\n");
    return h;
}

// Gives each test a directory of its own and keeps the parsed file open, so that a test can read
// on from where the parser stopped. The global swi is not reset here: it still holds the previous
// parse when a test begins, so expectations must rest on the test's own parse.
class WuHeader : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_header");
        ASSERT_NE(dir, "");
        // The indent level is shared by the whole process. It is brought back here and in
        // TearDown, so that the xml_indent(2) of the copy test arrives at level 2 whichever tests
        // ran before.
        xml_indent(-1000);
    }
    void TearDown() override {
        if (f) fclose(f);
        test_support::remove_tree(dir);
        xml_indent(-1000);
    }
    // Opens a work unit file holding text, positioned at its start.
    FILE* open_with(const std::string& text) {
        // Every call rewrites the same file, so the stream of the previous call is closed first.
        // The fixture owns the returned stream: callers must not close it, as TearDown or the next
        // call does.
        if (f) fclose(f);
        std::string path = dir + "/work_unit.zvn";
        test_support::write_file(path, text);
        f = fopen(path.c_str(), "rb");
        return f;
    }
    // The code zelv_parse_wu_header raises, or 0.
    int parse_code(const std::string& text) {
        // Only zelv_error is turned into a code; another exception fails the test through
        // googletest. The stream stays open afterwards, at the position the parser left it.
        try {
            return zelv_parse_wu_header(open_with(text));
        } catch (const zelv_error& e) {
            return e.code();
        }
    }
    std::string dir;
    FILE* f = nullptr;
};

TEST_F(WuHeader, FillsSwiAndStopsAfterTheClosingLine) {
    ASSERT_EQ(parse_code("<?xml version=\"1.0\"?>\nignored line\n" + work_unit_header() +
                         "<data length=4 encoding=\"x-hex\">00</data>\n"),
              0);
    char next[256];
    // The data line must come back whole: a parser that read one line too far would leave nothing
    // here for the sample reader.
    ASSERT_NE(fgets(next, sizeof next, f), nullptr);
    EXPECT_STREQ(next, "<data length=4 encoding=\"x-hex\">00</data>\n");

    EXPECT_EQ(swi.data_type, DATA_ENCODED);
    EXPECT_EQ(swi.nsamples, 1048576);
    EXPECT_EQ(swi.bits_per_sample, 2);
    EXPECT_EQ(swi.subband_sample_rate, 9765.625);
    EXPECT_EQ(swi.subband_base, 1419878906.25);
    EXPECT_EQ(swi.ifft_len, 8);
    EXPECT_EQ(swi.time_recorded_jd, 2461031.9375);
    // The header text has no angle_range element, only true_angle_range, and both fields are
    // expected to hold that value.
    EXPECT_EQ(swi.angle_range, 0.41666666666667);
    EXPECT_EQ(swi.true_angle_range, 0.41666666666667);
    EXPECT_EQ(swi.beam_width, 0.05);
    ASSERT_EQ(swi.coords.size(), 2u);
    EXPECT_EQ(swi.num_positions, 2);
    EXPECT_EQ(swi.coords[1].time, 2461031.938);
    EXPECT_EQ(swi.analysis_cfg.id, 13);
    EXPECT_EQ(swi.analysis_cfg.spike_thresh, 24.0);
    EXPECT_EQ(swi.analysis_cfg.credit_rate, 2.85);
    ASSERT_EQ(swi.analysis_cfg.chirps.size(), 2u);
    EXPECT_EQ(swi.analysis_cfg.chirps[1].fft_len_flags, 65528);
    ASSERT_NE(swi.header, nullptr);
    EXPECT_EQ(swi.header->id, 11);
    EXPECT_EQ(swi.header->group_info.tape_info.id, 12);
    // Entities are decoded while reading: &amp; arrives as & here, and &lt; and &gt; as angle
    // brackets in the receiver name. The copy test expects them encoded again.
    EXPECT_STREQ(swi.header->group_info.data_desc.time_recorded, "Tue Dec 22 10:30:00 2026 & later");
    EXPECT_STREQ(swi.header->group_info.receiver_cfg.name, "Morvath Dish <K-band>");
    EXPECT_EQ(swi.header->group_info.receiver_cfg.az_corr_coeff.values,
              (std::vector<float>{0.1f, -0.25f, 3e-05f, 1.5f}));
}

TEST_F(WuHeader, CopyForTheResultFileIsByteExact) {
    ASSERT_EQ(parse_code(work_unit_header()), 0);
    // The golden text starts two columns in, so the level must be set before printing. Indentation
    // also enters the length attributes: for az_corr_coeff, a newline, 10 blanks, 19 characters of
    // values, a newline and 8 blanks make 39.
    xml_indent(2);
    EXPECT_EQ(print(*swi.header, true, false, false, "workunit_header"), golden);
    EXPECT_EQ(xml_indent_level, 2);
}

// Each row spoils one thing in an otherwise good header. In the last one, 250 blanks plus the
// header's own two put the opening tag at offset 252, so the first 255-character piece ends after
// "<wo" and neither piece holds the whole tag.
TEST_F(WuHeader, UnusableHeadersGiveMinusSix) {
    const std::string h = work_unit_header();
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"no header", "<data length=1 encoding=\"x-hex\">00</data>\n"},
        {"empty file", ""},
        {"cut short", h.substr(0, h.find("</group_info>"))},
        {"closing tag missing", h.substr(0, h.rfind("</workunit_header>"))},
        {"data type with a capital", replace_all(h, ">encoded<", ">Encoded<")},
        {"data type with a blank", replace_all(h, ">encoded<", ">encoded <")},
        {"nsamples 0", replace_all(h, ">1048576<", ">0<")},
        {"nsamples negative", replace_all(h, ">1048576<", ">-4<")},
        {"nsamples missing", replace_all(h, "<nsamples>1048576</nsamples>", "")},
        {"nsamples not a number", replace_all(h, ">1048576<", ">many<")},
        {"opening tag split over two pieces", std::string(250, ' ') + h},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The rows share swi,
    // so a value left by one parse must not make a later bad header pass.
    for (const Case& c : cases) EXPECT_EQ(parse_code(c.text), -6) << c.what;
}

TEST_F(WuHeader, ErrorTextNamesTheCheck) {
    testing::internal::CaptureStderr();
    try {
        zelv_parse_wu_header(open_with("nothing here\n"));
        // Not FAIL(), which would return from the test with the stderr capture still open and
        // upset the next test that starts one.
        ADD_FAILURE() << "no error raised";
    } catch (const zelv_error& e) {
        e.print();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("!swi.data_type || !found || !swi.nsamples"),
              std::string::npos);
}

TEST_F(WuHeader, DataTypes) {
    const std::string h = work_unit_header();
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"ascii", DATA_ASCII}, {"encoded", DATA_ENCODED}, {"sun_binary", DATA_SUN_BINARY}};
    for (const Case& c : cases) {
        ASSERT_EQ(parse_code(replace_all(h, ">encoded<", std::string(">") + c.name + "<")), 0) << c.name;
        EXPECT_EQ(swi.data_type, c.code) << c.name;
    }
}

// Lines longer than a 255-character piece arrive in pieces that join up again in the text.
TEST_F(WuHeader, LongLinesAndTextCapacities) {
    std::string h = work_unit_header();
    h = replace_all(h, "Morvath Dish &lt;K-band&gt;", std::string(300, 'r'));
    // The pattern occurs twice, as the tape's name and as the group's, and both change together.
    // The 30 characters are cut to the 19 the field keeps, without an error, just as 300 become
    // 254 in the receiver's name.
    h = replace_all(h, "<name>26de22aa</name>", "<name>" + std::string(30, 't') + "</name>");
    // With no line feed left, the pieces are counted from the start of the file, which is what
    // makes the offsets modulo 255 below valid.
    h = replace_all(h, "\n", "");
    // The closing tag must lie wholly inside one piece of 255 characters.
    for (size_t at = h.find("</workunit_header"); at % 255 > 255 - 18; ++at) h.insert(at, " ");
    ASSERT_GT(h.size(), 1000u);
    ASSERT_EQ(parse_code(h + "\nafter\n"), 0);
    EXPECT_EQ(std::string(swi.header->group_info.receiver_cfg.name), std::string(254, 'r'));
    EXPECT_EQ(std::string(swi.header->group_info.tape_info.name), std::string(19, 't'));
    EXPECT_EQ(swi.nsamples, 1048576);
    char next[256];
    // What follows the closing piece: the rest of its line, if any, then the next line.
    ASSERT_NE(fgets(next, sizeof next, f), nullptr);
    // A lone line feed is left over only when the tag ends exactly at the end of its piece, at
    // offset 237; otherwise the piece took the line feed with it. Which case occurs depends on the
    // header's length.
    if (std::string(next) == "\n") {
        ASSERT_NE(fgets(next, sizeof next, f), nullptr);
    }
    EXPECT_STREQ(next, "after\n");
}

TEST_F(WuHeader, PlainFieldsAfterANestedOneReadTheNestedValue) {
    // The closing tag in the pattern singles out the last of the three sb_id elements. After both
    // replacements the text holds 5 for the tape, 3 for the group and 9 for the header, yet all
    // three fields must read 5.
    std::string h = replace_all(work_unit_header(), "<sb_id>3</sb_id>\n  </workunit_header>", "<sb_id>9</sb_id>\n  </workunit_header>");
    h = replace_all(h, "<sb_id>3</sb_id>\n      </tape_info>", "<sb_id>5</sb_id>\n      </tape_info>");
    ASSERT_EQ(parse_code(h), 0);
    EXPECT_EQ(swi.header->sb_id, 5);
    EXPECT_EQ(swi.header->group_info.sb_id, 5);
    EXPECT_EQ(swi.header->group_info.tape_info.sb_id, 5);
}

TEST_F(WuHeader, MissingSubbandDescriptionLeavesZeros) {
    std::string h = work_unit_header();
    // 16 is the length of the closing tag with its line feed, so whole lines are cut out. The
    // parse must still succeed, and the two fields must be 0 rather than values left in swi by an
    // earlier parse.
    size_t from = h.find("    <subband_desc>"), to = h.find("</subband_desc>\n") + 16;
    ASSERT_EQ(parse_code(h.substr(0, from) + h.substr(to)), 0);
    EXPECT_EQ(swi.subband_sample_rate, 0.0);
    EXPECT_EQ(swi.subband_base, 0.0);
}

TEST_F(WuHeader, ALaterParseReplacesTheHeader) {
    ASSERT_EQ(parse_code(work_unit_header()), 0);
    std::string h = work_unit_header();
    // Removes the first of the two coordinates; 15 is the length of the closing tag. If the second
    // parse appended to the lists instead of replacing them, they would hold three entries, not
    // one.
    size_t from = h.find("<coordinate_t>"), to = h.find("</coordinate_t>") + 15;
    ASSERT_EQ(parse_code(replace_all(h.substr(0, from) + h.substr(to), ">1048576<", ">64<")), 0);
    EXPECT_EQ(swi.nsamples, 64);
    ASSERT_EQ(swi.coords.size(), 1u);
    EXPECT_EQ(swi.header->group_info.data_desc.coords.size(), 1u);
}

}  // namespace
