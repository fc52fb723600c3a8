// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/result_file.h"

#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/platform.h"
#include "records/record.h"
#include "records/signal_records.h"

// Reads a result file into plain name and value lists that the other tools can show or compare
// without knowing the record types. The text is loaded whole, the header copy is parsed, and then
// the rest is scanned line by line for the opening tag of a known kind. Each element found is
// parsed by the record layer, listed by the collector and checked again for garbled numbers. The
// first element that fails ends the scan with damage set, while the signals before it stay in the
// result.
const char* const signal_kinds[8] = {"spike",      "gaussian",      "pulse",      "triplet",
                                     "best_spike", "best_gaussian", "best_pulse", "best_triplet"};

namespace {

// Visits a signal record and lists its fields as plain values.
struct collector {
    // Fields are appended in the order in which the record visits them. Code that compares two
    // elements position by position relies on that order.
    std::vector<field_value>& out;

    // Values that a record passes as id or ref leave no field behind, so they are neither shown
    // nor compared when a best signal is matched with a reported one.
    void id(int64_t&) {}
    template <class R> void ref(const char*, R&) {}
    void operator()(const char* name, int& v) { number(name, v); }
    // A double holds whole numbers exactly up to 2^53; a larger 64-bit value may be rounded here.
    void operator()(const char* name, int64_t& v) { number(name, static_cast<double>(v)); }
    void operator()(const char* name, double& v) { number(name, v); }
    void operator()(const char* name, encoded_array<unsigned char>& a) {
        field_value f;
        f.name = name;
        f.is_pot = true;
        f.pot = a.values;
        out.push_back(std::move(f));
    }

private:
    void number(const char* name, double v) {
        field_value f;
        f.name = name;
        f.number = v;
        out.push_back(std::move(f));
    }
};

// The record layer reads numbers as leniently as the program does ("4x" as 4, "nan" as 0); a tool
// that shows them must not show a garbled one as a value. False, with the field named in bad,
// when a numeric field present in element does not hold one whole number. "nan" and "inf" are
// what the program's formatter writes for such values: they stand, as themselves.
bool check_numbers(std::string_view element, std::vector<field_value>& fields, std::string& bad) {
    for (field_value& f : fields) {
        if (f.is_pot) continue;
        std::string_view found;
        // A field that the element lacks keeps the value from the parsed record and is no error.
        if (!xml_find_element(element, f.name, found)) continue;
        // The text wanted lies between the end of the opening tag and the last closing tag. It is
        // copied into a string because strtod needs a terminating null, which a view into the file
        // doesn't have.
        const size_t open_end = found.find('>');
        const size_t close = found.rfind("</");
        if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end) continue;
        std::string text(found.substr(open_end + 1, close - open_end - 1));
        const size_t b = text.find_first_not_of(" \t\r\n");
        const size_t e = text.find_last_not_of(" \t\r\n");
        text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // The number must use up the whole text, so "4x" fails on the leftover x. Out of range
        // counts only when the result is infinite: 1e999 is refused, while a value too small for a
        // double is accepted. A literal "inf" sets no range error and passes.
        if (text.empty() || *end || (errno == ERANGE && std::isinf(v))) {
            bad = f.name + " \"" + text.substr(0, 40) + "\"";
            return false;
        }
        // Only nan and infinities are replaced, since the record layer may have turned them into
        // 0; finite fields keep the value it parsed.
        if (!std::isfinite(v)) f.number = v;
    }
    return true;
}

// When parse itself fails, bad stays empty; when a number is garbled, bad names the field.
// read_result_file words its damage message by that difference.
template <class R>
bool read_fields(std::string_view element, const char* tag, std::vector<field_value>& out, std::string& bad) {
    R rec{};
    if (parse(rec, element, tag) != 0) return false;
    collector c{out};
    rec.fields(c);
    return check_numbers(element, out, bad);
}

bool read_element(std::string_view element, const std::string& kind, std::vector<field_value>& out,
                  std::string& bad) {
    // best_X elements hold the record of kind X.
    const std::string base = kind.rfind("best_", 0) == 0 ? kind.substr(5) : kind;
    if (base == "spike") return read_fields<spike>(element, kind.c_str(), out, bad);
    if (base == "gaussian") return read_fields<gaussian>(element, kind.c_str(), out, bad);
    if (base == "pulse") return read_fields<pulse>(element, kind.c_str(), out, bad);
    // Takes whatever the tests above did not match, so kind must be an entry of signal_kinds.
    return read_fields<triplet>(element, kind.c_str(), out, bad);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The kind whose opening tag the line is, or null.
const char* opening_kind(std::string_view line) {
    for (const char* kind : signal_kinds) {
        // The trimmed line must equal the tag exactly, so indentation doesn't matter but further
        // text on the same line prevents a match. The returned pointer refers to the static table
        // and outlives the line.
        const std::string tag = std::string("<") + kind + ">";
        if (line == tag) return kind;
    }
    return nullptr;
}

}  // namespace

