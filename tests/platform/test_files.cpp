#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_pfiles");
        ASSERT_NE(dir, "");
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }
    std::string at(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

// Runs lock_file on path in a child process; returns its result as the child's exit status.
int lock_in_child(const std::string& path) {
    return test_support::run_in_child([&] {
        int fd = -1;
        return platform::lock_file(path.c_str(), fd) == 0 ? 0 : 1;
    });
}

TEST_F(PlatformFiles, LockExcludesOtherProcessesUntilReleased) {
    std::string lock = at("lockfile");
    int fd = -1;
    ASSERT_EQ(platform::lock_file(lock.c_str(), fd), 0);
    EXPECT_TRUE(platform::path_exists(lock.c_str()));
    EXPECT_EQ(lock_in_child(lock), 1);

    ASSERT_EQ(platform::delete_file(lock.c_str()), 0);
    EXPECT_EQ(platform::unlock_file(fd), 0);
    EXPECT_EQ(lock_in_child(lock), 0);
}

TEST_F(PlatformFiles, LockOfAKilledHolderDoesNotHoldBack) {
    std::string lock = at("lockfile");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = -1;
        char c = platform::lock_file(lock.c_str(), fd) == 0 ? 'y' : 'n';
        ssize_t w = write(ready[1], &c, 1);
        (void)w;
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int fd = -1;
    EXPECT_NE(platform::lock_file(lock.c_str(), fd), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The file is still there, but the lock died with its holder.
    ASSERT_TRUE(platform::path_exists(lock.c_str()));
    EXPECT_EQ(platform::lock_file(lock.c_str(), fd), 0);
    platform::unlock_file(fd);
}

TEST_F(PlatformFiles, LockInAMissingDirectoryFails) {
    int fd = -1;
    EXPECT_EQ(platform::lock_file(at("no/such/lock").c_str(), fd), -ENOENT);
}

TEST_F(PlatformFiles, CopyReplacesTheTargetAndReportsAMissingSource) {
    std::ofstream(at("from")) << "new contents";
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
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);

    EXPECT_TRUE(platform::path_exists(at("a").c_str()));
    EXPECT_TRUE(platform::path_exists(at("sub").c_str()));
    EXPECT_FALSE(platform::path_exists(at("b").c_str()));
    EXPECT_FALSE(platform::path_exists(nullptr));
    EXPECT_TRUE(platform::is_directory(at("sub").c_str()));
    EXPECT_FALSE(platform::is_directory(at("a").c_str()));

    std::vector<std::string> names;
    ASSERT_EQ(platform::list_directory(dir.c_str(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "sub"}));
    EXPECT_EQ(platform::list_directory(at("b").c_str(), names), -ENOENT);

    EXPECT_EQ(platform::delete_file(at("a").c_str()), 0);
    EXPECT_FALSE(platform::path_exists(at("a").c_str()));
    EXPECT_NE(platform::delete_file(at("sub").c_str()), 0);
}

TEST(PlatformDirectory, CurrentDirectoryIsTheProcessOne) {
    std::string cwd;
    ASSERT_EQ(platform::current_directory(cwd), 0);
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(cwd, buf);
}

}  // namespace
