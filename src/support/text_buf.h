// SPDX-License-Identifier: GPL-3.0-or-later
// Text assembled into a caller's fixed buffer: no allocation, no stdio, no locks, so the timer
// thread and the crash report can use it while other threads are stopped anywhere. A text that
// does not fit is cut at the buffer's end; the buffer always holds a terminated string.
#pragma once

#include <cstddef>
#include <cstdint>

class text_buf {
public:
    // size: bytes of buf, at least 1.
    text_buf(char* buf, size_t size);

    text_buf& add(const char* s);  // a null s adds nothing
    text_buf& add_dec(long long v);
    // Hexadecimal, zero-padded to min_digits (at most 16).
    text_buf& add_hex(uint64_t v, int min_digits, bool upper);
    // Two decimal digits, for dates and times.
    text_buf& add_02(int v);
    // Seconds with three decimals and " s".
    text_buf& add_seconds(double s);
    // As "%e": six digits after the point, at least two exponent digits.
    text_buf& add_e(double v);

    const char* text() const { return p_; }
    size_t length() const { return len_; }

private:
    char* p_;
    size_t size_;
    size_t len_ = 0;
};
