// SPDX-License-Identifier: GPL-3.0-or-later
// The robust slice mean of the pulse search: unbiased on noise, unmoved by a pulse train, the
// lowest values' mean by definition, and the pulse threshold that allows for its spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "client/pulsefind.h"
#include "client/pulsefind_mean.h"
#include "client/zelv_header.h"
#include "client_test_support.h"

namespace {

using client_test::noise_powers;

// The definition, by a sort: the mean of the lowest n - n / 10 values times the scale.
float sorted_robust_mean(std::vector<float> P) {
    const int n = static_cast<int>(P.size());
    std::sort(P.begin(), P.end());
    const int k = robust_kept(n);
    double low = 0.0;
    for (int i = 0; i < k; ++i) low += P[i];
    return static_cast<float>(low / k * robust_scale(n));
}

class RobustMean : public ::testing::Test {
protected:
    void SetUp() override {
        swi = workunit_info{};
        swi.analysis_cfg.pulse_thresh = 18.0;
    }
    void TearDown() override { swi = workunit_info{}; }
};

// Noise powers are exponential: the scale makes the robust mean's expectation the mean's, at
// every slice length (below 10 values nothing is left out and the scale is 1).
TEST_F(RobustMean, NoiseGivesTheMeanOfAllValues) {
    EXPECT_EQ(robust_kept(9), 9);
    EXPECT_EQ(robust_scale(9), 1.0);
    EXPECT_EQ(robust_kept(100), 90);
    EXPECT_NEAR(robust_scale(100000), 9 / (9 - std::log(10.0)), 1e-4);
    for (int n : {10, 17, 64, 160, 1000, 4096}) {
        SCOPED_TRACE(n);
        const int slices = 400000 / n;
        double sum = 0.0, sum_sq = 0.0;
        for (int s = 0; s < slices; ++s) {
            const std::vector<float> P = noise_powers(n, 1000 + s);
            const double m = robust_mean(P.data(), n);
            sum += m;
            sum_sq += m * m;
        }
        const double mean = sum / slices;
        const double se = std::sqrt((sum_sq / slices - mean * mean) / slices);
        EXPECT_NEAR(mean, 1.0, 4 * se + 1e-4) << "standard error " << se;
    }
}

TEST_F(RobustMean, IsTheMeanOfTheLowestValuesWithTiesAndAnyOrder) {
    std::mt19937 gen(3);
    for (int n : {1, 2, 9, 10, 11, 64, 255, 1000}) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
            std::vector<float> P = noise_powers(n, 77 + trial);
            // Ties around the cut: values rounded to a coarse grid in every other trial.
            if (trial % 2)
                for (float& v : P) v = std::round(v * 2) / 2;
            EXPECT_FLOAT_EQ(robust_mean(P.data(), n), sorted_robust_mean(P));
            std::shuffle(P.begin(), P.end(), gen);
            EXPECT_FLOAT_EQ(robust_mean(P.data(), n), sorted_robust_mean(P));
        }
    }
}

// The reason for it: a train of wide strong pulses raises the mean of all values several times
// over; the robust mean stays with the noise (the pulses take the place of the strongest noise
// values it leaves out, which raises it by less than a fifth).
TEST_F(RobustMean, APulseTrainLeavesItWithTheNoise) {
    const int n = 400;
    std::vector<float> P = noise_powers(n, 5);
    const float noise = robust_mean(P.data(), n);
    for (int i = 0; i < n; i += 50)
        for (int w = 0; w < 4; ++w) P[i + w] += 40.0f;  // 8 % of the slice
    const float all = slice_sum(P.data(), n) / n;
    EXPECT_GT(all, 3.5f * noise);
    EXPECT_NEAR(robust_mean(P.data(), n), noise, 0.2f * noise);
}

