// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/zelv_error.h"

#include <iostream>

namespace {

// Indexed by the stored (negated) code.
const char* const error_texts[] = {
    "Success",                            //  0
    "Can't create file -- disk full?",    // -1
    "Can't read from file",               // -2
    "Can't write to file -- disk full?",  // -3
    "Can't allocate memory",              // -4
    "Can't open file",                    // -5
    "Bad workunit header",                // -6
    "Garbled encoded workunit",           // -7
    "Garbled binary workunit",            // -8
    "result_overflow",                    // -9
    "Unhandled signal",                   // -10
    "atexit() failure",                   // -11
};
// Counted from the array, so a text added at the end widens the range print() accepts; a text's
// position must equal its negated code.
constexpr int n_error_texts = sizeof(error_texts) / sizeof(error_texts[0]);

}  // namespace

// A null file or message becomes an empty string, because building a std::string from a null
// pointer is undefined.
zelv_error::zelv_error(int code, const char* file, int line, const char* message)
    : stored_code(negate(code)), file(file ? file : ""), line(line), message(message ? message : "") {}

void raise_at(int code, const raise_site& site) { throw zelv_error(code, site.file, site.line, site.text); }

void zelv_error::print() const {
    // Code -5 is stored as 5 and picks "Can't open file"; -112 is stored as 112, past the last
    // index 11, and a positive code is stored negative, so both give "Unknown error" instead of
    // reading outside the table.
    const char* text =
        (stored_code >= 0 && stored_code < n_error_texts) ? error_texts[stored_code] : "Unknown error";
    std::cerr << "Zelvane error " << code() << " " << text << std::endl;
    std::cerr << message << std::endl;
    std::cerr << "File: " << file << std::endl;
    std::cerr << "Line: " << line << std::endl;
    std::cerr << std::endl;
}
