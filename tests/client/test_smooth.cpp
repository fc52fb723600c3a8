// SPDX-License-Identifier: GPL-3.0-or-later
// Baseline smoothing: which samples change, the boxcar of every position, the flattened power,
// the cache across chunk sizes and the refused parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "client/analyzeFuncs_vector.h"
#include "client_test_support.h"
#include "client/zelv_error.h"

namespace {

using cplx = std::complex<double>;

using client_test::noise;

std::vector<cplx> dft(const sample_t* x, int L, int sign) {
    std::vector<cplx> X(L);
    for (int m = 0; m < L; ++m)
        for (int k = 0; k < L; ++k) X[m] += cplx(x[k].re, x[k].im) * std::polar(1.0, sign * 2 * M_PI * double(m) * k / L);
    return X;
}

bool same_bits(const sample_t* a, const sample_t* b, size_t n) { return std::memcmp(a, b, n * sizeof(sample_t)) == 0; }

TEST(BaseLineSmooth, WholeChunksOnlyAndCounts) {
    struct layout_case {
        const char* what;
        int N, C, changed;
    };
    const layout_case cases[] = {
        {"N = 5C/2: two chunks, the last C/2 samples kept", 160, 64, 128},
        {"C > N: nothing changes", 48, 64, 0},
        {"N = C: one chunk", 64, 64, 64},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto in = noise(c.N, 7);
        auto out = in;
        double flops = 0;
        EXPECT_EQ(v_BaseLineSmooth(out.data(), c.N, 8, c.C, flops), 0);
        for (int i = 0; i < c.N; ++i) {
            const bool same = std::memcmp(&in[i], &out[i], sizeof(sample_t)) == 0;
            ASSERT_EQ(same, i >= c.changed) << "sample " << i;
        }
        const int chunks = c.changed / c.C;
        EXPECT_EQ(flops, chunks * (3.0 * c.C + 10.0 * c.C + 10.0 * c.C * std::log2(c.C)));
    }
}

// With B = 4 and C = 16, position q (bin (q + 8) mod 16) is scaled by the mean power of positions
// 0-3 for q = 0, 1, of q-1 to q+2 for q = 2..13, and of 12-15 for q = 14, 15. Checked against a
// double-precision model of exactly that on a spectrum of very unequal bin powers.
TEST(BaseLineSmooth, EveryPositionUsesItsBoxcar) {
    const int C = 16, B = 4;
    std::vector<sample_t> x(C);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> ph(0, 2 * M_PI);
    // Spectrum with bin powers 1, 4, 9, ... so that each boxcar has its own mean.
    std::vector<cplx> X(C);
    for (int b = 0; b < C; ++b) X[b] = std::polar(double(b + 1), ph(gen));
    for (int n = 0; n < C; ++n) {
        cplx s = 0;
        for (int b = 0; b < C; ++b) s += X[b] * std::polar(1.0, -2 * M_PI * double(b) * n / C);
        x[n] = {static_cast<float>(s.real() / C), static_cast<float>(s.imag() / C)};
    }
    const auto Xin = dft(x.data(), C, +1);
    auto P = [&](int q) { return std::norm(Xin[(q + C / 2) % C]); };
    auto window_start = [&](int q) { return q < 2 ? 0 : q <= 13 ? q - 1 : 12; };
    double flops = 0;
    auto y = x;
    v_BaseLineSmooth(y.data(), C, B, C, flops);
    const auto Y = dft(y.data(), C, +1);
    for (int q = 0; q < C; ++q) {
        const int s = window_start(q);
        const double mean = (P(s) + P(s + 1) + P(s + 2) + P(s + 3)) / 4;
        const cplx expected = Xin[(q + C / 2) % C] / std::sqrt(0.5 * mean);
        EXPECT_NEAR(std::abs(Y[(q + C / 2) % C] - expected), 0.0, 1e-4 * std::abs(expected)) << "position " << q;
    }
}

// Whatever its input power, a chunk of white noise comes back with every bin's power about 2
// before the back transform, i.e. about 2 / C per sample.
TEST(BaseLineSmooth, WhiteNoiseComesBackAtTwoOverC) {
    const int C = 4096, N = 4 * C;
    for (float scale : {0.01f, 1.0f, 300.0f}) {
        SCOPED_TRACE(scale);
        auto x = noise(N, 11, scale);
        double flops = 0;
        v_BaseLineSmooth(x.data(), N, 64, C, flops);
        double power = 0;
        for (const sample_t& s : x) power += double(s.re) * s.re + double(s.im) * s.im;
        EXPECT_NEAR(power / N, 2.0 / C, 0.05 * 2.0 / C);
    }
}

// The cache is keyed by the chunk size: changing it and back gives the bits of a first call.
TEST(BaseLineSmooth, CacheRebuildsForANewChunkSize) {
    const auto in = noise(512, 13);
    auto first = in, other = in, again = in;
    double flops = 0;
    v_BaseLineSmooth(first.data(), 512, 16, 128, flops);
    v_BaseLineSmooth(other.data(), 512, 16, 256, flops);
    v_BaseLineSmooth(again.data(), 512, 16, 128, flops);
    EXPECT_FALSE(same_bits(first.data(), other.data(), 512));
    EXPECT_TRUE(same_bits(first.data(), again.data(), 512));
}

TEST(BaseLineSmooth, RefusesParametersThatWouldOverrunOrDivideByZero) {
    struct bad_case {
        int B, C;
        const char* field;
    };
    const bad_case cases[] = {{8, 96, "bsmooth_chunk_size"}, {8, 0, "bsmooth_chunk_size"}, {0, 64, "bsmooth_boxcar_length"},
                              {65, 64, "bsmooth_boxcar_length"}};
    for (const bad_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "B " << c.B << " C " << c.C);
        auto x = noise(256, 1);
        double flops = 0;
        try {
            v_BaseLineSmooth(x.data(), 256, c.B, c.C, flops);
            ADD_FAILURE() << "no error";
        } catch (const zelv_error& e) {
            EXPECT_EQ(e.code(), -6);
        }
    }
}

}  // namespace
