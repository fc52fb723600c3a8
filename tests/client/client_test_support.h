// SPDX-License-Identifier: GPL-3.0-or-later
// What the science code's tests share beside tests/test_support.h: test samples and the recording
// and sky fields of an in-process work unit.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "client/analysis_state.h"
#include "client/zelv_header.h"

namespace client_test {

// n samples of complex Gaussian noise of standard deviation scale in each part, the same for the
// same seed.
inline std::vector<sample_t> noise(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<sample_t> v(n);
    for (auto& s : v) s = {d(gen), d(gen)};
    return v;
}

// A deterministic uniform source on (0, 1], the same numbers with every library and platform.
struct uniform_source {
    unsigned x;
    double next() {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) * (1.0 / 16777216.0) + 1e-9;
    }
};

// n exponentially distributed powers of mean 1, as the power of complex Gaussian noise is.
inline std::vector<float> noise_powers(int n, unsigned seed) {
    std::vector<float> P(n);
    uniform_source u{seed};
    for (float& v : P) v = static_cast<float>(-std::log(u.next()));
    return P;
}

// A fresh swi for an encoded recording of N samples at sample_rate [samples/s] from 1 MHz, begun
// at Julian day 2450000.5, with a beam of 0.1 degree, angle_range (also the true one) [degrees]
// of sky, and two positions one day apart. The analysis configuration is left to the test.
inline void reset_swi(int N, double sample_rate, double angle_range) {
    swi = workunit_info{};
    swi.data_type = DATA_ENCODED;
    swi.nsamples = N;
    swi.subband_sample_rate = sample_rate;
    swi.subband_base = 1.0e6;
    swi.ifft_len = 8;
    swi.time_recorded_jd = 2450000.5;
    swi.angle_range = angle_range;
    swi.true_angle_range = angle_range;
    swi.beam_width = 0.1;
    swi.coords = {coordinate_t{2450000.5, 1.0, 10.0}, coordinate_t{2450001.5, 2.0, 11.0}};
    swi.num_positions = 2;
}

}  // namespace client_test
