// SPDX-License-Identifier: GPL-3.0-or-later
// A character stream over an open stdio file, read by XML_PARSER and written by the init data
// writer, or an output stream into an MFILE (the init data write-back, which goes to the disk
// whole or not at all). The stream borrows the file: the owner opens and closes it.
#pragma once

#include <cstdio>

class MFILE;

struct MIOFILE {
    FILE* f = nullptr;     // borrowed; null until init_file
    MFILE* mf = nullptr;   // borrowed; null unless init_mfile
    bool failed = false;   // a printf stored less than all of its text

    // Takes the open file the stream reads from or writes to.
    void init_file(FILE* file);
    // Takes the open MFILE the stream writes to (reading from it gives end of file).
    void init_mfile(MFILE* file);
    // The next byte as 0..255, or -1 at end of file.
    int _getc();
    // Pushes c back so that the next _getc returns it. Returns c, or -1 when it cannot.
    int ungetc(int c);
    // One line as the C library's fgets reads it (at most len-1 bytes); null at end of file.
    char* fgets(char* buf, int len);
    // Formatted output to the file; the number of bytes written or a negative value (failed is
    // then set). No limit on the length of one piece.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
