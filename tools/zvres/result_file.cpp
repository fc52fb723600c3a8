#include "zvres/result_file.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/platform.h"
#include "records/record.h"
#include "records/signal_records.h"

const char* const signal_kinds[8] = {"spike",      "gaussian",      "pulse",      "triplet",
                                     "best_spike", "best_gaussian", "best_pulse", "best_triplet"};

namespace {

// Visits a signal record and lists its fields as plain values.
struct collector {
    std::vector<field_value>& out;

    void id(int64_t&) {}
    template <class R> void ref(const char*, R&) {}
    void operator()(const char* name, int& v) { number(name, v); }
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

template <class R>
bool read_fields(std::string_view element, const char* tag, std::vector<field_value>& out) {
    R rec{};
    if (parse(rec, element, tag) != 0) return false;
    collector c{out};
    rec.fields(c);
    return true;
}

bool read_element(std::string_view element, const std::string& kind, std::vector<field_value>& out) {
    // best_X elements hold the record of kind X.
    const std::string base = kind.rfind("best_", 0) == 0 ? kind.substr(5) : kind;
    if (base == "spike") return read_fields<spike>(element, kind.c_str(), out);
    if (base == "gaussian") return read_fields<gaussian>(element, kind.c_str(), out);
    if (base == "pulse") return read_fields<pulse>(element, kind.c_str(), out);
    return read_fields<triplet>(element, kind.c_str(), out);
}

std::string_view trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The kind whose opening tag the line is, or null.
const char* opening_kind(std::string_view line) {
    for (const char* kind : signal_kinds) {
        const std::string tag = std::string("<") + kind + ">";
        if (line == tag) return kind;
    }
    return nullptr;
}

}  // namespace

double signal_element::get(const char* name) const {
    for (const field_value& f : fields) {
        if (!f.is_pot && f.name == name) return f.number;
    }
    return 0.0;
}

std::vector<const signal_element*> result_file::of_kind(const std::string& kind) const {
    std::vector<const signal_element*> list;
    for (const signal_element& s : signals) {
        if (s.kind == kind) list.push_back(&s);
    }
    return list;
}

bool read_text_file(const std::string& path, std::string& text, std::string& why) {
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
    out = result_file{};
    // Signals follow the header copy; the header itself holds no signal element.
    size_t pos = text.find("</workunit_header>");
    if (pos != std::string::npos) {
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
            const size_t end = text.find(closing, pos);
            if (end == std::string::npos) {
                out.damage = "a " + std::string(kind) + " element is cut short";
                break;
            }
            signal_element s;
            s.kind = kind;
            const std::string_view element = std::string_view(text).substr(pos, end + closing.size() - pos);
            if (!read_element(element, s.kind, s.fields)) {
                out.damage = "a " + std::string(kind) + " element cannot be read";
                break;
            }
            out.signals.push_back(std::move(s));
            eol = text.find('\n', end);
            if (eol == std::string::npos) eol = text.size();
        } else if (line.substr(0, 9) == "</result>") {
            ++out.closings;
        }
        pos = eol + 1;
    }
    out.closed = trimmed(text).size() >= 9 && trimmed(text).substr(trimmed(text).size() - 9) == "</result>";
    return true;
}

bool read_whole_result_file(const std::string& path, result_file& out, std::string& why) {
    if (!read_result_file(path, out, why)) return false;
    if (out.damage.empty()) return true;
    why = path + ": " + out.damage;
    return false;
}
