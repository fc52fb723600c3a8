// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/encodings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The copy covers the string's full size, so embedded zero bytes survive. A bare literal stops at
// its first zero byte when it converts to std::string, which is why the "raw\0bytes" case below
// passes the length 9 explicitly.
bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Goes through the encoding's name, as a reader of an element would, so a wrong entry in
// xml_encoding_names also shows up as a failed decode. The encoding must be a valid index into
// that table.
bytes decode(const std::string& text, int encoding) {
    return xml_decode(text, xml_encoding_names[encoding]);
}

std::string encode(const bytes& b, int encoding) { return xml_encode(b.data(), b.size(), encoding); }

// std::mt19937 gives the same sequence for a seed on every platform, so a failing case can be
// repeated exactly. The cast keeps the low eight bits of each 32-bit output.
bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

// Each test starts and ends at level 0; the level is process-wide.
class Encodings : public ::testing::Test {
protected:
    // xml_indent adds its argument to the level and clamps at zero, so a large negative step works
    // as a reset from whatever level a test left behind.
    void SetUp() override { xml_indent(-1000); }
    void TearDown() override { xml_indent(-1000); }
};

// The calls build on one another: 0, then 3, then 3 again because adding 0 just reads the level,
// then 3 - 10 = -7, which is clamped to 0.
TEST_F(Encodings, IndentAddsClampsAndCapsTheBlanks) {
    EXPECT_EQ(xml_indent(0), "");
    EXPECT_EQ(xml_indent(3), "   ");
    EXPECT_EQ(xml_indent(0), "   ");
    EXPECT_EQ(xml_indent(-10), "");
    EXPECT_EQ(xml_indent_level, 0);
    // Only the returned blanks stop at 40; the level keeps its full value of 45. A matching
    // negative step therefore still leads back to where the caller began.
    EXPECT_EQ(xml_indent(45), std::string(40, ' '));
    EXPECT_EQ(xml_indent_level, 45);
}

TEST_F(Encodings, NamesAndIndices) {
    EXPECT_STREQ(xml_encoding_names[ENC_X_XML_ENTITY], "x-xml-entity");
    EXPECT_STREQ(xml_encoding_names[ENC_X_ZELVANE], "x-zelvane");
    EXPECT_STREQ(xml_encoding_names[ENC_X_CSV], "x-csv");
    EXPECT_STREQ(xml_encoding_names[ENC_BINARY], "binary");
    EXPECT_STREQ(xml_encoding_name(12), "x-xml-entity");
}

// Fixed texts, worked out by hand from the alphabets and group rules.
TEST_F(Encodings, KnownTexts) {
    // The expected texts include the line breaks an encoder adds, and these differ: x-zelvane
    // opens and closes with a line feed, base64 ends with "\n\r", and x-hex and base85 add nothing
    // to a short text.
    struct Case {
        bytes in;
        int encoding;
        std::string text;
    } cases[] = {
        // v = 0x434241: 6-bit values 1, 9, 52, 16 -> '!' ')' 'T' '0'
        {to_bytes("ABC"), ENC_X_ZELVANE, "\n!)T0\n"},
        {to_bytes("A"), ENC_BASE64, "QQ==\n\r"},
        {to_bytes("AB"), ENC_BASE64, "QUI=\n\r"},
        {to_bytes("ABC"), ENC_BASE64, "QUJD\n\r"},
        {bytes(4, 0), ENC_X_BASE85, "z"},
        {bytes(1, 0), ENC_X_BASE85, "z"},
        // 65 -> leading digits 0 and 65 ("0" and ")"), three pads
        {to_bytes("A"), ENC_X_BASE85, "0)___"},
        {bytes{0x00, 0x7f, 0xff}, ENC_X_HEX, "007fff"},
        {to_bytes("a<b&\"'>\x01"), ENC_X_XML_ENTITY, "a&lt;b&amp;&quot;&apos;&gt;&#001;"},
        {to_bytes("x]]>\x07y"), ENC_X_XML_CDATA, "<![CDATA[x&&endcdt;&&#07;y]]>"},
        {to_bytes("a=b\n"), ENC_QUOTED_PRINTABLE, "a=3Db=0A"},
        {to_bytes("ab,c"), ENC_X_XML_VALUES, "a,b,,,c"},
        {to_bytes(std::string("raw\0bytes", 9)), ENC_8BIT, std::string("raw\0bytes", 9)},
        {to_bytes("anything"), ENC_X_UUENCODE, ""},
    };
    // The encoding's name is added to the failure message because the loop would otherwise not
    // tell which case failed.
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.in, c.encoding), c.text) << xml_encoding_names[c.encoding];
    }
}

