// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/processor_report.h"

#include <cmath>
#include <cstring>

void print_banner() {
    fprintf(stderr, "Optimized Zelvane Enhanced science application, by the Zelvane developers\n");
    fprintf(stderr,
            "Version info: SSE2x (AMD/Intel, Core 2-optimized v8-nographics) V5.13 "
            "by the Zelvane developers\n");
    fprintf(stderr, "SSE2x Win32 Build 44 , Ported to Linux x86-64 by the Zelvane developers\n");
    fprintf(stderr, "\n");
}

processor_info read_processor_info(cpuid_function cpuid) {
    processor_info info;
    info.max_std_leaf = cpuid(0, 0).eax;
    for (uint32_t leaf = 0; leaf <= info.max_std_leaf; ++leaf) {
        platform::cpuid_regs r = cpuid(leaf, 0);
        if (leaf == 1) info.sse3 = (r.ecx & 1u) != 0;
        if (leaf == 4) info.cores = static_cast<int>((r.eax >> 26) & 0x3fu) + 1;
        if (leaf == 0xffffffffu) break;  // the loop variable would wrap
    }
    info.max_ext_leaf = cpuid(0x80000000u, 0).eax;
    if (info.max_ext_leaf >= 0x80000000u) {
        for (uint32_t leaf = 0x80000000u; leaf <= info.max_ext_leaf; ++leaf) {
            platform::cpuid_regs r = cpuid(leaf, 0);
            if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
                uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
                memcpy(info.brand + 16 * (leaf - 0x80000002u), words, 16);
            }
            if (leaf == 0x80000006u) {
                info.l2_line = r.ecx & 0xffu;
                info.l2_size = r.ecx >> 16;
            }
            if (leaf == 0xffffffffu) break;
        }
    }
    info.brand[48] = '\0';
    return info;
}

void write_processor_report(const processor_info& info, int mhz, FILE* out) {
    if (info.max_ext_leaf >= 0x80000004u) fprintf(out, "%10s: %s \n", "CPUID", info.brand);
    fprintf(out, "%10s: %d x %d MHz ", "Speed", info.cores, mhz);
    fprintf(out, "\n");
    // The value after "L1=" is the second-level cache's line size: kept as the log has always shown it.
    if (info.max_ext_leaf >= 0x80000006u)
        fprintf(out, "%10s: L1=%dK L2=%dK\n", "Cache", static_cast<int>(info.l2_line),
                static_cast<int>(info.l2_size));
    if (info.max_std_leaf >= 1 && info.sse3)
        fprintf(out, "%10s: %s%s%s \n", "Features", "MMX ", "SSE ", "SSE2 \n");
}

// Time-stamp counter ticks from now until the wall clock's whole second changes. It sleeps
// through most of the second and watches only its last moments: a volunteer's processor should
// not spend two or three seconds of every work unit spinning on the clock.
static uint64_t ticks_to_next_second() {
    constexpr double WATCHED = 0.02;  // seconds before the change, more than a sleep oversleeps
    uint64_t start = platform::read_tsc();
    double now = platform::wall_seconds();
    double second = std::floor(now);
    if (second + 1.0 - now > WATCHED) platform::sleep_seconds(second + 1.0 - now - WATCHED);
    while (std::floor(platform::wall_seconds()) == second) {
    }
    return platform::read_tsc() - start;
}

int measure_clock_mhz() {
    ticks_to_next_second();
    uint64_t a = ticks_to_next_second();
    uint64_t b = ticks_to_next_second();
    return static_cast<int>((static_cast<double>(a) + static_cast<double>(b)) / 2.0 / 1000000.0);
}

void report_processor() {
    processor_info info = read_processor_info(&platform::cpuid);
    write_processor_report(info, measure_clock_mhz(), stderr);
}
