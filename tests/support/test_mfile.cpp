// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/mfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// Gives each test a fresh directory and a file path in it; contents() reads the file through a
// separate route, so it shows what has left the MFILE's buffer.
class MfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_mfile");
        ASSERT_NE(dir, "");
        path = dir + "/out.txt";
    }
    void TearDown() override { test_support::remove_tree(dir); }
    std::string contents() const { return test_support::read_file(path); }
    std::string dir, path;
};

TEST_F(MfileTest, TextReachesTheFileOnlyAtFlushAndFollowsEarlierText) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "wb"), 0);
    // The return value is the length of the formatted text: "<a>42</a>" and the newline are 10
    // characters. With the 3 raw bytes that follow, 13 are waiting.
    EXPECT_EQ(m.printf("<a>%d</a>\n", 42), 10);
    EXPECT_EQ(m.write("xyz", 1, 3), 3u);
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(m.buffered_length(), 13);

    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(contents(), "<a>42</a>\nxyz");
    EXPECT_EQ(m.buffered_length(), 0);
    // After a flush the buffer is an empty string; only close() gives it up, and buffered() is
    // then null.
    EXPECT_STREQ(m.buffered(), "");

    EXPECT_EQ(m.printf("%s", "more"), 4);
    EXPECT_EQ(contents(), "<a>42</a>\nxyz");
    // close() flushes what is still waiting, so no separate flush is needed before it.
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), "<a>42</a>\nxyzmore");
    EXPECT_EQ(m.buffered(), nullptr);
}

TEST_F(MfileTest, AppendModeKeepsWhatIsThereAndReopeningAfterCloseWorks) {
    // The temporary stream is closed at the end of this statement, so the old text is in the file
    // before the MFILE opens it.
    std::ofstream(path, std::ios::binary) << "old\n";
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "ab"), 0);
    m.printf("new1\n");
    EXPECT_EQ(m.close(), 0);
    ASSERT_EQ(m.open(path.c_str(), "ab"), 0);
    m.printf("new2\n");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), "old\nnew1\nnew2\n");
}

TEST_F(MfileTest, FlushWithNothingBufferedSucceeds) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "wb"), 0);
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), "");
}

TEST_F(MfileTest, PieceOf99999CharactersFitsAndOneOf100000IsRefused) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "wb"), 0);
    // The formatting buffer has 100000 bytes and one goes to the closing zero, so 99999 characters
    // are the longest piece that printf() takes.
    std::string fits(99999, 'a');
    EXPECT_EQ(m.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(m.buffered_length(), 99999);

    std::string too_long(100000, 'b');
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.printf("%s", too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    // The refused piece leaves no part of itself behind, and the earlier text can still be
    // written.
    EXPECT_EQ(m.buffered_length(), 99999);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), fits);
}

TEST_F(MfileTest, ZeroBytes) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "wb"), 0);
    // A formatted zero byte ends the appended text, but the full length is reported.
    EXPECT_EQ(m.printf("ab%cde", 0), 5);
    EXPECT_EQ(m.buffered_length(), 2);
    // Raw writes keep zero bytes.
    const char raw[] = {'x', 0, 'y', 0};
    EXPECT_EQ(m.write(raw, 2, 2), 2u);
    EXPECT_EQ(m.buffered_length(), 6);
    // 2 + 4 = 6 bytes are held, and the buffer has a closing zero after them that is not part of
    // the length.
    EXPECT_EQ(m.buffered()[6], 0);
    EXPECT_EQ(m.close(), 0);
    // The length is given because a string built from raw alone would end at its first zero.
    EXPECT_EQ(contents(), std::string("ab") + std::string(raw, 4));
}

TEST_F(MfileTest, MissingFileForReadingIsAnOpenError) {
    MFILE m;
    // -108 is the result for a file that cannot be opened.
    EXPECT_EQ(m.open((dir + "/missing").c_str(), "rb"), -108);
}

