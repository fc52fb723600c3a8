// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit driver's steps in-process, in a fresh slot directory: the state reset, the
// fresh start of the result file and the failures of the files it opens.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/analyzeFuncs_progress.h"
#include "client/worker.h"
#include "client/zelv.h"
#include "client/zelv_error.h"
#include "platform/fault_injection.h"
#include "records/encodings.h"
#include "test_support.h"

namespace {

const char* const WORK_UNIT =
    "<workunit_header>\n<name>w</name>\n<group_info>\n<data_desc>\n<nsamples>8</nsamples>\n</data_desc>\n"
    "<recorder_cfg>\n<bits_per_sample>2</bits_per_sample>\n</recorder_cfg>\n<splitter_cfg>\n"
    "<data_type>encoded</data_type>\n</splitter_cfg>\n</group_info>\n</workunit_header>\n"
    "<data length=4 encoding=\"x-hex\">ff00</data>\n";

class Worker : public testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zelv_worker");
        ASSERT_NE(dir, "");
        home = std::filesystem::current_path();
        std::filesystem::current_path(std::filesystem::u8path(dir));
        xml_indent(-1000);  // the fresh start raises it for the rest of the run
    }
    void TearDown() override {
        outfile.close();
        zelv_free_samples(&wu_state);
        std::filesystem::current_path(home);
        test_support::remove_tree(dir);
    }
    static void write(const char* name, const std::string& text) { test_support::write_file(name, text); }
    static std::string read(const char* name) { return test_support::read_file(name); }
    // Runs step and returns the error print it raised ("" when it returned).
    template <class F>
    static std::string raised(F step, int& code) {
        code = 0;
        try {
            step();
        } catch (const zelv_error& e) {
            code = e.code();
            testing::internal::CaptureStderr();
            e.print();
            return testing::internal::GetCapturedStderr();
        }
        return "";
    }
    std::string dir;
    std::filesystem::path home;
};

TEST_F(Worker, FreshStartEmptiesTheResultAndStartsItWithTheHeader) {
    write("work_unit.zvn", WORK_UNIT);
    write("result.zvn", "signals of an earlier run\n");
    wu_state.pair_index = 12;
    wu_state.pot_freq = 3;
    wu_state.pot_activity = 2;
    progress = 0.7;

    ASSERT_EQ(read_wu_state(), 0);
    EXPECT_EQ(wu_state.nsamples, 8);
    EXPECT_NE(wu_state.samples, nullptr);
    EXPECT_EQ(wu_state.pair_index, 0);
    EXPECT_EQ(wu_state.pot_freq, -1);
    EXPECT_EQ(wu_state.pot_activity, 0);
    EXPECT_EQ(progress, 0.0);

    std::string result = read("result.zvn");
    EXPECT_EQ(result.rfind("<result>\n  <workunit_header>\n    <name>w</name>\n", 0), 0u) << result;
    EXPECT_EQ(result.substr(result.size() - 22), "\n  </workunit_header>\n");
    EXPECT_EQ(result.find("earlier run"), std::string::npos);

    // Output of the analysis goes through outfile, opened for appending before the file was
    // emptied, and lands after the header.
    outfile.printf("<spike>\n");
    EXPECT_EQ(read("result.zvn"), result);  // buffered until flushed
    outfile.close();
    EXPECT_EQ(read("result.zvn"), result + "<spike>\n");
}

TEST_F(Worker, MissingWorkUnitNamesThePathAndErrno) {
    int code;
    std::string printed = raised([] { read_wu_state(); }, code);
    EXPECT_EQ(code, -5);
    EXPECT_EQ(printed.rfind("Zelvane error -5 Can't open file\n(work_unit.zvn) in read_wu_state() errno=2\n\nFile: ", 0),
              0u)
        << printed;
}

TEST_F(Worker, HeaderErrorsPassThroughUnchanged) {
    write("work_unit.zvn", "<workunit_header>\n</workunit_header>\n");
    int code;
    std::string printed = raised([] { read_wu_state(); }, code);
    EXPECT_EQ(code, -6);
    EXPECT_EQ(printed.rfind("Zelvane error -6 Bad workunit header\n!swi.data_type || !found || !swi.nsamples\n", 0), 0u)
        << printed;
}

// A directory in place of the result file defeats both opens (each retries for a few seconds).
TEST_F(Worker, ResultFileThatCannotBeOpened) {
    ASSERT_TRUE(std::filesystem::create_directory("result.zvn"));
    int code;
    std::string printed = raised([] { zelv_init_state(); }, code);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(printed.rfind("Zelvane error -1 Can't create file -- disk full?\n in zelv_init_state()\n", 0), 0u)
        << printed;

    printed = raised([] { initialize_for_wu(); }, code);
    EXPECT_EQ(code, -5);
    EXPECT_EQ(printed.rfind("Zelvane error -5 Can't open file\nin initialize_for_wu()\n", 0), 0u) << printed;
}

// The header copy is the only record of which work unit a result belongs to: a write that
// fails (on a full disk) is an error, not a result file without its header.
TEST_F(Worker, HeaderCopyThatCannotBeWrittenIsAnError) {
    write("work_unit.zvn", WORK_UNIT);
    const char* const expected = "Zelvane error -3 Can't write to file -- disk full?\nin initialize_for_wu()\n";
    int code;
    // The write fails.
    platform::inject_fault(platform::file_call::write, 1, ENOSPC);
    std::string printed = raised([] { read_wu_state(); }, code);
    platform::inject_fault(platform::file_call::write, 0, 0);
    EXPECT_EQ(code, -3);
    EXPECT_EQ(printed.rfind(expected, 0), 0u) << printed;
#ifndef _WIN32
    // The write is buffered and the close fails: a device that is always full.
    outfile.close();
    zelv_free_samples(&wu_state);
    std::filesystem::remove("result.zvn");
    std::filesystem::create_symlink("/dev/full", "result.zvn");
    printed = raised([] { read_wu_state(); }, code);
    EXPECT_EQ(code, -3);
    EXPECT_EQ(printed.rfind(expected, 0), 0u) << printed;
#endif
}

}  // namespace
