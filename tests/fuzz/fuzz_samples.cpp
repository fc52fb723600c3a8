// SPDX-License-Identifier: GPL-3.0-or-later
// Every sample decoding: the first byte picks one of the encodings, the rest is decoded as that
// encoding's text and, as values, encoded and decoded again, which must give them back for the
// encodings that round-trip (the group encodings pad the last group with zero bytes).
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "records/encodings.h"

namespace {

struct round_trip {
    int encoding;
    size_t group;  // the decoded length is a multiple of this
};

// Left out: x-xml-values (its decoding drops blanks and commas, which are values too),
// x-xml-cdata (ambiguous with an ampersand in the bytes) and x-uuencode (a placeholder).
// base85 round-trips whole groups only.
const round_trip ROUND_TRIPS[] = {
    {ENC_X_XML_ENTITY, 1}, {ENC_QUOTED_PRINTABLE, 1}, {ENC_BASE64, 3}, {ENC_X_ZELVANE, 3}, {ENC_X_HEX, 1},
    {ENC_X_CSV, 1},        {ENC_8BIT, 1},             {ENC_BINARY, 1}, {ENC_X_BASE85, 4},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    const int encoding = data[0] % NUM_XML_ENCODINGS;
    const unsigned char* body = data + 1;
    const size_t n = size - 1;
    xml_indent_level = 0;

    // Any text, in the encoding's own name and in the element form the work unit uses.
    std::string_view text(reinterpret_cast<const char*>(body), n);
    xml_decode(text, xml_encoding_names[encoding]);
    std::vector<unsigned char> out;
    xml_decode_element(text, "data", out);

    for (const round_trip& r : ROUND_TRIPS) {
        if (r.encoding != encoding) continue;
        std::vector<unsigned char> values(body, body + n);
        if (r.encoding == ENC_X_BASE85) values.resize(n / 4 * 4);
        const std::vector<unsigned char> back = xml_decode(xml_encode(values.data(), values.size(), r.encoding),
                                                           xml_encoding_names[r.encoding]);
        const size_t padded = (values.size() + r.group - 1) / r.group * r.group;
        fuzz::check(back.size() == padded, "decoded length");
        fuzz::check(std::equal(values.begin(), values.end(), back.begin()), "decoded values");
        fuzz::check(std::all_of(back.begin() + values.size(), back.end(), [](unsigned char b) { return b == 0; }),
                    "zero padding");
        // The element form too, as a work unit carries it. 8bit, binary and quoted-printable
        // leave '<' and '/' as they are, so a "</data" among the values ends the element
        // early (the reading then finds too few samples): those forms have no escape for it.
        if (r.encoding == ENC_8BIT || r.encoding == ENC_BINARY || r.encoding == ENC_QUOTED_PRINTABLE) continue;
        const std::string element = xml_encoded_element("data", xml_encode(values.data(), values.size(), r.encoding),
                                                        r.encoding);
        out.clear();
        fuzz::check(xml_decode_element(element, "data", out) == 0, "element read");
        fuzz::check(out == back, "element decodes as the text");
    }
    return 0;
}
