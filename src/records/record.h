// SPDX-License-Identifier: GPL-3.0-or-later
// The record layer: plain structures with a typed field list, printed as XML elements and read
// back by searching the text for their tags (no general XML parser).
//
// Declaring a record type
// -----------------------
// A record is a struct whose members have these types, plus one member template `fields` that
// names every field once, in the order the element lists them. Print and parse both follow it.
//
//     struct spike {
//         int64_t id = 0;                          // database records only; always first
//         result result_id;                        // a reference: the referenced record itself
//         double peak_power = 0.0;
//         int fft_len = 0;
//         encoded_array<unsigned char> pot;        // bytes written in pot.encoding (x-csv by default)
//         template <class V> void fields(V& v) {
//             v.id(id);                            // printed only with_id; parsed as "id"
//             v.ref("result_id", result_id);       // reference: see print options
//             v("peak_power", peak_power);
//             v("fft_len", fft_len);
//             v("pot", pot);
//         }
//     };
//
// Field kinds, by member type:
//   int (32 bit), int64_t, double ("%.14g")   <name>value</name>
//   char[N]                                    text of at most N-1 characters, entity-escaped
//   another record type                        nested element under the field name
//   std::vector<R>                             one nested element per entry under R::type_name
//                                              (R declares `static constexpr const char* type_name`)
//   encoded_array<float>, encoded_array<unsigned char>
//                                              encoded element <name length=N encoding="...">
// References are declared with v.ref(name, member); the member holds the referenced record.
// An int added to a kept record type is declared with v.sparse(name, member): printed only when
// it is not 0, so that records without it print as they always have; parsed as any int.
// A new record (value-initialised members) has every number 0, every text empty, every list
// empty; a field missing from parsed text keeps its value.
//
// Printing is indented with the global xml_indent level and leaves it as it found it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/encodings.h"

// Position of the '<' of the first occurrence of tag ("<" prepended unless it starts with one;
// trailing delimiters dropped) that a tag delimiter follows (end of text, '\n', '\r', ' ', ',',
// '<', '>'; not a tab), searching from `from`; npos when none.
size_t find_tag(std::string_view text, std::string_view tag, size_t from = 0);

// Whether line holds the tag followed by a tag delimiter.
bool xml_match_tag(std::string_view line, std::string_view tag);

// The first element `name` anywhere in text, from its '<' up to and including "</name" of the
// first closing tag after it (the closing '>' is not included). False when either is missing.
bool xml_find_element(std::string_view text, std::string_view name, std::string_view& out);
bool xml_find_element(std::string_view text, std::string_view name, std::string& out);

