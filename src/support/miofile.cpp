// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/miofile.h"

#include <cstdarg>
#include <vector>

#include "support/mfile.h"

void MIOFILE::init_file(FILE* file) { f = file; }

void MIOFILE::init_mfile(MFILE* file) { mf = file; }

int MIOFILE::_getc() { return f ? getc(f) : -1; }

int MIOFILE::ungetc(int c) { return f ? ::ungetc(c, f) : -1; }

char* MIOFILE::fgets(char* buf, int len) { return f ? ::fgets(buf, len, f) : nullptr; }

namespace {

// Formats into memory and appends it: MFILE's own printf refuses a piece of 100000 bytes, and
// the project preferences may be longer.
int append_formatted(MFILE& out, const char* format, va_list args) {
    // The measuring pass uses up args, so the pass that stores the text needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    int rc = n;
    if (n >= 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        // Passing n leaves out the terminating zero but keeps a zero byte that %c produced. write
        // appends all or nothing: 0 means the buffer could not grow.
        if (n > 0 && out.write(text.data(), 1, static_cast<size_t>(n)) != static_cast<size_t>(n)) rc = -1;
    }
    va_end(again);
    return rc;
}

}  // namespace

int MIOFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Stays -1 when neither target is set, so such a call also sets failed.
    int n = -1;
    if (mf) {
        n = append_formatted(*mf, format, args);
    } else if (f) {
        n = vfprintf(f, format, args);
    }
    va_end(args);
    // A later success does not clear it, so one check after many calls is enough.
    if (n < 0) failed = true;
    return n;
}
