// SPDX-License-Identifier: GPL-3.0-or-later
// zvres plot, run as the real tool on a kept result: the pictures are written, in PNG and SVG, and
// are not blank: they hold the colour of the kinds they draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tool_test.h"
#include "zvres/picture_check.h"

namespace {

const std::string DEMO = TEST_SOURCE_DIR "/fixtures/results/demo.zvn";

class ZvresPlots : public tool_test {
protected:
    test_support::run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZVRES_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_program(dir, argv);
    }
};

TEST_F(ZvresPlots, DemoPicturesShowWhatWasFound) {
    const test_support::run_result r = run({"plot", DEMO, "-o", dir + "/pics", "--signal", "pulse:3"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct picture {
        const char* name;
        std::vector<int> kinds;  // kinds whose colour must show
    } pictures[] = {
        // The Gaussian candidate is shown as one, though its spikes outscore its Gaussians.
        {"signals", {0, 1, 2, 3}}, {"candidates", {0, 1, 2, 3}}, {"best_gaussian", {1}},
        {"best_pulse", {2}},       {"best_triplet", {3}},     {"pulse_3", {2}},
    };
    for (const picture& p : pictures) {
        SCOPED_TRACE(p.name);
        const std::string base = dir + "/pics/" + p.name;
        EXPECT_NE(r.out.find(base + ".png\n" + base + ".svg\n"), std::string::npos) << r.out;
        const picture_check::colour_count c = picture_check::count_colours(base + ".png");
        EXPECT_EQ(c.width, 900);
        EXPECT_EQ(c.height, 560);
        EXPECT_GT(c.saturated, 300);
        for (int k : p.kinds) EXPECT_GT(c.near[k], 20) << "kind " << k;
        EXPECT_EQ(test_support::read_file(base + ".svg").find("<svg"), 39u) << "an SVG document";
    }
    // No spike profile: a spike is one bin of one spectrum.
    EXPECT_FALSE(test_support::file_exists(dir + "/pics/best_spike.png"));
}

// An injected signal is drawn where it should be found: the pulse's ring at 10 s adds its kind's
// colour to the pictures; a truth file that is none is refused before anything is drawn.
TEST_F(ZvresPlots, TruthIsDrawnWhenGiven) {
    test_support::write_file(dir + "/truth.json",
                             R"({"signals": [{"kind": "pulse", "expected": {"freq": 1420002384.19, "chirp_rate": 0,)"
                             R"( "t_offset": 10, "detection_freq": 1420002384.19}}]})");
    ASSERT_EQ(run({"plot", DEMO, "-o", dir + "/plain"}).status, 0);
    ASSERT_EQ(run({"plot", DEMO, "-o", dir + "/truth", "--truth", dir + "/truth.json"}).status, 0);
    for (const char* name : {"signals", "candidates"}) {
        SCOPED_TRACE(name);
        const auto plain = picture_check::count_colours(dir + "/plain/" + std::string(name) + ".png");
        const auto marked = picture_check::count_colours(dir + "/truth/" + std::string(name) + ".png");
        EXPECT_GT(marked.near[2], plain.near[2] + 40);
        EXPECT_EQ(marked.near[3], plain.near[3]);
    }
    test_support::write_file(dir + "/bad.json", "{}");
    const test_support::run_result bad = run({"plot", DEMO, "-o", dir + "/bad", "--truth", dir + "/bad.json"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_FALSE(test_support::file_exists(dir + "/bad"));
}

TEST_F(ZvresPlots, NoPictureOfWhatIsNotThere) {
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {"a spike's profile", {"plot", DEMO, "-o", dir + "/a", "--signal", "spike:1"}, ""},
        {"a signal beyond the last", {"plot", DEMO, "-o", dir + "/b", "--signal", "triplet:13"},
         "there is no triplet 13\n"},
        {"no header", {"plot", dir + "/bare.zvn", "-o", dir + "/c"}, "no work unit header"},
        {"no output directory", {"plot", DEMO}, "(see zvres --help)"},
    };
    test_support::write_file(dir + "/bare.zvn", "<result>\n</result>");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const test_support::run_result out = run(r.args);
        EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
        if (std::string(r.what) == "a spike's profile") {
            // The other pictures are made; the spike's is refused with a reason.
            EXPECT_EQ(out.status, 0);
            EXPECT_NE(out.err.find("zvres: no picture of spike_1: a spike has no profile"), std::string::npos);
            EXPECT_FALSE(test_support::file_exists(dir + "/a/spike_1.png"));
        } else {
            EXPECT_EQ(out.status, 2);
            EXPECT_EQ(out.out, "");
        }
    }
}

}  // namespace
