// SPDX-License-Identifier: GPL-3.0-or-later
// The plan file's checks: a whole file of this kind of build, FFTW and processor is imported,
// every other one is refused with its reason and imports nothing; a refused file never crashes
// the import. Where the plan file lives.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/fft_plans.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

// A plan file of one measured length: the checks do not depend on which plans it holds.
std::string small_plan_file() {
    fftwf_forget_wisdom();
    fftwf_complex* a = fftwf_alloc_complex(64);
    fftwf_complex* b = fftwf_alloc_complex(64);
    fftwf_destroy_plan(fftwf_plan_dft_1d(64, a, b, FFTW_BACKWARD, FFTW_MEASURE));
    fftwf_free(a);
    fftwf_free(b);
    char* w = fftwf_export_wisdom_to_string();
    const std::string text = plan_file_text(w);
    std::free(w);
    fftwf_forget_wisdom();
    return text;
}

// The plan a length-64 transform gets without measuring: from wisdom when some was imported.
bool planned_from_wisdom() {
    fftwf_complex* a = fftwf_alloc_complex(64);
    fftwf_complex* b = fftwf_alloc_complex(64);
    fftwf_plan p = fftwf_plan_dft_1d(64, a, b, FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
    if (p) fftwf_destroy_plan(p);
    fftwf_free(a);
    fftwf_free(b);
    return p != nullptr;
}

std::string replace_line(const std::string& text, int line, const std::string& with) {
    size_t b = 0;
    for (int i = 0; i < line; ++i) b = text.find('\n', b) + 1;
    return text.substr(0, b) + with + text.substr(text.find('\n', b));
}

TEST(PlanFile, WholeFileIsImported) {
    const std::string good = small_plan_file();
    EXPECT_EQ(good.rfind(std::string("zelvane fft plans 2\ntarget ") + platform::build_target() + "\nfftw ", 0), 0u)
        << good;
    EXPECT_EQ(import_plan_text(good), nullptr);
    EXPECT_TRUE(planned_from_wisdom());
    reset_fft_plans();
    EXPECT_FALSE(planned_from_wisdom());
}

TEST(PlanFile, BadFilesAreRefusedAndImportNothing) {
    const std::string good = small_plan_file();
    const size_t wisdom_at = good.find("(fftw");
    ASSERT_NE(wisdom_at, std::string::npos);
    std::string flipped = good;
    flipped[wisdom_at + 40] ^= 0x01;
    // A garbled wisdom text under a checksum that matches it: FFTW itself must refuse it.
    const std::string bad_wisdom = "(fftw-3.3.10 fftwf_wisdom #x1 #x2 (garbage";
    struct row {
        const char* what;
        std::string text;
        const char* reason;
    };
    // The 32- and the 64-bit Windows builds import each other's plans without a complaint, and
    // then none of them serves a transform.
    const std::string other_target =
        std::string("target ") + (platform::build_target() == std::string("i686-windows") ? "x86_64-windows" : "i686-windows");
    const std::vector<row> rows = {
        {"empty", "", "it is not a plan file"},
        {"another file", "<state_end/>\n", "it is not a plan file"},
        {"the format before targets", replace_line(good, 0, "zelvane fft plans 1"), "it is of another format"},
        {"another kind of build", replace_line(good, 1, other_target), "it was made for another target"},
        {"no target", good.substr(0, good.find("target ")) + good.substr(good.find("fftw ")),
         "it was made for another target"},
        {"cut in the head", good.substr(0, good.find("cpu ")), "it is cut short"},
        {"cut in the wisdom", good.substr(0, wisdom_at + (good.size() - wisdom_at) / 2), "it is cut short or garbled"},
        {"one bit flipped", flipped, "it is cut short or garbled"},
        {"another FFTW", replace_line(good, 2, "fftw fftw-3.3.9-sse2"), "it was made with another FFTW"},
        {"another processor", replace_line(good, 3, "cpu GenuineIntel, Xeon, family 6, model 85, stepping 7"),
         "it was made on another processor"},
        {"wisdom FFTW refuses", plan_file_text(bad_wisdom), "FFTW cannot read its plans"},
    };
    for (const row& r : rows) {
        reset_fft_plans();
        const char* why = import_plan_text(r.text);
        ASSERT_NE(why, nullptr) << r.what;
        EXPECT_STREQ(why, r.reason) << r.what;
        EXPECT_FALSE(planned_from_wisdom()) << r.what;
    }
    reset_fft_plans();
}

// One plan file per user and machine: the named directory wins, a client's project directory
// comes next, then the user's cache; a new slot never makes a plan file of its own unless
// nothing else is there. Each kind of build has its own name.
TEST(PlanFile, Place) {
    struct row {
        const char* named;
        const char* project;
        const char* cache;
        const char* dir;
    };
    const row rows[] = {
        {"", "", "/home/u/.cache", "/home/u/.cache/zelvane"},           // stand-alone
        {"/srv/plans", "", "/home/u/.cache", "/srv/plans"},             // stand-alone, named
        {"", "/var/lib/client/projects/z", "/home/u/.cache", "/var/lib/client/projects/z"},  // a client
        {"/home/u/.cache/zelvane", "/tmp/run/slot-project", "/home/u/.cache", "/home/u/.cache/zelvane"},  // zvhost
        {"", "", "", ""},  // no home: the current directory, as before
    };
    for (const row& r : rows) EXPECT_EQ(plan_directory(r.named, r.project, r.cache), r.dir) << r.named << "|" << r.project;
    EXPECT_EQ(plan_file_name(), std::string("zelvane_fft_plans_") + platform::build_target() + ".txt");
}

#ifndef _WIN32
// A checkpoint of kept plans whose plan file is not there cannot be used, and looking for the
// file makes no directory in the user's cache.
TEST(PlanFile, CheckpointWithoutItsPlanFileLeavesTheCacheAlone) {
    const std::string dir = test_support::make_temp_dir("zv_plan_cache");
    ASSERT_NE(dir, "");
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    unsetenv("ZELVANE_PLAN_DIR");
    reset_fft_plans();
    EXPECT_STREQ(use_checkpoint_plans("0123456789abcdef"), "the plan file it was made with cannot be used");
    EXPECT_FALSE(test_support::file_exists(dir + "/cache"));
    reset_fft_plans();
    test_support::remove_tree(dir);
}
#endif

}  // namespace
