// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Takes one named object through its life: created, mapped twice, written through one mapping and
// read through the other, unmapped and removed. The size passed to map_shared_memory is the least
// the caller accepts; the real size comes back for the unmapping.
TEST(SharedMemory, CreatedObjectIsZeroFilledAndSharedBetweenMappings) {
    // The process id keeps test runs at the same time from sharing a name.
    std::string name = "zv_platform_shm_" + std::to_string(getpid());
    platform::shared_memory_owner owner, second;
    ASSERT_EQ(platform::create_shared_memory(name.c_str(), 8192, owner), 0);
    EXPECT_LT(platform::create_shared_memory(name.c_str(), 8192, second), 0) << "it exists already";
    EXPECT_TRUE(second.empty());
    size_t a_size = 0, b_size = 0;
    auto* a = static_cast<char*>(platform::map_shared_memory(name.c_str(), 8192, a_size));
    auto* b = static_cast<char*>(platform::map_shared_memory(name.c_str(), 4096, b_size));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a_size, 8192u);
    EXPECT_EQ(b_size, 8192u) << "the whole object is mapped";
    EXPECT_EQ(a[8191], 0);
    // Offset 5000 lies beyond the 4096 bytes asked for with b.
    strcpy(a + 5000, "seen by the other");
    EXPECT_STREQ(b + 5000, "seen by the other");
    EXPECT_EQ(platform::map_shared_memory(name.c_str(), 8193, b_size), nullptr) << "too small";
    platform::unmap_shared_memory(a, a_size);
    platform::unmap_shared_memory(b, b_size);
    EXPECT_EQ(platform::remove_shared_memory(owner), 0);
    EXPECT_TRUE(owner.empty());
    EXPECT_EQ(platform::map_shared_memory(name.c_str(), 1, a_size), nullptr);
    // The owner is empty by now, so a second removal fails.
    EXPECT_LT(platform::remove_shared_memory(owner), 0);
}

}  // namespace
