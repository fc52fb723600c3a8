// SPDX-License-Identifier: GPL-3.0-or-later
// zvres report in a real browser: headless Chromium opens the page and takes a screenshot, and
// the screenshot must show the pictures (the kinds' colours), not only a page that loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_test.h"
#include "zvres/picture_check.h"

namespace {

const std::string DEMO = TEST_SOURCE_DIR "/fixtures/results/demo.zvn";

std::string find_on_path(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        for (const std::string& name : names)
            if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

class ZvresReport : public tool_test {
protected:

    // Opens page in headless Chromium and writes its screenshot to shot; the exit status.
    int screenshot(const std::string& page, const std::string& shot) {
        const std::string browser = find_on_path({"chromium", "chromium-browser"});
        if (browser.empty()) return -1;
        const std::string profile = test_support::make_temp_dir("zvres_report_profile");
        std::vector<std::string> argv{browser,
                                      "--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile,
                                      "--hide-scrollbars",
                                      "--window-size=1000,2600",
                                      "--screenshot=" + shot};
        // Chromium's sandbox refuses to run as root. Other users keep it, unless the machine
        // cannot give it the user namespace it needs (inside a chroot, as in the fresh root's
        // check, which says so with ZELVANE_BROWSER_NO_SANDBOX).
        if (geteuid() == 0 || std::getenv("ZELVANE_BROWSER_NO_SANDBOX")) argv.push_back("--no-sandbox");
        argv.push_back("file://" + page);
        const int status = test_support::run_program(dir, argv, 120).status;
        test_support::remove_tree(profile);
        return status;
    }
};

TEST_F(ZvresReport, PageIsSelfContained) {
    const std::string page = dir + "/report.html";
    const test_support::run_result r = test_support::run_program(dir, {ZVRES_BIN, "report", DEMO, "-o", page});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, page + "\n");
    const std::string html = test_support::read_file(page);
    for (const char* outside : {"http:", "https:", "<script", "<link", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // Every picture is embedded.
    size_t images = 0;
    for (size_t at = html.find("<img"); at != std::string::npos; at = html.find("<img", at + 1)) {
        ++images;
        EXPECT_NE(html.find("src=\"data:image/png;base64,", at), std::string::npos);
    }
    EXPECT_EQ(images, 5u);  // signals, candidates, the best Gaussian, pulse and triplet
    for (const char* text : {"<td>zvgen.demo</td>", "<td>spike</td><td>807</td>", "<td>triplet</td><td>12</td>",
                             "4 candidates", "signal-to-noise ratio"})
        EXPECT_NE(html.find(text), std::string::npos) << text;
}

// The screenshot of the page shows every kind's colour; the same page with its pictures broken
// shows none, so the check sees the pictures and not only the tables.
TEST_F(ZvresReport, BrowserRendersThePictures) {
    const std::string page = dir + "/report.html";
    ASSERT_EQ(test_support::run_program(dir, {ZVRES_BIN, "report", DEMO, "-o", page}).status, 0);
    ASSERT_EQ(screenshot(page, dir + "/shot.png"), 0) << "headless chromium (installed by scripts/bootstrap)";
    const picture_check::colour_count shown = picture_check::count_colours(dir + "/shot.png");
    EXPECT_EQ(shown.width, 1000);
    for (int k = 0; k < 4; ++k) EXPECT_GT(shown.near[k], 150) << "kind " << k;

    std::string broken = test_support::read_file(page);
    for (size_t at = broken.find("base64,"); at != std::string::npos; at = broken.find("base64,", at + 1))
        broken.replace(at + 7, 8, "!!!!!!!!");
    test_support::write_file(dir + "/broken.html", broken);
    ASSERT_EQ(screenshot(dir + "/broken.html", dir + "/broken.png"), 0);
    const picture_check::colour_count none = picture_check::count_colours(dir + "/broken.png");
    ASSERT_TRUE(none.read);
    for (int k = 0; k < 4; ++k) EXPECT_LT(none.near[k], 20) << "kind " << k;
}

}  // namespace
