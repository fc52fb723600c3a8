// SPDX-License-Identifier: GPL-3.0-or-later
// The splitter's signal path with tones and noise: the filter bank's response over a sub-band
// and its leakage into the others, the channels' order and frequency sign, and the quantiser's
// levels and losses against the theory of one-bit quantisation of Gaussian noise.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zvsplit/channeliser.h"
#include "zvsplit/quantiser.h"

namespace {

constexpr int M = 16;
constexpr size_t BLOCKS = 512;

// A tone exp(+2 pi i f n) of amplitude a, f in cycles per input sample.
std::vector<cfloat> tone(double f, double a, size_t n) {
    std::vector<cfloat> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double cycles = f * static_cast<double>(i);
        const double ph = 2 * M_PI * (cycles - std::floor(cycles));
        x[i] = cfloat(static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph)));
    }
    return x;
}

// The centre of channel k in cycles per input sample: half a channel off zero in an even bank.
double centre(int k, int m = M) { return (k + (m % 2 ? 0.0 : 0.5)) / m; }

// Mean power per channel after the bank has filled.
std::vector<double> channel_power(const std::vector<cfloat>& x) {
    channeliser bank(M);
    const size_t blocks = x.size() / M;
    std::vector<cfloat> out(x.size());
    bank.run(x.data(), blocks, out.data());
    std::vector<double> p(M, 0.0);
    const size_t from = static_cast<size_t>(bank.branches());
    for (size_t b = from; b < blocks; ++b)
        for (int k = 0; k < M; ++k) p[k] += std::norm(out[b * M + k]);
    for (double& v : p) v /= static_cast<double>(blocks - from);
    return p;
}

double db(double power) { return 10 * std::log10(power); }

TEST(FilterBank, FlatOverTheCentralNinetyPercentOfASubband) {
    for (int k : {0, 3, 13}) {  // 13 stands for the negative channel -3
        double lo = 1e9, hi = -1e9;
        for (double f = -0.45; f <= 0.4501; f += 0.025) {
            const double cycles = centre(k) + f / M;
            const std::vector<double> p = channel_power(tone(cycles, 1.0, BLOCKS * M));
            lo = std::fmin(lo, db(p[k]));
            hi = std::fmax(hi, db(p[k]));
        }
        EXPECT_LT(hi - lo, 0.1) << "channel " << k;
        EXPECT_NEAR(hi, 0.0, 0.05) << "channel " << k;  // unit gain
    }
}

TEST(FilterBank, AStrongToneIsSixtyDecibelsDownInEverySubbandNotNextToIt) {
    const int k = 5;
    for (double f = -0.5; f <= 0.5001; f += 0.05) {
        const std::vector<double> p = channel_power(tone(centre(k) + f / M, 1000.0, BLOCKS * M));
        const double own = std::fmax(p[k], std::fmax(p[k - 1], p[k + 1]));
        for (int j = 0; j < M; ++j) {
            if (std::abs(j - k) <= 1) continue;
            EXPECT_LT(db(p[j]) - own, -60.0) << "tone at " << f << " of channel " << k << ", seen in " << j;
        }
        // Inside the central 80 % the neighbours see it no more than the others do.
        if (std::fabs(f) <= 0.4) {
            EXPECT_LT(db(p[k - 1]) - db(p[k]), -60.0) << f;
            EXPECT_LT(db(p[k + 1]) - db(p[k]), -60.0) << f;
        }
    }
}

TEST(FilterBank, AChannelHoldsItsBandAtZeroFrequencyWithTheInputsSign) {
    // A tone 0.25 of a channel above a channel's centre comes out as exp(+2 pi i 0.25 m), in an
    // even bank (channels half a channel off zero) and an odd one, the channel of the band's
    // lowest frequencies (k = M/2) and one of the upper half alike.
    for (int m : {M, 5}) {
        for (int k : {2, m / 2}) {
            channeliser bank(m);
            const std::vector<cfloat> x = tone(centre(k, m) + 0.25 / m, 1.0, BLOCKS * m);
            std::vector<cfloat> out(x.size());
            bank.run(x.data(), BLOCKS, out.data());
            for (size_t b = 100; b < 110; ++b) {
                const cfloat step = out[(b + 1) * m + k] / out[b * m + k];
                EXPECT_NEAR(std::arg(step), M_PI / 2, 1e-3) << m << " " << k;
                EXPECT_NEAR(std::abs(out[b * m + k]), 1.0, 0.01) << m << " " << k;
            }
        }
    }
}

TEST(FilterBank, RunsInPiecesAsInOneGo) {
    std::mt19937 gen(7);
    std::normal_distribution<float> g;
    std::vector<cfloat> x(BLOCKS * M);
    for (cfloat& v : x) v = cfloat(g(gen), g(gen));
    channeliser whole(M), pieces(M);
    std::vector<cfloat> a(x.size()), b(x.size());
    whole.run(x.data(), BLOCKS, a.data());
    size_t done = 0;
    for (size_t n : {1, 7, 100, 404}) {
        pieces.run(x.data() + done * M, n, b.data() + done * M);
        done += n;
    }
    ASSERT_EQ(done, BLOCKS);
    EXPECT_EQ(a, b);
    // A single channel passes its input unchanged.
    channeliser one(1);
    std::vector<cfloat> c(x.size());
    one.run(x.data(), x.size(), c.data());
    EXPECT_EQ(c, x);
}

