// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/filesys.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/util.h"
#include "test_support.h"

namespace {

// Each test runs in a fresh directory of its own, as the program runs in its slot.
class FilesysTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_filesys");
        ASSERT_NE(dir, "");
        // The old directory has to be read before the switch below, because TearDown returns to
        // it.
        ASSERT_EQ(platform::current_directory(old_cwd), 0);
        std::filesystem::current_path(std::filesystem::u8path(dir));
    }
    void TearDown() override {
        // Leave the directory before removing it: Windows refuses to delete the current directory
        // of a running process.
        std::filesystem::current_path(std::filesystem::u8path(old_cwd));
        ASSERT_TRUE(test_support::remove_tree(dir));
    }
    static void put(const char* name, const std::string& text) { test_support::write_file(name, text); }
    static std::string get(const char* name) { return test_support::read_file(name); }
    std::string dir, old_cwd;
};

struct resolve_case {
    const char* what;
    std::string file_text;  // contents of "result.zvn"
    const char* physical;
};

TEST_F(FilesysTest, ResolveLinkFilesAndRealFiles) {
    // The tag counts only on the first line, so the third row stays a real file. In the last two
    // rows the blanks, the 11 characters of the tag and the ten letters add up to 510 and 511,
    // which makes the closing '<' character 511, still seen, or 512, out of reach.
    const resolve_case cases[] = {
        {"link", "<soft_link>../../projects/x/result.zvn</soft_link>\n", "../../projects/x/result.zvn"},
        {"link with blanks and entity", "<soft_link>  /p/a&amp;b.zvn  </soft_link>", "/p/a&b.zvn"},
        {"real file", "<result>\n<soft_link>elsewhere</soft_link>\n", "result.zvn"},
        {"empty file", "", "result.zvn"},
        {"tag without its closing '<'", "<soft_link>dangling\n", "result.zvn"},
        // Only the first 511 characters of the first line are looked at.
        {"tag beyond the first 511 characters", std::string(511, ' ') + "<soft_link>x</soft_link>",
         "result.zvn"},
        {"closing '<' as the 511th character", std::string(489, ' ') + "<soft_link>abcdefghij<",
         "abcdefghij"},
        {"closing '<' as the 512th character", std::string(490, ' ') + "<soft_link>abcdefghij<",
         "result.zvn"},
    };
    for (const resolve_case& c : cases) {
        put("result.zvn", c.file_text);
        std::string physical;
        EXPECT_EQ(grelt_resolve_filename("result.zvn", physical), 0) << c.what;
        EXPECT_EQ(physical, c.physical) << c.what;
        char buf[1024];
        // The buffer overload has to agree with the string one; 1024 bytes hold each path of the
        // table uncut.
        EXPECT_EQ(grelt_resolve_filename("result.zvn", buf, sizeof buf), 0) << c.what;
        EXPECT_STREQ(buf, c.physical) << c.what;
    }
}

TEST_F(FilesysTest, ResolveMissingAndNullNames) {
    // The preset text shows that the output is written even on failure: the name itself comes back
    // together with -108.
    std::string physical = "unchanged";
    double start = now_seconds();
    EXPECT_EQ(grelt_resolve_filename("work_unit.zvn", physical), -108);
    EXPECT_LT(now_seconds() - start, 1.0);  // a missing file is not waited for
    EXPECT_EQ(physical, "work_unit.zvn");
    char buf[64];
    EXPECT_EQ(grelt_resolve_filename("work_unit.zvn", buf, sizeof buf), -108);
    EXPECT_STREQ(buf, "work_unit.zvn");

    EXPECT_EQ(grelt_resolve_filename(nullptr, physical), -116);
    EXPECT_EQ(grelt_resolve_filename(nullptr, buf, sizeof buf), -116);
}

