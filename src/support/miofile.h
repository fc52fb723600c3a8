// SPDX-License-Identifier: GPL-3.0-or-later
// A character stream over an open stdio file, read by XML_PARSER and written by the init data
// writer. The stream borrows the file: the owner opens and closes it.
#pragma once

#include <cstdio>

struct MIOFILE {
    FILE* f = nullptr;  // borrowed; null until init_file

    // Takes the open file the stream reads from or writes to.
    void init_file(FILE* file);
    // The next byte as 0..255, or -1 at end of file.
    int _getc();
    // Pushes c back so that the next _getc returns it. Returns c, or -1 when it cannot.
    int ungetc(int c);
    // One line as the C library's fgets reads it (at most len-1 bytes); null at end of file.
    char* fgets(char* buf, int len);
    // Formatted output to the file; the number of bytes written or a negative value.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
