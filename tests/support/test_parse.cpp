// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/parse.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A file holding text, read from its start (Windows' C runtime has no memory streams).
FILE* temp_file(const std::string& text) { return test_support::scratch_file(text); }

// A pull parser over a document.
struct Doc {
    // xp reads through mf and mf reads from f, so f has to stay open for as long as items are
    // asked for. A Doc is used where it is built: a copy would close the same f twice.
    explicit Doc(const std::string& text) {
        f = temp_file(text);
        mf.init_file(f);
    }
    // The body of a destructor runs before the members are destroyed, so f is already closed when
    // mf and xp go.
    ~Doc() { fclose(f); }

    // The next item as "<tag>" or "text", or "EOF".
    std::string next() {
        char buf[256];
        bool is_tag = false;
        // get() returns true at the end of the input, not on success. A tag comes without its
        // brackets, so they are put back here to tell the tag "<b>" from the text "b".
        if (xp.get(buf, sizeof(buf), is_tag)) return "EOF";
        return is_tag ? "<" + std::string(buf) + ">" : std::string(buf);
    }
    std::string rest() {
        // The "|" behind each item makes the item borders part of the comparison: "ab|" and "a|b|"
        // differ.
        std::string all, item;
        while ((item = next()) != "EOF") all += item + "|";
        return all;
    }

    FILE* f;
    MIOFILE mf;
    XML_PARSER xp{&mf};
};

TEST(XmlParserGet, TagsTextAndEndOfInput) {
    Doc d("  <a>  hello world  </a>\n");
    EXPECT_EQ(d.next(), "<a>");
    EXPECT_EQ(d.next(), "hello world");
    EXPECT_EQ(d.next(), "</a>");
    EXPECT_EQ(d.next(), "EOF");
}

TEST(XmlParserGet, KeepsSlashesAndAttributesAndStripsInsideBrackets) {
    // Blanks next to the brackets go, those between name and attribute stay. The slash of "<e/>"
    // is kept as part of the tag, which is how a reader can tell an empty element from a start
    // tag.
    Doc d("<e/>< b x=\"1\" ></b>");
    EXPECT_EQ(d.rest(), "<e/>|<b x=\"1\">|</b>|");
}

TEST(XmlParserGet, SkipsComments) {
    EXPECT_EQ(Doc("<!-- note --><a>").next(), "<a>");
    // The shortest comment: its end marker follows the opening directly.
    EXPECT_EQ(Doc("<!----><a>").next(), "<a>");
    // Neither a lone ">" nor a lone "--" ends a comment, and the text behind the comment arrives
    // stripped of its leading blank.
    EXPECT_EQ(Doc("<!-- a > b -- c --> text<a>").next(), "text");
    EXPECT_EQ(Doc("<!-- x --><!-- y --><a>").next(), "<a>");
}

TEST(XmlParserGet, CommentEndFoundWhereverTheWindowDropsCharacters) {
    // The window drops its oldest 16 characters past 32: an end marker at every offset around
    // the drops must still end the comment.
    for (int pad = 0; pad < 100; pad++) {
        Doc d("<!--" + std::string(pad, 'x') + "--><a>");
        EXPECT_EQ(d.next(), "<a>") << "padding " << pad;
        // With pad 1 the text is "<!----->": the end marker is the last three characters, and the
        // extra dash in front of it must not throw the match off.
        Doc dashes("<!--" + std::string(pad, '-') + "--><a>");
        EXPECT_EQ(dashes.next(), "<a>") << "dash padding " << pad;
    }
}

TEST(XmlParserGet, LongItemsAreCutAndTheRestDropped) {
    std::string tag(300, 't');
    Doc d("<" + tag + "><b>");
    // next() reads into 256 bytes, so 255 characters and the terminator fit. The other 45 are read
    // and dropped up to the '>', otherwise they would come back as the next item.
    EXPECT_EQ(d.next(), "<" + tag.substr(0, 255) + ">");
    EXPECT_EQ(d.next(), "<b>");

    std::string text(300, 'x');
    Doc t(text + "<b>");
    char small[8];
    // Starts as true, so the false expected below can come from get() alone.
    bool is_tag = true;
    EXPECT_FALSE(t.xp.get(small, sizeof(small), is_tag));
    EXPECT_FALSE(is_tag);
    EXPECT_STREQ(small, "xxxxxxx");
    // The '<' that ends a text belongs to the next tag and must survive the dropping of the 293
    // characters that did not fit.
    EXPECT_EQ(t.next(), "<b>");
}

