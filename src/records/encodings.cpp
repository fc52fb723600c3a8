// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/encodings.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Turns arrays of bytes or floats into text for an XML element, and such text back into bytes.
// Encoding starts from a number and decoding from a name; this table links the two, so its order
// must match the ENC_ constants. The float and byte entry points write the two value-list forms
// themselves and pass the rest to one byte-level dispatcher. Decoders report no errors: they skip
// or zero what they don't know, and only the element search can fail. The base64, base85 and
// zelvane decoders return whole groups, so zero bytes can follow the data. The indentation level
// is shared state that the CSV encoder moves while it runs.
const char* const xml_encoding_names[NUM_XML_ENCODINGS] = {
    "x-xml-entity", "x-xml-cdata", "x-xml-values", "quoted-printable", "base64", "x-base85",
    "x-zelvane",    "x-hex",       "x-csv",        "x-uuencode",       "8bit",   "binary",
};

// Current nesting depth in spaces, changed through xml_indent. It is a plain int without a lock,
// so calls that indent or write CSV must not run at the same time on two threads.
int xml_indent_level = 0;

namespace {

// Caps the width of the indentation but not the level: at level 46 a line still gets 40 spaces,
// and stepping back by 2 leaves 44, so paired steps stay balanced.
constexpr int MAX_INDENT = 40;

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 85 characters: the backquote is index 77, "z" (a zero group) 83 and "_" (padding) 84.
const char base85_alphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy!#$()*+,-./:;=?@^`{|}~z_";
// The index of a character is its digit value, so a lost or doubled character would shift the
// digits after it and change the meaning of the "z" and "_" indices below.
static_assert(sizeof base85_alphabet - 1 == 85, "base85 has 85 digits");
constexpr int BASE85_ZERO = 83;
constexpr int BASE85_PAD = 84;

using bytes = std::vector<unsigned char>;

int indent_width() { return xml_indent_level < MAX_INDENT ? xml_indent_level : MAX_INDENT; }

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Accepts both cases because the encoders differ: hex writes lower-case digits, quoted-printable
// upper-case ones. The -1 for other characters is what the decoders use to find the end of a
// number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base85_index(char c) {
    // The length 85 leaves out the terminating zero of the array, so a zero byte in the text gives
    // -1 and not index 85.
    const char* p = static_cast<const char*>(memchr(base85_alphabet, c, 85));
    return p ? static_cast<int>(p - base85_alphabet) : -1;
}

// ---- encoders working on bytes ----

