// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/parse.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const int TAG_BUF = 256;        // a tag the parser reads for itself, and numeric values
const int STR_BUF = 64000;      // the text of a string element
// Has to exceed the 33 characters and terminating zero that skip_comment holds before it drops
// some.
const int COMMENT_WINDOW = 256;
const int LINE_STR_BUF = 1024;  // the line reader's work buffer

// isspace is defined for EOF and unsigned char values only; the range test also keeps bytes from
// 0x80 up from counting as blanks in some locales.
bool is_space(int c) { return c >= 0 && c < 0x80 && std::isspace(c); }

// The length of a tag's element name: what comes before its attributes.
size_t name_length(const char* tag) { return strcspn(tag, " \t\r\n"); }

// Whether tag is start_tag written as an empty element, <t/> or <t a="1"/>.
bool is_empty_element(const char* tag, const char* start_tag) {
    size_t len = strlen(tag);
    if (len == 0 || tag[len - 1] != '/') return false;
    size_t n = std::min(name_length(tag), len - 1);
    return strlen(start_tag) == n && strncmp(tag, start_tag, n) == 0;
}

// The end tag of an element as get() returns it.
std::string end_tag_of(const char* start_tag) { return std::string("/") + start_tag; }

// The end tag that closes the element a start tag opens: its name alone, since an end tag
// carries no attributes. Empty for an end tag or an empty element, which open nothing.
std::string closing_tag_of(const char* tag) {
    size_t len = strlen(tag);
    if (tag[0] == '/' || (len > 0 && tag[len - 1] == '/')) return "";
    return end_tag_of(std::string(tag, name_length(tag)).c_str());
}

}  // namespace

// ---- pull parser ----------------------------------------------------------------------------

// A client may write <checkpoint_period unit="s">: that element is still the one it names.
bool opens_element(const char* tag, const char* name) {
    size_t len = strlen(tag);
    if (len > 0 && tag[len - 1] == '/') return false;
    size_t n = name_length(tag);
    return strlen(name) == n && strncmp(tag, name, n) == 0;
}

XML_PARSER::XML_PARSER(MIOFILE* in) : f(in) {}

// Starts after the opening "!--", whose dashes are not in the window, so "<!-->" does not count as
// a complete comment.
bool XML_PARSER::skip_comment() {
    // The window keeps the last characters only, so a long comment needs no long buffer;
    // dropping 16 of 33 keeps enough for a "-->" that straddles the drop.
    char window[COMMENT_WINDOW];
    int n = 0;
    window[0] = 0;
    for (;;) {
        int c = f->_getc();
        if (c == -1) return true;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        if (strstr(window, "-->")) return false;
        if (n > 32) {
            memmove(window, window + 16, n - 16 + 1);
            n -= 16;
        }
    }
}

bool XML_PARSER::scan_tag(char* buf, int len, bool& comment) {
    comment = false;
    int stored = 0;
    int read = 0;
    // The first three characters are kept apart from buf, so a comment is recognised even when buf
    // is too short to hold "!--".
    char first3[4] = {0, 0, 0, 0};
    for (;;) {
        int c = f->_getc();
        if (c == -1) return true;
        if (c == '>') break;
        if (read < 3) first3[read] = static_cast<char>(c);
        read++;
        // Characters beyond len-1 are read but not stored: the stream still ends up after the '>'
        // and the next item starts in the right place.
        if (stored < len - 1) buf[stored++] = static_cast<char>(c);
        if (read == 3 && strcmp(first3, "!--") == 0) {
            comment = true;
            return skip_comment();
        }
    }
    if (len > 0) buf[stored] = 0;
    return false;
}

// Text that runs into the end of input without a following '<' is reported as end of input, and
// buf is then left unterminated.
bool XML_PARSER::copy_text(int first, char* buf, int len) {
    int stored = 0;
    int c = first;
    for (;;) {
        if (stored < len - 1) buf[stored++] = static_cast<char>(c);
        c = f->_getc();
        if (c == -1) return true;
        if (c == '<') {
            // The '<' goes back so that the next get() sees the start of a tag.
            f->ungetc(c);
            break;
        }
    }
    if (len > 0) buf[stored] = 0;
    return false;
}

