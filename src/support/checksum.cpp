// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/checksum.h"

#include <cinttypes>
#include <cstdio>

uint64_t fnv1a(std::string_view text, uint64_t sum) {
    // Taken as unsigned char: a sign-extended byte of 0x80 or more would flip the upper bits of
    // sum too.
    for (unsigned char c : text) {
        sum ^= c;
        sum *= 1099511628211ull;
    }
    return sum;
}

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
    return buf;
}