std::string encode_entities(const unsigned char* b, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = b[i];
        // Three digits at least, so a line feed becomes "&#010;". The longest form, "&#255;",
        // needs 7 of the 8 bytes with its terminator.
        if (c < 32 || c > 126) {
            char buf[8];
            snprintf(buf, sizeof buf, "&#%.3d;", c);
            out += buf;
        } else if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
            out += encode_entity(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string encode_cdata(const unsigned char* b, size_t n) {
    std::string out = "<![CDATA[";
    for (size_t i = 0; i < n; ++i) {
        // Entities have no meaning inside CDATA, so this form has its own escape, marked by a
        // doubled ampersand: byte 10 becomes "&&#10;". Bytes from 127 up are copied unchanged,
        // unlike in encode_entities.
        if (b[i] < 32) {
            char buf[8];
            snprintf(buf, sizeof buf, "&&#%.2d;", b[i]);
            // A literal "]]>" in the data would close the section early, so its three bytes are
            // replaced together and the index skips the other two.
            out += buf;
        } else if (i + 2 < n && b[i] == ']' && b[i + 1] == ']' && b[i + 2] == '>') {
            out += "&&endcdt;";
            i += 2;
        } else {
            out += static_cast<char>(b[i]);
        }
    }
    out += "]]>";
    return out;
}

std::string encode_quoted_printable(const unsigned char* b, size_t n) {
    // Line feed comes before carriage return, and decode_quoted_printable looks for exactly this
    // order. Changing one side alone would turn each break into a stray byte.
    static const char soft_break[] = "=\n\r";
    std::string out;
    int column = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = b[i];
        if (c >= 32 && c <= 126 && c != '=') {
            // A line holds up to 74 plain characters; the 75th goes to the next line and counts as
            // its column 1.
            if (++column > 74) {
                out += soft_break;
                column = 1;
            }
            out += static_cast<char>(c);
        } else {
            column += 3;
            // An escape takes three columns and must not be split by a break. After 69 plain
            // characters it ends at column 72 and fits; after 70 it would reach 73, so the break
            // comes first and the escape fills columns 1 to 3.
            if (column > 72) {
                out += soft_break;
                column = 3;
            }
            char buf[4];
            snprintf(buf, sizeof buf, "=%.2X", c);
            out += buf;
        }
    }
    return out;
}

std::string encode_base64(const unsigned char* b, size_t n) {
    std::string out;
    out.reserve(n / 3 * 4 + n / 57 * 2 + 8);
    size_t groups = 0;
    for (size_t i = 0; i < n; i += 3) {
        size_t k = n - i < 3 ? n - i : 3;
        unsigned b0 = b[i], b1 = k > 1 ? b[i + 1] : 0, b2 = k > 2 ? b[i + 2] : 0;
        out += base64_alphabet[b0 >> 2];
        out += base64_alphabet[(b0 & 3) << 4 | b1 >> 4];
        // Missing bytes were read as zero, and "=" marks the places that hold none of the data.
        // The single byte 77 gives the indices 19 and 16, then two pads: "TQ==".
        out += k > 1 ? base64_alphabet[(b1 & 15) << 2 | b2 >> 6] : '=';
        out += k > 2 ? base64_alphabet[b2 & 63] : '=';
        // 19 groups are 76 characters, or 57 bytes of input. The break falls between groups
        // because decode_base64 starts a new group on each line.
        if (++groups % 19 == 0) out += "\n\r";
    }
    // Added even after a full line, so 57 bytes end in two breaks and empty input gives one break
    // alone.
    out += "\n\r";
    return out;
}

std::string encode_base85(const unsigned char* b, size_t n) {
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < n; i += 4) {
        size_t k = n - i < 4 ? n - i : 4;
        uint32_t v = 0;
        for (size_t j = 0; j < k; ++j) v = v << 8 | b[i + j];
        // Tested before a group, never inside one, since the decoder doesn't join groups across
        // lines. A line that has reached 74 still takes five more characters, so 79 is the
        // longest.
        if (line > 74) {
            out += "\n\r";
            line = 0;
        }
        // Four zero bytes shrink to one character. A short last group of zeros takes this path too
        // and decodes to four zero bytes, just as a padded group would.
        if (v == 0) {
            out += base85_alphabet[BASE85_ZERO];
            ++line;
            continue;
        }
        // The missing bytes become the low digits, which the padding then replaces.
        for (size_t j = k; j < 4; ++j) v *= (j == 3 ? 84 : 85);
        int d[5];
        // The last digit has base 84, not 85, so it stays below the index of "_" and a full group
        // never ends in the padding character. The decoder must use the same mixed bases.
        d[4] = static_cast<int>(v % 84);
        v /= 84;
        for (int j = 3; j >= 0; --j) {
            d[j] = static_cast<int>(v % 85);
            v /= 85;
        }
        // A leading "z" would read as a zero group.
        if (d[0] == BASE85_ZERO) d[0] = BASE85_PAD;
        // k bytes need k + 1 digits. The single byte 255 gives the digits 3 and 0 and three pads:
        // "30___".
        for (size_t j = 0; j < 5; ++j) out += j < k + 1 ? base85_alphabet[d[j]] : '_';
        line += 5;
    }
    return out;
}

std::string encode_zelvane(const unsigned char* b, size_t n) {
    std::string out = "\n";
    out.reserve(n / 3 * 4 + n / 48 + 8);
    size_t groups = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Bytes are packed low byte first, the reverse of base64, and the six-bit digits also
        // leave from the low end.
        uint32_t v = b[i];
        if (i + 1 < n) v |= static_cast<uint32_t>(b[i + 1]) << 8;
        if (i + 2 < n) v |= static_cast<uint32_t>(b[i + 2]) << 16;
        // The bytes 1, 2, 3 make 197121, whose digits are 1, 8, 48 and 0, written as "!(P" and a
        // space. A space is thus a digit, so indentation put in front of a line would be decoded
        // as data.
        for (int shift = 0; shift < 24; shift += 6) out += static_cast<char>(32 + (v >> shift & 63));
        // 16 groups make lines of 64 characters for 48 bytes.
        if (++groups % 16 == 0) out += '\n';
    }
    out += '\n';
    return out;
}