bool XML_PARSER::get(char* buf, int len, bool& is_tag) {
    for (;;) {
        int c;
        do {
            c = f->_getc();
        } while (is_space(c));
        if (c == -1) return true;
        if (c == '<') {
            bool comment;
            if (scan_tag(buf, len, comment)) return true;
            // A comment yields no item, so one between a value and its end tag goes unnoticed by
            // the typed readers.
            if (comment) continue;
            is_tag = true;
        } else {
            if (copy_text(c, buf, len)) return true;
            is_tag = false;
        }
        if (len > 0) strip_whitespace(buf);
        return false;
    }
}

bool XML_PARSER::parse_start(const char* start_tag) {
    char tag[TAG_BUF];
    bool is_tag;
    if (get(tag, sizeof(tag), is_tag) || !is_tag) return false;
    if (strstr(tag, "?xml")) {
        if (get(tag, sizeof(tag), is_tag) || !is_tag) return false;
    }
    return opens_element(tag, start_tag);
}

bool XML_PARSER::expect_end_tag(const char* end_tag) {
    char tag[TAG_BUF];
    bool is_tag;
    if (get(tag, sizeof(tag), is_tag)) return false;
    return is_tag && strcmp(tag, end_tag) == 0;
}

template <typename T, typename Convert>
bool XML_PARSER::parse_number(const char* parsed_tag, const char* start_tag, T& value, Convert convert) {
    if (!opens_element(parsed_tag, start_tag)) return false;
    std::string end_tag = end_tag_of(start_tag);
    char text[TAG_BUF];
    bool is_tag;
    if (get(text, sizeof(text), is_tag)) return false;
    if (is_tag) {
        if (strcmp(text, end_tag.c_str()) != 0) return false;
        value = 0;
        return true;
    }
    char* end;
    value = convert(text, &end);
    if (*end) return false;
    return expect_end_tag(end_tag.c_str());
}

bool XML_PARSER::parse_int(const char* parsed_tag, const char* start_tag, int& value) {
    // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8.
    return parse_number(parsed_tag, start_tag, value,
                        [](const char* text, char** end) { return static_cast<int>(strtol(text, end, 0)); });
}

bool XML_PARSER::parse_double(const char* parsed_tag, const char* start_tag, double& value) {
    return parse_number(parsed_tag, start_tag, value, [](const char* text, char** end) { return strtod(text, end); });
}

bool XML_PARSER::parse_bool(const char* parsed_tag, const char* start_tag, bool& value) {
    if (is_empty_element(parsed_tag, start_tag)) {
        value = true;
        return true;
    }
    if (!opens_element(parsed_tag, start_tag)) return false;
    char text[TAG_BUF];
    bool is_tag;
    if (get(text, sizeof(text), is_tag) || is_tag) return false;
    char* end;
    value = strtol(text, &end, 0) != 0;
    if (*end) return false;
    return expect_end_tag(end_tag_of(start_tag).c_str());
}

bool XML_PARSER::parse_str(const char* parsed_tag, const char* start_tag, char* buf, int len) {
    if (is_empty_element(parsed_tag, start_tag)) {
        if (len > 0) buf[0] = 0;
        return true;
    }
    if (!opens_element(parsed_tag, start_tag)) return false;
    std::string end_tag = end_tag_of(start_tag);
    std::vector<char> text(STR_BUF);
    bool is_tag;
    if (get(text.data(), STR_BUF, is_tag)) return false;
    if (is_tag) {
        if (strcmp(text.data(), end_tag.c_str()) != 0) return false;
        if (len > 0) buf[0] = 0;
        return true;
    }
    if (!expect_end_tag(end_tag.c_str())) return false;
    strlcpy(buf, text.data(), len > 0 ? len : 0);
    return true;
}

// For <a><b>x</b></a> called with "a", the stack grows to "/a", "/b"; the text x is passed over,
// "/b" and "/a" are popped, and the empty stack ends the loop. An empty element pushes nothing, so
// nothing is consumed.
void XML_PARSER::skip_unexpected(const char* start_tag, bool verbose, const char* where) {
    // Nested elements are tracked by their end tags rather than by recursion, so that a
    // deeply nested file cannot exhaust the stack.
    std::vector<std::string> open;
    const char* tag = start_tag;
    char item[TAG_BUF];
    for (;;) {
        if (tag) {
            if (verbose) fprintf(stderr, "Unrecognized XML in %s: %s\n", where, tag);
            std::string closing = closing_tag_of(tag);
            if (!closing.empty()) open.push_back(closing);
            tag = nullptr;
        }
        if (open.empty()) return;
        bool is_tag;
        if (get(item, sizeof(item), is_tag)) return;
        if (verbose) fprintf(stderr, "Skipping: %s\n", item);
        if (!is_tag) continue;
        if (open.back() == item) {
            open.pop_back();
        } else {
            // tag points into item, which holds until the next get(); the top of the loop uses it
            // and clears it before that. An end tag that does not match goes the same way but
            // opens nothing.
            tag = item;
        }
    }
}

