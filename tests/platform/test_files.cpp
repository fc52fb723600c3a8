// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "test_support.h"

namespace {

// Checks the platform layer's file calls against a real directory: locks, copies, replaces,
// listings, file heads and private directories. The fixture gives each of its tests a scratch
// directory of its own, so names such as "state" can recur. Where a second process matters, the
// tests start the helper program, and either wait for its exit status or go on once a file it
// creates shows that it is ready. Failures with a definite cause are compared with a negated errno
// value such as -ENOENT. The last two tests look at process-wide settings and need no directory.
class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_pfiles");
        // An empty name means that no directory was made. The fatal check keeps the body from
        // running, where at("state") would otherwise give "/state".
        ASSERT_NE(dir, "");
    }
    // Runs after a failed body too; a tree that cannot be removed fails the test that left it.
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }
    std::string at(const char* name) const { return dir + "/" + name; }
    // For names put together at run time, such as "link-to-" + r.name, which the const char*
    // overload does not accept.
    std::string at(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// Runs the helper program with args and waits for its end; its exit status, -1 when it could
// not be started, -2 when it did not end within a minute.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), PROG_PLATFORM_BIN);
    std::vector<const char*> argv;
    // These pointers borrow from args, so args must be complete before this loop and stay
    // unchanged until the program is started.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // No count is passed on; the null pointer marks the end of the list.
    argv.push_back(nullptr);
    platform::child_process c;
    if (platform::start_program(argv[0], argv.data(), c) != 0) return -1;
    platform::program_end end;
    // Polling with a limit keeps a stuck helper from stopping the whole test run. The call that
    // finds the program over also fills in end.
    if (!test_support::wait_until([&] { return !platform::program_running(c, end); }, 60)) {
        platform::terminate_program(c);
        return -2;
    }
    return end.status;
}

// 0 when the child got the lock, 1 when it was refused. The child has exited by then, so a lock it
// got is free again.
int lock_in_child(const std::string& path) { return run_helper({"lock", path}); }

TEST_F(PlatformFiles, LockExcludesOtherProcessesUntilReleased) {
    std::string lock = at("lockfile");
    platform::file_lock held;
    ASSERT_EQ(platform::lock_file(lock.c_str(), held), 0);
    EXPECT_TRUE(platform::path_exists(lock.c_str()));
    EXPECT_EQ(lock_in_child(lock), 1);

    // The file is deleted while its lock is held: that has to work, and so does unlocking once the
    // name is gone. The child below therefore starts without a lock file.
    ASSERT_EQ(platform::delete_file(lock.c_str()), 0);
    EXPECT_EQ(platform::unlock_file(held), 0);
    EXPECT_FALSE(held.held());
    EXPECT_EQ(lock_in_child(lock), 0);
}

TEST_F(PlatformFiles, LockOfAKilledHolderDoesNotHoldBack) {
    const std::string lock = at("lockfile"), ready = at("ready");
    const char* const argv[] = {PROG_PLATFORM_BIN, "hold", lock.c_str(), ready.c_str(), nullptr};
    platform::child_process holder;
    ASSERT_EQ(platform::start_program(argv[0], argv, holder), 0);
    // The helper creates READY only after it has the lock. Without this wait the attempt below
    // could come first and succeed.
    ASSERT_TRUE(test_support::wait_until([&] { return platform::path_exists(ready.c_str()); }, 60));
    platform::file_lock mine;
    // A refused attempt must leave mine fit for another try, which follows below with the same
    // object.
    EXPECT_NE(platform::lock_file(lock.c_str(), mine), 0);
    // The lock is asked for again without a wait, so the holder has to be gone when this call
    // returns.
    platform::terminate_program(holder);
    // The file is still there, but the lock died with its holder.
    ASSERT_TRUE(platform::path_exists(lock.c_str()));
    EXPECT_EQ(platform::lock_file(lock.c_str(), mine), 0);
    platform::unlock_file(mine);
}

TEST_F(PlatformFiles, LockInAMissingDirectoryFails) {
    platform::file_lock lock;
    // A missing lock file is created, the directories above it are not.
    EXPECT_EQ(platform::lock_file(at("no/such/lock").c_str(), lock), -ENOENT);
}

TEST_F(PlatformFiles, CopyReplacesTheTargetAndReportsAMissingSource) {
    // Each unnamed stream is destroyed, and so flushed and closed, at the end of its statement,
    // before the copy reads the file.
    std::ofstream(at("from")) << "new contents";
    // 28 characters against 12 in the source: a copy that did not cut the target would leave "new
    // contents that are longer".
    std::ofstream(at("to")) << "old contents that are longer";
    ASSERT_EQ(platform::copy_file(at("from").c_str(), at("to").c_str()), 0);
    std::ifstream in(at("to"));
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "new contents");
    EXPECT_EQ(platform::copy_file(at("missing").c_str(), at("to").c_str()), -ENOENT);
}

