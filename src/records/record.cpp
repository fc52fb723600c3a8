// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/record.h"

#include <cinttypes>
#include <cstdio>
#include <locale>
#include <sstream>

namespace {

// Decides whether a tag name ends at pos. The end of the text counts as a delimiter, but '/' and
// tab do not, so "<name/>" is not found as the tag "name".
bool is_tag_delimiter(std::string_view text, size_t pos) {
    if (pos >= text.size()) return true;
    switch (text[pos]) {
    case '\0': case '\n': case '\r': case ' ': case ',': case '<': case '>':
        return true;
    default:
        return false;
    }
}

// Brings "name", "<name" and "<name>" to the one form "<name", leaving the delimiter for find_tag
// to test. The size limit in the loop keeps the leading '<', which is itself a delimiter.
std::string tag_pattern(std::string_view tag) {
    std::string pattern;
    if (tag.empty() || tag[0] != '<') pattern = "<";
    pattern += tag;
    while (pattern.size() > 1 && is_tag_delimiter(pattern, pattern.size() - 1)) pattern.pop_back();
    return pattern;
}

// The value text of a field element: after its first '>', line feeds skipped.
std::string_view value_text(std::string_view element) {
    size_t gt = element.find('>');
    // Without a '>' the value is empty: numbers then fail to read and text reads as "". Otherwise
    // the view runs to the end of the element, closing tag included, and the readers stop at the
    // '<' themselves.
    if (gt == std::string_view::npos) return {};
    size_t start = gt + 1;
    while (start < element.size() && element[start] == '\n') ++start;
    return element.substr(start);
}

// Stream extraction as the records are read: leading blanks skipped, the longest number prefix.
template <class T>
bool extract(std::string_view text, T& value) {
    std::istringstream in{std::string(text)};
    // Keeps '.' as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    // A failed extraction may still write to its target, so it goes to a local and the caller's
    // value changes only on success.
    T read{};
    in >> read;
    if (in.fail()) return false;
    value = read;
    return true;
}

// The value is written unescaped, so text has to be encoded beforehand, as print_text does.
void print_line(std::string& out, const char* name, const char* value) {
    out += xml_indent(0);
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\n";
}

}  // namespace

size_t find_tag(std::string_view text, std::string_view tag, size_t from) {
    const std::string pattern = tag_pattern(tag);
    for (size_t at = text.find(pattern, from); at != std::string_view::npos;
         at = text.find(pattern, at + 1)) {
        // Rejects longer names with the same start: searching "sb_id" in "<sb_id2><sb_id>" passes
        // over position 0, where '2' follows, and returns 8.
        if (is_tag_delimiter(text, at + pattern.size())) return at;
    }
    return std::string_view::npos;
}

bool xml_match_tag(std::string_view line, std::string_view tag) {
    return find_tag(line, tag) != std::string_view::npos;
}

// Pairs the first opening tag with the first closing tag after it, so an element nested in one of
// the same name would end the outer one early. The result points into text and must not outlive
// it; on failure out is unchanged.
bool xml_find_element(std::string_view text, std::string_view name, std::string_view& out) {
    size_t start = find_tag(text, name);
    if (start == std::string_view::npos) return false;
    std::string closing = "</";
    closing += tag_pattern(name).substr(1);
    size_t end = find_tag(text, closing, start);
    if (end == std::string_view::npos) return false;
    // The slice ends before the final '>': "<id>5</id>" gives "<id>5</id".
    out = text.substr(start, end + closing.size() - start);
    return true;
}

bool xml_find_element(std::string_view text, std::string_view name, std::string& out) {
    std::string_view view;
    if (!xml_find_element(text, name, view)) return false;
    out.assign(view);
    return true;
}

namespace record_detail {

void print_value(std::string& out, const char* name, int value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    print_line(out, name, buf);
}

void print_value(std::string& out, const char* name, int64_t value) {
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRId64, value);
    print_line(out, name, buf);
}

// Keeps 14 significant digits, so a double may not read back bit for bit.
void print_value(std::string& out, const char* name, double value) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.14g", value);
    print_line(out, name, buf);
}

// strnlen bounds the read when the array is full and has no terminator.
void print_text(std::string& out, const char* name, const char* text, size_t capacity) {
    print_line(out, name, xml_encode(text, strnlen(text, capacity), ENC_X_XML_ENTITY).c_str());
}

void print_open(std::string& out, const char* name) {
    out += xml_indent(0);
    out += '<';
    out += name;
    out += ">\n";
    // Raises the level after the tag is written; print_close lowers it before writing, so both
    // tags line up. Each call needs its print_close, or later output stays shifted.
    xml_indent(2);
}

void print_close(std::string& out, const char* name) {
    out += xml_indent(-2);
    out += "</";
    out += name;
    out += ">\n";
}

void print_ref_id(std::string& out, const char* name, int64_t id) {
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRId64, id);
    out += xml_indent(0);
    out += '<';
    out += name;
    out += "><id>";
    out += buf;
    out += "</id></";
    out += name;
    out += ">\n";
}

bool read_value(std::string_view element, int& value) { return extract(value_text(element), value); }
bool read_value(std::string_view element, int64_t& value) { return extract(value_text(element), value); }
bool read_value(std::string_view element, double& value) { return extract(value_text(element), value); }

// Unlike read_value, this overwrites the target even when no value is found, leaving "". The
// capacity must be at least 1.
void read_text(std::string_view element, char* text, size_t capacity) {
    std::string_view value = value_text(element);
    // Cut before decoding, so that an encoded "&lt;" in the value is not taken for the closing
    // tag.
    size_t end = value.find('<');
    if (end == std::string_view::npos) end = value.find('\n');
    if (end != std::string_view::npos) value = value.substr(0, end);
    std::vector<unsigned char> decoded = xml_decode(value, xml_encoding_names[ENC_X_XML_ENTITY]);
    // The limit applies to decoded characters, so an entity counts as one.
    size_t n = decoded.size() < capacity - 1 ? decoded.size() : capacity - 1;
    if (n) memcpy(text, decoded.data(), n);
    text[n] = '\0';
}

// Appends to values without clearing them, and stops at the first piece that is not a number,
// keeping those already read: "1.5,2,<" adds 1.5 and 2.
void read_floats(std::string_view element, std::vector<float>& values) {
    std::string_view rest = element;
    size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return;
    rest.remove_prefix(gt + 1);
    for (;;) {
        while (!rest.empty() && rest[0] == '\n') rest.remove_prefix(1);
        float v = 0.0f;
        // A number ends before the next separator; extracting from that piece keeps this linear.
        if (!extract(rest.substr(0, rest.find_first_of(",<")), v)) return;
        values.push_back(v);
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos) return;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace record_detail
