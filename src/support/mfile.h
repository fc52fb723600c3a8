// SPDX-License-Identifier: GPL-3.0-or-later
// MFILE: an output file whose text is gathered in memory and reaches the operating system only
// at flush() or close(). The result file goes through one, so that between checkpoints nothing
// new is on disk and after a crash the file ends where the last checkpoint left it.
//
// Lifecycle: constructed (no buffer, no file) -> open -> printf/vprintf/write/flush ... -> close;
// after close the object may be opened again. Not synchronised: one thread uses it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
public:
    MFILE() = default;
    // Frees what is still buffered; does not touch the file.
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens path with grelt_fopen (retrying for a while). 0, or -108 when nothing opened.
    int open(const char* path, const char* mode);

    // Appends formatted text. Returns the formatter's length, -1 when one piece is 100000
    // characters or more (or the format fails; three lines go to standard error), or -101
    // when the buffer cannot grow. Nothing is appended on failure.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);

    // Appends size*count raw bytes, zero bytes included. Returns count, or 0 when the buffer
    // cannot grow.
    size_t write(const void* data, size_t size, size_t count);

    // Writes the buffer to the file and empties it, even when the write fails. 0, -105 when
    // the file took fewer bytes than buffered, -216 when fflush fails.
    int flush();

    // flush, then fclose and release the buffer whatever the flush gave; returns the flush
    // result, or -216 when only the fclose fails.
    int close();

    // The text not yet written (zero-terminated; null before the first append) and its length.
    const char* buffered() const { return buf; }
    int buffered_length() const { return len; }

private:
    // Grows the buffer to exactly len + extra + 1 bytes. False when realloc fails.
    bool grow(size_t extra);
    int write_out();

    char* buf = nullptr;  // data, then always one zero byte
    int len = 0;          // data bytes, the zero byte not counted
    FILE* f = nullptr;
};