TEST_F(PlatformFiles, ExistenceDirectoriesAndListing) {
    std::ofstream(at("a")) << "1";
    std::ofstream(at(".hidden")) << "1";
    ASSERT_EQ(platform::make_directory(at("sub").c_str()), 0);
    // A second attempt is an error here, while make_private_directory accepts a directory that is
    // there already.
    EXPECT_EQ(platform::make_directory(at("sub").c_str()), -EEXIST);

    EXPECT_TRUE(platform::path_exists(at("a").c_str()));
    EXPECT_TRUE(platform::path_exists(at("sub").c_str()));
    EXPECT_FALSE(platform::path_exists(at("b").c_str()));
    EXPECT_FALSE(platform::path_exists(nullptr));
    EXPECT_TRUE(platform::is_directory(at("sub").c_str()));
    EXPECT_FALSE(platform::is_directory(at("a").c_str()));

    std::vector<std::string> names;
    ASSERT_EQ(platform::list_directory(dir.c_str(), names), 0);
    // The order of a listing is up to the file system, so it is sorted first. Dot files belong to
    // the result, "." and ".." do not.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "sub"}));
    EXPECT_EQ(platform::list_directory(at("b").c_str(), names), -ENOENT);

    EXPECT_EQ(platform::delete_file(at("a").c_str()), 0);
    EXPECT_FALSE(platform::path_exists(at("a").c_str()));
    // Directories are refused even when empty, unlike with the C library's remove on Linux, which
    // would delete this one.
    EXPECT_NE(platform::delete_file(at("sub").c_str()), 0);
}

TEST_F(PlatformFiles, ReplacePutsTheNewFileInPlaceOfAnExistingOne) {
    test_support::write_file(at("state.new"), "second");
    test_support::write_file(at("state"), "first");
    ASSERT_EQ(platform::replace_file(at("state.new").c_str(), at("state").c_str()), 0);
    EXPECT_EQ(test_support::read_file(at("state")), "second");
    EXPECT_FALSE(platform::path_exists(at("state.new").c_str()));
    // Into a place that is empty as well.
    test_support::write_file(at("fresh.new"), "x");
    ASSERT_EQ(platform::replace_file(at("fresh.new").c_str(), at("fresh").c_str()), 0);
    EXPECT_EQ(test_support::read_file(at("fresh")), "x");
    // A replace without a source must fail before it touches the target, which still reads
    // "second" below.
    EXPECT_EQ(platform::replace_file(at("missing").c_str(), at("state").c_str()), -ENOENT);
    EXPECT_EQ(test_support::read_file(at("state")), "second");
}

// Virus scanners, indexers and backup tools open files for moments, on Windows without letting
// them be deleted or replaced meanwhile: a replace waits for such a reader of the old file, for a
// while, instead of failing at once (a checkpoint that failed so ended the work unit). A reader
// that holds on for longer makes it fail, with both files as they were.
TEST_F(PlatformFiles, ReplaceWaitsForAReaderOfTheOldFile) {
    const std::string state = at("state"), fresh = at("state.new"), ready = at("ready");
    const struct {
        const char* hold;  // [s]
        bool replaced;
    } cases[] = {
        {"2", true},
#ifdef _WIN32
        {"30", false},  // beyond the replace's patience; Linux replaces a file that is open
#endif
    };
    for (const auto& c : cases) {
        test_support::write_file(state, "first");
        test_support::write_file(fresh, "second");
        // A READY file left by an earlier case would end the wait below before the new reader has
        // opened the file. In the first case there is nothing to delete, so the result is not
        // checked.
        platform::delete_file(ready.c_str());
        const char* const argv[] = {PROG_PLATFORM_BIN, "read-hold", state.c_str(), ready.c_str(), c.hold, nullptr};
        platform::child_process reader;
        ASSERT_EQ(platform::start_program(argv[0], argv, reader), 0);
        ASSERT_TRUE(test_support::wait_until([&] { return platform::path_exists(ready.c_str()); }, 60));
        const int rc = platform::replace_file(fresh.c_str(), state.c_str());
        if (c.replaced) {
            EXPECT_EQ(rc, 0) << c.hold;
            EXPECT_EQ(test_support::read_file(state), "second") << c.hold;
            EXPECT_FALSE(platform::path_exists(fresh.c_str())) << c.hold;
        } else {
            EXPECT_NE(rc, 0) << c.hold;
            EXPECT_EQ(test_support::read_file(state), "first") << c.hold;
            EXPECT_EQ(test_support::read_file(fresh), "second") << c.hold;
        }
        // After a refused replace the reader may still have many seconds to go, and on Windows its
        // open file would stand in the way of the next deletion.
        platform::terminate_program(reader);
    }
}