std::string encode_hex(const unsigned char* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2 + n / 38 + 1);
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
        // 38 bytes make lines of 76 characters; a pair is never split, as the break follows the
        // second digit.
        if ((i + 1) % 38 == 0) out += '\n';
    }
    return out;
}

// Comma-separated values on lines that, with the indentation, stay within 73 characters; the
// indentation is two deeper than the element, and the text ends at the element's own level so
// that its closing tag lines up.
template <class Format>
std::string encode_csv(size_t n, Format value_text) {
    std::string out = "\n";
    // This raises the shared level by 2, and the call with -2 at the end takes it back. A return
    // between the two would leave later elements indented too deep.
    out += xml_indent(2);
    size_t line = 0;
    for (size_t i = 0; i < n; ++i) {
        std::string v = value_text(i);
        out += v;
        // Leaves before the comma and the wrap test, so the list has no trailing comma and no
        // empty last line.
        if (i + 1 == n) break;
        out += ',';
        line += v.size() + 1;
        // The count includes the commas. With an indentation of 2 and values of three digits, each
        // takes 4, and the line breaks after the 18th: 72 + 2 is above 73.
        if (line + static_cast<size_t>(indent_width()) > 73) {
            out += '\n';
            out += xml_indent(0);
            line = 0;
        }
    }
    out += '\n';
    out += xml_indent(-2);
    return out;
}

// No spaces or line breaks are added, so the indentation level plays no part here.
template <class Format>
std::string encode_comma_list(size_t n, Format value_text) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += value_text(i);
    }
    return out;
}

// The CSV and value-list forms depend on the element type, so the xml_encode overloads handle them
// before coming here. An unknown number ends up as entities, which agrees with the name
// xml_encoding_name gives it.
std::string encode_raw_bytes(const unsigned char* b, size_t n, int encoding) {
    switch (encoding) {
    case ENC_X_XML_CDATA: return encode_cdata(b, n);
    case ENC_QUOTED_PRINTABLE: return encode_quoted_printable(b, n);
    case ENC_BASE64: return encode_base64(b, n);
    case ENC_X_BASE85: return encode_base85(b, n);
    case ENC_X_ZELVANE: return encode_zelvane(b, n);
    case ENC_X_HEX: return encode_hex(b, n);
    case ENC_X_UUENCODE: return std::string();
    case ENC_8BIT:
    case ENC_BINARY: return std::string(reinterpret_cast<const char*>(b), n);
    default: return encode_entities(b, n);
    }
}

// "%g" keeps six significant digits, so 1234567 becomes "1.23457e+06". The encodings that work on
// the raw bytes keep the full value.
std::string float_text(float v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

// ---- decoders ----

bytes decode_entities(std::string_view t) {
    bytes out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '&') {
            out.push_back(static_cast<unsigned char>(t[i++]));
            continue;
        }
        std::string_view at = t.substr(i);
        unsigned char c = decode_entity(at);
        // An '&' from decode_entity is ambiguous: it can be the decoded "&amp;" or mean that
        // nothing was recognized. Comparing the source text tells the two apart.
        if (c != '&' || at.compare(0, 5, "&amp;") == 0) {
            out.push_back(c);
            size_t semi = t.find(';', i);
            // Continues after the next semicolon; if there is none, the rest of the text counts as
            // part of the entity.
            i = semi == std::string_view::npos ? t.size() : semi + 1;
        } else {
            // Not an entity we know: the rest of its text is copied as it stands.
            out.push_back('&');
            ++i;
        }
    }
    return out;
}

bytes decode_cdata(std::string_view t) {
    // Both markers are optional and removed independently, so bare content decodes as well.
    if (t.compare(0, 9, "<![CDATA[") == 0) t.remove_prefix(9);
    if (t.size() >= 3 && t.compare(t.size() - 3, 3, "]]>") == 0) t.remove_suffix(3);
    bytes out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        // Tested before the general "&&" case because it stands for three bytes, while that branch
        // produces one.
        if (t.compare(i, 9, "&&endcdt;") == 0) {
            out.insert(out.end(), {']', ']', '>'});
            i += 9;
        } else if (t[i] == '&' && i + 1 < t.size() && t[i + 1] == '&') {
            // The first ampersand is only the escape mark, so the entity starts at the second:
            // "&&#10;" is read as "&#10;". A single ampersand is ordinary data in this form.
            std::string_view at = t.substr(i + 1);
            unsigned char c = decode_entity(at);
            if (c != '&' || at.compare(0, 5, "&amp;") == 0) {
                out.push_back(c);
                size_t semi = t.find(';', i + 1);
                i = semi == std::string_view::npos ? t.size() : semi + 1;
            } else {
                out.push_back('&');
                ++i;
            }
        } else {
            out.push_back(static_cast<unsigned char>(t[i++]));
        }
    }
    return out;
}

