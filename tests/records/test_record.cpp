// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/header_records.h"

namespace {

// Small record types with one field of every kind.
struct inner_t {
    // Used as the tag around each element when the type is stored in a list, where no field name
    // is available for the single items.
    static constexpr const char* type_name = "inner_t";
    int n = 0;
    double x = 0.0;
    // One visitor function serves both printing and parsing, so the members are passed by
    // reference and the order of the calls is the order of the printed elements.
    template <class V> void fields(V& v) {
        v("n", n);
        v("x", x);
    }
};

struct target {
    int64_t id = 0;
    char label[8] = {};
    template <class V> void fields(V& v) {
        // The id goes through its own visitor call so that printing can leave it out by option, or
        // write it alone when the record is merely referred to.
        v.id(id);
        v("label", label);
    }
};

// The list's items need a type_name, while this type and target do without one because their tags
// come from the caller or from the field name.
struct sample_rec {
    int64_t id = 0;
    int count = 0;
    int64_t big = 0;
    double value = 0.0;
    char text[8] = {};
    inner_t inner;
    target link;
    std::vector<inner_t> list;
    encoded_array<float> floats;
    encoded_array<unsigned char> bytes;
    template <class V> void fields(V& v) {
        v.id(id);
        v("count", count);
        v("big", big);
        v("value", value);
        v("text", text);
        v("inner", inner);
        // ref marks a record that is linked, not owned in the text: depending on the print options
        // it appears as its id, in full, or not at all. inner, by contrast, is printed in full in
        // each of these modes.
        v.ref("link", link);
        v("list", list);
        v("floats", floats);
        v("bytes", bytes);
    }
};

// The values are picked to strain the text form: markup characters that need escaping, an integer
// beyond 32 bits, a third that has no finite decimal form, a tiny negative number, and bytes at
// both ends of their range.
sample_rec filled() {
    sample_rec r;
    r.id = 77;
    r.count = -3;
    r.big = 1234567890123LL;
    r.value = 0.1;
    strcpy(r.text, "a<b&c");
    r.inner = {5, 1.0 / 3};
    r.link.id = 9;
    strcpy(r.link.label, "t");
    r.list = {{1, 2.5}, {2, -1e-20}};
    r.floats.values = {1.5f, 2.0f};
    r.bytes.values = {0, 128, 255};
    return r;
}

class Records : public ::testing::Test {
protected:
    // Printing starts from the process-wide indentation level, so the exact texts below hold only
    // if every test begins at zero.
    void SetUp() override { xml_indent(-1000); }
    void TearDown() override { xml_indent(-1000); }
};

// A name must be followed by a blank, ">", a comma, a line feed, a carriage return or the end of
// the text. The result is the offset of the "<", and the tag may be given with or without its
// brackets.
TEST_F(Records, TagSearchNeedsADelimiterAfterTheName) {
    struct Case {
        const char* text;
        const char* tag;
        size_t pos;
    } cases[] = {
        {"<a>", "a", 0},
        {"<a b=1>", "a", 0},
        {"<a", "a", 0},                 // end of text
        {"<ab><a,", "a", 4},            // a longer name that starts the same is skipped
        {"<a\t>", "a", std::string::npos},  // a tab is not a delimiter
        {"x<a\n", "<a>", 1},            // brackets given: the closing one is dropped
        {"<a>z", "<a >", 0},
        {"<abc>", "<a>", std::string::npos},
        {"</a>", "/a", 0},
        {"<a\r<a", "a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(find_tag(c.text, c.tag), c.pos) << c.text << " / " << c.tag;
    // The third argument is where the search begins: from offset 1 the first "<a>" is already
    // behind, so the one at 3 is found.
    EXPECT_EQ(find_tag("<a><a>", "a", 1), 3u);
    EXPECT_TRUE(xml_match_tag("  <best_spike>\n", "<best_spike>"));
    EXPECT_FALSE(xml_match_tag("<best_spikes>", "<best_spike>"));
}

// The result runs from the opening "<" to just before the final ">". Nesting is not counted, so an
// element inside another of the same name ends the outer one early, as the second case shows.
TEST_F(Records, FindElementTakesTheFirstElementUpToItsFirstClosingTag) {
    std::string out;
    ASSERT_TRUE(xml_find_element("x <b><a>1</a><a>2</a></b>", "a", out));
    EXPECT_EQ(out, "<a>1</a");
    ASSERT_TRUE(xml_find_element("<a><a>1</a></a>", "a", out));
    EXPECT_EQ(out, "<a><a>1</a");
    EXPECT_FALSE(xml_find_element("<a>1", "a", out));
    EXPECT_FALSE(xml_find_element("</a>", "a", out));
    EXPECT_FALSE(xml_find_element("<ab>1</ab>", "a", out));
}

TEST_F(Records, PrintWritesEveryKind) {
    xml_indent(2);
    std::string out = "before\n";
    // The text is appended to what the string already holds. After the record come three switches,
    // which expand references, show ids and omit references. Here the link therefore shrinks to
    // its id and its label is not written.
    print(out, filled(), false, true, false, "rec");
    EXPECT_EQ(out,
              "before\n"
              "  <rec>\n"
              "    <id>77</id>\n"
              "    <count>-3</count>\n"
              "    <big>1234567890123</big>\n"
              "    <value>0.1</value>\n"
              "    <text>a&lt;b&amp;c</text>\n"
              "    <inner>\n"
              "      <n>5</n>\n"
              "      <x>0.33333333333333</x>\n"
              "    </inner>\n"
              "    <link><id>9</id></link>\n"
              "    <list>\n"
              "      <inner_t>\n"
              "        <n>1</n>\n"
              "        <x>2.5</x>\n"
              "      </inner_t>\n"
              "      <inner_t>\n"
              "        <n>2</n>\n"
              "        <x>-1e-20</x>\n"
              "      </inner_t>\n"
              "    </list>\n"
              "    <floats length=17 encoding=\"x-csv\">\n"
              "      1.5,2\n"
              "    </floats>\n"
              "    <bytes length=21 encoding=\"x-csv\">\n"
              "      0,128,255\n"
              "    </bytes>\n"
              "  </rec>\n");
    // Printing goes deeper for nested records, so it has to step back by the same amount or the
    // next record would be shifted.
    EXPECT_EQ(xml_indent_level, 2);
}

// The empty list and arrays leave no trace in the expected text, while numbers, text and the inner
// record are written even when they hold nothing but zeros.
TEST_F(Records, PrintOptions) {
    sample_rec r;
    r.link.id = 4;
    strcpy(r.link.label, "L");
    // Expanded references are printed in full, with the same options.
    EXPECT_EQ(print(r, true, false, false, "r"),
              "<r>\n  <count>0</count>\n  <big>0</big>\n  <value>0</value>\n  <text></text>\n"
              "  <inner>\n    <n>0</n>\n    <x>0</x>\n  </inner>\n"
              "  <link>\n    <label>L</label>\n  </link>\n</r>\n");
    EXPECT_NE(print(r, true, true, false, "r").find("  <link>\n    <id>4</id>\n    <label>L</label>\n  </link>\n"),
              std::string::npos);
    // Omitting wins over expanding when both are set. It affects references alone, so the record's
    // own id is still there.
    std::string omitted = print(r, true, true, true, "r");
    EXPECT_EQ(omitted.find("link"), std::string::npos);
    EXPECT_NE(omitted.find("<id>0</id>"), std::string::npos);
}

TEST_F(Records, TextIsCutToItsCapacity) {
    sample_rec r;
    // Filling all eight bytes leaves no terminator, so printing must stop at the array's size and
    // not search for a zero.
    memcpy(r.text, "12345678", 8);  // no terminator: at most the capacity is printed
    EXPECT_NE(print(r, false, false, true, "r").find("<text>12345678</text>"), std::string::npos);

    sample_rec back;
    // Reading keeps one byte for the terminator, so at most 7 characters of the 11 fit into
    // char[8].
    parse(back, "<r><text>abcdefghijk</text></r>", "r");
    EXPECT_STREQ(back.text, "abcdefg");
    // Nine characters of input decode to two, so the limit has to apply to the decoded text. The
    // shorter value also replaces the longer one completely.
    parse(back, "<r><text>&lt;&#65;</text></r>", "r");
    EXPECT_STREQ(back.text, "<A");
}

TEST_F(Records, PrintThenParseGivesTheRecordBack) {
    sample_rec r = filled();
    // A deeper level and unrelated text in front check that parsing depends on neither the
    // indentation nor the record's position.
    xml_indent(4);
    std::string text = print(r, true, true, false, "rec");
    sample_rec back;
    back.floats.encoding = ENC_X_HEX;  // reading never changes the encoding
    ASSERT_EQ(parse(back, "junk <other/> " + text, "rec"), 0);
    EXPECT_EQ(back.id, 77);
    EXPECT_EQ(back.count, -3);
    EXPECT_EQ(back.big, 1234567890123LL);
    EXPECT_EQ(back.value, 0.1);
    EXPECT_STREQ(back.text, "a<b&c");
    EXPECT_EQ(back.inner.n, 5);
    // Printing keeps 14 significant digits, so the value read back is this decimal and not exactly
    // 1.0 / 3.
    EXPECT_EQ(back.inner.x, 0.33333333333333);
    EXPECT_EQ(back.link.id, 9);
    EXPECT_STREQ(back.link.label, "t");
    ASSERT_EQ(back.list.size(), 2u);
    EXPECT_EQ(back.list[1].n, 2);
    EXPECT_EQ(back.list[1].x, -1e-20);
    EXPECT_EQ(back.floats.values, (std::vector<float>{1.5f, 2.0f}));
    EXPECT_EQ(back.floats.encoding, ENC_X_HEX);
    EXPECT_EQ(back.bytes.values, (std::vector<unsigned char>{0, 128, 255}));
}

TEST_F(Records, ParseKeepsWhatItCannotRead) {
    sample_rec r;
    r.count = 8;
    r.value = 2.5;
    r.big = 6;
    strcpy(r.text, "keep");
    // Leading blanks and line feeds are skipped and trailing characters ignored, so the value
    // reads as 7.25e1 = 72.5. Without a number at the start a field keeps its old value, and parse
    // still returns 0.
    ASSERT_EQ(parse(r, "<r><count>x1</count><value>\n\n  7.25e1xyz</value><big>nan</big></r>", "r"), 0);
    EXPECT_EQ(r.count, 8);
    EXPECT_EQ(r.value, 72.5);
    EXPECT_EQ(r.big, 6);
    EXPECT_STREQ(r.text, "keep");

    // When the record's own tag is absent, fields found elsewhere in the text must not be picked
    // up.
    sample_rec untouched = filled();
    parse(untouched, "<other><count>1</count></other>", "r");
    EXPECT_EQ(untouched.count, -3);
}

TEST_F(Records, FieldsAreTheFirstElementOfTheirNameAnywhere) {
    sample_rec r;
    parse(r, "<r><inner><n>4</n></inner><n>9</n><count\t>5</count\t><count >6</count></r>", "r");
    EXPECT_EQ(r.inner.n, 4);
    EXPECT_EQ(r.count, 6);  // the element with a tab after its name is not seen
}

// The missing attributes produce the same -112 that xml_decode_element returns. The error is
// remembered while parsing goes on, so one bad array does not cost the fields after it.
TEST_F(Records, BrokenByteArrayElementGives112) {
    sample_rec r;
    EXPECT_EQ(parse(r, "<r><bytes>1,2</bytes><count>3</count></r>", "r"), -112);
    EXPECT_EQ(r.count, 3);  // the other fields are still read
    EXPECT_TRUE(r.bytes.empty());
    // The length says 3 although the content has 4 characters, and both bytes still arrive: the
    // closing tag decides where the data ends.
    EXPECT_EQ(parse(r, "<r><bytes length=3 encoding=\"x-hex\">0a0b</bytes></r>", "r"), 0);
    EXPECT_EQ(r.bytes.values, (std::vector<unsigned char>{10, 11}));
}

// Items are tagged with their type's name inside the element named after the field. Whole numbers
// are printed without a decimal point, so 2451545.0 appears as 2451545.
TEST_F(Records, RecordArrayOfTwoCoordinates) {
    data_description_t d;
    d.coords = {{2451545.0, 1.5, -2.0}, {2451545.5, 1.75, -2.25}};
    std::string text = print(d, true, false, false, "data_desc");
    EXPECT_NE(text.find("  <coords>\n"
                        "    <coordinate_t>\n"
                        "      <time>2451545</time>\n"
                        "      <ra>1.5</ra>\n"
                        "      <dec>-2</dec>\n"
                        "    </coordinate_t>\n"
                        "    <coordinate_t>\n"
                        "      <time>2451545.5</time>\n"
                        "      <ra>1.75</ra>\n"
                        "      <dec>-2.25</dec>\n"
                        "    </coordinate_t>\n"
                        "  </coords>\n"),
              std::string::npos)
        << text;
    data_description_t back;
    parse(back, text, "data_desc");
    ASSERT_EQ(back.coords.size(), 2u);
    EXPECT_EQ(back.coords[1].dec, -2.25);
}

// An empty array gives no element at all, not even an empty pair of tags, so the field's name
// cannot be found in the text.
TEST_F(Records, EmptyArraysAreNotWritten) {
    analysis_config a;
    EXPECT_EQ(print(a, true, false, false, "analysis_cfg").find("chirps"), std::string::npos);
    receiver_config rc;
    EXPECT_EQ(print(rc, true, false, false, "receiver_cfg").find("corr_coeff"), std::string::npos);
}

// A sparse field, added to a kept record type, prints only when set: the records without it print
// as they always have, and it reads back either way.
TEST_F(Records, SparseFieldPrintsOnlyWhenSet) {
    analysis_config a;
    a.credit_rate = 2.5;
    const std::string unset = print(a, true, false, false, "analysis_cfg");
    EXPECT_EQ(unset.find("robust_slice_mean"), std::string::npos);
    // Matching up to the closing tag shows that credit_rate is the last line when the sparse field
    // is unset. The check further down expects the sparse field directly after it.
    EXPECT_NE(unset.find("<credit_rate>2.5</credit_rate>\n</analysis_cfg>"), std::string::npos) << unset;
    a.robust_slice_mean = 1;
    const std::string set = print(a, true, false, false, "analysis_cfg");
    EXPECT_NE(set.find("<credit_rate>2.5</credit_rate>\n  <robust_slice_mean>1</robust_slice_mean>\n</analysis_cfg>"),
              std::string::npos)
        << set;
    analysis_config back;
    ASSERT_EQ(parse(back, set, "analysis_cfg"), 0);
    EXPECT_EQ(back.robust_slice_mean, 1);
    // Starting again from a default record and then setting 7 separates "kept its value" from "was
    // reset to the default".
    back = analysis_config{};
    back.robust_slice_mean = 7;
    ASSERT_EQ(parse(back, unset, "analysis_cfg"), 0);
    EXPECT_EQ(back.robust_slice_mean, 7);  // a missing field keeps its value, as every field does
}

}  // namespace