TEST(XmlParserGet, EndOfInputInsideAnItem) {
    // An item counts once its end has been seen: '>' for a tag, the '<' of the next tag for a
    // text. Input that stops earlier gives EOF, even when characters have been read, as in "text
    // without tag".
    for (const char* text : {"", "   \n", "<a", "text without tag", "<!-- open comment", "<!-- x -->"}) {
        EXPECT_EQ(Doc(text).next(), "EOF") << text;
    }
}

TEST(XmlParserParseStart, RootTagWithOptionalDeclaration) {
    // A declaration and comments may stand before the root tag, text may not. The name has to
    // match whole and in case, and the empty form "<app/>" is refused as a root.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"<app>", true},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<app>", true},
        {"<!-- c --><app>", true},
        {"<app version=\"1\">", true},  // a root with attributes is still the root
        {"<app/>", false},
        {"<application>", false},
        {"<App>", false},
        {"<?xml version=\"1.0\"?>text<app>", false},
        {"text<app>", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Doc(c.text).xp.parse_start("app"), c.ok) << c.text;
}

// Reads the first tag of text and hands it to one element reader.
template <typename Reader>
bool read_first(Doc& d, Reader reader) {
    char tag[256];
    bool is_tag;
    // is_tag has no start value; the || keeps it from being looked at when get() reports the end
    // of the input.
    if (d.xp.get(tag, sizeof(tag), is_tag) || !is_tag) return false;
    // The parser now stands just behind the tag, where the element readers expect it: they take
    // the content and the end tag from there. tag is a local buffer, gone after this call.
    return reader(tag);
}