// 48 bytes make 16 groups of 4 characters, so the text is an opening line feed, 64 characters, the
// break of the full line and the closing line feed. With 51 bytes the 17th group starts a second
// line at offset 66. It equals the first group because the input is one repeated byte.
TEST_F(Encodings, ZelvaneLinesHoldSixteenGroups) {
    std::string text = encode(bytes(48, 'x'), ENC_X_ZELVANE);
    ASSERT_EQ(text.size(), 1 + 64 + 1 + 1u);
    EXPECT_EQ(text.substr(65), "\n\n");
    text = encode(bytes(51, 'x'), ENC_X_ZELVANE);
    EXPECT_EQ(text[65], '\n');
    EXPECT_EQ(text.substr(66), text.substr(1, 4) + "\n");
}

// A backquote is character 96, and 96 - 32 = 64, one more than a 6-bit value can hold. The left
// shifts give 4096, 1024 and 256, which vanish in the low eight bits, so the right shifts alone
// leave 16 and 4 in the second and third bytes.
TEST_F(Encodings, ZelvaneBackquoteReadsAsZeroFirstAndSixtyFourAfter) {
    // d = 64 in every position: 0 | 64 << 6, 64 >> 2 | 64 << 4, 64 >> 4 | 64 << 2 (8 bits each)
    EXPECT_EQ(decode("````", ENC_X_ZELVANE), (bytes{0x00, 0x10, 0x04}));
}

// 38 bytes fill 76 digits, so the line feed stands at offset 76 and the last byte follows it: 76 +
// 1 + 2 = 79. Decoding has to pass over that break without losing a byte.
TEST_F(Encodings, HexBreaksAfterThirtyEightBytes) {
    std::string text = encode(bytes(39, 0xab), ENC_X_HEX);
    ASSERT_EQ(text.size(), 79u);
    EXPECT_EQ(text.substr(74), "ab\nab");
    EXPECT_EQ(decode(text, ENC_X_HEX), bytes(39, 0xab));
    EXPECT_EQ(text.find('\n'), 76u);
}

// 57 bytes are 19 groups, or 76 characters. The full line gets its own "\n\r" and the end of the
// text adds another, hence two pairs in a row.
TEST_F(Encodings, Base64BreaksAfterNineteenGroups) {
    std::string text = encode(bytes(57, 0), ENC_BASE64);
    EXPECT_EQ(text, std::string(76, 'A') + "\n\r\n\r");
    // Padding is not removed: a group decodes to three bytes whatever its "=" signs, so a caller
    // that needs the exact length must get it elsewhere.
    EXPECT_EQ(decode("QQ==", ENC_BASE64), (bytes{'A', 0, 0}));
}

// 200 mod 85 is 30, so the second digit of this byte is not the pad digit and the value survives.
// The three missing bytes come back as zeros, since the text does not record how many bytes the
// last group held.
TEST_F(Encodings, Base85OneByteDecodesToFourBytes) {
    // (A byte whose value is 84 mod 85 has "_" as its second digit and cannot be told from
    // padding; the format has no way around that.)
    bytes in{0xc8};
    std::string text = encode(in, ENC_X_BASE85);
    ASSERT_EQ(text.size(), 5u);
    EXPECT_EQ(text.substr(2), "___");
    EXPECT_EQ(decode(text, ENC_X_BASE85), (bytes{0xc8, 0, 0, 0}));
}

