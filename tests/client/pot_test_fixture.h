// SPDX-License-Identifier: GPL-3.0-or-later
// An in-process work unit for the power-over-time tests: a recording of N samples at N
// samples/s (one second), one plan pair, outfile writing into a fresh temporary directory, and
// the raise of a zelv_error captured with its printed text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "client/analyzeFuncs_progress.h"
#include "client/analyzePoT.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "client/zelv_header.h"
#include "records/encodings.h"
#include "client_test_support.h"
#include "test_support.h"

namespace pot_test {

// Beam 0.1 degree, 0.2 degree of sky per second: 2 beam widths per second, so a slice of one
// beam holds S / 2 spectra; gauss_sigma = 0.05 / (0.2 / 64) = 16 bins of a 64-cell array would be
// wide, so the Gaussian tests set their own sky range.
inline void configure(int N) {
    client_test::reset_swi(N, N, 0.2);
    analysis_config& c = swi.analysis_cfg;
    c.gauss_null_chi_sq_thresh = 2.22;
    c.gauss_chi_sq_thresh = 1.42;
    c.gauss_power_thresh = 3.0;
    c.gauss_peak_power_thresh = 3.2;
    c.gauss_pot_length = 64;
    c.pulse_thresh = 18.0;
    c.pulse_display_thresh = 0.5;
    c.pulse_max = 256;
    c.pulse_min = 16;
    c.pulse_fft_max = 8192;
    c.pulse_pot_length = 256;
    c.pulse_beams = 1.0;
    c.triplet_thresh = 9.7;
    c.triplet_min = 16;
    c.triplet_max = 131072;
    c.triplet_pot_length = 256;
    c.pot_overlap_factor = 0.5;
    c.pot_t_offset = 1.0;
    c.max_signals = 100000;
}

// The plan of one pair and a fresh result file; the counters and best signals reset.
class fixture : public ::testing::Test {
protected:
    // Opens a fresh result file; a table test calls it per row, so the last one is dropped.
    void open_result() {
        remove_result();
        dir = test_support::make_temp_dir("zv_pot");
        ASSERT_FALSE(dir.empty());
        path = dir + "/result.zvn";
        ChirpFftPairs = &pair;
        num_cfft = 1;
        wu_state = analysis_state{};
        wu_state.pot_freq = -1;
        signal_count = spike_count = gaussian_count = pulse_count = triplet_count = 0;
        progress = 0.0;
        remaining = 1.0;
        reset_best_signals();
        ASSERT_EQ(outfile.open(path.c_str(), "ab"), 0);
    }
    void TearDown() override {
        remove_result();
        ChirpFftPairs = nullptr;
        num_cfft = 0;
    }
    void remove_result() {
        outfile.close();
        if (!dir.empty()) test_support::remove_tree(dir);
        dir.clear();
    }
    std::string written() {
        outfile.flush();
        return test_support::read_file(path);
    }

    ChirpFftPair pair{0.0, 0, 64, 0, 0};
    std::string dir, path;
};

// The code of the zelv_error f raises (0 if none), and its printed text through text.
inline int raised_code(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const zelv_error& e) {
        if (text) {
            testing::internal::CaptureStderr();
            e.print();
            *text = testing::internal::GetCapturedStderr();
        }
        return e.code();
    }
    return 0;
}

// Occurrences of "<tag>" in text.
inline int count_of(const std::string& text, const std::string& tag) {
    int n = 0;
    for (size_t at = text.find("<" + tag + ">"); at != std::string::npos; at = text.find("<" + tag + ">", at + 1)) ++n;
    return n;
}

}  // namespace pot_test