// With the robust mean the pulse search's slice mean is the robust one; without it, the plain
// sum over n that the search has always used, to the bit.
TEST_F(RobustMean, TheWorkUnitChoosesTheSearchesMean) {
    const std::vector<float> P = noise_powers(100, 9);
    const float sum = slice_sum(P.data(), 100);
    EXPECT_EQ(pulse_slice_mean(P.data(), 100, sum), sum * (1.0f / 100));
    EXPECT_EQ(pulse_significance(), 18.0);
    swi.analysis_cfg.robust_slice_mean = 1;
    EXPECT_EQ(pulse_slice_mean(P.data(), 100, sum), robust_mean(P.data(), 100));
    EXPECT_EQ(pulse_significance(), 18.0 + ROBUST_PULSE_THRESH_OFFSET);
}

TEST(RobustThresholds, IncompleteBetaFunction) {
    struct row {
        double x, a, b, expected;
    } rows[] = {
        {0.3, 1, 1, 0.3},                          // uniform
        {0.3, 4, 1, std::pow(0.3, 4)},             // x^a
        {0.3, 1, 5, 1 - std::pow(0.7, 5)},         // 1 - (1 - x)^b
        {0.9, 1, 5, 1 - std::pow(0.1, 5)},         // the other side of the fraction's range
        {0.5, 7, 7, 0.5},                          // symmetric
        {1e-3, 30, 4, 0.0},                        // a far tail, by the binomial sum below
        {0.02, 12, 40, 0.0},
    };
    // For whole a and b: I(x; a, b) = sum over j = a .. a + b - 1 of C(a + b - 1, j) x^j (1 - x)^(a + b - 1 - j).
    auto binomial_sum = [](double x, int a, int b) {
        const int m = a + b - 1;
        double s = 0.0;
        for (int j = a; j <= m; ++j)
            s += std::exp(std::lgamma(m + 1.0) - std::lgamma(j + 1.0) - std::lgamma(m - j + 1.0) + j * std::log(x) +
                          (m - j) * std::log1p(-x));
        return s;
    };
    for (row& r : rows)
        if (r.expected == 0.0) r.expected = binomial_sum(r.x, static_cast<int>(r.a), static_cast<int>(r.b));
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a << " b " << r.b);
        EXPECT_NEAR(log_incomplete_beta(r.x, r.a, r.b), std::log(r.expected), 1e-6);
    }
    EXPECT_EQ(log_incomplete_beta(0.0, 2, 3), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(log_incomplete_beta(1.0, 2, 3), 0.0);
}

// The robust mean spreads as a mean of nu values: fewer than k, 0.847 n for long slices
// ((0.9 - 0.1 ln 10)^2 / (0.99 - 0.2 ln 10)).
TEST(RobustThresholds, EquivalentCountOfTheRobustMean) {
    EXPECT_EQ(robust_dof(9), 9.0);
    for (int n : {10, 64, 1000, 100000}) {
        EXPECT_LT(robust_dof(n), robust_kept(n)) << n;
        EXPECT_GT(robust_dof(n), 0.8 * n) << n;
    }
    EXPECT_NEAR(robust_dof(100000) / 100000, std::pow(0.9 - 0.1 * std::log(10.0), 2) / (0.99 - 0.2 * std::log(10.0)),
                1e-4);
}

// The pulse threshold's chance is the one asked for; a long slice's mean is nearly exact, so its
// threshold approaches the gamma tail's of a known mean, and a short slice's is higher.
TEST(RobustThresholds, PulseThresholdHoldsItsChance) {
    swi = workunit_info{};
    swi.analysis_cfg.pulse_thresh = 18.0;
    for (int a : {3, 4, 12, 40, 640}) {
        SCOPED_TRACE(a);
        const int d = 20;
        const double sig = 18.0;
        const double gamma = invert_log_upper_gamma(static_cast<float>(-sig - std::log(20.0f)), static_cast<float>(a),
                                                    0.0001f) / a;
        const float t_long = robust_pulse_threshold(d, a, 10000000, sig);
        EXPECT_NEAR(t_long, gamma, 0.002 * gamma);
        const int n = 64;
        const float t = robust_pulse_threshold(d, a, n, sig);
        EXPECT_GT(t, t_long);
        const double nu = robust_dof(n);
        EXPECT_NEAR(log_incomplete_beta(nu / (nu + a * t), nu, a), -sig - std::log(20.0), 1e-4);
    }
}

}  // namespace
