// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of the tools that writes, on a full disk: /dev/full for standard output, and a
// file-size limit for files (with SIGXFSZ ignored each write past it fails with EFBIG, as a
// full disk fails with ENOSPC, and no privilege is needed). Each says why in one line, ends
// with its failure status and leaves no partial file.
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// "D" in a command or a message stands for the scratch directory, the tools for their paths.
std::string expand(std::string text, const std::string& dir) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"ZVGEN", ZVGEN_BIN},    {"ZVHOST", ZVHOST_BIN},        {"ZVRES", ZVRES_BIN},
        {"ZVSPLIT", ZVSPLIT_BIN}, {"WORKER", PROG_WORKER_BIN}, {"D/", dir + "/"}};
    // One pass over the text: what a name expands to is never read again (a temporary directory
    // whose name ends in "D" would otherwise expand without end).
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const auto hit = std::find_if(names.begin(), names.end(),
                                      [&](const auto& n) { return text.compare(at, n.first.size(), n.first) == 0; });
        if (hit == names.end()) {
            out += text[at++];
        } else {
            out += hit->second;
            at += hit->first.size();
        }
    }
    return out;
}

// Files that hold part of what a tool meant to write: its temporary names anywhere, and empty
// files outside the slot directories (where the application's empty stderr.txt may lie).
std::vector<std::string> partial_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string path = e.path().string();
        const bool in_slot = path.find("/s/") != std::string::npos || path.find("/s-project/") != std::string::npos;
        const std::string name = e.path().filename().string();
        if (name.find(".part") != std::string::npos || name.find(".tmp") != std::string::npos ||
            (!in_slot && e.is_regular_file() && e.file_size() == 0))
            found.push_back(path);
    }
    return found;
}