TEST_F(Encodings, Base85LeadingDigitEightyThreeIsWrittenAsPad) {
    // 0xFFFFFFFF has 83 as its leading digit, which would read as a zero group.
    bytes ones(4, 0xff);
    std::string text = encode(ones, ENC_X_BASE85);
    EXPECT_EQ(text[0], '_');
    // The round trip shows that a leading "_" is read back as a digit, although the same character
    // is padding at the end of a short group.
    EXPECT_EQ(decode(text, ENC_X_BASE85), ones);
}

// 15 groups give the 75 characters of the first line and the 16th follows the break. The total of
// 82 leaves no room for a break at the end, unlike base64.
TEST_F(Encodings, Base85BreaksLinesAfterSeventyFiveCharacters) {
    std::string text = encode(bytes(64, 1), ENC_X_BASE85);  // 16 groups of 5
    EXPECT_EQ(text.find('\n'), 75u);
    EXPECT_EQ(text.substr(75, 2), "\n\r");
    EXPECT_EQ(text.size(), 80u + 2);
}

// The "=" of a soft break comes on top of the 74 columns. An escaped byte is never split: after 24
// escapes the line is at column 72, and a 25th would reach 75. The "=" then sits at offset 72 and
// the line feed at 73.
TEST_F(Encodings, QuotedPrintableSoftBreaks) {
    std::string text = encode(bytes(80, 'a'), ENC_QUOTED_PRINTABLE);
    EXPECT_EQ(text, std::string(74, 'a') + "=\n\r" + std::string(6, 'a'));
    text = encode(bytes(30, 0), ENC_QUOTED_PRINTABLE);  // 3 columns each: 24 fit within 72
    EXPECT_EQ(text.find('\n'), 72u + 1);
    EXPECT_EQ(decode(text, ENC_QUOTED_PRINTABLE), bytes(30, 0));
}

// Every encoding that round-trips gives back the bytes; the group encodings pad the last group
// with zero bytes.
TEST_F(Encodings, RandomBytesRoundTrip) {
    struct Case {
        int encoding;
        size_t group;  // decoded length is a multiple of this
    } cases[] = {
        {ENC_X_XML_ENTITY, 1}, {ENC_QUOTED_PRINTABLE, 1}, {ENC_BASE64, 3}, {ENC_X_ZELVANE, 3},
        {ENC_X_HEX, 1},        {ENC_X_CSV, 1},            {ENC_8BIT, 1},   {ENC_BINARY, 1},
        {ENC_X_BASE85, 4},
    };
    for (const Case& c : cases) {
        // The sizes cover empty input, every remainder of the small groups, the x-zelvane line
        // limit at 48 bytes, and texts long enough to need several lines.
        for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 47u, 48u, 100u, 1000u}) {
            // A short last group of base85 can end in the pad digit and then reads short; the
            // full groups are exact.
            if (c.encoding == ENC_X_BASE85 && n % 4) continue;
            bytes in = random_bytes(n, static_cast<unsigned>(n * 31 + c.encoding));
            bytes out = decode(encode(in, c.encoding), c.encoding);
            // Rounds n up to a whole number of groups: for n = 5 and groups of 3, (5 + 2) / 3 * 3
            // = 6. With n = 0 it stays 0.
            size_t padded = (n + c.group - 1) / c.group * c.group;
            // This must be a fatal check, because the next two lines read n bytes of the output
            // and then step to out.begin() + n.
            ASSERT_EQ(out.size(), padded) << xml_encoding_names[c.encoding] << " n=" << n;
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << xml_encoding_names[c.encoding] << " n=" << n;
            EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](unsigned char b) { return b == 0; }));
        }
    }
}

