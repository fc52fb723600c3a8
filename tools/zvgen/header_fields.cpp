// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvgen/header_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Walks the fields of a record depth-first, calling leaf(path, field) for every field that is
// not itself a record. Lists of records (coords, chirps) are not fields a value can set.
template <class Leaf>
class walker {
public:
    // The walker keeps only a reference to leaf, so the callable must outlive the walk. Nested
    // walkers share that same callable, which lets one lambda gather results from every level.
    walker(std::string prefix, Leaf& leaf) : prefix(std::move(prefix)), leaf(leaf) {}
    void id(int64_t& v) { leaf(path("id"), v); }
    template <class T> void operator()(const char* name, T& field) { visit(name, field); }
    template <class R> void ref(const char* name, R& target) { visit(name, target); }
    void sparse(const char* name, int& field) { visit(name, field); }

private:
    // With an empty prefix the path is the bare name; otherwise prefix "group_info.tape_info" and
    // name "name" give "group_info.tape_info.name".
    std::string path(const char* name) const { return prefix.empty() ? name : prefix + "." + name; }
    template <class T> void visit(const char* name, T& field) {
        // Resolved at compile time for each field type. A record recurses with its own path as the
        // prefix; anything else goes to leaf, vectors of records included, so callers must cope
        // with those.
        if constexpr (record_detail::is_record<T>::value) {
            walker<Leaf> inner(path(name), leaf);
            field.fields(inner);
        } else {
            leaf(path(name), field);
        }
    }
    std::string prefix;
    Leaf& leaf;
};

template <class Leaf>
void walk(workunit_header& h, Leaf& leaf) {
    walker<Leaf> w("", leaf);
    h.fields(w);
}

// The character before the tail must be a dot: "sb_id" matches "group_info.sb_id", but "id" does
// not match "sb_id". The size test comes first so that the index of that dot cannot go below zero.
bool name_matches(const std::string& path, const std::string& name) {
    if (path == name) return true;
    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
           path[path.size() - name.size() - 1] == '.';
}

// Base 0 takes "0x10" as 16 and "010" as 8. The range is tested on the long, before the narrowing
// cast, and a refused value leaves the field as it was.
std::string assign(int& field, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    long x = std::strtol(v.c_str(), &end, 0);
    if (v.empty() || *end || errno || x < INT32_MIN || x > INT32_MAX) return "not a 32-bit integer";
    field = static_cast<int>(x);
    return "";
}
std::string assign(int64_t& field, const std::string& v) {
    // strtoll reports overflow only through errno and never clears it, so a stale value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(v.c_str(), &end, 0);
    if (v.empty() || *end || errno) return "not a 64-bit integer";
    field = x;
    return "";
}
std::string assign(double& field, const std::string& v) {
    char* end = nullptr;
    double x = std::strtod(v.c_str(), &end);
    // The isfinite test turns away "inf" and "nan" as well as overflow such as "1e999".
    if (v.empty() || *end || !std::isfinite(x)) return "not a number";
    field = x;
    return "";
}
template <size_t N>
std::string assign(char (&field)[N], const std::string& v) {
    // One of the N characters is kept for the terminator, which the memcpy below copies along with
    // the text.
    if (v.size() > N - 1) return "longer than " + std::to_string(N - 1) + " characters";
    std::memcpy(field, v.c_str(), v.size() + 1);
    return "";
}
std::string assign(encoded_array<float>& field, const std::string& v) {
    std::vector<float> values;
    std::stringstream in(v);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        float x = std::strtof(item.c_str(), &end);
        if (item.empty() || *end) return "not a comma-separated list of numbers";
        values.push_back(x);
    }
    // Stored only after every item has parsed, so a bad item keeps the old list. "1,0.5" gives two
    // values, "1,,2" is refused at its empty item, and an empty value gives an empty list.
    field.values = values;
    return "";
}
// This overload has to exist even though it always refuses: the generic lambda in set_header_field
// is compiled for every leaf type, lists included.
template <class R>
std::string assign(std::vector<R>&, const std::string&) {
    return "a list of records: chirps are set with --chirp, coords follow from the start and end positions";
}

template <class T> struct is_list : std::false_type {};
template <class T> struct is_list<std::vector<T>> : std::true_type {};

}  // namespace

std::vector<std::string> header_field_paths() {
    std::vector<std::string> paths;
    auto collect = [&paths](const std::string& path, auto& field) {
        using T = std::remove_reference_t<decltype(field)>;
        // Lists are left out here, yet set_header_field still matches them, so naming one gets the
        // explanation from assign instead of "no header field".
        if constexpr (!is_list<T>::value) paths.push_back(path);
    };
    workunit_header h;
    walk(h, collect);
    return paths;
}

std::string set_header_field(workunit_header& h, const std::string& name, const std::string& value) {
    std::vector<std::string> matches;
    // The first walk only gathers matching paths and changes nothing; the header is written in a
    // second walk, once a single match is certain.
    auto count = [&](const std::string& path, auto&) {
        if (name_matches(path, name)) matches.push_back(path);
    };
    walk(h, count);
    if (matches.empty()) return "no header field \"" + name + "\"";
    // A full path always names its own field, even when it is the tail of longer paths.
    for (const std::string& m : matches)
        if (m == name) matches = {m};
    if (matches.size() > 1) {
        std::string why = "\"" + name + "\" names several fields:";
        for (const std::string& m : matches) why += " " + m;
        return why;
    }
    std::string why;
    auto set = [&](const std::string& path, auto& field) {
        if (path == matches[0]) why = assign(field, value);
    };
    walk(h, set);
    // The message carries the full path, so someone who gave a short name sees which field refused
    // the value.
    return why.empty() ? why : matches[0] + ": " + why;
}
