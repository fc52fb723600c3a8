// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(AlignedMemory, BlocksAreAlignedWholeUnitsAndZeroWhenAsked) {
    struct row {
        size_t bytes, alignment;
    };
    const row rows[] = {{1, 64}, {64, 64}, {65, 64}, {0, 32}, {1000, 32}, {3, 8}};
    for (const row& r : rows) {
        auto* p = static_cast<unsigned char*>(platform::aligned_allocate(r.bytes, r.alignment));
        ASSERT_NE(p, nullptr) << r.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.alignment, 0u) << r.bytes;
        // The whole last unit is there and zero: vector loops read it.
        const size_t whole = r.bytes == 0 ? r.alignment : (r.bytes + r.alignment - 1) / r.alignment * r.alignment;
        for (size_t i = 0; i < whole; ++i) ASSERT_EQ(p[i], 0) << r.bytes << " at " << i;
        platform::aligned_free(p);
    }
    void* raw = platform::aligned_allocate(100, 32, platform::fill::none);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 32, 0u);
    std::memset(raw, 1, 128);
    platform::aligned_free(raw);
    platform::aligned_free(nullptr);
}

TEST(AlignedMemory, AnImpossibleSizeIsRefused) {
    EXPECT_EQ(platform::aligned_allocate(SIZE_MAX - 10, 64), nullptr);
}

// The 32-bit Windows program is large-address-aware: it holds more than 2 GiB, some of it at
// addresses with the top bit set, and reads back what it wrote there.
TEST(AlignedMemory, ThirtyTwoBitProgramsReachPastTwoGiB) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit program";
    constexpr size_t block = size_t{64} << 20;
    constexpr int nblocks = 40;  // 2.5 GiB
    std::vector<unsigned char*> held;
    bool high = false;
    for (int i = 0; i < nblocks; ++i) {
        auto* p = static_cast<unsigned char*>(platform::aligned_allocate(block, 64, platform::fill::none));
        if (!p) break;
        p[0] = static_cast<unsigned char>(i);
        p[block - 1] = static_cast<unsigned char>(i + 1);
        high = high || reinterpret_cast<uintptr_t>(p) + block - 1 >= uintptr_t{1} << 31;
        held.push_back(p);
    }
    EXPECT_EQ(held.size(), size_t{nblocks});
    EXPECT_TRUE(high);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i][0], static_cast<unsigned char>(i));
        EXPECT_EQ(held[i][block - 1], static_cast<unsigned char>(i + 1));
        platform::aligned_free(held[i]);
    }
}

}  // namespace

// What a leak test sees: a held block counts, a freed one no longer does. Blocks of 64 KiB are in
// the heap's arena, those of 4 MiB are mapped apart on Linux.
TEST(HeapUse, CountsHeldBlocksOfEverySize) {
    for (size_t bytes : {size_t{64} << 10, size_t{4} << 20}) {
        SCOPED_TRACE(bytes);
        const size_t before = platform::heap_bytes_in_use();
        void* block = platform::aligned_allocate(bytes, 64);
        ASSERT_NE(block, nullptr);
        const size_t held = platform::heap_bytes_in_use();
        platform::aligned_free(block);
        const size_t after = platform::heap_bytes_in_use();
        EXPECT_GE(held, before + bytes);
        EXPECT_LT(after, held - bytes / 2);
    }
}