bool is_character_device(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

class FailedWrites : public ::testing::Test {
protected:
    // zvsplit's options for the recording rec.ci8: one unit and a tail.
    const std::string split = "rec.ci8 --rate 9765.625 --freq 1.42e9 --start 2460371 --preset tiny --samples 65536";

    void SetUp() override {
        dir = test_support::make_temp_dir("zv_failed_writes");
        ASSERT_NE(dir, "");
        test_support::write_file(dir + "/r.zvn", test_support::read_file(std::string(TEST_SOURCE_DIR) +
                                                                         "/fixtures/results/all_kinds.zvn"));
        ASSERT_EQ(shell("ZVGEN --preset tiny -o wu.zvn && ZVGEN --preset small -o /dev/null --truth truth.json").status, 0);
        test_support::write_file(dir + "/rec.ci8", std::string(160000, '\x01'));
        ASSERT_EQ(shell("ZVSPLIT " + split + " -o units").status, 0);
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    test_support::run_result shell(const std::string& command) {
        return test_support::run_program(dir, {"/bin/sh", "-c", expand(command, dir)});
    }

    std::string dir;
};

TEST_F(FailedWrites, EveryCommandSaysWhyFailsAndLeavesNoPartialFile) {
    const std::string to_full = " >/dev/full";
    // 16 blocks of 512 bytes: 8 KiB, less than any work unit, recording, picture or report page.
    const std::string limited = "trap '' XFSZ; ulimit -f 16; exec ";
    const std::string no_space = ": cannot write standard output: No space left on device\n";
    const struct row {
        std::string command;
        int status;
        std::string says;   // the whole of standard error
        std::string absent;  // a file that must not be there afterwards
    } rows[] = {
        {"ZVGEN --preset tiny" + to_full, 1, "zvgen" + no_space, ""},
        {"ZVGEN --help" + to_full, 1, "zvgen" + no_space, ""},
        {"ZVGEN --version" + to_full, 1, "zvgen" + no_space, ""},
        {"ZVGEN --list-fields" + to_full, 1, "zvgen" + no_space, ""},
        {"ZVGEN -o /dev/full", 1, "zvgen: cannot write /dev/full: No space left on device\n", ""},
        {limited + "ZVGEN --preset tiny -o big.zvn", 1, "zvgen: cannot write big.zvn: File too large\n", "big.zvn"},
        {"trap '' XFSZ; ulimit -f 1; exec ZVGEN --preset small -o /dev/null --truth t.json", 1,
         "zvgen: cannot write t.json: File too large\n", "t.json"},
        {limited + "ZVGEN --preset tiny --recording sigmf -o cut", 1,
         "zvgen: cannot write cut.sigmf-data: File too large\n", "cut.sigmf-data"},
        {limited + "ZVGEN --preset tiny --recording guppi -o cut.raw", 1, "zvgen: cannot write cut.raw: File too large\n",
         "cut.raw"},
        {"ZVHOST --help" + to_full, 1, "zvhost" + no_space, ""},
        {"ZVHOST --version" + to_full, 1, "zvhost" + no_space, ""},
        {"ZVHOST run wu.zvn --plain --slot D/s --program WORKER -- --cpu 60" + to_full, 1, "zvhost" + no_space, ""},
        {limited + "ZVHOST run wu.zvn --plain --slot D/s --program WORKER -- --cpu 60",
         1, "zvhost: can't copy D/wu.zvn to D/s-project/wu.zvn: File too large\n", "s-project/wu.zvn"},
        {"ZVSPLIT --help" + to_full, 1, "zvsplit" + no_space, ""},
        {"ZVSPLIT --version" + to_full, 1, "zvsplit" + no_space, ""},
        {"ZVSPLIT " + split + " -o more_units" + to_full, 1,
         "zvsplit: 1.481 s after the last whole unit left out\nzvsplit" + no_space, ""},
        {limited + "ZVSPLIT " + split + " -o cut_units", 1,
         "zvsplit: cannot write cut_units/rec.u0000.spill: File too large\n", "cut_units/rec.sb0000.u0000.zvn"},
        {"ZVRES summary r.zvn" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES list r.zvn" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES list r.zvn --format json" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES candidates r.zvn --format csv" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES check r.zvn truth.json" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES check --manifest units/manifest.json truth.json r.zvn" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES compare r.zvn r.zvn" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES plot r.zvn -o pictures" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES report r.zvn -o shown.html" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES --help" + to_full, 2, "zvres" + no_space, ""},
        {"ZVRES --version" + to_full, 2, "zvres" + no_space, ""},
        {limited + "ZVRES list r.zvn --format csv >hits.csv", 2,
         "zvres: cannot write standard output: File too large\n", ""},
        {limited + "ZVRES plot r.zvn -o cut_pictures", 2,
         "zvres: cannot write cut_pictures/signals.png: File too large\n", "cut_pictures/signals.png"},
        {limited + "ZVRES report r.zvn -o page.html", 2, "zvres: cannot write page.html: File too large\n",
         "page.html"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const test_support::run_result out = shell(r.command);
        EXPECT_EQ(out.status, r.status);
        EXPECT_EQ(out.err, expand(r.says, dir));
        if (!r.absent.empty()) {
            EXPECT_FALSE(test_support::file_exists(dir + "/" + r.absent));
        }
        EXPECT_EQ(partial_files(dir), std::vector<std::string>{});
        test_support::remove_tree(dir + "/s");
        test_support::remove_tree(dir + "/s-project");
    }
    // A file renamed over it would have replaced the device (the tests run as root).
    EXPECT_TRUE(is_character_device("/dev/full"));
}

// A file is replaced only once its successor is whole: a failed write keeps the earlier one.
TEST_F(FailedWrites, AFailedWriteKeepsTheEarlierFile) {
    test_support::write_file(dir + "/page.html", "the earlier page\n");
    test_support::write_file(dir + "/wu2.zvn", "the earlier work unit\n");
    EXPECT_EQ(shell("trap '' XFSZ; ulimit -f 16; ZVRES report r.zvn -o page.html").status, 2);
    EXPECT_EQ(shell("trap '' XFSZ; ulimit -f 16; ZVGEN --preset tiny -o wu2.zvn").status, 1);
    EXPECT_EQ(test_support::read_file(dir + "/page.html"), "the earlier page\n");
    EXPECT_EQ(test_support::read_file(dir + "/wu2.zvn"), "the earlier work unit\n");
    EXPECT_EQ(partial_files(dir), std::vector<std::string>{});
}

// A device is written where it is: a file renamed over /dev/null would replace the device.
TEST_F(FailedWrites, ADeviceIsWrittenInPlace) {
    const test_support::run_result out = shell("ZVGEN --preset tiny -o /dev/null --truth /dev/null");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(is_character_device("/dev/null"));
}

}  // namespace