// ---- line readers ---------------------------------------------------------------------------

bool match_tag(const char* text, const char* tag) { return strstr(text, tag) != nullptr; }

// Text without digits after the tag gives 0 and still returns true; only a missing tag returns
// false.
bool parse_int(const char* text, const char* tag, int& value) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    value = static_cast<int>(strtol(p + strlen(tag), nullptr, 0));
    return true;
}

bool parse_double(const char* text, const char* tag, double& value) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    // strtod, not atof: Windows' atof reads "nan" and "inf" as 0, its strtod reads them as glibc does.
    double v = strtod(p + strlen(tag), nullptr);
    // The result is held in v until this test, so "nan" or "inf" cannot replace the caller's
    // previous value.
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

bool parse_str(const char* text, const char* tag, char* dest, int destlen) {
    if (destlen < 1) return false;
    // The cap protects work, which holds 1024 bytes whatever size the caller passes.
    if (destlen > LINE_STR_BUF) destlen = LINE_STR_BUF;
    const char* p = strstr(text, tag);
    if (!p) return false;
    const char* start = strchr(p, '>');
    if (!start) return false;
    start++;
    const char* end = strchr(start, '<');
    if (!end) return false;
    // The cut comes before the stripping: leading blanks count against destlen.
    size_t n = static_cast<size_t>(end - start);
    if (n > static_cast<size_t>(destlen - 1)) n = static_cast<size_t>(destlen - 1);
    char work[LINE_STR_BUF];
    memcpy(work, start, n);
    work[n] = 0;
    strip_whitespace(work);
    // Unescaping does not lengthen the text, so what fits in work after the cut also fits in dest.
    xml_unescape(work, dest);
    return true;
}

bool parse_str(const char* text, const char* tag, std::string& dest) {
    char buf[LINE_STR_BUF];
    if (!parse_str(text, tag, buf, sizeof(buf))) return false;
    dest = buf;
    return true;
}

void parse_attr(const char* text, const char* name, char* dest, int len) {
    if (len < 1) return;
    // Emptied first, so each early return below leaves "" in dest.
    dest[0] = 0;
    const char* p = strstr(text, name);
    if (!p) return;
    const char* q1 = strchr(p, '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    size_t n = static_cast<size_t>(q2 - q1 - 1);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(dest, q1 + 1, n);
    dest[n] = 0;
}

// On failure *result is not assigned, and the partial text is freed here.
int dup_element_contents(FILE* in, const char* end_tag, char** result) {
    // The length is kept and the buffer grows by doubling: appending piece by piece through
    // strcatdup rescans the whole text each time, which takes minutes for a large element.
    size_t len = 0, cap = 256;
    char* text = static_cast<char*>(malloc(cap));
    if (!text) return -101;
    text[0] = 0;
    char line[256];
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag)) {
            *result = text;
            return 0;
        }
        size_t n = strlen(line);
        // The 1 is for the terminating zero: with 200 bytes held and a piece of 100, 301 exceeds
        // 256 and the capacity doubles to 512.
        if (len + n + 1 > cap) {
            while (len + n + 1 > cap) cap *= 2;
            char* grown = static_cast<char*>(realloc(text, cap));
            if (!grown) {
                free(text);
                return -101;
            }
            text = grown;
        }
        // Copying n + 1 bytes brings the piece's zero along, so text is a valid string after each
        // round.
        memcpy(text + len, line, n + 1);
        len += n;
    }
    free(text);
    return -112;
}

// ---- text helpers ---------------------------------------------------------------------------

