// SPDX-License-Identifier: GPL-3.0-or-later
// Scanning of the small XML texts the runtime reads: a pull parser over a stream with typed
// element readers, line readers that look for a tag anywhere in a text already in memory,
// and the text helpers both need. Not a general XML parser: tags, text and comments only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "support/miofile.h"

// Whether tag, as XML_PARSER::get returns it, opens the element name, whatever attributes it
// carries (an empty element <name/> opens nothing).
bool opens_element(const char* tag, const char* name);

// Reads one document item by item. Element readers take the tag that get() has just returned
// and return false at once, consuming nothing, when it is not theirs, so that callers can try
// them in a chain. A reader that matched its tag but then returns false leaves the stream
// after whatever it consumed.
class XML_PARSER {
public:
    explicit XML_PARSER(MIOFILE* in);

    // The next tag (text between '<' and '>', is_tag set) or text (up to the next '<',
    // is_tag cleared), whitespace-stripped, at most len-1 bytes kept. Comments are skipped.
    // True at end of input, when buf holds nothing usable.
    bool get(char* buf, int len, bool& is_tag);
    // Reads the first tag (after an optional XML declaration); true when it opens start_tag.
    bool parse_start(const char* start_tag);

    // The readers take their element whatever attributes its start tag carries.
    // <start_tag>value</start_tag>; an empty element written as <t></t> gives 0.
    bool parse_int(const char* parsed_tag, const char* start_tag, int& value);
    bool parse_double(const char* parsed_tag, const char* start_tag, double& value);
    // <t/> gives true; <t>n</t> gives n != 0; <t></t> is rejected.
    bool parse_bool(const char* parsed_tag, const char* start_tag, bool& value);
    // Text up to 63999 bytes, cut to len-1 in buf, not unescaped; <t/> and <t></t> give "".
    bool parse_str(const char* parsed_tag, const char* start_tag, char* buf, int len);
    // Reports (when verbose) and consumes an element no reader took, nested ones included.
    void skip_unexpected(const char* start_tag, bool verbose, const char* where);

private:
    // Tag body after '<' into buf; true at end of input. Sets comment when it was one.
    bool scan_tag(char* buf, int len, bool& comment);
    // Text from first up to the next '<' (pushed back); true at end of input.
    bool copy_text(int first, char* buf, int len);
    // Consumes the rest of a comment through "-->"; true at end of input.
    bool skip_comment();
    // The item after a value must be the element's end tag.
    bool expect_end_tag(const char* end_tag);
    // The numeric element readers, which differ only in how the text converts.
    template <typename T, typename Convert>
    bool parse_number(const char* parsed_tag, const char* start_tag, T& value, Convert convert);

    MIOFILE* f;
};

// ---- line readers: tag is given with its brackets, e.g. "<wss>" -----------------------------
// They work on their arguments and a stack buffer only, so either thread may call them.

// True when tag occurs anywhere in text.
bool match_tag(const char* text, const char* tag);
// strtol (base 0) of what follows the first tag; no check of an end tag.
bool parse_int(const char* text, const char* tag, int& value);
// atof of what follows the first tag; a non-finite result is rejected, value unchanged.
bool parse_double(const char* text, const char* tag, double& value);
// The text between the tag's '>' and the next '<', cut to destlen-1 bytes, then stripped and
// unescaped into dest. destlen is at most 1024.
bool parse_str(const char* text, const char* tag, char* dest, int destlen);
// The same through a 1024-byte buffer; dest is assigned only on success. It allocates, so the
// timer thread uses the buffer form.
bool parse_str(const char* text, const char* tag, std::string& dest);
// The text between the two double quotes after the first occurrence of name (cut to len-1),
// or "" when there are not two.
void parse_attr(const char* text, const char* name, char* dest, int len);
// The lines of in up to (not including) the line piece that holds end_tag, as a heap string
// in *result that the caller frees with free(). 0; -101 when memory runs out; -112 at end of
// file before end_tag.
int dup_element_contents(FILE* in, const char* end_tag, char** result);

// ---- text helpers -------------------------------------------------------------------------

// '<' and '&' as entities; bytes >= 128 and tab, LF, CR as "&#n;"; other control bytes
// dropped. out must hold 6 bytes per input byte plus one.
void xml_escape(const char* in, char* out);
// The five entities ("&lt;", "&gt;", "&amp;", "&quot;", "&apos;") and numeric references
// ("&#n;", "&#xh;") back to characters: a value below 256 as that byte, any other as UTF-8;
// everything else copied. out needs no more room than in, and nothing past the end of in is read.
void xml_unescape(const char* in, char* out);
// Removes whitespace at both ends in place; bytes >= 0x80 are never whitespace.
void strip_whitespace(char* s);
// Bounded copy: strlen(src) returned; with size > 0, at most size-1 bytes copied, terminated.
size_t strlcpy(char* dst, const char* src, size_t size);
// Bounded append: strlen(dst)+strlen(src) returned; the result stays below size bytes.
// Callers keep strlen(dst) < size.
size_t strlcat(char* dst, const char* src, size_t size);
// Appends text to the heap string p (null counts as ""), growing it with realloc. 0, or -101
// with p unchanged.
int strcatdup(char*& p, const char* text);