TEST(XmlParserElementReaders, Integers) {
    // The prefix chooses the base: "0x1F" is 31 and "010" is octal 8. An element without content
    // reads as 0 and counts as a success.
    struct Case {
        const char* text;
        bool ok;
        // Checked after a failure too, since false does not mean untouched: "12abc" leaves 12 and
        // "<n>5</m>" leaves 5. The start value -1 remains where no complete text was read, as in
        // "<n>5" without a following tag.
        int value;
    } cases[] = {
        {"<n>0x1F</n>", true, 31}, {"<n>010</n>", true, 8},   {"<n> -42 </n>", true, -42},
        {"<n></n>", true, 0},      {"<n>12abc</n>", false, 12}, {"<n>5</m>", false, 5},
        {"<n>5", false, -1},       {"<n>5 6</n>", false, 5},  {"<n><x/></n>", false, -1},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        int value = -1;
        EXPECT_EQ(read_first(d, [&](const char* tag) { return d.xp.parse_int(tag, "n", value); }), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(XmlParserElementReaders, OtherTagsAreLeftUnconsumed) {
    Doc d("<m>7</m>");
    int value = -1;
    double dv = -1;
    bool bv = false;
    char buf[8] = "keep";
    // Client code offers one tag to several readers in turn. That works because a reader that
    // refuses the name reads nothing further, which the rest() below proves: the content and the
    // end tag are still there.
    EXPECT_FALSE(read_first(d, [&](const char* tag) {
        return d.xp.parse_int(tag, "n", value) || d.xp.parse_double(tag, "n", dv) ||
               d.xp.parse_bool(tag, "n", bv) || d.xp.parse_str(tag, "n", buf, sizeof(buf));
    }));
    EXPECT_EQ(d.rest(), "7|</m>|");
    EXPECT_EQ(value, -1);
    EXPECT_STREQ(buf, "keep");

    // The empty-element form reaches the numeric readers as the tag "n/": none takes it.
    Doc e("<n/>");
    // parse_bool and parse_str are not asked here, because they do take the empty form: as true
    // and as an empty string.
    EXPECT_FALSE(read_first(e, [&](const char* tag) {
        return e.xp.parse_int(tag, "n", value) || e.xp.parse_double(tag, "n", dv);
    }));
}

// A client may write attributes into any start tag: the element is still the one it names.
// Elements whose names only begin alike are not taken.
TEST(XmlParserElementReaders, AttributesDoNotHideTheElement) {
    struct Case {
        const char* text;
        bool ok;
        const char* value;  // what the reader stored, as text
    } cases[] = {
        {"<v a=\"x\">60</v>", true, "60"},
        {"<v\ta='1' b=\"2\">7</v>", true, "7"},
        {"<v a=\"1\"></v>", true, "0"},
        {"<vv a=\"1\">7</vv>", false, "-1"},
        {"<v a=\"1\"/>", false, "-1"},  // empty: no number
    };
    for (const Case& c : cases) {
        // Two documents over the same text, because a reader consumes the content it takes.
        Doc di(c.text), dd(c.text);
        int n = -1;
        double v = -1;
        EXPECT_EQ(read_first(di, [&](const char* tag) { return di.xp.parse_int(tag, "v", n); }), c.ok) << c.text;
        EXPECT_EQ(read_first(dd, [&](const char* tag) { return dd.xp.parse_double(tag, "v", v); }), c.ok) << c.text;
        // A value of "-1" in the table is the start value and means that nothing was stored. The
        // same text serves both readers, here as an integer and below through atof().
        EXPECT_EQ(std::to_string(n), c.value) << c.text;
        EXPECT_EQ(v, atof(c.value)) << c.text;
    }

    const struct {
        const char* text;
        bool ok;
        const char* value;
    } strings[] = {
        {"<s q=\"1\">k3y</s>", true, "k3y"},
        {"<s q=\"1\"/>", true, ""},
        {"<s q=\"a/b\">x</s>", true, "x"},  // a '/' inside a value makes no empty element
        {"<sx q=\"1\">x</sx>", false, "old"},
    };
    for (const auto& c : strings) {
        Doc d(c.text);
        char buf[16] = "old";
        EXPECT_EQ(read_first(d, [&](const char* tag) { return d.xp.parse_str(tag, "s", buf, sizeof(buf)); }), c.ok)
            << c.text;
        EXPECT_STREQ(buf, c.value) << c.text;
    }

    for (const char* text : {"<b on=\"1\"/>", "<b on=\"1\">1</b>"}) {
        Doc d(text);
        // Starts as false, so the true must come from the reader, for the empty form with an
        // attribute as well as for the content "1".
        bool value = false;
        EXPECT_TRUE(read_first(d, [&](const char* tag) { return d.xp.parse_bool(tag, "b", value); })) << text;
        EXPECT_TRUE(value) << text;
    }
}

TEST(XmlParserElementReaders, Doubles) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"<d>1.5</d>", true, 1.5}, {"<d>-2e3</d>", true, -2000}, {"<d></d>", true, 0.0}, {"<d>1.5x</d>", false, 1.5},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        double value = -1;
        EXPECT_EQ(read_first(d, [&](const char* tag) { return d.xp.parse_double(tag, "d", value); }), c.ok)
            << c.text;
        // Comparing doubles with == is sound for these rows, as 1.5, -2000 and 0 have exact binary
        // forms.
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(XmlParserElementReaders, Booleans) {
    // A number other than 0 is true, and so is the empty form. An element with no content fails
    // here, although the integer and double readers take it as 0.
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<b/>", true, true},        {"<b>1</b>", true, true},   {"<b>0</b>", true, false},
        {"<b>2</b>", true, true},    {"<b></b>", false, true},   {"<b>1</c>", false, true},
        {"<b>yes</b>", false, false},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        // Starting as true makes a stored false visible: "yes" fails and still leaves false. For
        // "<b></b>" and "<b>1</c>" a kept start value and a stored true look alike, so those rows
        // settle the result alone.
        bool value = true;
        EXPECT_EQ(read_first(d, [&](const char* tag) { return d.xp.parse_bool(tag, "b", value); }), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(XmlParserElementReaders, Strings) {
    // Entities stay as written: "&amp;" is not decoded by this reader, unlike by the parse_str
    // that works on a string. A failure leaves the destination as it was, even when text had been
    // read before the wrong end tag.
    struct Case {
        const char* text;
        bool ok;
        const char* value;
    } cases[] = {
        {"<s></s>", true, ""},
        {"<s/>", true, ""},
        {"<s> a &amp; b </s>", true, "a &amp; b"},
        {"<s>abcdefghijklmnopqrst</s>", true, "abcdefghijklmno"},  // cut to the buffer
        {"<s>x</t>", false, "old"},
        {"<s>x", false, "old"},
        {"<s><t/></s>", false, "old"},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        // Room for 15 characters and the terminator: of the 20 letters "a" to "t" the last five
        // are lost, yet the reader still reports success.
        char buf[16] = "old";
        EXPECT_EQ(read_first(d, [&](const char* tag) { return d.xp.parse_str(tag, "s", buf, sizeof(buf)); }), c.ok)
            << c.text;
        EXPECT_STREQ(buf, c.value) << c.text;
    }
}

TEST(XmlParserElementReaders, StringTextBeyondItsBufferIsDropped) {
    std::string value(70000, 'v');
    Doc d("<s>" + value + "</s><next>");
    std::vector<char> buf(70000);
    EXPECT_TRUE(read_first(d, [&](const char* tag) { return d.xp.parse_str(tag, "s", buf.data(), 70000); }));
    // The cut comes from a limit in the reader, as buf itself has room for 69999 characters. The
    // other 6001 are read past, so the end tag is still found and <next> follows.
    EXPECT_EQ(strlen(buf.data()), 63999u);
    EXPECT_EQ(d.next(), "<next>");
}

TEST(XmlParserSkipUnexpected, ConsumesNestedElementsAndReports) {
    Doc d("<y>1</y></x><z>");
    testing::internal::CaptureStderr();
    // The start tag <x> counts as already read, so the document begins with its content. The
    // nested <y> is skipped up to its own end tag, then "/x" ends the call and <z> is left for the
    // caller.
    d.xp.skip_unexpected("x", true, "reader");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML in reader: x\n"
              "Skipping: y\n"
              "Unrecognized XML in reader: y\n"
              "Skipping: 1\n"
              "Skipping: /y\n"
              "Skipping: /x\n");
    EXPECT_EQ(d.next(), "<z>");
}

TEST(XmlParserSkipUnexpected, QuietAndNothingToSkip) {
    Doc d("<y>1</y></x><z>");
    testing::internal::CaptureStderr();
    // Neither an empty element nor an end tag has content to skip. Reading on for either would
    // swallow the items of the element around it.
    d.xp.skip_unexpected("x/", false, "reader");
    d.xp.skip_unexpected("/w", false, "reader");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(d.next(), "<y>");
}

// An end tag carries the element's name only: a start tag with attributes must still find it,
// and a '/' inside an attribute value does not make an empty element.
TEST(XmlParserSkipUnexpected, EndTagMatchedByTheElementsName) {
    const struct {
        // As get() hands it out, without brackets and with the attributes.
        const char* start_tag;
        // In the second row the inner foo has the same name: it must use up the first "</foo>", so
        // that the second one ends the outer element.
        const char* rest;
    } cases[] = {
        {"foo a=\"1\"", "x</foo><z>"},
        {"foo\tb='2' c=\"3\"", "<foo d=\"4\">x</foo></foo><z>"},
        {"foo url=\"http://a/b\"", "x</foo><z>"},
        {"foo a=\"1\" /", "<z>"},
    };
    for (const auto& c : cases) {
        Doc d(c.rest);
        d.xp.skip_unexpected(c.start_tag, false, "reader");
        EXPECT_EQ(d.next(), "<z>") << c.start_tag;
    }
}

TEST(XmlParserSkipUnexpected, DeepNestingDoesNotExhaustTheStack) {
    std::string text;
    for (int i = 0; i < 200000; i++) text += "<e>";
    text += "<after>";
    Doc d(text);
    d.xp.skip_unexpected("x", false, "reader");
    // No end tag follows, so <after> is taken for one more nested element and the skipping runs to
    // the end of the input.
    EXPECT_EQ(d.next(), "EOF");
}

TEST(LineReaders, MatchIntAndDouble) {
    EXPECT_TRUE(match_tag("<status><heartbeat/></status>", "<heartbeat/>"));
    EXPECT_FALSE(match_tag("<status>", "<heartbeat/>"));

    int n = -1;
    // The tag is given with its brackets and may stand anywhere in the string. What follows the
    // number is ignored and no end tag is needed, whereas the parser's own parse_int refuses "5
    // 6".
    EXPECT_TRUE(parse_int("x <n> 0x10 trailing", "<n>", n));
    EXPECT_EQ(n, 16);
    // The first match wins, and a failed search leaves n as it was.
    EXPECT_TRUE(parse_int("<n>7</n><n>8</n>", "<n>", n));
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(parse_int("<m>7</m>", "<n>", n));
    EXPECT_EQ(n, 7);

    double v = -1;
    EXPECT_TRUE(parse_double("<v>2.5e1</v>", "<v>", v));
    EXPECT_EQ(v, 25.0);
    // Infinity and NaN are refused: 1e999 is beyond the range of a double. v keeps its old value
    // then, so a caller's default survives.
    for (const char* bad : {"<v>1e999</v>", "<v>-1e999</v>", "<v>nan</v>", "<w>1</w>"}) {
        v = -1;
        EXPECT_FALSE(parse_double(bad, "<v>", v)) << bad;
        EXPECT_EQ(v, -1) << bad;
    }
}

TEST(LineReaders, StringCutStripAndUnescape) {
    struct Case {
        const char* text;
        // Counts the terminator: with 8, seven characters are copied, "  abcde", and the strip
        // leaves "abcde". Stripping first would have given "abcdefg".
        int destlen;
        bool ok;
        const char* value;
    } cases[] = {
        {"<name>  abcdefghij</name>", 8, true, "abcde"},  // cut before the strip
        {"<name> a &lt;b&gt; &amp;c </name>", 64, true, "a <b> &c"},
        {"<soft_link>/p/wu</soft_link>\n", 64, true, "/p/wu"},
        {"<name></name>", 64, true, ""},
        {"<name>no end", 64, false, "old"},
        {"<other>x</other>", 64, false, "old"},
    };
    for (const Case& c : cases) {
        char buf[64] = "old";
        // The second call runs when the first fails, and the row "<name>no end" relies on a
        // failure leaving buf alone.
        EXPECT_EQ(parse_str(c.text, "<name>", buf, c.destlen) || parse_str(c.text, "<soft_link>", buf, c.destlen),
                  c.ok)
            << c.text;
        EXPECT_STREQ(buf, c.value) << c.text;
    }

    std::string s = "old";
    EXPECT_FALSE(parse_str("<a>x", "<a>", s));
    EXPECT_EQ(s, "old");
    EXPECT_TRUE(parse_str("<a> x&amp;y </a>", "<a>", s));
    EXPECT_EQ(s, "x&y");
    std::string longer(2000, 'z');
    EXPECT_TRUE(parse_str(("<a>" + longer + "</a>").c_str(), "<a>", s));
    // The std::string form has a limit of its own: of 2000 characters 1023 arrive, and the call
    // still succeeds.
    EXPECT_EQ(s, longer.substr(0, 1023));
}

TEST(LineReaders, Attributes) {
    struct Case {
        const char* text;
        int len;
        const char* value;
    } cases[] = {
        {"venue name=\"home\"", 64, "home"},
        {"venue name=\"\"", 64, ""},
        {"venue", 64, ""},
        {"venue name=\"open", 64, ""},
        {"venue name=\"abcdefgh\"", 4, "abc"},
    };
    for (const Case& c : cases) {
        char buf[64] = "old";
        // A missing attribute or closing quote empties buf instead of leaving "old". The length
        // counts the terminator, so 4 keeps "abc".
        parse_attr(c.text, "name", buf, c.len);
        EXPECT_STREQ(buf, c.value) << c.text;
    }
}

TEST(DupElementContents, CollectsLinesUpToTheEndTag) {
    std::string long_line(300, 'L');
    FILE* f = temp_file("<a>1</a>\n" + long_line + "\n  </prefs>\nafter\n");
    char* text = nullptr;
    // The end tag is found despite the blanks before it, and its line is not part of the result.
    // On success text is a heap string that the caller frees.
    EXPECT_EQ(dup_element_contents(f, "</prefs>", &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<a>1</a>\n" + long_line + "\n");
    free(text);
    char line[64];
    // Reading must stop right behind the end tag's line, so that the caller can go on with the
    // same file.
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "after\n");
    fclose(f);

    f = temp_file("<a>1</a>\nno end\n");
    text = nullptr;
    // Without an end tag nothing is handed out: text stays null and there is nothing to free.
    EXPECT_EQ(dup_element_contents(f, "</prefs>", &text), -112);
    EXPECT_EQ(text, nullptr);
    fclose(f);
}

// An element of many lines (the buffer grows many times) comes back whole and in order.
TEST(DupElementContents, CollectsALargeElementWhole) {
    std::string body;
    // The number in each line makes a lost, doubled or swapped line show up in the comparison.
    for (int i = 0; i < 50000; ++i) body += "<x>" + std::to_string(i) + "</x>\n";
    FILE* f = temp_file(body + "</prefs>\n");
    char* text = nullptr;
    EXPECT_EQ(dup_element_contents(f, "</prefs>", &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), body);
    free(text);
    fclose(f);
}

TEST(TextHelpers, EscapeAndUnescape) {
    char out[256];
    // Tab, line feed, carriage return and bytes above 127 become numeric references, such as 0xE9
    // as "&#233;". The control byte 1 is dropped, and '>' and the quotes pass unchanged.
    xml_escape("a<b&c\t\x01>\"'\n\r\xE9", out);
    EXPECT_STREQ(out, "a&lt;b&amp;c&#9;>\"'&#10;&#13;&#233;");

    // A numeric reference takes its digits and then skips through the next ';', so "&#66 to;rest"
    // loses " to;". A named one needs its ';' directly, otherwise it stays as text. Codes up to
    // 255 give a single byte: "&#233;" becomes 0xE9, not UTF-8.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#65;&lt;&gt;", "A<>"},
        {"x&amp;&quot;y&apos;", "x&\"y'"},
        {"&amp;gt;", "&gt;"},  // one level only
        {"&#x41;&#X6a;&#233;", "Aj\xE9"},
        {"&#8364;&#x1F600;", "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // beyond a byte: UTF-8
        {"&#66 to;rest", "Brest"},
        {"tail &#67", "tail C"},   // no ';' left: the scan goes on after the digits
        {"tail &#67z", "tail Cz"},
        {"&#;x &#xg;", "&#;x &#xg;"},  // no digits: no reference
        {"&lt", "&lt"},
        {"&gt &quot", "&gt &quot"},
        {"&", "&"},
    };
    for (const Case& c : cases) {
        xml_unescape(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(TextHelpers, EscapeRoundTripsEveryKeptByte) {
    std::string in, kept;
    // Starts at 1, because a zero byte would end the C string.
    for (int c = 1; c < 256; c++) {
        in += static_cast<char>(c);
        if (c >= 32 || c == 9 || c == 10 || c == 13) kept += static_cast<char>(c);
    }
    // Six characters are the longest form of one byte, as in "&#255;", and one more holds the
    // terminator.
    std::vector<char> escaped(in.size() * 6 + 1), back(in.size() * 6 + 1);
    xml_escape(in.c_str(), escaped.data());
    xml_unescape(escaped.data(), back.data());
    EXPECT_EQ(std::string(back.data()), kept);
}

TEST(TextHelpers, StripWhitespace) {
    struct Case {
        const char* in;
        // Blanks inside the text stay. Byte 0xA0, the no-break space of ISO-8859-1, does not count
        // as whitespace and must survive at both ends.
        const char* out;
    } cases[] = {
        {"  a b \t\n", "a b"}, {"\r\n\v\f", ""}, {"", ""}, {"x", "x"}, {"\xA0 x \xA0", "\xA0 x \xA0"},
    };
    for (const Case& c : cases) {
        char buf[32];
        // The strip works in place, so it needs a writable copy of the literal.
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(TextHelpers, BoundedCopyAndAppend) {
    char buf[8];
    // Filled with 'z' so that a missing terminator would show in the comparison.
    memset(buf, 'z', sizeof(buf));
    // The result is the full length of the source; 8 or more here tells the caller that the text
    // was cut.
    EXPECT_EQ(strlcpy(buf, "abcdefghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    // With size 0 nothing may be written, not even a terminator.
    EXPECT_EQ(strlcpy(buf, "q", 0), 1u);
    EXPECT_STREQ(buf, "ab");

    EXPECT_EQ(strlcat(buf, "cd", sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    // The result is the length the joined text would have had, 4 + 6 = 10, though 7 characters
    // fit.
    EXPECT_EQ(strlcat(buf, "efghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(strlcat(buf, "x", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(strlcat(buf, "x", 0), 8u);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(TextHelpers, StrcatdupGrowsAHeapString) {
    char* p = nullptr;
    // p starts null and is changed by the call itself, so the caller holds one current string and
    // frees it once.
    EXPECT_EQ(strcatdup(p, "ab"), 0);
    EXPECT_EQ(strcatdup(p, ""), 0);
    EXPECT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

}  // namespace