// ---- quantiser -------------------------------------------------------------------------------

// Decodes the packed bits as the program does: +1 for a set bit, else -1.
std::vector<cfloat> unpack(const std::vector<unsigned char>& bytes) {
    std::vector<cfloat> s;
    for (unsigned char byte : bytes)
        for (int j = 0; j < 4; ++j)
            s.emplace_back((byte >> (2 * j + 1) & 1) ? 1.0f : -1.0f, (byte >> (2 * j) & 1) ? 1.0f : -1.0f);
    return s;
}

std::vector<cfloat> quantised(const std::vector<cfloat>& y, int ifft_len) {
    const band_turn turn(ifft_len);
    std::vector<unsigned char> bytes(y.size() / 4);
    for (size_t at = 0; at < y.size(); at += QUANT_BLOCK) {
        const size_t n = std::min(QUANT_BLOCK, y.size() - at);
        quantise_block(y.data() + at, n, measure_block(y.data() + at, n), turn, at, bytes.data() + at / 4);
    }
    return unpack(bytes);
}

std::vector<cfloat> noise(size_t n, double sigma, cfloat offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<cfloat> y(n);
    for (cfloat& v : y) v = offset + cfloat(static_cast<float>(g(gen)), static_cast<float>(g(gen)));
    return y;
}

TEST(Quantiser, OneBitLevelsOfGaussianNoiseMatchTheory) {
    constexpr size_t n = 64 * QUANT_BLOCK;
    const double sigma = 300.0;
    const std::vector<cfloat> y = noise(n, sigma, cfloat(40.0f, -25.0f), 3);
    const std::vector<cfloat> q = quantised(y, 1);  // no turn: the signs of re and -im
    double plus = 0, corr_re = 0, corr_im = 0;
    for (size_t i = 0; i < n; ++i) {
        plus += (q[i].real() > 0) + (q[i].imag() > 0);
        corr_re += (y[i].real() - 40.0) * q[i].real();
        corr_im += (y[i].imag() + 25.0) * q[i].imag();
    }
    // Thresholds at the mean: each sign half the time, whatever the offset.
    EXPECT_NEAR(plus / (2.0 * n), 0.5, 3.0 / std::sqrt(2.0 * n));
    // E[x sign(x)] = sigma sqrt(2 / pi) for the optimal one-bit quantiser; the conjugate's
    // imaginary part has the opposite sign.
    EXPECT_NEAR(corr_re / n / sigma, std::sqrt(2 / M_PI), 0.01);
    EXPECT_NEAR(corr_im / n / sigma, -std::sqrt(2 / M_PI), 0.01);
    // The gain and the offset do not change a bit.
    std::vector<cfloat> louder(y);
    for (cfloat& v : louder) v = v * 0.001f + cfloat(7.0f, 7.0f);
    EXPECT_EQ(quantised(louder, 1), q);
}

TEST(Quantiser, AWeakToneLosesTwoOverPiOfItsSignalToNoiseAtTheFrequencyTheAnalysisReports) {
    constexpr size_t n = 16 * QUANT_BLOCK;
    constexpr int L = 8;
    const double f = 0.1;  // cycles per sample above the sub-band's centre
    std::vector<cfloat> y = noise(n, 1.0, cfloat(0, 0), 5);
    const std::vector<cfloat> t = tone(f, 0.05, n);
    for (size_t i = 0; i < n; ++i) y[i] += t[i];
    const std::vector<cfloat> q = quantised(y, L);
    // The analysis's transform, exp(+2 pi i F n), finds exp(-2 pi i F n) at F: the tone is at
    // F = f + (L - 1) / (2 L) of the rate from base.
    const double F = f + (L - 1) / (2.0 * L);
    auto power_at = [&](const std::vector<cfloat>& x, double cycles, bool conj) {
        std::complex<double> acc = 0;
        for (size_t i = 0; i < n; ++i) {
            const double c = cycles * static_cast<double>(i);
            const std::complex<double> w = std::polar(1.0, 2 * M_PI * (c - std::floor(c)));
            acc += std::complex<double>(conj ? std::conj(x[i]) : x[i]) * w;
        }
        return std::norm(acc);
    };
    // Signal to noise in the tone's bin, before (the noise power per complex sample is 2) and after.
    const double before = power_at(y, -f, false) / (2.0 * n);
    const double after = power_at(q, F, false) / (2.0 * n);
    const double expected = 0.05 * 0.05 * n / 2.0;
    EXPECT_NEAR(before / expected, 1.0, 0.15);
    EXPECT_NEAR(after / before, 2 / M_PI, 0.1);
    // Nowhere else: the conjugate frequency holds only noise.
    EXPECT_LT(power_at(q, -F, false) / (2.0 * n), 20.0);
}

TEST(Quantiser, ASilentBlockAlternatesInsteadOfMakingATone) {
    std::vector<cfloat> y(2 * QUANT_BLOCK, cfloat(0, 0));
    const std::vector<cfloat> live = noise(QUANT_BLOCK, 1.0, cfloat(0, 0), 9);
    std::copy(live.begin(), live.end(), y.begin() + QUANT_BLOCK);
    const std::vector<cfloat> q = quantised(y, 8);
    cfloat sum(0, 0);
    for (size_t i = 0; i < QUANT_BLOCK; ++i) sum += q[i];
    EXPECT_EQ(sum, cfloat(0, 0));
}

}  // namespace