namespace record_detail {

struct print_options {
    bool expand_refs;
    bool with_id;
    bool omit_refs;
};

// Visitor that accepts every field; used only to detect record types.
struct probe {
    void id(int64_t&) {}
    template <class T> void operator()(const char*, T&) {}
    template <class T> void ref(const char*, T&) {}
    void sparse(const char*, int&) {}
};

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(std::declval<T&>().fields(std::declval<probe&>()))>>
    : std::true_type {};

// Field printers and readers of the plain kinds (record.cpp).
void print_value(std::string& out, const char* name, int value);
void print_value(std::string& out, const char* name, int64_t value);
void print_value(std::string& out, const char* name, double value);
void print_text(std::string& out, const char* name, const char* text, size_t capacity);
void print_open(std::string& out, const char* name);   // indentation "<name>\n", then level + 2
void print_close(std::string& out, const char* name);  // level - 2, then indentation "</name>\n"
void print_ref_id(std::string& out, const char* name, int64_t id);

// Read a number from a field element (after its first '>', line feeds skipped); false and the
// value unchanged when extraction fails.
bool read_value(std::string_view element, int& value);
bool read_value(std::string_view element, int64_t& value);
bool read_value(std::string_view element, double& value);
void read_text(std::string_view element, char* text, size_t capacity);
void read_floats(std::string_view element, std::vector<float>& values);

// Visitor that only takes the record's own id.
struct id_reader {
    int64_t value = 0;
    void id(int64_t& v) { value = v; }
    template <class T> void operator()(const char*, T&) {}
    template <class T> void ref(const char*, T&) {}
    void sparse(const char*, int&) {}
};

template <class R>
int64_t id_of(const R& rec) {
    id_reader reader;
    const_cast<R&>(rec).fields(reader);
    return reader.value;
}

template <class R>
void print_record(std::string& out, const R& rec, const print_options& opt, const char* tag);
template <class R>
int parse_record(R& rec, std::string_view text, const char* tag);

inline void print_field(std::string& out, const char* name, int v, const print_options&) {
    print_value(out, name, v);
}
inline void print_field(std::string& out, const char* name, int64_t v, const print_options&) {
    print_value(out, name, v);
}
inline void print_field(std::string& out, const char* name, double v, const print_options&) {
    print_value(out, name, v);
}
template <size_t N>
void print_field(std::string& out, const char* name, const char (&text)[N], const print_options&) {
    print_text(out, name, text, N);
}
template <class T>
void print_field(std::string& out, const char* name, const encoded_array<T>& a, const print_options&) {
    if (!a.empty()) out += xml_encoded_element(name, a.encode(), a.encoding);
}
template <class R>
void print_field(std::string& out, const char* name, const std::vector<R>& list, const print_options&) {
    if (list.empty()) return;
    print_open(out, name);
    // Entries are values of the owning record: in full, without ids, without references.
    const print_options entry_opt{true, false, true};
    for (const R& entry : list) print_record(out, entry, entry_opt, R::type_name);
    print_close(out, name);
}
template <class R, std::enable_if_t<is_record<R>::value, int> = 0>
void print_field(std::string& out, const char* name, const R& nested, const print_options& opt) {
    print_record(out, nested, opt, name);
}

class printer {
public:
    printer(std::string& out, const print_options& opt) : out(out), opt(opt) {}
    void id(int64_t& v) {
        if (opt.with_id) print_value(out, "id", v);
    }
    template <class T> void operator()(const char* name, T& field) { print_field(out, name, field, opt); }
    template <class R> void ref(const char* name, R& target) {
        if (opt.omit_refs) return;
        if (opt.expand_refs) {
            print_record(out, target, opt, name);
        } else {
            print_ref_id(out, name, id_of(target));
        }
    }
    void sparse(const char* name, int& field) {
        if (field != 0) print_value(out, name, field);
    }

private:
    std::string& out;
    const print_options& opt;
};

template <class T>
int parse_number(std::string_view elem, const char* name, T& value) {
    std::string_view field;
    if (xml_find_element(elem, name, field)) read_value(field, value);
    return 0;
}
inline int parse_field(std::string_view elem, const char* name, int& v) { return parse_number(elem, name, v); }
inline int parse_field(std::string_view elem, const char* name, int64_t& v) { return parse_number(elem, name, v); }
inline int parse_field(std::string_view elem, const char* name, double& v) { return parse_number(elem, name, v); }
template <size_t N>
int parse_field(std::string_view elem, const char* name, char (&text)[N]) {
    std::string_view field;
    if (xml_find_element(elem, name, field)) read_text(field, text, N);
    return 0;
}
inline int parse_field(std::string_view elem, const char* name, encoded_array<float>& a) {
    std::string_view field;
    if (xml_find_element(elem, name, field)) read_floats(field, a.values);
    return 0;
}
inline int parse_field(std::string_view elem, const char* name, encoded_array<unsigned char>& a) {
    std::string_view field;
    if (!xml_find_element(elem, name, field)) return 0;
    return xml_decode_element(field, name, a.values);
}
template <class R>
int parse_field(std::string_view elem, const char* name, std::vector<R>& list) {
    std::string_view field;
    if (!xml_find_element(elem, name, field)) return 0;
    int status = 0;
    for (size_t at = find_tag(field, R::type_name); at != std::string_view::npos;
         at = find_tag(field, R::type_name, at + 1)) {
        R entry{};
        int rc = parse_record(entry, field.substr(at), R::type_name);
        if (rc) status = rc;
        list.push_back(std::move(entry));
    }
    return status;
}
template <class R, std::enable_if_t<is_record<R>::value, int> = 0>
int parse_field(std::string_view elem, const char* name, R& nested) {
    return parse_record(nested, elem, name);
}

class parser {
public:
    explicit parser(std::string_view elem) : elem(elem) {}
    void id(int64_t& v) { parse_number(elem, "id", v); }
    template <class T> void operator()(const char* name, T& field) { keep(parse_field(elem, name, field)); }
    template <class R> void ref(const char* name, R& target) { keep(parse_record(target, elem, name)); }
    void sparse(const char* name, int& field) { parse_number(elem, name, field); }
    int status = 0;

private:
    void keep(int rc) {
        if (rc && !status) status = rc;
    }
    std::string_view elem;
};

template <class R>
void print_record(std::string& out, const R& rec, const print_options& opt, const char* tag) {
    print_open(out, tag);
    printer p(out, opt);
    const_cast<R&>(rec).fields(p);  // the printer only reads the fields
    print_close(out, tag);
}

template <class R>
int parse_record(R& rec, std::string_view text, const char* tag) {
    std::string_view elem;
    if (!xml_find_element(text, tag, elem)) return 0;
    parser p(elem);
    rec.fields(p);
    return p.status;
}

}  // namespace record_detail

// Appends the record's element under tag to out and returns out. expand_refs prints referenced
// records in full (else as "<name><id>N</id></name>"), with_id prints the record's own id first,
// omit_refs prints no reference at all; the options pass unchanged to nested records.
template <class R, std::enable_if_t<record_detail::is_record<R>::value, int> = 0>
std::string& print(std::string& out, const R& rec, bool expand_refs, bool with_id, bool omit_refs,
                   const char* tag) {
    record_detail::print_record(out, rec, record_detail::print_options{expand_refs, with_id, omit_refs}, tag);
    return out;
}

// The record's element under tag as a new text.
template <class R, std::enable_if_t<record_detail::is_record<R>::value, int> = 0>
std::string print(const R& rec, bool expand_refs, bool with_id, bool omit_refs, const char* tag) {
    std::string out;
    return print(out, rec, expand_refs, with_id, omit_refs, tag);
}

// Fills rec from the first element `tag` anywhere in text, field by field (each field from the
// first element of its name inside, nested ones included). No element: rec unchanged.
// Returns 0, or -112 when an encoded byte array lacks its start tag blank or encoding attribute
// (the other fields are still read).
template <class R, std::enable_if_t<record_detail::is_record<R>::value, int> = 0>
int parse(R& rec, std::string_view text, const char* tag) {
    return record_detail::parse_record(rec, text, tag);
}