// Collects names until it has seen limit of them.
struct seen_names {
    std::vector<std::string> names;
    // Ample for a handful of entries; the scan of 151 raises it, as it would otherwise stop at
    // 100.
    size_t limit = 100;
};
// The callback for scan_directory: true asks for the next entry, false ends the scan. With limit 2
// the first name gives 1 < 2, true, and the second 2 < 2, false, so two names are kept. The
// context must point to a seen_names.
bool note_name(const char* name, void* context) {
    auto* seen = static_cast<seen_names*>(context);
    seen->names.push_back(name);
    return seen->names.size() < seen->limit;
}

TEST_F(PlatformFiles, ScanVisitsEveryEntryButTheDotsAndStopsWhenAsked) {
    // Enough long names to need several reads of the scan's buffer.
    std::vector<std::string> expected = {".hidden"};
    // Names of 31 to 33 characters, about 4.8 kB of text in all.
    for (int i = 0; i < 150; ++i) expected.push_back("entry_with_a_rather_long_name_" + std::to_string(i));
    for (const std::string& n : expected) test_support::write_file(at(n.c_str()), "1");
    seen_names all;
    all.limit = 1000;
    ASSERT_EQ(platform::scan_directory(dir.c_str(), note_name, &all), 0);
    // Comparing whole sorted lists also shows an entry visited twice, say where one read of the
    // buffer ends and the next begins.
    std::sort(all.names.begin(), all.names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all.names, expected);

    seen_names first_two;
    first_two.limit = 2;
    // A scan stopped by its callback counts as a success, not as an error.
    ASSERT_EQ(platform::scan_directory(dir.c_str(), note_name, &first_two), 0);
    EXPECT_EQ(first_two.names.size(), 2u);
    EXPECT_EQ(platform::scan_directory(at("none").c_str(), note_name, &all), -ENOENT);
}

