// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// A block the way the client leaves it: a fresh object of the given size, removed afterwards.
struct client_block {
    // The full name with its "shm_" prefix; setup_shared_mem() is given the part after it.
    std::string name;
    platform::shared_memory_owner owner;
    // The process id in the name keeps test programs that run at the same time from meeting in one
    // block.
    explicit client_block(const std::string& tag, size_t size)
        : name("shm_test_" + tag + "_" + std::to_string(platform::process_id())) {
        EXPECT_EQ(platform::create_shared_memory(name.c_str(), size, owner), 0);
    }
    ~client_block() { platform::remove_shared_memory(owner); }
};

// A slot holds one message. Its full flag makes send_msg() refuse a second one until get_msg() has
// emptied the slot, and get_msg() answers false when there is nothing to read.
TEST(MsgChannel, SecondSendBeforeReadIsDroppedAndFirstStaysIntact) {
    static SHARED_MEM block{};
    MSG_CHANNEL& ch = block.app_status;
    EXPECT_TRUE(ch.send_msg("first"));
    EXPECT_FALSE(ch.send_msg("second"));
    char buf[MSG_TEXT_SIZE];
    EXPECT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ(buf, "first");
    EXPECT_FALSE(ch.get_msg(buf));
    EXPECT_TRUE(ch.send_msg("third"));
}

TEST(MsgChannel, TextIsCutTo1022Characters) {
    static SHARED_MEM block{};
    struct {
        // 1022 characters, the closing zero and the flag byte make up a slot of 1024 bytes. An
        // empty text is still a message: it fills the slot and is received as "".
        size_t length;
        size_t received;
    } cases[] = {{1022, 1022}, {1023, 1022}, {1500, 1022}, {0, 0}};
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        ASSERT_TRUE(block.heartbeat.send_msg(text.c_str()));
        char buf[MSG_TEXT_SIZE];
        // With the buffer full of 'z', a text that arrived without its closing zero would come out
        // too long instead of passing by luck.
        memset(buf, 'z', sizeof(buf));
        ASSERT_TRUE(block.heartbeat.get_msg(buf));
        EXPECT_EQ(strlen(buf), c.received) << "sent " << c.length;
        EXPECT_EQ(std::string(buf), text.substr(0, c.received));
    }
}

#ifndef _WIN32
// The last slot of a block that ends at a page the process may not read.
TEST(MsgChannel, UnterminatedTextIsNotReadPastTheSlot) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the block up to whole pages: 8192 bytes stay 8192 with pages of 4096, and become
    // 16384 with pages of 16384.
    const size_t span = (sizeof(SHARED_MEM) + page - 1) / page * page;
    // One page more than the block needs, to be closed off by mprotect(); a read of even one byte
    // beyond the block then ends the test with a fault.
    void* area = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(area) + span, page, PROT_NONE), 0);
    // Pushed to the end of the readable part, so that the last byte of the block touches the
    // closed page.
    auto* block = reinterpret_cast<SHARED_MEM*>(static_cast<char*>(area) + span - sizeof(SHARED_MEM));
    // The slot is filled by hand, flag included, because a text sent through send_msg() would have
    // its closing zero. The reader must stop at 1022 characters on its own.
    memset(block->trickle_down.text, 'x', MSG_TEXT_SIZE);
    block->trickle_down.full.store(1);
    char buf[MSG_TEXT_SIZE];
    ASSERT_TRUE(block->trickle_down.get_msg(buf));
    EXPECT_EQ(std::string(buf), std::string(1022, 'x'));
    munmap(area, span + page);
}
#endif

TEST(MsgChannel, SlotsSitAtTheirOffsets) {
    // The client reaches the slots by these distances from the start of the block, so moving a
    // slot would make the two sides read different places.
    SHARED_MEM block{};
    const char* base = reinterpret_cast<const char*>(&block);
    EXPECT_EQ(reinterpret_cast<const char*>(&block.process_control_request) - base, 0);
    EXPECT_EQ(reinterpret_cast<const char*>(&block.graphics_request) - base, 2048);
    EXPECT_EQ(reinterpret_cast<const char*>(&block.heartbeat) - base, 4096);
    EXPECT_EQ(reinterpret_cast<const char*>(&block.app_status) - base, 5120);
    EXPECT_EQ(reinterpret_cast<const char*>(&block.trickle_down) - base, 7168);
    // The full flag is the slot's first byte, the text follows it.
    block.heartbeat.send_msg("<heartbeat/>");
    EXPECT_EQ(base[4096], 1);
    EXPECT_STREQ(base + 4097, "<heartbeat/>");
}