// An injected write fault stores half of the bytes and fails, as a filling disk does; an
// injected flush fault fails the flush; a sync fault fails the sync; each fires once, at its k,
// unless it is a lasting one.
TEST_F(MfileTest, InjectedFaultsFailTheirCallOnce) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "wb"), 0);
    // Arguments are the kind of call, which call of that kind is to fail, and the errno to fail
    // with.
    platform::inject_fault(platform::file_call::write, 2, 28);
    testing::internal::CaptureStderr();
    m.printf("first\n");
    EXPECT_EQ(m.flush(), 0);
    m.printf("second\n");
    // Half of the 7 bytes of "second\n" is 3, so "sec" reaches the file. The rest is dropped and
    // not tried again, which is why the file reads "secthird" later on.
    EXPECT_EQ(m.flush(), -105);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Injected fault: write call 2 fails with errno 28\n");
    m.printf("third\n");
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(contents(), "first\nsecthird\n");

    testing::internal::CaptureStderr();
    platform::inject_fault(platform::file_call::flush, 1, 5);
    m.printf("x");
    // -216 stands for a failed flush of the stream, as against -105 for a failed write.
    EXPECT_EQ(m.flush(), -216);
    platform::inject_fault(platform::file_call::sync, 2, 5);
    // Calls are counted from the moment the fault is set: the first sync passes, the second
    // returns the negated errno, and the third passes again.
    EXPECT_EQ(platform::sync_file(path.c_str()), 0);
    EXPECT_EQ(platform::sync_file(path.c_str()), -5);
    EXPECT_EQ(platform::sync_file(path.c_str()), 0);
    testing::internal::GetCapturedStderr();

    // A lasting fault: its call and every later one fail, and it is told once.
    testing::internal::CaptureStderr();
    platform::inject_fault(platform::file_call::flush, 2, 28, true);
    // Nothing is buffered here, yet each flush() still reaches the stream and counts as a call.
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.flush(), -216);
    EXPECT_EQ(m.flush(), -216);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Injected fault: flush call 2 and every later one fails with errno 28\n");
    // Takes the lasting fault away; close() flushes as well and would fail otherwise.
    platform::inject_fault(platform::file_call::flush, 0, 0);
    EXPECT_EQ(m.close(), 0);
}

// /dev/full takes bytes into the stdio buffer and fails when they reach the device.
TEST(MfileFailure, WriteAndFlushFailuresAreReported) {
    MFILE m;
    ASSERT_EQ(m.open("/dev/full", "wb"), 0);
    m.printf("small");
    EXPECT_EQ(m.flush(), -216);
    EXPECT_EQ(m.buffered_length(), 0);

    // One MiB does not fit into the stdio buffer, so the device's error already comes up in the
    // write, and the result is -105 instead of -216. In both cases the buffer is emptied.
    std::string big(1 << 20, 'z');
    m.write(big.data(), 1, big.size());
    EXPECT_EQ(m.flush(), -105);
    EXPECT_EQ(m.buffered_length(), 0);

    m.write(big.data(), 1, big.size());
    // The flush inside close() fails and its result is passed on, but the buffer is released all
    // the same.
    EXPECT_EQ(m.close(), -105);
    EXPECT_EQ(m.buffered(), nullptr);
    EXPECT_EQ(m.buffered_length(), 0);
}

// More than an int can count is refused before anything is copied.
TEST(MfileFailure, AppendThatCannotGrowTheBufferLeavesItUnchanged) {
    MFILE m;
    m.printf("kept");
    const char byte = 'x';
    // The 4 characters already held and INT_MAX more would exceed an int. Only one byte exists
    // behind the pointer, so the refusal has to come before any copying.
    EXPECT_EQ(m.write(&byte, 1, static_cast<size_t>(INT_MAX)), 0u);
    // The product does not fit into a size_t: it wraps to 4 below 2^64 where that type has 64
    // bits, and adding the 4 bytes held would give 0. A check made after multiplying would let
    // this through.
    EXPECT_EQ(m.write(&byte, SIZE_MAX / 2, 4), 0u);
    EXPECT_EQ(m.buffered_length(), 4);
    EXPECT_STREQ(m.buffered(), "kept");
}

TEST(MfileFailure, FlushWithoutAnOpenFileIsNotASuccess) {
    MFILE m;
    m.printf("lost");
    // Text can be gathered without a file, but it has nowhere to go: flush() reports a write error
    // and drops it. close() reports the same although nothing is left in the buffer.
    EXPECT_EQ(m.flush(), -105);
    EXPECT_EQ(m.buffered_length(), 0);
    EXPECT_EQ(m.close(), -105);
}

}  // namespace
