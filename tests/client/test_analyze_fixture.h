// SPDX-License-Identifier: GPL-3.0-or-later
// A small in-process work unit for the analysis tests: a configuration in swi, a temporary slot
// directory as the current directory, the result file opened through the driver, and readers for
// the records written to it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/analyzeFuncs_vector.h"
#include "client/analyzeReport.h"
#include "client/chirpfft.h"
#include "client/worker.h"
#include "client/zelv_header.h"
#include "client_test_support.h"
#include "test_support.h"

namespace analysis_test {

// Sample rate 262144 Hz and N = 262144: one second of data, so a transform of 32768 lasts 1/8 s
// and the chirp step of that length is chirp_resolution * 64 Hz/s.
inline void configure(int N, int lengths, std::vector<chirp_parameter_t> chirps) {
    client_test::reset_swi(N, 262144.0, 1.0);  // 1 degree per second: outside the slew range below, no Gaussians
    analysis_config& c = swi.analysis_cfg;
    c.spike_thresh = 0.0;  // every spectrum reports its spike
    c.spikes_per_spectrum = 1;
    c.gauss_pot_length = 64;
    c.pulse_max = 40;
    c.pulse_min = 16;
    c.pulse_fft_max = 4;  // no length gets the pulse search
    c.pulse_pot_length = 256;
    c.pulse_beams = 1.0;
    c.triplet_min = 1 << 30;  // no slice is long enough for triplets
    c.triplet_max = 1 << 30;
    c.triplet_pot_length = 256;
    c.pot_overlap_factor = 0.5;
    c.pot_t_offset = 1.0;
    c.pot_min_slew = 10.0;
    c.pot_max_slew = 20.0;
    c.chirp_resolution = 1.0 / 64;  // step 1 Hz/s at length 32768
    c.analysis_fft_lengths = lengths;
    c.bsmooth_boxcar_length = 16;
    c.bsmooth_chunk_size = 4096;
    c.chirps = std::move(chirps);
    c.max_signals = 1000000;
    c.credit_rate = 0.0;
}

// A temporary slot directory made the current directory; the result file opened by the driver.
class slot {
public:
    slot() : dir_(test_support::make_temp_dir("zv_analysis")) {
        EXPECT_FALSE(dir_.empty());
        char* cwd = getcwd(nullptr, 0);
        old_ = cwd ? cwd : "/";
        free(cwd);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~slot() {
        if (chdir(old_.c_str()) != 0) return;
        if (!test_support::remove_tree(dir_)) ADD_FAILURE() << "could not remove " << dir_;
    }
    const std::string& dir() const { return dir_; }
    std::string read(const char* name) const { return test_support::read_file(dir_ + "/" + name); }

private:
    std::string dir_, old_;
};

// The values of field `name` of every element `tag` in text, in order.
inline std::vector<double> field_values(const std::string& text, const std::string& tag, const std::string& name) {
    std::vector<double> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">", field = "<" + name + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        size_t end = text.find(close, at);
        size_t f = text.find(field, at);
        if (f == std::string::npos || f > end) continue;
        out.push_back(strtod(text.c_str() + f + field.size(), nullptr));
    }
    return out;
}

// N samples of complex Gaussian noise (deterministic), 32-byte aligned, owned by the caller.
inline sample_t* noise(int N, unsigned seed) {
    sample_t* s = static_cast<sample_t*>(zelv_aligned_malloc(sizeof(sample_t) * N));
    client_test::uniform_source u{seed};
    for (int n = 0; n < N; ++n) {
        double r = std::sqrt(-2.0 * std::log(u.next())), a = 2 * M_PI * u.next();
        s[n].re = static_cast<float>(r * std::cos(a));
        s[n].im = static_cast<float>(r * std::sin(a));
    }
    return s;
}

}  // namespace analysis_test
