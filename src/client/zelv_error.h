// SPDX-License-Identifier: GPL-3.0-or-later
// The one exception type of the science code: a negative code, the raise site and a text that
// names the place. Raised and caught by value; only worker() and main() catch it.
#pragma once

#include <cstddef>
#include <string>

class zelv_error {
public:
    // code: as raised (negative for the program's own codes). Stored negated, so the program's
    // codes index the message table directly.
    zelv_error(int code, const char* file, int line, const char* message);

    int code() const { return negate(stored_code); }
    // Writes the five-line error print to standard error.
    void print() const;

private:
    // Two's-complement negation that is defined for INT_MIN too (a runtime may return any int).
    static int negate(int v) { return static_cast<int>(0u - static_cast<unsigned>(v)); }

    int stored_code;
    std::string file;
    int line;
    std::string message;
};

// A raise site whose place the error print shows fixed, whatever the source file's layout: the
// short file name, the line and the text. Each module keeps its sites in one table at its top.
struct raise_site {
    const char* file;
    int line;
    const char* text;
};

// Raises a zelv_error with the failure's code at a named site.
[[noreturn]] void raise_at(int code, const raise_site& site);

// A source file's short name as the error print shows it: the base name without its directory
// or extension ("worker" for .../src/client/worker.cpp), made while compiling, so that no build
// machine's path reaches a message or the program's data, whatever the build tree.
template <std::size_t N>
struct short_source_name {
    char text[N]{};
    constexpr explicit short_source_name(const char (&path)[N]) {
        std::size_t start = 0, end = N - 1;
        for (std::size_t i = 0; i + 1 < N; ++i)
            if (path[i] == '/' || path[i] == '\\') start = i + 1;
        for (std::size_t i = start; i + 1 < N; ++i)
            if (path[i] == '.') end = i;
        for (std::size_t i = start; i < end; ++i) text[i - start] = path[i];
    }
};

// The short name of the source file where it stands.
#define ZELV_SOURCE_NAME                                                        \
    ([]() -> const char* {                                                      \
        static constexpr short_source_name<sizeof(__FILE__)> name(__FILE__);    \
        return name.text;                                                       \
    }())

// Raises a zelv_error at the current file and line, for the sites whose place is where they
// stand in the source; the file is its short name, as at the named sites.
#define ZELV_RAISE(code, message) throw zelv_error((code), ZELV_SOURCE_NAME, __LINE__, (message))

// Refuses a work unit the analysis cannot process safely: -6 "Bad workunit header" with a text,
// built at run time, that names the field at fault; raised at the current file and line.
#define ZELV_REFUSE(text) ZELV_RAISE(-6, std::string(text).c_str())
