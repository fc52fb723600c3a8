// SPDX-License-Identifier: GPL-3.0-or-later
// The installed programs and the Debian package, as a user gets them: installed into a
// temporary prefix, each program answers --version and --help from there, its manual, the
// README and the copyright file are where the distribution's tools look, and the package lists
// the distribution's libraries as its dependencies.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::run_result;

const char* const programs[] = {"zelvane", "zvgen", "zvhost", "zvres", "zvsplit"};

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::make_temp_dir("zv_install");
        ASSERT_NE(dir, "");
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }

    run_result shell(const std::string& command) { return test_support::run_program(dir, {"/bin/sh", "-c", command}); }

    // A manual laid out as one: a synopsis, options each with its description (help2man makes
    // an option it finds none for a hanging paragraph, .HP), lists as lists, examples one
    // command a line and without fixed paths; page is the roff text.
    static void check_layout(const std::string& name, const std::string& page) {
        for (const char* section : {".SH SYNOPSIS\n.B ", ".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH EXAMPLES\n"})
            EXPECT_NE(page.find(section), std::string::npos) << section;
        EXPECT_EQ(page.find(".HP\n"), std::string::npos) << page;
        const size_t examples = page.find(".SH EXAMPLES\n");
        const std::string shown = page.substr(examples, page.find(".SH ", examples + 1) - examples);
        EXPECT_EQ(shown.find("/tmp"), std::string::npos) << shown;
        const struct {
            const char* name;
            std::vector<std::string> parts;
        } pages[] = {
            {"zelvane", {".TP\n\\fB\\-standalone\\fR\naccepted, and changes nothing", ".SH \"EXIT STATUS\"\n",
                         ".TP\n.B 144\n(\\-112) a cut work unit", ".nf\nslot=$(mktemp \\-d)\n"}},
            {"zvgen",
             {".SH SYNOPSIS\n.B zvgen\n[\\fI\\,options\\/\\fR]\n", ".SS \"Presets (--preset NAME):\"\n.TP\ntiny\n",
              ".TP\nsmall\n", ".TP\ndemo\n", ".TP\nbench\n", ".TP\nreference\n", ".SS \"Exit status:\"\n"}},
            {"zvhost",
             {".br\n.B zvhost\n\\fI\\,--help | --version\\/\\fR\n.SH DESCRIPTION\nRuns one work unit",
              ".SS \"Events (--at SECONDS:EVENT):\"\n.TP\nsuspend\n", ".TP\nheartbeat\\-start\n",
              ".PP\nA control message waits", ".SS \"Exit status:\"\n",
              ".IP\n\\f(CW$ zvgen --preset small -o small.zvn\\fR\n.br\n\\f(CW$ zvhost run small.zvn "}},
            {"zvres", {".SH SYNOPSIS\n.B zvres\n\\fI\\,summary RESULT ", ".SS \"Exit status:\"\n"}},
            {"zvsplit", {".SH SYNOPSIS\n.B zvsplit\n", ".SS \"Exit status:\"\n"}},
        };
        for (const auto& p : pages) {
            if (name != p.name) continue;
            for (const std::string& part : p.parts)
                EXPECT_NE(page.find(part), std::string::npos) << part << " in\n" << page;
        }
    }

    // Checks the programs, manuals, README and copyright file under root + prefix.
    void check_tree(const std::string& root, const std::string& prefix) {
        const std::string bin = root + prefix + "/bin/";
        for (const std::string name : programs) {
            SCOPED_TRACE(name);
            run_result v = test_support::run_program(dir, {bin + name, "--version"});
            run_result h = test_support::run_program(dir, {bin + name, "--help"});
            if (name == "zelvane") {
                // Its command line takes "vers..." for the version; --help is an argument it
                // does not know: status 1 and the options text.
                EXPECT_EQ(v.status, 0);
                EXPECT_EQ(v.out.rfind("Zelvane client.\nVersion: 4.11\n", 0), 0u) << v.out;
                EXPECT_EQ(h.status, 1);
                EXPECT_EQ(h.err, "bad arg: --help\n");
                EXPECT_EQ(h.out.rfind("options:\n", 0), 0u) << h.out;
            } else {
                EXPECT_EQ(v.status, 0);
                EXPECT_EQ(v.out, name + " (Zelvane) 4.11\n");
                EXPECT_EQ(h.status, 0);
                EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
            }
            const std::string page = root + prefix + "/share/man/man1/" + name + ".1.gz";
            run_result man = shell("gzip -dc " + page);
            EXPECT_EQ(man.status, 0) << page;
            EXPECT_NE(man.out.find(".SH NAME\n" + name + " \\- "), std::string::npos) << man.out;
            EXPECT_NE(man.out.find("\"Zelvane 4.11\""), std::string::npos) << "version in the title";
            check_layout(name, man.out);
        }
        EXPECT_EQ(test_support::read_file(root + prefix + "/share/doc/zelvane/README.md"),
                  test_support::read_file(std::string(PROJECT_SOURCE_DIR) + "/README.md"));
        EXPECT_EQ(test_support::read_file(root + prefix + "/share/doc/zelvane/copyright"),
                  test_support::read_file(std::string(PROJECT_SOURCE_DIR) + "/cmake/copyright"));
    }

    // Debian's copyright format: its header, which gives the whole work's licence and names
    // FFTW, which the programs link; the project's files under the project's licence; and the
    // text of each licence named in a paragraph of its own.
    static void expect_machine_readable_copyright(const std::string& text) {
        std::vector<std::string> paragraphs;
        std::istringstream lines(text);
        std::string paragraph;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                if (!paragraph.empty()) paragraphs.push_back(paragraph);
                paragraph.clear();
            } else {
                paragraph += line + "\n";
            }
        }
        if (!paragraph.empty()) paragraphs.push_back(paragraph);
        ASSERT_EQ(paragraphs.size(), 4u) << text;
        EXPECT_EQ(paragraphs[0].rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
                  0u);
        EXPECT_NE(paragraphs[0].find("\nLicense: GPL-3.0-or-later\n"), std::string::npos) << paragraphs[0];
        EXPECT_NE(paragraphs[0].find("FFTW"), std::string::npos) << paragraphs[0];
        EXPECT_EQ(paragraphs[1].rfind("Files: *\nCopyright: ", 0), 0u) << paragraphs[1];
        EXPECT_NE(paragraphs[1].find("\nLicense: GPL-3.0-or-later\n"), std::string::npos) << paragraphs[1];
        EXPECT_EQ(paragraphs[2].rfind("License: GPL-3.0-or-later\n This program is free software", 0), 0u);
        EXPECT_NE(paragraphs[2].find("/usr/share/common-licenses/GPL-3."), std::string::npos) << paragraphs[2];
        EXPECT_EQ(paragraphs[3].rfind("License: GPL-2.0-or-later\n This program is free software", 0), 0u);
        EXPECT_NE(paragraphs[3].find("/usr/share/common-licenses/GPL-2."), std::string::npos) << paragraphs[3];
    }

    // Installs the build tree into prefix.
    void install(const std::string& prefix) {
        run_result r = shell(std::string(CMAKE_COMMAND) + " --install " + PROJECT_BINARY_DIR + " --prefix " + prefix);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string dir;
};

