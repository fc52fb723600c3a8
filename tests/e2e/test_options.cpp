// The program's options, as a user sees them: the real binary in a fresh slot directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct run_result {
    int status = -1;  // exit status as Linux reports it
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    run_result run(const std::vector<std::string>& args) {
        std::string out = dir + "/out.txt", err = dir + "/err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> storage = {ZELVANE_BIN};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(&s[0]);
        argv.push_back(nullptr);

        std::string old_cwd(4096, 0);
        EXPECT_NE(getcwd(&old_cwd[0], old_cwd.size()), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, ZELVANE_BIN, &actions, nullptr, argv.data(), environ);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        posix_spawn_file_actions_destroy(&actions);
        run_result r;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << ZELVANE_BIN;
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    std::string dir;
};

const char* const usage =
    "options:\n"
    " -nographics run without graphics\n"
    " -version  show version info\n"
    " -verbose  print running status\n"
    " -standalone \n";

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(OptionsTest, VersionPrintsTheBannerAndCredits) {
    for (const char* arg : {"--version", "-versionX"}) {
        run_result r = run({arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_TRUE(starts_with(r.out, "Zelvane client.\nVersion: 4.11\n\n")) << arg << ": " << r.out;
        EXPECT_GT(r.out.size(), 40u) << "no credits text";
        EXPECT_EQ(r.err, "") << arg;
    }
}

TEST_F(OptionsTest, ArgumentsThatMatchNoPrefixEndWithStatus1) {
    for (const char* arg : {"-v", "-ver", "--"}) {
        run_result r = run({arg});
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_EQ(r.err, std::string("bad arg: ") + arg + "\n");
        EXPECT_EQ(r.out, usage) << arg;
    }
}

TEST_F(OptionsTest, OptionsAreReadInOrder) {
    run_result r = run({"-verbose", "-bogus", "-version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad arg: -bogus\n");
    EXPECT_EQ(r.out, usage);

    r = run({"-version", "-bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(starts_with(r.out, "Zelvane client.\nVersion: 4.11\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
