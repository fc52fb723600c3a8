// SPDX-License-Identifier: GPL-3.0-or-later
// The plan file's checks: a whole file of this FFTW and processor is imported, every other one
// is refused with its reason and imports nothing; a refused file never crashes the import.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/fft_plans.h"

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
    EXPECT_EQ(good.rfind("zelvane fft plans 1\nfftw ", 0), 0u) << good;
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
    const std::vector<row> rows = {
        {"empty", "", "it is not a plan file"},
        {"another file", "<state_end/>\n", "it is not a plan file"},
        {"cut in the head", good.substr(0, good.find("cpu ")), "it is cut short"},
        {"cut in the wisdom", good.substr(0, wisdom_at + (good.size() - wisdom_at) / 2), "it is cut short or garbled"},
        {"one bit flipped", flipped, "it is cut short or garbled"},
        {"another FFTW", replace_line(good, 1, "fftw fftw-3.3.9-sse2"), "it was made with another FFTW"},
        {"another processor", replace_line(good, 2, "cpu GenuineIntel, Xeon, family 6, model 85, stepping 7"),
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

}  // namespace
