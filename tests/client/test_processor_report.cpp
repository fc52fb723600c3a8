// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/processor_report.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// A fake processor: leaves answered from a table, everything else zero.
std::map<uint32_t, platform::cpuid_regs> leaves;

platform::cpuid_regs fake_cpuid(uint32_t leaf, uint32_t) {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? platform::cpuid_regs{} : it->second;
}

// Through a file rather than a memory stream, which Windows' C runtime lacks.
std::string report(const processor_info& info, int mhz) {
    FILE* f = test_support::scratch_file("");
    write_processor_report(info, mhz, f);
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
}

void set_brand(const char* text) {
    char brand[48] = {};
    strncpy(brand, text, 47);
    for (uint32_t k = 0; k < 3; ++k) {
        platform::cpuid_regs r;
        memcpy(&r.eax, brand + 16 * k, 4);
        memcpy(&r.ebx, brand + 16 * k + 4, 4);
        memcpy(&r.ecx, brand + 16 * k + 8, 4);
        memcpy(&r.edx, brand + 16 * k + 12, 4);
        leaves[0x80000002u + k] = r;
    }
}

TEST(ProcessorReport, FullProcessorWritesEveryLine) {
    leaves.clear();
    leaves[0] = {6, 0, 0, 0};
    leaves[1] = {0, 0, 1, 0};                 // SSE3
    leaves[4] = {7u << 26, 0, 0, 0};          // 8 cores
    leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
    leaves[0x80000006u] = {0, 0, (512u << 16) | 64u, 0};
    set_brand("Test CPU 3000");
    processor_info info = read_processor_info(&fake_cpuid);
    EXPECT_EQ(info.cores, 8);
    EXPECT_STREQ(info.brand, "Test CPU 3000");
    EXPECT_EQ(report(info, 3193),
              "     CPUID: Test CPU 3000 \n"
              "     Speed: 8 x 3193 MHz \n"
              "     Cache: L1=64K L2=512K\n"
              "  Features: MMX SSE SSE2 \n \n");
}

TEST(ProcessorReport, NoExtendedLeavesNoSse3GivesOnlyTheSpeedLine) {
    leaves.clear();
    leaves[0] = {2, 0, 0, 0};                  // leaf 4 absent: one core
    leaves[4] = {7u << 26, 0, 0, 0};           // not queried, above the highest leaf
    leaves[0x80000000u] = {0x80000000u, 0, 0, 0};
    processor_info info = read_processor_info(&fake_cpuid);
    EXPECT_EQ(info.cores, 1);
    EXPECT_EQ(report(info, 1000), "     Speed: 1 x 1000 MHz \n");
}

TEST(ProcessorReport, BrandNeedsLeaf80000004AndCacheNeeds80000006) {
    leaves.clear();
    leaves[0] = {1, 0, 0, 0};
    leaves[1] = {0, 0, 1, 0};
    leaves[0x80000000u] = {0x80000004u, 0, 0, 0};
    leaves[0x80000006u] = {0, 0, (256u << 16) | 32u, 0};  // above the highest: not read
    set_brand("Brand");
    processor_info info = read_processor_info(&fake_cpuid);
    EXPECT_EQ(report(info, 2),
              "     CPUID: Brand \n"
              "     Speed: 1 x 2 MHz \n"
              "  Features: MMX SSE SSE2 \n \n");
}

}  // namespace

// The speed line's frequency is the time-stamp counter's rate, found while the process sleeps
// through most of each second instead of spinning on the clock.
TEST(ProcessorReport, ClockRateIsMeasuredWithoutSpinning) {
    const double cpu0 = platform::process_cpu_time();
    const double wall0 = platform::wall_seconds();
    const uint64_t tsc0 = platform::read_tsc();
    const int mhz = measure_clock_mhz();
    const double rate = static_cast<double>(platform::read_tsc() - tsc0) / (platform::wall_seconds() - wall0) / 1e6;
    const double cpu = platform::process_cpu_time() - cpu0;
    EXPECT_NEAR(mhz, rate, 0.02 * rate);
    EXPECT_LT(cpu, 0.3) << "CPU seconds spent measuring the clock";
}