bytes decode_value_chars(std::string_view t) {
    bytes out;
    for (char c : t) {
        // Drops separators and white space and keeps each other character as one byte: "a, b"
        // gives two bytes.
        if (c != ',' && !isspace(static_cast<unsigned char>(c))) out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

bytes decode_quoted_printable(std::string_view t) {
    bytes out;
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '=') {
            out.push_back(static_cast<unsigned char>(t[i++]));
            continue;
        }
        // A soft break adds no byte. It has to be tested before the hex digits, or it would be
        // read as an escape with the value 0.
        if (i + 2 < t.size() && t[i + 1] == '\n' && t[i + 2] == '\r') {
            i += 3;
            continue;
        }
        unsigned value = 0;
        // Takes up to two digits, so "=3D" gives 61. A character that isn't a hex digit ends the
        // number early, but the position still moves three characters on, or to the end of the
        // text.
        for (size_t j = i + 1; j < i + 3 && j < t.size() && hex_value(t[j]) >= 0; ++j)
            value = value << 4 | static_cast<unsigned>(hex_value(t[j]));
        out.push_back(static_cast<unsigned char>(value));
        i = i + 3 < t.size() ? i + 3 : t.size();
    }
    return out;
}

// The line-oriented decoders: before each line, skip what `skippable` says; the line then runs to
// the first line feed, carriage return or the end, and `decode_line` takes groups from it.
template <class Skip, class DecodeLine>
bytes decode_lines(std::string_view t, Skip skippable, DecodeLine decode_line) {
    bytes out;
    size_t i = 0;
    for (;;) {
        while (i < t.size() && skippable(t[i])) ++i;
        // The position is left on the line end after each line, so the skip test must accept line
        // feed and carriage return. If it didn't, the loop would stay on an empty line forever.
        if (i >= t.size()) return out;
        size_t end = i;
        while (end < t.size() && !is_line_end(t[end])) ++end;
        decode_line(t.substr(i, end - i), out);
        i = end;
    }
}

// Reads a character of a group that may run past the line; the end of the text reads as a zero
// byte, as a zero-terminated text would.
char group_char(std::string_view t, size_t line_start, size_t pos) {
    return line_start + pos < t.size() ? t[line_start + pos] : '\0';
}