void xml_escape(const char* in, char* out) {
    // Bytes are read as unsigned, so 0xE9 becomes "&#233;" and not a negative number.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        unsigned char c = *p;
        if (c == '<') {
            memcpy(out, "&lt;", 4);
            out += 4;
        } else if (c == '&') {
            memcpy(out, "&amp;", 5);
            out += 5;
        } else if (c >= 128 || c == 9 || c == 10 || c == 13) {
            out += sprintf(out, "&#%d;", c);
        } else if (c >= 32) {
            *out++ = static_cast<char>(c);
        }
    }
    *out = 0;
}

namespace {

// The five entities XML predefines, each with the byte it stands for.
const struct {
    const char* name;
    size_t length;
    char byte;
} ENTITIES[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};

// Writes the character of a numeric reference: a byte for a value below 256 (xml_escape writes
// each byte of 128 or more so), the UTF-8 form of any other character. Returns the end of out.
char* put_character(unsigned long value, char* out) {
    if (value < 0x100) {
        *out++ = static_cast<char>(value);
    } else if (value < 0x800) {
        *out++ = static_cast<char>(0xC0 | (value >> 6));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (value >> 12));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (value >> 18));
        *out++ = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    }
    return out;
}

// A numeric reference at p ("&#" then decimal digits, or "&#x" then hexadecimal ones): its
// character into out, and p moved past it. With no ';' left the scan goes on after the digits
// instead of past the end; with one, after it. False, p and out unchanged, when no digits
// follow: the text is then copied as written.
bool put_reference(const char*& p, char*& out) {
    const bool hex = p[2] == 'x' || p[2] == 'X';
    const char* digits = p + (hex ? 3 : 2);
    const char* end = digits;
    unsigned long value = 0;
    while (hex ? std::isxdigit(static_cast<unsigned char>(*end)) : (*end >= '0' && *end <= '9')) {
        const int d = *end <= '9' ? *end - '0' : (*end | 0x20) - 'a' + 10;
        // Beyond the last character the reference stands for nothing: it counts as that one.
        value = std::min(value * (hex ? 16 : 10) + static_cast<unsigned long>(d), 0x10FFFFUL);
        end++;
    }
    if (end == digits) return false;
    out = put_character(value, out);
    const char* semi = strchr(end, ';');
    p = semi ? semi + 1 : end;
    return true;
}

}  // namespace

void xml_unescape(const char* in, char* out) {
    const char* p = in;
    while (*p) {
        if (*p != '&') {
            *out++ = *p++;
            continue;
        }
        if (p[1] == '#' && put_reference(p, out)) continue;
        bool named = false;
        for (const auto& e : ENTITIES) {
            if (strncmp(p, e.name, e.length) == 0) {
                *out++ = e.byte;
                p += e.length;
                named = true;
                break;
            }
        }
        if (!named) *out++ = *p++;
    }
    *out = 0;
}

void strip_whitespace(char* s) {
    size_t n = strlen(s);
    size_t start = 0;
    while (start < n && is_space(static_cast<unsigned char>(s[start]))) start++;
    while (n > start && is_space(static_cast<unsigned char>(s[n - 1]))) n--;
    // The ranges overlap, hence memmove. For an all-blank string start equals n, and the result is
    // "".
    memmove(s, s + start, n - start);
    s[n - start] = 0;
}

// A return value of size or more tells the caller that the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size) {
        size_t m = n < size - 1 ? n : size - 1;
        memcpy(dst, src, m);
        dst[m] = 0;
    }
    return n;
}

// With size 8, "abcde" plus "xyz" has room for 2 more characters: dst becomes "abcdexy" and the
// result 8 shows the cut. A dst that is already full is left as it is.
size_t strlcat(char* dst, const char* src, size_t size) {
    size_t dlen = strlen(dst);
    size_t slen = strlen(src);
    if (size && dlen + 1 < size) {
        size_t room = size - dlen - 1;
        size_t m = slen < room ? slen : room;
        memcpy(dst + dlen, src, m);
        dst[dlen + m] = 0;
    }
    return dlen + slen;
}

// text must not point into p, since realloc may move the block before text is copied.
int strcatdup(char*& p, const char* text) {
    size_t old = p ? strlen(p) : 0;
    char* grown = static_cast<char*>(realloc(p, old + strlen(text) + 1));
    // p is replaced only after realloc succeeds, so on failure the old string is still valid and
    // still the caller's to free.
    if (!grown) return -101;
    memcpy(grown + old, text, strlen(text) + 1);
    p = grown;
    return 0;
}
