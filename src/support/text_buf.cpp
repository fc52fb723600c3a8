// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/text_buf.h"

#include <charconv>

// Writes a terminator at once, so an untouched buffer reads as an empty string. From here on len_
// stays below size_, which keeps the terminator in add inside the buffer.
text_buf::text_buf(char* buf, size_t size) : p_(buf), size_(size) { p_[0] = 0; }

text_buf& text_buf::add(const char* s) {
    while (s && *s && len_ + 1 < size_) p_[len_++] = *s++;
    // The loop stops one byte short of size_ to leave room for this: a buffer of 4 given "abcd"
    // holds "abc".
    p_[len_] = 0;
    return *this;
}

text_buf& text_buf::add_hex(uint64_t v, int min_digits, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[17];
    int n = 0;
    // Digits come out lowest first and are reversed below; testing after the first pass makes 0
    // print as "0".
    do {
        tmp[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n < min_digits && n < 16) tmp[n++] = '0';
    char out[17];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return add(out);
}

text_buf& text_buf::add_dec(long long v) {
    char tmp[24];
    int n = 0;
    // Negated as unsigned, because the most negative long long has no positive counterpart and
    // negating it signed would overflow.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) tmp[n++] = '-';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return add(out);
}

// Expects v in 0..99; 123 would give "23".
text_buf& text_buf::add_02(int v) {
    char out[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
    return add(out);
}

text_buf& text_buf::add_seconds(double s) {
    // Rounds to whole milliseconds before splitting, so a carry reaches the seconds: 1.9996
    // becomes 2000 and prints "2.000 s".
    long long ms = static_cast<long long>(s * 1000 + 0.5);
    add_dec(ms / 1000).add(".");
    char out[4] = {static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                   static_cast<char>('0' + ms % 10), 0};
    return add(out).add(" s");
}

text_buf& text_buf::add_e(double v) {
    char tmp[64];
    // to_chars writes no terminator, hence the byte held back for it; 1234.5 gives "1.234500e+03".
    auto r = std::to_chars(tmp, tmp + sizeof(tmp) - 1, v, std::chars_format::scientific, 6);
    *r.ptr = 0;
    return add(tmp);
}