bytes decode_base64(std::string_view t) {
    auto not_base64 = [](char c) { return !(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='); };
    auto value = [](char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
        if (c == '+') return 62;
        if (c == '/') return 63;
        // Padding and foreign characters inside a line count as zero bits, so they keep the places
        // of the other digits.
        return 0;
    };
    return decode_lines(t, not_base64, [&](std::string_view line, bytes& out) {
        // A single character left over is too short for a byte and is dropped. The break at the
        // bottom keeps g from passing the line size, where the unsigned subtraction would wrap
        // round.
        for (size_t g = 0; line.size() - g >= 2; g += 4) {
            unsigned x[4];
            for (size_t j = 0; j < 4; ++j) x[j] = g + j < line.size() ? value(line[g + j]) : 0;
            // Three bytes are written for each group, padded or not: "TQ==" gives 77, 0, 0.
            out.push_back(static_cast<unsigned char>(x[0] << 2 | x[1] >> 4));
            out.push_back(static_cast<unsigned char>(x[1] << 4 | x[2] >> 2));
            out.push_back(static_cast<unsigned char>(x[2] << 6 | x[3]));
            if (g + 4 >= line.size()) break;
        }
    });
}

bytes decode_base85(std::string_view t) {
    auto not_base85 = [](char c) { return base85_index(c) < 0; };
    return decode_lines(t, not_base85, [](std::string_view line, bytes& out) {
        size_t g = 0;
        while (g < line.size()) {
            // Only the start of a group is tested: at a later place "z" is the ordinary digit 83.
            if (line[g] == base85_alphabet[BASE85_ZERO]) {
                out.insert(out.end(), 4, 0);
                ++g;
                continue;
            }
            size_t m = line.size() - g < 5 ? line.size() - g : 5;
            std::string_view group = line.substr(g, m);
            // A group cut short by the line end has its fifth character outside the line, so no
            // padding run.
            size_t pad = 0;
            while (m == 5 && pad < m && group[m - 1 - pad] == '_') ++pad;
            size_t digits = 5 - pad < m ? 5 - pad : m;
            // Five arbitrary digits can exceed 32 bits, so the sum is kept in 64 and the low 32
            // are written out.
            uint64_t v = 0;
            for (size_t j = 0; j < digits; ++j) {
                int d = (j == 0 && group[j] == '_') ? BASE85_ZERO : base85_index(group[j]);
                if (d < 0) d = 0;
                v = v * (j == 4 ? 84 : 85) + static_cast<uint64_t>(d);
            }
            // Moves the bytes that are present to the top of the group. "30___" has two digits
            // worth 255 and three pads; shifted by 24 bits it gives 255, 0, 0, 0.
            v <<= 8 * pad;
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
            g += m;
        }
    });
}

bytes decode_zelvane(std::string_view t) {
    auto outside = [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u < 32 || u > 96;
    };
    bytes out;
    out.reserve(t.size() / 4 * 3 + 3);
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && outside(t[i])) ++i;
        if (i >= t.size()) break;
        size_t end = i;
        while (end < t.size() && !is_line_end(t[end])) ++end;
        for (size_t g = i; end - g >= 2; g += 4) {
            unsigned d[4];
            // The lookup goes by the whole text and not the line, so a group cut short by a line
            // end takes its missing characters from beyond it.
            for (size_t j = 0; j < 4; ++j) d[j] = static_cast<unsigned char>(group_char(t, g, j) - 32);
            out.push_back(static_cast<unsigned char>((d[0] & 63) | d[1] << 6));
            out.push_back(static_cast<unsigned char>(d[1] >> 2 | d[2] << 4));
            out.push_back(static_cast<unsigned char>(d[2] >> 4 | d[3] << 2));
            if (g + 4 >= end) break;
        }
        i = end;
    }
    return out;
}

bytes decode_hex(std::string_view t) {
    bytes out;
    out.reserve(t.size() / 2);
    size_t i = 0;
    for (;;) {
        while (i < t.size() && hex_value(t[i]) < 0) ++i;
        if (i >= t.size()) return out;
        unsigned value = static_cast<unsigned>(hex_value(t[i++]));
        // A lone digit is a byte of its own: "4 1f" gives 4 and 31. Line breaks therefore matter
        // only between pairs.
        if (i < t.size() && hex_value(t[i]) >= 0) value = value << 4 | static_cast<unsigned>(hex_value(t[i++]));
        out.push_back(static_cast<unsigned char>(value));
    }
}

bytes decode_csv(std::string_view t) {
    bytes out;
    size_t i = 0;
    for (;;) {
        while (i < t.size() && !isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i >= t.size()) return out;
        unsigned value = 0;  // only the low eight bits are kept
        // Reducing after each digit keeps a long run from overflowing: 300 passes through 3 and 30
        // and ends as 44. Signs and points are mere separators, so "1.5" gives the two bytes 1 and
        // 5.
        for (; i < t.size() && isdigit(static_cast<unsigned char>(t[i])); ++i)
            value = (value * 10 + static_cast<unsigned>(t[i] - '0')) & 0xFF;
        out.push_back(static_cast<unsigned char>(value));
    }
}

}  // namespace

const char* xml_encoding_name(int encoding) {
    if (encoding < 0 || encoding >= NUM_XML_ENCODINGS) return xml_encoding_names[ENC_X_XML_ENTITY];
    return xml_encoding_names[encoding];
}

// Changes the level first and then returns the indentation for the new one; a delta of 0 just
// reads it. Steps below zero stop at 0, so a later step up starts from there.
std::string xml_indent(int delta) {
    xml_indent_level += delta;
    if (xml_indent_level < 0) xml_indent_level = 0;
    return std::string(static_cast<size_t>(indent_width()), ' ');
}