TEST_F(FilesysTest, ResolveIntoASmallBufferCutsThePath) {
    put("graphics_app", "<soft_link>/opt/zelvane/graphics</soft_link>\n");
    // Eight bytes leave room for seven characters and the terminator, five bytes for four. The cut
    // is not reported: the result stays 0.
    char buf[8];
    EXPECT_EQ(grelt_resolve_filename("graphics_app", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/opt/ze");
    EXPECT_EQ(grelt_resolve_filename("graphics_app", buf, 5), 0);
    EXPECT_STREQ(buf, "/opt");
}

TEST_F(FilesysTest, FopenOpensCreatesAndDoesNotWaitForMissingInput) {
    double start = now_seconds();
    // Modes that need an existing file fail at once, and "r+" belongs to them although it can also
    // write.
    EXPECT_EQ(grelt_fopen("missing", "r"), nullptr);
    EXPECT_EQ(grelt_fopen("missing", "rb"), nullptr);
    EXPECT_EQ(grelt_fopen("missing", "r+"), nullptr);
    EXPECT_LT(now_seconds() - start, 1.0);
    EXPECT_FALSE(grelt_file_exists("missing"));

    for (const char* mode : {"w", "ab"}) {
        std::string name = std::string("new_") + (mode[0] == 'w' ? "w" : "ab");
        FILE* f = grelt_fopen(name.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        std::fputs("x", f);
        std::fclose(f);
        EXPECT_EQ(get(name.c_str()), "x");
    }
    FILE* f = grelt_fopen("new_w", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(FilesysTest, FopenGivesUpAfterFiveSeconds) {
    double start = now_seconds();
    // The parent directory is missing, so a writing mode cannot succeed and is retried until the
    // time is up. The upper bound leaves slack for a busy machine.
    EXPECT_EQ(grelt_fopen("no_dir/out", "w"), nullptr);
    double waited = now_seconds() - start;
    EXPECT_GE(waited, 5.0);
    EXPECT_LT(waited, 8.0);
}

TEST_F(FilesysTest, DeleteFile) {
    // Deleting a file that is not there counts as success, so a caller need not look first.
    EXPECT_EQ(grelt_delete_file("missing"), 0);
    put("a", "1");
    EXPECT_EQ(grelt_delete_file("a"), 0);
    EXPECT_FALSE(grelt_file_exists("a"));

    // A directory is no file: deletion keeps failing until the retries run out.
    ASSERT_EQ(platform::make_directory("stuck"), 0);
    double start = now_seconds();
    EXPECT_EQ(grelt_delete_file("stuck"), -110);
    EXPECT_GE(now_seconds() - start, 5.0);
    EXPECT_STREQ(grelt_failed_file, "stuck");
    EXPECT_TRUE(grelt_file_exists("stuck"));
}

TEST_F(FilesysTest, CopyReplacesAndReportsTheSystemError) {
    put("from", "abc");
    // The target starts out longer than the source, so bytes left over from it would show if the
    // copy did not truncate.
    put("to", "something longer");
    EXPECT_EQ(grelt_copy("from", "to"), 0);
    EXPECT_EQ(get("to"), "abc");
    // The errno value comes back positive, unlike the negative codes of the other calls here.
    EXPECT_EQ(grelt_copy("missing", "to"), ENOENT);
}

#ifndef _WIN32
// Across processes on Windows: tests/platform/test_files.cpp, through a helper program.
// lock() of "grelt_lockfile" in a child process: the child's exit status is the result's
// absolute value.
int lock_in_child() {
    // An exit status cannot be negative, so the child returns the negated result and the sign is
    // turned back here: -1 travels as 1.
    return -test_support::run_in_child([] {
        FILE_LOCK other;
        return -other.lock("grelt_lockfile");
    });
}

TEST_F(FilesysTest, LockIsExclusiveAndGoneAfterUnlock) {
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock("grelt_lockfile"), 0);
    EXPECT_TRUE(grelt_file_exists("grelt_lockfile"));
    EXPECT_EQ(lock_in_child(), -1);
    // A second object in the same process must be refused too. POSIX record locks alone would not
    // do that, as they belong to the process and not to the object.
    FILE_LOCK same_process;
    EXPECT_EQ(same_process.lock("grelt_lockfile"), -1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(lock.unlock("grelt_lockfile"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(grelt_file_exists("grelt_lockfile"));
    EXPECT_EQ(lock_in_child(), 0);
}

TEST_F(FilesysTest, LockFileOfAKilledProcessDoesNotHoldBack) {
    // The child reports through the pipe once it has tried the lock; without that the parent could
    // get there first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK held;
        char c = held.lock("grelt_lockfile") == 0 ? 'y' : 'n';
        ssize_t w = write(ready[1], &c, 1);
        (void)w;
        // Keeps the lock held until the SIGKILL, which leaves the child no chance to unlock or
        // remove the file.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock("grelt_lockfile"), -1);
    kill(pid, SIGKILL);
    // kill only sends the signal. Waiting for the child's end makes sure that its lock is gone
    // before the next attempt.
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The file is still there, so its mere existence must not count as a lock. The object that was
    // refused above can be used again.
    EXPECT_TRUE(grelt_file_exists("grelt_lockfile"));
    EXPECT_EQ(lock.lock("grelt_lockfile"), 0);
    EXPECT_EQ(lock.unlock("grelt_lockfile"), 0);
}

#endif

TEST_F(FilesysTest, UnlockWithoutTheLockLeavesAnotherHoldersFileAlone) {
    FILE_LOCK holder;
    ASSERT_EQ(holder.lock("grelt_lockfile"), 0);
    FILE_LOCK loser;
    EXPECT_EQ(loser.lock("grelt_lockfile"), -1);
    // Unlocking without holding the lock returns 0 but must not touch the file: removing it would
    // let a third taker in beside the holder.
    EXPECT_EQ(loser.unlock("grelt_lockfile"), 0);
    EXPECT_TRUE(grelt_file_exists("grelt_lockfile"));
#ifndef _WIN32
    EXPECT_EQ(lock_in_child(), -1);
#endif
    EXPECT_EQ(holder.unlock("grelt_lockfile"), 0);
}

TEST_F(FilesysTest, LockInAMissingDirectoryFails) {
    FILE_LOCK lock;
    // The result is the same -1 as for a lock held elsewhere, so a caller cannot tell the two
    // apart by it.
    EXPECT_EQ(lock.lock("no_dir/grelt_lockfile"), -1);
}

// Sorts the names because the order in which a directory lists its entries is not fixed.
std::vector<std::string> scan_all(const std::string& path) {
    DIR_SCANNER scanner(path);
    std::vector<std::string> names;
    std::string name;
    while (scanner.scan(name)) names.push_back(name);
    EXPECT_FALSE(scanner.scan(name));  // stays at the end
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FilesysTest, DirectoryScanner) {
    ASSERT_EQ(platform::make_directory("empty"), 0);
    EXPECT_TRUE(scan_all("empty").empty());

    ASSERT_EQ(platform::make_directory("slot"), 0);
    put("slot/grelt_ufs_a.xml", "");
    // Names that begin with a dot are left out, while subdirectories are listed like files.
    put("slot/.hidden", "");
    ASSERT_EQ(platform::make_directory("slot/sub"), 0);
    EXPECT_EQ(scan_all("slot"), (std::vector<std::string>{"grelt_ufs_a.xml", "sub"}));

    put("plain", "");
    // A plain file and a missing path both scan as empty directories, without an error.
    EXPECT_TRUE(scan_all("plain").empty());
    EXPECT_TRUE(scan_all("missing").empty());
}

TEST_F(FilesysTest, DirectoryHelpers) {
    put("f", "");
    EXPECT_TRUE(is_dir("."));
    EXPECT_FALSE(is_dir("f"));
    EXPECT_FALSE(is_dir("missing"));
    EXPECT_TRUE(grelt_file_exists("."));
    EXPECT_TRUE(grelt_file_exists("f"));

    const std::string buf = std::filesystem::current_path().u8string();
    std::string out;
    EXPECT_EQ(current_dir_path("", out), 0);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(current_dir_path("graphics_app", out), 0);
    EXPECT_EQ(out, buf + "/graphics_app");
}

TEST(RuntimeUtil, ClockSleepAndRandom) {
    // time() counts whole seconds, so the two clocks can differ by almost one; 2.0 leaves room for
    // that.
    EXPECT_NEAR(now_seconds(), static_cast<double>(std::time(nullptr)), 2.0);
    double start = now_seconds();
    grelt_sleep(0.2);
    // Slightly below 0.2, so that rounding in the clock does not fail the test.
    EXPECT_GE(now_seconds() - start, 0.199);
    for (int i = 0; i < 10000; i++) {
        double r = random_unit();
        ASSERT_GE(r, 0.0);
        ASSERT_LE(r, 1.0);
    }
}

}  // namespace