// One writer and one reader on different threads: every message arrives whole and in order
// (ThreadSanitizer checks the flag's ordering here).
TEST(MsgChannel, MessagesPassBetweenThreadsInOrder) {
    static SHARED_MEM block{};
    const int count = 2000;
    std::thread writer([] {
        // The counter moves on only when the message was accepted; while the slot is full, the
        // same number is tried again, so none is skipped.
        for (int i = 0; i < count;) {
            std::string text = "<n>" + std::to_string(i) + "</n>";
            if (block.trickle_down.send_msg(text.c_str())) ++i;
        }
    });
    int next = 0;
    char buf[MSG_TEXT_SIZE];
    while (next < count) {
        // An empty slot just means that the writer has not caught up, so the reader asks again.
        if (!block.trickle_down.get_msg(buf)) continue;
        ASSERT_EQ(std::string(buf), "<n>" + std::to_string(next) + "</n>");
        ++next;
    }
    writer.join();
}

// The order of the table decides, not the order in the text: window and full screen together give
// full screen whichever is written first. Text without a known mode gives MODE_UNSUPPORTED.
TEST(GraphicsMode, LatestModeOfTheTableWins) {
    struct {
        const char* msg;
        int mode;
    } cases[] = {
        {"", MODE_UNSUPPORTED},
        {"<something_else/>", MODE_UNSUPPORTED},
        {"<mode_hide_graphics/>", MODE_HIDE_GRAPHICS},
        {"<mode_window/><mode_fullscreen/>", MODE_FULLSCREEN},
        {"<mode_fullscreen/><mode_window/>", MODE_FULLSCREEN},
        {"<mode_blankscreen/>", MODE_BLANKSCREEN},
        {"<reread_prefs/><mode_window/>", MODE_REREAD_PREFS},
        {"<mode_quit/>", MODE_QUIT},
    };
    for (const auto& c : cases) EXPECT_EQ(grelt_graphics_mode(c.msg), c.mode) << c.msg;
    // The table is indexed by the mode's own number, so the enum and the table must keep the same
    // order.
    EXPECT_STREQ(xml_graphics_modes[MODE_FULLSCREEN], "<mode_fullscreen/>");
}

TEST(SharedMemSetup, MapsTheClientsBlockByItsName) {
    client_block client("setup", SHM_MIN_SIZE);
    // setup_shared_mem() puts the prefix back, so it has to come off here.
    std::string comm = client.name.substr(strlen("shm_"));
    APP_CLIENT_SHM* acs = nullptr;
    ASSERT_EQ(setup_shared_mem(comm.c_str(), acs), 0);
    ASSERT_NE(acs, nullptr);
    // A second mapping plays the client: what the application sends, the client reads.
    size_t size = 0;
    // The same memory at a second address, so the message really passes through the shared object
    // and not through a common pointer.
    auto* other = static_cast<SHARED_MEM*>(
        platform::map_shared_memory(client.name.c_str(), SHM_MIN_SIZE, size));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(acs->shm->app_status.send_msg("<current_cpu_time>"));
    char buf[MSG_TEXT_SIZE];
    EXPECT_TRUE(other->app_status.get_msg(buf));
    EXPECT_STREQ(buf, "<current_cpu_time>");
    platform::unmap_shared_memory(other, size);
    // The caller owns both the mapping and the small object that holds it, and has to release the
    // mapping first, while acs can still be read.
    platform::unmap_shared_memory(acs->shm, SHM_MIN_SIZE);
    delete acs;
}

TEST(SharedMemSetup, MissingOrTooSmallBlockFails) {
    // A pointer that is neither null nor usable, so that the check for null proves that a failed
    // call sets it.
    APP_CLIENT_SHM* acs = reinterpret_cast<APP_CLIENT_SHM*>(1);
    EXPECT_EQ(setup_shared_mem(("no_such_block_" + std::to_string(platform::process_id())).c_str(), acs), -1);
    EXPECT_EQ(acs, nullptr);
    // This block exists but has half the size required, so it is turned down with the same -1 as a
    // name that is not there.
    client_block small("small", SHM_MIN_SIZE / 2);
    EXPECT_EQ(setup_shared_mem(small.name.substr(strlen("shm_")).c_str(), acs), -1);
    EXPECT_EQ(acs, nullptr);
}

}  // namespace