TEST_F(Encodings, CdataRoundTripsTextWithoutAmbiguousAmpersands) {
    bytes in = random_bytes(2000, 7);
    // A raw '&' before an escape or another '&' would read as the start of an escape.
    for (size_t i = 0; i + 1 < in.size(); ++i) {
        if (in[i] == '&' && (in[i + 1] == '&' || in[i + 1] < 32)) in[i] = 'x';
    }
    // "]]>" would end the section early, and random data can hardly be relied on to contain it, so
    // it is put in by hand to force the "&&endcdt;" escape.
    in.insert(in.begin() + 10, {']', ']', '>'});
    EXPECT_EQ(decode(encode(in, ENC_X_XML_CDATA), ENC_X_XML_CDATA), in);
}

// Decoding knows more names than encoding writes: '"' is written as "&quot;" but "&dquot;" is read
// too. Text after the semicolon is ignored, and numbers keep their low eight bits, so 321 gives
// 65, the letter A.
TEST_F(Encodings, EntityTable) {
    EXPECT_EQ(encode_entity('"'), "&quot;");
    EXPECT_EQ(encode_entity('-'), "&hyphen;");
    EXPECT_EQ(encode_entity(150), "&ndash;");
    EXPECT_EQ(encode_entity(160), "&nbsp;");
    EXPECT_EQ(encode_entity(215), "&times;");
    EXPECT_EQ(encode_entity(255), "&yuml;");
    EXPECT_EQ(encode_entity('A'), "&#065;");
    EXPECT_EQ(encode_entity(0), "&#000;");
    EXPECT_EQ(decode_entity("&dquot;"), '"');
    EXPECT_EQ(decode_entity("&horbar;rest"), '_');
    EXPECT_EQ(decode_entity("&eacute;"), 233);
    EXPECT_EQ(decode_entity("&#321;"), 321 & 0xff);
    EXPECT_EQ(decode_entity("&lt"), '<');  // the name ends with the text
}

TEST_F(Encodings, EntityTextDecoding) {
    struct Case {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"a&lf;b&cr;", "a\nb\r"},
        {"&#65;&amp;&lt;", "A&<"},
        {"x&#38;y", "x&#38;y"},  // '&' from a number is copied as written
        {"&#065", "A"},
        {"no entities", "no entities"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.text, ENC_X_XML_ENTITY), to_bytes(c.decoded)) << c.text;
}

TEST_F(Encodings, UnknownEntityIsCopiedAfterAWarning) {
    // The capture has to start before the decode and is ended by GetCapturedStderr, so the decode
    // must stay between the two.
    testing::internal::CaptureStderr();
    bytes out = decode("a&bogus;b", ENC_X_XML_ENTITY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown XML entity \"&bogus;\"\n");
    EXPECT_EQ(out, to_bytes("a&bogus;b"));
}

// The values stand two blanks deeper than the level, and the text ends with the level's own blanks
// so that the closing tag can follow directly. The length counts all of it: 1 + 6 + 9 + 1 + 4 =
// 21.
TEST_F(Encodings, CsvLinesUpWithTheIndentation) {
    xml_indent(4);
    bytes in{0, 128, 255};
    std::string text = encode(in, ENC_X_CSV);
    EXPECT_EQ(text, "\n      0,128,255\n    ");
    EXPECT_EQ(text.size(), 21u);
    EXPECT_EQ(xml_indent_level, 4);
    EXPECT_EQ(xml_encoded_element("pot", text, ENC_X_CSV),
              "    <pot length=21 encoding=\"x-csv\">\n      0,128,255\n    </pot>\n");
}

// 40 values split into 18, 18 and 4. A full line keeps its trailing comma, while the last value
// has none.
TEST_F(Encodings, CsvLinesHoldEighteenValuesOfThreeDigits) {
    std::string text = encode(bytes(40, 100), ENC_X_CSV);
    std::string line18;
    for (int i = 0; i < 18; ++i) line18 += "100,";
    EXPECT_EQ(text, "\n  " + line18 + "\n  " + line18 + "\n  100,100,100,100\n");
    EXPECT_EQ(decode(text, ENC_X_CSV), bytes(40, 100));
}

