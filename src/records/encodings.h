// SPDX-License-Identifier: GPL-3.0-or-later
// Value encodings of the XML records: twelve named encodings for byte, float and text arrays,
// the entity table of the text form, the encoded-element form and its reader, and the
// indentation level that the encoders and the record printer share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Encoding indices as arrays store them; the name is what an element's encoding attribute carries.
enum xml_encoding {
    ENC_X_XML_ENTITY = 0,
    ENC_X_XML_CDATA = 1,
    ENC_X_XML_VALUES = 2,
    ENC_QUOTED_PRINTABLE = 3,
    ENC_BASE64 = 4,
    ENC_X_BASE85 = 5,
    ENC_X_ZELVANE = 6,
    ENC_X_HEX = 7,
    ENC_X_CSV = 8,
    ENC_X_UUENCODE = 9,  // placeholder: encodes to "" and decodes to nothing
    ENC_8BIT = 10,
    ENC_BINARY = 11,
};
constexpr int NUM_XML_ENCODINGS = 12;

// Indexed by xml_encoding: "x-xml-entity", "x-xml-cdata", ..., "binary".
extern const char* const xml_encoding_names[NUM_XML_ENCODINGS];

// Name of an encoding index; "x-xml-entity" for an index outside the table.
const char* xml_encoding_name(int encoding);

// The global XML indentation level (blanks), never negative. Worker thread only.
extern int xml_indent_level;

// Adds delta to the level (clamped at 0) and returns the indentation: level blanks, at most 40.
std::string xml_indent(int delta = 0);

// First entity name of the table for c ("&lt;"), or "&#%.3d;" when the table has none.
std::string encode_entity(unsigned char c);

// The character of the entity at the start of text (text[0] is '&'). Unknown names print
// "Unknown XML entity \"%s\"\n" to stderr and give '&'.
unsigned char decode_entity(std::string_view text);

// Encoded text of count values in the given encoding (an unknown index encodes as x-xml-entity).
// Bytes and floats: the x-xml-values and x-csv forms write values as text; the other encodings work
// on the bytes in memory (floats as four little-endian bytes each). Text (char) is bytes.
// The x-csv form embeds line breaks indented from the current xml_indent level.
std::string xml_encode(const unsigned char* values, size_t count, int encoding);
std::string xml_encode(const char* values, size_t count, int encoding);
std::string xml_encode(const float* values, size_t count, int encoding);

// Decodes text in the encoding whose table name starts encoding_name (so "x-csv\">..." selects
// x-csv); x-xml-entity when none does. Never fails: unusable characters are skipped or copied.
std::vector<unsigned char> xml_decode(std::string_view text, std::string_view encoding_name);
inline std::vector<unsigned char> xml_decode(const char* text, size_t length, const char* encoding_name) {
    return xml_decode(std::string_view(text, length), std::string_view(encoding_name));
}

// The element of an already encoded text: indentation, "<name length=N encoding=\"enc\">",
// the text, "</name>\n". N counts the characters of the encoded text.
std::string xml_encoded_element(const char* name, const std::string& encoded, int encoding);

// Reads the encoded element name from text and decodes it with its encoding attribute.
// Returns 0, or -112 when "<name ", the closing "</name" or "encoding=\"" is missing
// (out is then left unchanged).
int xml_decode_element(std::string_view text, const char* name, std::vector<unsigned char>& out);

// A growable array of one element type with the encoding it is written in. Reading a record
// never changes the encoding index.
template <typename T>
struct encoded_array {
    int encoding = ENC_X_CSV;
    std::vector<T> values;

    size_t size() const { return values.size(); }
    bool empty() const { return values.empty(); }
    T& operator[](size_t i) { return values[i]; }
    const T& operator[](size_t i) const { return values[i]; }
    void push_back(const T& v) { values.push_back(v); }
    void clear() { values.clear(); }
    std::string encode() const { return xml_encode(values.data(), values.size(), encoding); }
};
