// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnostics start-up: flags, file names, redirection, the init data texts and shut-down.
// Start-up changes the process's standard streams for good, so every case runs in a helper
// process (prog_diagnostics) inside a fresh slot directory; its exit status carries its verdict.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

    // Runs prog_diagnostics with args in the slot, where its standard error starts out as
    // "orig_err" (so that output not redirected is still seen). Returns its exit status.
    int in_child(std::vector<std::string> args) const {
        args.insert(args.begin(), PROG_DIAGNOSTICS_BIN);
        return test_support::run_to_end(args, slot.c_str(), 120);
    }
};

std::string hex(int flags) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", flags);
    return text;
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
        EXPECT_EQ(in_child({"write", hex(r.flags)}), 0);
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
        EXPECT_EQ(in_child({"conflicting", hex(flags)}), 0);
        EXPECT_EQ(read_file(path("stderr.txt")), "keep\n");
        EXPECT_EQ(read_file(path("stdout.txt")), "keep\n");
        EXPECT_FALSE(exists(path("stderr.old")));
        EXPECT_FALSE(exists(path("stdout.old")));
        EXPECT_EQ(read_file(path("orig_err")), "after\n");
    }
}

TEST_F(DiagnosticsStartUp, SecondStartFailsAndChangesNothing) {
    EXPECT_EQ(in_child({"second-start"}), 0);
    EXPECT_EQ(read_file(path("stderr.txt")), "one\ntwo\n");
    EXPECT_FALSE(exists(path("stderr.old")));
}

TEST_F(DiagnosticsStartUp, StartedQueryAbortMarkAndShutDown) {
    EXPECT_EQ(in_child({"life"}), 0);
    EXPECT_FALSE(exists(path("e.txt")));  // no redirection asked for
}

TEST_F(DiagnosticsStartUp, UnopenableStderrFileGivesMinus108AndKeepsTheOldStream) {
    ASSERT_TRUE(std::filesystem::create_directory(path("stderr.txt")));
    EXPECT_EQ(in_child({"unopenable"}), 0);
    EXPECT_EQ(read_file(path("orig_err")), "still seen\n");
}

TEST_F(DiagnosticsStartUp, ProgramEndsWithMinus108WhenStderrCannotBeOpened) {
    ASSERT_TRUE(std::filesystem::create_directory(path("stderr.txt")));
#ifdef _WIN32
    // Windows keeps the whole status.
    EXPECT_EQ(test_support::run_to_end({ZELVANE_BIN}, slot.c_str()), -108);
#else
    std::string command = "cd " + slot + " && " + ZELVANE_BIN + " >out.txt 2>err.txt";
    int st = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 148);  // -108
    std::string err = read_file(path("err.txt"));
    EXPECT_NE(err.find("Zelvane error -108"), std::string::npos) << err;
    EXPECT_NE(err.find("from grelt_init_diagnostics()"), std::string::npos) << err;
#endif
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
    EXPECT_EQ(in_child({"texts", "client", "/var/lib/client", "http://symbols.example/store", "proxy.example:8080"}), 0);
    // Without 0x1000 the file is not read.
    EXPECT_EQ(in_child({"texts", "plain", "-", "-", "-"}), 0);
    // Without a proxy line there is no proxy text; a missing file is no error.
    write_file(path("init_data.xml"),
               "<app_init_data>\n<http_server_name>h</http_server_name>\n</app_init_data>\n");
    EXPECT_EQ(in_child({"texts", "client", "-", "-", "-"}), 0);
    std::filesystem::remove(path("init_data.xml"));
    EXPECT_EQ(in_child({"texts", "client", "-", "-", "-"}), 0);
}

}  // namespace