// Characters that are not digits just separate numbers, so "-3" reads as 3. 256 wraps to 0, and
// the long run of nines is one less than a multiple of 256, which leaves 255.
TEST_F(Encodings, CsvDecodingKeepsTheLowEightBits) {
    EXPECT_EQ(decode("junk 1, 256,-3 ,999999999999999999999", ENC_X_CSV),
              (bytes{1, 0, 3, 255}));
}

// The text encodings write floats as numbers, with few enough digits that 0.1f appears as 0.1,
// whereas x-hex works on the bytes of the value.
TEST_F(Encodings, Floats) {
    const float v[] = {1.5f, -2.25f, 0.1f};
    EXPECT_EQ(xml_encode(v, 3, ENC_X_CSV), "\n  1.5,-2.25,0.1\n");
    EXPECT_EQ(xml_encode(v, 3, ENC_X_XML_VALUES), "1.5,-2.25,0.1");
    // 1.5f is 0x3FC00000: little-endian bytes 00 00 c0 3f.
    EXPECT_EQ(xml_encode(v, 1, ENC_X_HEX), "0000c03f");
}

// The name may be followed by more text, so a caller can pass the rest of an element starting at
// its attribute value. A name cut short does not match, and an unknown one falls back to entity
// decoding, which turns "&lt;" into "<".
TEST_F(Encodings, DecoderIsChosenByNamePrefix) {
    EXPECT_EQ(xml_decode("1,2", "x-csv\">1,2</a>"), (bytes{1, 2}));
    EXPECT_EQ(xml_decode("0a0b", "x-hex"), (bytes{10, 11}));
    EXPECT_EQ(xml_decode("1,2", "x-cs"), to_bytes("1,2"));
    EXPECT_EQ(xml_decode("&lt;", "nonsense"), to_bytes("<"));
}

// Commas and blanks in the data are lost along with the separators: "ab,c" is written as "a,b,,,c"
// and would read back as "abc". That is why this encoding is absent from the round-trip test.
TEST_F(Encodings, ValuesDecodingSkipsBlanksAndCommas) {
    EXPECT_EQ(decode(" a, b ,\nc", ENC_X_XML_VALUES), to_bytes("abc"));
}

TEST_F(Encodings, DecodersSkipWhatTheyCannotUse) {
    // A lone digit counts as a whole byte once something other than a digit follows it, so "0 b"
    // gives 0x00 and 0x0b instead of 0x0b alone.
    EXPECT_EQ(decode("  0a zz 0 b\n", ENC_X_HEX), (bytes{0x0a, 0x00, 0x0b}));
    EXPECT_EQ(decode("\n\r QUJD\n\r", ENC_BASE64), to_bytes("ABC"));
    EXPECT_EQ(decode("\x01\n!)T0\n\x7f", ENC_X_ZELVANE), to_bytes("ABC"));
    EXPECT_EQ(decode("=4", ENC_QUOTED_PRINTABLE), bytes{4});
}

TEST_F(Encodings, ElementReader) {
    bytes out;
    ASSERT_EQ(xml_decode_element("head <data length=6 encoding=\"x-zelvane\">\n!)T0\n</data>", "data", out), 0);
    EXPECT_EQ(out, to_bytes("ABC"));

    struct Case {
        const char* text;
    } broken[] = {
        {"<data>1,2</data>"},                          // no blank after the name
        {"<data length=3 encoding=\"x-csv\">1,2,3"},    // no closing tag
        {"<data length=3>1,2,3</data>"},               // no encoding attribute
        {"</data> <data length=3 >1</dat>"},
    };
    for (const Case& c : broken) {
        // Refilled before each call so that the second check can show that a failed read leaves
        // the caller's bytes untouched.
        out = {9};
        EXPECT_EQ(xml_decode_element(c.text, "data", out), -112) << c.text;
        EXPECT_EQ(out, bytes{9});
    }
}

}  // namespace
