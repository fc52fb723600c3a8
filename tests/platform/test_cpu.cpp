// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace {

TEST(PlatformCpu, VendorStringAndAvx2Bit) {
    platform::cpuid_regs r = platform::cpuid(0);
    if (!ZELV_X86) {
        // No such instruction: no leaves, and no AVX2.
        EXPECT_EQ(r.eax, 0u);
        EXPECT_FALSE(platform::has_avx2());
        return;
    }
    EXPECT_GE(r.eax, 1u);
    char vendor[13] = {};
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    EXPECT_EQ(std::strlen(vendor), 12u);
    // Without the instruction bit there is no AVX2, whatever the operating system saves.
    if (r.eax >= 7 && !((platform::cpuid(7, 0).ebx >> 5) & 1u)) {
        EXPECT_FALSE(platform::has_avx2());
    }
    EXPECT_EQ(platform::has_avx2(), platform::has_avx2());
}

TEST(PlatformCpu, TimeStampCounterAdvances) {
    uint64_t a = platform::read_tsc();
    volatile int x = 0;
    // The volatile counter keeps the loop from being optimised away, so time passes between the
    // two readings.
    for (int i = 0; i < 100000; i++) x = x + 1;
    EXPECT_GT(platform::read_tsc(), a);
}

}  // namespace