TEST_F(Installed, ProgramsManualsAndReadmeUnderThePrefix) {
    const std::string prefix = dir + "/usr";
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    check_tree("", prefix);

    // The installed zvhost starts the zelvane installed beside it.
    ASSERT_EQ(shell(prefix + "/bin/zvgen --preset tiny -o wu.zvn").status, 0);
    run_result r = shell(prefix + "/bin/zvhost run wu.zvn --plain --slot " + dir + "/slot");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("running " + prefix + "/bin/zelvane\n"), std::string::npos) << r.out;
    EXPECT_TRUE(test_support::file_exists(dir + "/slot-project/result.zvn"));
}

// An installed program's error print names its source file by its short name, as the named
// raise sites do, and never the directory the program was built in.
TEST_F(Installed, ErrorPrintsNameTheSourceFileWithoutADirectory) {
    const std::string prefix = dir + "/usr";
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    const struct {
        const char* name;
        const char* zvgen_options;  // nullptr: no work unit at all
        int status;
        const char* print;          // the error print up to its line number
    } cases[] = {
        {"no_work_unit", nullptr, 251,
         "Zelvane error -5 Can't open file\n(work_unit.zvn) in read_wu_state() errno=2\n\nFile: worker\nLine: "},
        {"bad_length", "--set nsamples=100", 250,
         "Zelvane error -6 Bad workunit header\nswi.nsamples 100 is not a multiple of 262144\nFile: analyzeFuncs\n"
         "Line: "},
        {"bad_chunk", "--set bsmooth_chunk_size=3", 250,
         "Zelvane error -6 Bad workunit header\nbsmooth_chunk_size is not a power of two in v_BaseLineSmooth()\n"
         "File: analyzeFuncs_smooth\nLine: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string slot = dir + "/" + c.name;
        ASSERT_EQ(shell("mkdir " + slot).status, 0);
        if (c.zvgen_options) {
            const std::string unit = slot + "/work_unit.zvn";
            ASSERT_EQ(shell(prefix + "/bin/zvgen --preset tiny " + c.zvgen_options + " -o " + unit).status, 0);
        }
        EXPECT_EQ(test_support::run_program(slot, {prefix + "/bin/zelvane"}).status, c.status);
        // Stand-alone, the print goes to the slot's stderr.txt.
        const std::string err = test_support::read_file(slot + "/stderr.txt");
        const size_t at = err.find("Zelvane error ");
        ASSERT_NE(at, std::string::npos) << err;
        ASSERT_EQ(err.compare(at, std::strlen(c.print), c.print), 0) << err;
        // A line number, the print's empty line, and nothing after it.
        const std::string rest = err.substr(at + std::strlen(c.print));
        const size_t digits = rest.find_first_not_of("0123456789");
        ASSERT_NE(digits, std::string::npos) << err;
        EXPECT_GT(digits, 0u) << err;
        EXPECT_EQ(rest.substr(digits), "\n\n") << err;
        EXPECT_EQ(err.find(PROJECT_SOURCE_DIR), std::string::npos) << err;
    }
}

TEST_F(Installed, DebianPackageHoldsTheTreeAndNamesItsLibraries) {
    run_result r = shell(std::string(CPACK_COMMAND) + " --config " + PROJECT_BINARY_DIR + "/CPackConfig.cmake -B " +
                         dir + "/pkg");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string deb = dir + "/pkg/zelvane_4.11_amd64.deb";
    ASSERT_TRUE(test_support::file_exists(deb)) << r.out;
    r = shell("dpkg-deb -f " + deb + " Package Version Depends");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Package: zelvane\nVersion: 4.11\n"), std::string::npos) << r.out;
    for (const char* lib : {"libc6", "libstdc++6", "libfftw3-single3"})
        EXPECT_NE(r.out.find(lib), std::string::npos) << lib << " in " << r.out;
    ASSERT_EQ(shell("dpkg-deb -x " + deb + " " + dir + "/root").status, 0);
    check_tree(dir + "/root", "/usr");
    expect_machine_readable_copyright(test_support::read_file(dir + "/root/usr/share/doc/zelvane/copyright"));
    // apt would install it here: its dependencies resolve among the distribution's packages
    // (a simulation, which changes nothing).
    r = shell("apt-get install --simulate " + deb);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Inst zelvane (4.11 "), std::string::npos) << r.out;
}

}  // namespace