std::string xml_encode(const unsigned char* values, size_t count, int encoding) {
    if (encoding == ENC_X_CSV) {
        return encode_csv(count, [&](size_t i) { return std::to_string(static_cast<unsigned>(values[i])); });
    }
    if (encoding == ENC_X_XML_VALUES) {
        return encode_comma_list(count, [&](size_t i) { return std::string(1, static_cast<char>(values[i])); });
    }
    return encode_raw_bytes(values, count, encoding);
}

// Goes through unsigned values, so a char of -1 is written as 255 in CSV.
std::string xml_encode(const char* values, size_t count, int encoding) {
    return xml_encode(reinterpret_cast<const unsigned char*>(values), count, encoding);
}

std::string xml_encode(const float* values, size_t count, int encoding) {
    if (encoding == ENC_X_CSV) return encode_csv(count, [&](size_t i) { return float_text(values[i]); });
    if (encoding == ENC_X_XML_VALUES) return encode_comma_list(count, [&](size_t i) { return float_text(values[i]); });
    // Four little-endian bytes per value: the memory order of this platform.
    static_assert(sizeof(float) == 4, "IEEE single precision");
    // The byte count is four times the value count. A 0.0f is four zero bytes and so becomes a
    // single "z" in base85.
    return encode_raw_bytes(reinterpret_cast<const unsigned char*>(values), count * sizeof(float), encoding);
}

std::vector<unsigned char> xml_decode(std::string_view text, std::string_view encoding_name) {
    int encoding = ENC_X_XML_ENTITY;
    for (int i = 0; i < NUM_XML_ENCODINGS; ++i) {
        // Compares just the start of the given text, since xml_decode_element passes everything
        // after the opening quote. A new name must not begin with one that stands earlier in the
        // table, or the earlier one would win. Unknown names are decoded as entities.
        if (encoding_name.compare(0, strlen(xml_encoding_names[i]), xml_encoding_names[i]) == 0) {
            encoding = i;
            break;
        }
    }
    switch (encoding) {
    case ENC_X_XML_CDATA: return decode_cdata(text);
    case ENC_X_XML_VALUES: return decode_value_chars(text);
    case ENC_QUOTED_PRINTABLE: return decode_quoted_printable(text);
    case ENC_BASE64: return decode_base64(text);
    case ENC_X_BASE85: return decode_base85(text);
    case ENC_X_ZELVANE: return decode_zelvane(text);
    case ENC_X_HEX: return decode_hex(text);
    case ENC_X_CSV: return decode_csv(text);
    case ENC_X_UUENCODE: return {};
    case ENC_8BIT:
    case ENC_BINARY: return bytes(text.begin(), text.end());
    default: return decode_entities(text);
    }
}

std::string xml_encoded_element(const char* name, const std::string& encoded, int encoding) {
    // The text must have been encoded at this same level: CSV text ends with the element's
    // indentation, which the closing tag then follows.
    std::string out = xml_indent(0);
    out += '<';
    out += name;
    out += " length=";
    // This is the length of the encoded text, not the number of values, and xml_decode_element
    // doesn't read it.
    out += std::to_string(encoded.size());
    out += " encoding=\"";
    out += xml_encoding_name(encoding);
    out += "\">";
    out += encoded;
    out += "</";
    out += name;
    out += ">\n";
    return out;
}

int xml_decode_element(std::string_view text, const char* name, std::vector<unsigned char>& out) {
    // The space after the name keeps "<a " from matching a longer name such as "<ab ", so the tag
    // needs at least one attribute to be found.
    const std::string start_tag = std::string("<") + name + " ";
    const std::string end_tag = std::string("</") + name;
    size_t start = text.find(start_tag);
    // A missing start tag, closing tag or encoding attribute gives the same -112, and out keeps
    // its old content.
    if (start == std::string_view::npos) return -112;
    size_t end = text.find(end_tag, start);
    if (end == std::string_view::npos) return -112;
    size_t attr = text.find("encoding=\"", start);
    if (attr == std::string_view::npos) return -112;
    size_t body = text.find('>', start);
    // A '>' only at or after the closing tag leaves no encoded text.
    body = body == std::string_view::npos || body + 1 > end ? end : body + 1;
    // The 10 is the length of the searched text up to and including the opening quote, so the
    // encoding name starts right there.
    out = xml_decode(text.substr(body, end - body), text.substr(attr + 10));
    return 0;
}