TEST_F(PlatformFiles, FileHeadIsCutToTheBufferAndTerminated) {
    test_support::write_file(at("f"), "<status>0</status>\nmore");
    char buf[9];
    // Nine bytes hold eight characters and the terminating zero, so the text is cut after
    // "<status>"; the result, 8, leaves the zero out.
    EXPECT_EQ(platform::read_file_head(at("f").c_str(), buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "<status>");
    test_support::write_file(at("empty"), "");
    // An empty file is a success of length 0, and the terminator must still be written, or the
    // earlier "<status>" would show.
    EXPECT_EQ(platform::read_file_head(at("empty").c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(platform::read_file_head(at("missing").c_str(), buf, sizeof buf), -ENOENT);
}

// Paths are UTF-8 on both systems: names beyond ASCII work in every call.
TEST_F(PlatformFiles, NamesBeyondAsciiWork) {
    // A hex escape takes in every hex digit that follows it, so the character after each one must
    // not be 0-9 or a-f; here it is a space.
    const std::string sub = at("Zelv\xc4\x9b \xe6\x98\x9f");  // "Zelvě 星"
    ASSERT_EQ(platform::make_directory(sub.c_str()), 0);
    EXPECT_TRUE(platform::is_directory(sub.c_str()));
    const std::string file = sub + "/st\xc3\xa1t.zvn", copy = sub + "/k\xc3\xb3pie";
    test_support::write_file(file + ".new", "state");
    ASSERT_EQ(platform::replace_file((file + ".new").c_str(), file.c_str()), 0);
    ASSERT_EQ(platform::copy_file(file.c_str(), copy.c_str()), 0);
    char head[16];
    EXPECT_EQ(platform::read_file_head(copy.c_str(), head, sizeof head), 5);
    EXPECT_STREQ(head, "state");
    seen_names names;
    ASSERT_EQ(platform::scan_directory(sub.c_str(), note_name, &names), 0);
    std::sort(names.names.begin(), names.names.end());
    // The names must come back as the same UTF-8 bytes. The ".new" file is not among them because
    // the replace moved it.
    EXPECT_EQ(names.names, (std::vector<std::string>{"k\xc3\xb3pie", "st\xc3\xa1t.zvn"}));
    platform::file_lock lock;
    ASSERT_EQ(platform::lock_file((sub + "/z\xc3\xa1mek").c_str(), lock), 0);
    platform::unlock_file(lock);
    EXPECT_EQ(platform::delete_file(copy.c_str()), 0);
    EXPECT_FALSE(platform::path_exists(copy.c_str()));
}

// The plan file's directory: the program reads from it what it computes with, so it must be
// the user's alone. New directories are made for the user only; an existing one that others
// may write to, or that belongs to another user, is refused, also behind a link.
TEST_F(PlatformFiles, PrivateDirectoriesAreTheUsersOwn) {
    const std::string deep = at("cache/zelvane/x");
    // Three levels are missing at once, and one call makes them all.
    ASSERT_EQ(platform::make_private_directory(deep.c_str()), 0);
    EXPECT_TRUE(platform::is_directory(deep.c_str()));
    EXPECT_EQ(platform::make_private_directory(deep.c_str()), 0);  // there already
    test_support::write_file(at("file"), "x");
    EXPECT_EQ(platform::make_private_directory(at("file").c_str()), -ENOTDIR);
    EXPECT_EQ(platform::make_private_directory(at("file/sub").c_str()), -ENOTDIR);
#ifndef _WIN32
    // The directories made on the way count as well: whoever may write to a parent can exchange
    // what lies below it.
    for (const char* made : {"cache", "cache/zelvane", "cache/zelvane/x"}) {
        struct stat st;
        ASSERT_EQ(stat(at(made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    struct row {
        const char* name;
        mode_t mode;
        int rc;
    };
    // Write permission decides, not read permission: 0770 is refused, 0755 accepted.
    for (const row& r : {row{"open-to-all", 0777, -EPERM}, row{"open-to-the-group", 0770, -EPERM},
                         row{"readable", 0755, 0}, row{"private", 0700, 0}}) {
        ASSERT_EQ(mkdir(at(r.name).c_str(), 0700), 0);
        // The umask cuts the mode given to mkdir (0777 becomes 0755 under 022), so chmod sets it
        // exactly.
        ASSERT_EQ(chmod(at(r.name).c_str(), r.mode), 0);
        EXPECT_EQ(platform::make_private_directory(at(r.name).c_str()), r.rc) << r.name;
        const std::string link = at(std::string("link-to-") + r.name);
        ASSERT_EQ(symlink(at(r.name).c_str(), link.c_str()), 0);
        EXPECT_EQ(platform::make_private_directory(link.c_str()), r.rc) << link;
    }
    if (geteuid() == 0) {  // another user's directory can only be made by root
        ASSERT_EQ(mkdir(at("another-users").c_str(), 0700), 0);
        // The mode stays 0700, which leaves the owner as the only ground for the refusal.
        ASSERT_EQ(chown(at("another-users").c_str(), 65534, 65534), 0);
        EXPECT_EQ(platform::make_private_directory(at("another-users").c_str()), -EPERM);
    }
#endif
}

TEST(PlatformDirectory, UserCacheIsAnAbsolutePath) {
    std::string cache;
    ASSERT_EQ(platform::user_cache_directory(cache), 0);
    EXPECT_TRUE(std::filesystem::u8path(cache).is_absolute()) << cache;
#ifndef _WIN32
    // XDG_CACHE_HOME counts only when absolute; HOME's .cache otherwise.
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    const char* xdg = getenv("XDG_CACHE_HOME");
    // A copy, since setenv may invalidate what getenv pointed to; xdg itself serves below only to
    // tell set from unset.
    const std::string kept = xdg ? xdg : "";
    ASSERT_EQ(setenv("XDG_CACHE_HOME", "/srv/c", 1), 0);
    ASSERT_EQ(platform::user_cache_directory(cache), 0);
    EXPECT_EQ(cache, "/srv/c");
    ASSERT_EQ(setenv("XDG_CACHE_HOME", "relative", 1), 0);
    ASSERT_EQ(platform::user_cache_directory(cache), 0);
    if (!home.empty()) {
        EXPECT_EQ(cache, home + "/.cache");
    }
    // The environment is shared by the whole process, so it is put back; a variable that was not
    // set is removed, not left empty.
    if (xdg) {
        setenv("XDG_CACHE_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_CACHE_HOME");
    }
#endif
}

TEST(PlatformDirectory, CurrentDirectoryIsTheProcessOne) {
    std::string cwd;
    ASSERT_EQ(platform::current_directory(cwd), 0);
    // Compared as paths, so that on Windows a slash and a backslash count as the same separator.
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::current_path());
}

}  // namespace
