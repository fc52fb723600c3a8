// Diagnostics start-up: flags, file names, redirection, the init data texts and shut-down.
// Start-up changes the process's standard streams for good, so every case runs in a forked
// child inside a fresh slot directory; the child's exit status carries its verdict.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "diagnostics/diagnostics.h"
#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::write_file;

bool exists(const std::string& path) { return test_support::file_exists(path); }

class DiagnosticsStartUp : public testing::Test {
protected:
    std::string slot;

    void SetUp() override {
        slot = test_support::make_temp_dir("zv_diag");
        ASSERT_FALSE(slot.empty());
    }
    void TearDown() override { test_support::remove_tree(slot); }

    std::string path(const char* name) const { return slot + "/" + name; }

    // Runs body in a child whose working directory is the slot and whose standard error
    // starts out as "orig_err" there (so that output not redirected is still seen). Returns
    // the child's exit status, or 1000 + signal.
    int in_child(const std::function<int()>& body) {
        fflush(nullptr);
        return test_support::run_in_child([&] {
            if (chdir(slot.c_str()) != 0) return 90;
            int fd = open("orig_err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) return 91;
            close(fd);
            setbuf(stderr, nullptr);
            return body();
        });
    }
};

// The child leaves without flushing, so only unbuffered output reaches the files, except that
// standard output is flushed on purpose (it is buffered once redirected).
int start_and_write(int flags) {
    int rc = diagnostics_init(flags, "stdout", "stderr");
    fputs("E\n", stderr);
    fputs("O\n", stdout);
    fflush(stdout);
    return rc == 0 ? 0 : 10;
}

TEST_F(DiagnosticsStartUp, RedirectionFlags) {
    struct row {
        int flags;
        const char* stderr_txt;  // expected contents; nullptr: absent
        const char* stderr_old;
        const char* stdout_txt;
        const char* stdout_old;
        const char* orig_err;
    };
    // Before each run: stderr.txt "e0", stderr.old "eold", stdout.txt "o0", no stdout.old.
    const row rows[] = {
        // The program's flags: appended, unbuffered, the old copy left alone, stdout untouched.
        {0x1223, "e0\nE\n", "eold\n", "o0\n", nullptr, ""},
        {0x88, "E\n", "e0\n", "o0\n", nullptr, ""},      // archived, then truncated
        {0x28, "e0\nE\n", "e0\n", "o0\n", nullptr, ""},  // archived, then appended
        {0x50, "e0\n", "eold\n", "o0\nO\n", "o0\n", "E\n"},
        {0x100, "e0\n", "eold\n", "O\n", nullptr, "E\n"},
        {0x2 | 0x4 | 0x200 | 0x400 | 0x800, "e0\n", "eold\n", "o0\n", nullptr, "E\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags);
        std::filesystem::remove(path("stdout.old"));
        write_file(path("stderr.txt"), "e0\n");
        write_file(path("stderr.old"), "eold\n");
        write_file(path("stdout.txt"), "o0\n");
        // Standard output of the child goes to a file of the test, not to the test's output.
        std::string out = path("orig_out");
        fflush(stdout);
        int saved = dup(1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
        int status = in_child([&] { return start_and_write(r.flags); });
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(path("stderr.txt")), r.stderr_txt);
        EXPECT_EQ(read_file(path("stderr.old")), r.stderr_old);
        EXPECT_EQ(read_file(path("stdout.txt")), r.stdout_txt);
        if (r.stdout_old)
            EXPECT_EQ(read_file(path("stdout.old")), r.stdout_old);
        else
            EXPECT_FALSE(exists(path("stdout.old")));
        EXPECT_EQ(read_file(path("orig_err")), r.orig_err);
    }
}

TEST_F(DiagnosticsStartUp, ConflictingFlagsFailBeforeAnyStreamIsTouched) {
    for (int flags : {0xA0, 0xA8, 0x140, 0x150}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        write_file(path("stderr.txt"), "keep\n");
        write_file(path("stdout.txt"), "keep\n");
        int status = in_child([&] {
            int rc = diagnostics_init(flags, "stdout", "stderr");
            fputs("after\n", stderr);
            return rc == -178 ? 0 : 10;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(path("stderr.txt")), "keep\n");
        EXPECT_EQ(read_file(path("stdout.txt")), "keep\n");
        EXPECT_FALSE(exists(path("stderr.old")));
        EXPECT_FALSE(exists(path("stdout.old")));
        EXPECT_EQ(read_file(path("orig_err")), "after\n");
    }
}

TEST_F(DiagnosticsStartUp, SecondStartFailsAndChangesNothing) {
    int status = in_child([] {
        if (grelt_init_diagnostics(0x223) != 0) return 10;
        fputs("one\n", stderr);
        // Truncation and archiving must not happen on the second call.
        if (grelt_init_diagnostics(0x88) != -178) return 11;
        fputs("two\n", stderr);
        if (diagnostics_is_flag_set(0x80) != 0) return 12;
        if (diagnostics_is_flag_set(0xFFFF) != 0x1223) return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path("stderr.txt")), "one\ntwo\n");
    EXPECT_FALSE(exists(path("stderr.old")));
}

TEST_F(DiagnosticsStartUp, StartedQueryAbortMarkAndShutDown) {
    int status = in_child([] {
        if (diagnostics_is_initialized()) return 10;
        if (diagnostics_init(0x1, "o", "e") != 0) return 11;
        if (!diagnostics_is_initialized()) return 12;
        if (diagnostics_is_flag_set(0x1) != 0x1 || diagnostics_is_flag_set(0x1000) != 0) return 13;
        if (diagnostics_is_aborted_by_client()) return 14;
        diagnostics_set_aborted_by_client();
        if (!diagnostics_is_aborted_by_client()) return 15;
        if (diagnostics_finish() != 0 || diagnostics_is_initialized()) return 16;
        // After shut-down start-up works again, with its new flags.
        if (diagnostics_init(0x2, "o", "e") != 0 || diagnostics_is_flag_set(0x3) != 0x2) return 17;
        return diagnostics_finish();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(path("e.txt")));  // no redirection asked for
}

TEST_F(DiagnosticsStartUp, UnopenableStderrFileGivesMinus108AndKeepsTheOldStream) {
    ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0755), 0);
    int status = in_child([] {
        int rc = grelt_init_diagnostics(0x223);
        fputs("still seen\n", stderr);
        return rc == -108 ? 0 : 10;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path("orig_err")), "still seen\n");
}

TEST_F(DiagnosticsStartUp, ProgramEndsWithMinus108WhenStderrCannotBeOpened) {
    ASSERT_EQ(mkdir(path("stderr.txt").c_str(), 0755), 0);
    std::string command = "cd " + slot + " && " + ZELVANE_BIN + " >out.txt 2>err.txt";
    int st = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 148);  // -108
    std::string err = read_file(path("err.txt"));
    EXPECT_NE(err.find("Zelvane error -108"), std::string::npos) << err;
    EXPECT_NE(err.find("from grelt_init_diagnostics()"), std::string::npos) << err;
}

TEST_F(DiagnosticsStartUp, InitDataTextsUnderTheClient) {
    write_file(path("init_data.xml"),
               "<app_init_data>\n"
               "<grelt_dir>/var/lib/client</grelt_dir>\n"
               "<project_symstore>http://symbols.example/store</project_symstore>\n"
               "<proxy_info>\n"
               "    <use_http_proxy/>\n"
               "    <http_server_name>proxy.example</http_server_name>\n"
               "    <http_server_port>0x1F90</http_server_port>\n"
               "</proxy_info>\n"
               "</app_init_data>\n"
               "<grelt_dir>after the end</grelt_dir>\n");
    auto texts_are = [](const char* dir, const char* store, const char* proxy) {
        return strcmp(diagnostics_client_directory(), dir) == 0 &&
               strcmp(diagnostics_symbol_store(), store) == 0 &&
               strcmp(diagnostics_proxy(), proxy) == 0;
    };
    EXPECT_EQ(in_child([&] {
                  if (grelt_init_diagnostics(0) != 0) return 10;
                  return texts_are("/var/lib/client", "http://symbols.example/store",
                                   "proxy.example:8080")
                             ? 0
                             : 11;
              }),
              0);
    // Without 0x1000 the file is not read.
    EXPECT_EQ(in_child([&] {
                  if (diagnostics_init(0, "stdout", "stderr") != 0) return 10;
                  return texts_are("", "", "") ? 0 : 11;
              }),
              0);
    // Without a proxy line there is no proxy text; a missing file is no error.
    write_file(path("init_data.xml"),
               "<app_init_data>\n<http_server_name>h</http_server_name>\n</app_init_data>\n");
    EXPECT_EQ(
        in_child([&] { return grelt_init_diagnostics(0) == 0 && texts_are("", "", "") ? 0 : 10; }),
        0);
    std::filesystem::remove(path("init_data.xml"));
    EXPECT_EQ(
        in_child([&] { return grelt_init_diagnostics(0) == 0 && texts_are("", "", "") ? 0 : 10; }),
        0);
}

}  // namespace
