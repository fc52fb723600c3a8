// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/miofile.h"

#include <cstdarg>

void MIOFILE::init_file(FILE* file) { f = file; }

int MIOFILE::_getc() { return f ? getc(f) : -1; }

int MIOFILE::ungetc(int c) { return f ? ::ungetc(c, f) : -1; }

char* MIOFILE::fgets(char* buf, int len) { return f ? ::fgets(buf, len, f) : nullptr; }

int MIOFILE::printf(const char* format, ...) {
    if (!f) return -1;
    va_list args;
    va_start(args, format);
    int n = vfprintf(f, format, args);
    va_end(args);
    return n;
}