// Returns the first numeric match and passes over pot fields. Since 0 also stands for absent, a
// caller can't tell the two apart by this result.
double signal_element::get(const char* name) const {
    for (const field_value& f : fields) {
        if (!f.is_pot && f.name == name) return f.number;
    }
    return 0.0;
}

// The pointers lead into signals, so they become invalid when that vector changes or the
// result_file is destroyed.
std::vector<const signal_element*> result_file::of_kind(const std::string& kind) const {
    std::vector<const signal_element*> list;
    for (const signal_element& s : signals) {
        if (s.kind == kind) list.push_back(&s);
    }
    return list;
}

bool read_text_file(const std::string& path, std::string& text, std::string& why) {
    // Tested before opening, because on some platforms a directory can be opened as a stream and
    // fails only on reading, with a less helpful message.
    if (platform::is_directory(path.c_str())) {
        why = "cannot read " + path + ": it is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    // Only bad counts as a read error. An empty file copies nothing, gives an empty text and is
    // turned down later by read_result_file for its missing start tag.
    if (in.bad()) {
        why = "cannot read " + path;
        return false;
    }
    text = all.str();
    return true;
}

bool read_result_file(const std::string& path, result_file& out, std::string& why) {
    std::string text;
    if (!read_text_file(path, text, why)) return false;
    if (trimmed(text).substr(0, 8) != "<result>") {
        why = path + " is not a result file (no <result> at its start)";
        return false;
    }
    // Clears what an earlier read left behind. The failures above return before this point and
    // leave out untouched.
    out = result_file{};
    // Signals follow the header copy; the header itself holds no signal element.
    size_t pos = text.find("</workunit_header>");
    if (pos != std::string::npos) {
        // 18 is the length of the closing header tag, so the parser gets the text up to and
        // including it. A header that fails to parse only leaves has_header false; the signals are
        // still read.
        out.has_header = parse(out.header, std::string_view(text).substr(0, pos + 18), "workunit_header") == 0;
        pos += 18;
    } else {
        pos = text.find("<result>") + 8;
    }
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string_view line = trimmed(std::string_view(text).substr(pos, eol - pos));
        if (const char* kind = opening_kind(line)) {
            const std::string closing = std::string("</") + kind + ">";
            // The closing tag is searched across line ends, so how the element is laid out inside
            // doesn't matter.
            const size_t end = text.find(closing, pos);
            if (end == std::string::npos) {
                out.damage = "a " + std::string(kind) + " element is cut short";
                break;
            }
            signal_element s;
            s.kind = kind;
            const std::string_view element = std::string_view(text).substr(pos, end + closing.size() - pos);
            std::string bad;
            if (!read_element(element, s.kind, s.fields, bad)) {
                out.damage = "a " + std::string(kind) + " element cannot be read" +
                             (bad.empty() ? "" : ": " + bad + " is not a number");
                break;
            }
            out.signals.push_back(std::move(s));
            // Goes on after the line that holds the closing tag, so the element's inner lines are
            // not scanned as possible openings.
            eol = text.find('\n', end);
            if (eol == std::string::npos) eol = text.size();
        } else if (line.substr(0, 9) == "</result>") {
            ++out.closings;
        }
        // On a last line without a line end, eol equals the text's size, so this step moves past
        // it and ends the loop.
        pos = eol + 1;
    }
    // Judged from the end of the whole text, also after damage. The size test keeps the
    // subtraction from wrapping on a short text. The function returns true for a damaged file too,
    // so callers must look at damage.
    out.closed = trimmed(text).size() >= 9 && trimmed(text).substr(trimmed(text).size() - 9) == "</result>";
    return true;
}

bool read_whole_result_file(const std::string& path, result_file& out, std::string& why) {
    if (!read_result_file(path, out, why)) return false;
    if (out.damage.empty()) return true;
    why = path + ": " + out.damage;
    return false;
}
