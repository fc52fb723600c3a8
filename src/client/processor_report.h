// SPDX-License-Identifier: GPL-3.0-or-later
// The build banner and the processor report written to standard error on a fresh start.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

// Writes the three banner lines and the empty line after them to standard error.
void print_banner();

// Writes the processor lines (brand, speed, cache, features) to standard error, read through
// CPUID and the time-stamp counter. Takes two to three seconds: the clock is measured against
// the wall clock's second boundaries.
void report_processor();

// What the report prints, gathered from CPUID.
struct processor_info {
    uint32_t max_std_leaf = 0;   // highest standard leaf
    uint32_t max_ext_leaf = 0;   // highest extended leaf (0x80000000 and up when present)
    char brand[49] = {};         // leaves 0x80000002..4, EAX EBX ECX EDX each
    bool sse3 = false;           // leaf 1 ECX bit 0
    uint32_t l2_line = 0;        // leaf 0x80000006 ECX bits 0..7 [bytes]
    uint32_t l2_size = 0;        // leaf 0x80000006 ECX bits 16..31 [KB]
    int cores = 1;               // leaf 4 EAX bits 26..31 plus 1, or 1
};

using cpuid_function = platform::cpuid_regs (*)(uint32_t leaf, uint32_t subleaf);

// Queries every standard and extended leaf in turn, as the report does.
processor_info read_processor_info(cpuid_function cpuid);

// Writes the report lines for info with the clock frequency mhz [MHz].
void write_processor_report(const processor_info& info, int mhz, FILE* out);

// Clock frequency [MHz]: the time-stamp counter's advance over two whole wall-clock seconds,
// averaged, after one measurement that only aligns to a second boundary.
int measure_clock_mhz();
