// SPDX-License-Identifier: GPL-3.0-or-later
// The pulse search: fold geometry, thresholds, the vector folds against the scalar ones, and
// whole slices with and without a pulse train.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/gaussfit.h"
#include "client/pulsefind.h"
#include "client/pulsefind_vector.h"
#include "pot_test_fixture.h"

namespace {

class Pulses : public pot_test::fixture {
protected:
    void SetUp() override {
        pot_test::configure(16384);
        open_result();
    }
};

using client_test::noise_powers;

TEST(PulseGeometry, LevelsStartAt32AndDoubleFromThere) {
    const int table[][2] = {{16, 1}, {31, 1}, {32, 2}, {63, 2}, {64, 3}, {127, 3}, {128, 4}, {4096, 9}};
    for (const auto& row : table) EXPECT_EQ(pulse_levels(row[0]), row[1]) << "n = " << row[0];
}

TEST(PulseGeometry, OffsetsRoundEachPeriodToTheNearestBin) {
    // For n = 12 and three copies the trial values run from 2n/3 = 8 down to above n/2 = 6.
    struct row {
        int p, m;
        std::vector<int> offsets;
    };
    const std::vector<row> rows = {
        {8, 3, {0, 4, 8}},      // period 4
        {7, 3, {0, 4, 7}},      // period 3.5: 3.5 rounds up
        {10, 4, {0, 3, 7, 10}},  // period 3.33: 3.33 and 6.67
        {11, 5, {0, 3, 6, 8, 11}},  // period 2.75: 2.75, 5.5, 8.25
    };
    for (const row& r : rows) {
        int o[5] = {};
        fold_offsets(r.p, r.m, o);
        EXPECT_EQ(std::vector<int>(o, o + r.m), r.offsets) << "p = " << r.p << ", m = " << r.m;
    }
}

TEST(PulseFolds, VectorPathsGiveTheScalarBits) {
    // Lengths around every vector width (AVX-512 from 256 elements on) and every start
    // misalignment of the input, for the AVX-512, AVX2 and SSE2 paths.
    std::vector<float> P = noise_powers(1600, 7);
    const bool paths[][2] = {{true, true}, {true, false}, {false, false}};
    for (const auto& path : paths) {
        fold_dispatch(path[0], path[1]);
        for (int shift = 0; shift < 16; ++shift)
            for (int m = 3; m <= 5; ++m)
                for (int d : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 95, 256, 257, 279, 303}) {
                    const int p = (m - 1) * d + (shift % (m - 1));
                    int o[5];
                    fold_offsets(p, m, o);
                    std::vector<float> a(d + 1, -1.0f), b(d + 1, -1.0f);
                    const float ma = fold_copies(P.data() + shift, o, m, d, a.data());
                    const float mb = fold_copies_scalar(P.data() + shift, o, m, d, b.data());
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0) << m << " " << d;
                    ASSERT_EQ(std::memcmp(&ma, &mb, sizeof ma), 0);
                    const int half = d / 2;
                    std::vector<float> ha_out(half + 1, -1.0f), hb_out(half + 1, -1.0f);
                    const float ha = fold_halve(a.data(), half + (d & 1), half, ha_out.data());
                    const float hb = fold_halve_scalar(a.data(), half + (d & 1), half, hb_out.data());
                    ASSERT_EQ(std::memcmp(ha_out.data(), hb_out.data(), sizeof(float) * ha_out.size()), 0) << m << " " << d;
                    ASSERT_EQ(std::memcmp(&ha, &hb, sizeof ha), 0);
                }
    }
    fold_dispatch(true, true);
}

TEST(PulseFolds, MaximaOfARunEqualEachFoldsMaximum) {
    // Every slice length of a run's first and last trial values and the fold lengths around the
    // vector widths and the masked tail; pulses sitting on the same bins of several folds make
    // ties of the maximum.
    std::vector<float> P = noise_powers(700, 5);
    for (int i = 0; i < 700; i += 17) P[i] = 9.0f;
    const bool paths[][2] = {{true, true}, {true, false}, {false, false}};
    for (const auto& path : paths) {
        fold_dispatch(path[0], path[1]);
        for (int shift = 0; shift < 8; ++shift)
            for (int m = 3; m <= 5; ++m)
                for (int hiP : {2, 5, 9, 17, 21, 33, 40, 66, 130}) {
                    const int count = std::min(hiP, 12);
                    std::vector<float> maxima(count + 1, -1.0f), plain(count + 1, -1.0f);
                    fold_maxima(P.data() + shift, m, hiP, count, maxima.data());
                    fold_maxima_scalar(P.data() + shift, m, hiP, count, plain.data());
                    for (int k = 0; k < count; ++k) {
                        const int p = hiP - k;
                        int o[5];
                        fold_offsets(p, m, o);
                        std::vector<float> out(p / (m - 1) + 1);
                        const float M = fold_copies_scalar(P.data() + shift, o, m, p / (m - 1), out.data());
                        ASSERT_EQ(std::memcmp(&maxima[k], &M, sizeof M), 0) << m << " " << p << " " << shift;
                        ASSERT_EQ(std::memcmp(&plain[k], &M, sizeof M), 0) << m << " " << p << " " << shift;
                    }
                    ASSERT_EQ(maxima[count], -1.0f);
                }
    }
    fold_dispatch(true, true);
}

TEST(PulseSlices, ExtremesAreTheTwoLargestAndTheSmallest) {
    // Against a sort, over lengths around the vector width and misalignments; a repeated
    // largest value is also the second, NaNs are left out.
    std::vector<float> x = noise_powers(200, 9);
    x[37] = x[90] = 12.0f;                          // a tie for the largest
    x[120] = std::numeric_limits<float>::quiet_NaN();
    x[150] = -2.0f;
    const bool paths[][2] = {{true, false}, {false, false}};
    for (const auto& path : paths) {
        fold_dispatch(path[0], path[1]);
        for (int start : {0, 1, 3, 30, 33, 88, 119})
            for (int n : {0, 1, 2, 7, 8, 9, 16, 17, 31, 32, 63, 80}) {
                std::vector<float> sorted;
                for (int i = start; i < start + n; ++i)
                    if (!std::isnan(x[i])) sorted.push_back(x[i]);
                std::sort(sorted.begin(), sorted.end(), std::greater<float>());
                const float inf = std::numeric_limits<float>::infinity();
                const slice_extremes e = slice_top_two(x.data() + start, n);
                EXPECT_EQ(e.first, sorted.size() > 0 ? sorted[0] : -inf) << start << " " << n;
                EXPECT_EQ(e.second, sorted.size() > 1 ? sorted[1] : -inf) << start << " " << n;
                EXPECT_EQ(e.least, sorted.empty() ? inf : sorted.back()) << start << " " << n;
            }
    }
    fold_dispatch(true, true);
}

TEST(PulseSlices, SumsSideBySideEqualEachSlicesSerialSum) {
    // The slice mean is the serial sum from 0; slices side by side must each give those bits.
    const std::vector<float> x = noise_powers(300, 3);
    for (int count : {0, 1, 7, 8, 9, 17}) {
        for (int n : {1, 2, 31, 64}) {
            std::vector<int> starts(count);
            for (int k = 0; k < count; ++k) starts[k] = (k * 13 + n) % (300 - n);
            std::vector<float> sums(count + 1, -1.0f);
            slice_sums(x.data(), starts.data(), count, n, sums.data());
            for (int k = 0; k < count; ++k) {
                float serial = 0.0f;
                for (int i = 0; i < n; ++i) serial += x[starts[k] + i];
                ASSERT_EQ(std::memcmp(&sums[k], &serial, sizeof serial), 0) << count << " " << n << " " << k;
                ASSERT_EQ(slice_sum(x.data() + starts[k], n), serial);
            }
            EXPECT_EQ(sums[count], -1.0f);
        }
    }
}

TEST(PulseFolds, MaximumStartsAtZero) {
    const float P[6] = {-1, -2, -3, -4, -5, -6};
    const int o[3] = {0, 1, 2};
    float out[4];
    EXPECT_EQ(fold_copies(P, o, 3, 4, out), 0.0f);
    EXPECT_EQ(out[0], -6.0f);
}

// ln Q(3, x) = -x + ln(1 + x + x^2 / 2), solved for x by bisection in double.
double independent_threshold(double y) {
    double lo = 3, hi = 400;
    for (int i = 0; i < 200; ++i) {
        const double x = 0.5 * (lo + hi);
        (-x + std::log(1 + x + x * x / 2) > y ? lo : hi) = x;
    }
    return 0.5 * (lo + hi);
}

TEST_F(Pulses, ThresholdSolvesTheGammaTailForTheTrialCount) {
    for (int d : {6, 40, 300}) {
        const double y = -18.0 - std::log(static_cast<float>(d));
        EXPECT_NEAR(t_funct(d, 3), independent_threshold(y) / 3, 2e-3 * independent_threshold(y) / 3) << d;
    }
    // The cached value is the computed one; a changed significance is not served from the cache.
    const float first = t_funct(40, 3);
    EXPECT_EQ(t_funct(40, 3), first);
    swi.analysis_cfg.pulse_thresh = 10.0;
    EXPECT_LT(t_funct(40, 3), first);
}

TEST_F(Pulses, InverseFindsTheArgumentOfTheGammaTail) {
    for (float a : {3.0f, 12.0f, 160.0f}) {
        const float x = invert_log_upper_gamma(-20.0f, a, 0.0001f);
        EXPECT_NEAR(log_upper_gamma(a, x), -20.0f, 0.01f) << a;
    }
}

TEST_F(Pulses, NoiseSliceReportsNothing) {
    std::vector<float> P = noise_powers(128, 3);
    const double before = wu_state.flops;
    EXPECT_EQ(find_pulse(P.data(), 128, 18.0f, 0, 5), 0);
    EXPECT_EQ(best_pulse.score, 0.0);
    EXPECT_EQ(pulse_count, 0);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(wu_state.flops - before, (128 * 0.1818181818182 + 400) * 128);
}

TEST_F(Pulses, PulseTrainWritesOneFoldAtItsPeriod) {
    // Pulses of 6 x mean every 20 bins over noise: folds at 20 and at its multiples cross the
    // threshold, and only the one with the largest excess is written.
    std::vector<float> P = noise_powers(160, 11);
    for (int i = 3; i < 160; i += 20) P[i] += 6.0f;
    EXPECT_EQ(find_pulse(P.data(), 160, 18.0f, 40, 5), 0);
    EXPECT_EQ(pulse_count, 1);
    EXPECT_EQ(pot_test::count_of(written(), "pulse"), 1);
    // L = 64 at 16384 samples/s: a bin of the power over time lasts 1/256 s.
    EXPECT_FLOAT_EQ(static_cast<float>(best_pulse.signal.period), 20.0f / 256);
    EXPECT_EQ(best_pulse.time_bin, 40 + 80);
    EXPECT_EQ(best_pulse.freq_bin, 5);
    EXPECT_GT(best_pulse.score, 1.0);
}

TEST_F(Pulses, MaximaFirstSearchesReportAsTheFoldByFoldSearch) {
    // Short slices take their top-level maxima first; with pulse trains from below the display
    // threshold to well above the full one, and best scores that leave the bound at the display
    // fraction, inside the blend and at the full threshold, both orders write and keep the same.
    struct outcome {
        std::string text;
        double score;
        int count;
    };
    auto search = [&](const std::vector<float>& P, double score, bool maxima_first) {
        open_result();
        best_pulse.score = score;
        pulse_search_maxima_first(maxima_first);
        for (int slice = 0; slice < 3; ++slice) find_pulse(P.data(), static_cast<int>(P.size()), 18.0f, 10 * slice, 5);
        pulse_search_maxima_first(true);
        return outcome{written(), best_pulse.score, pulse_count};
    };
    // A single tall value (spike) makes the largest value stand apart from the second, which
    // the bound of whole copy counts from the slice's extremes must respect.
    int reporting = 0;
    for (int n : {32, 47, 63, 100, 127})
        for (float height : {0.0f, 6.0f, 10.0f, 16.0f})
            for (float spike : {0.0f, 12.0f, 40.0f})
                for (double score : {0.0, 0.8, 3.0}) {
                    std::vector<float> P = noise_powers(n, n + 1);
                    for (int i = 2; i < n; i += n / 4) P[i] += height;
                    P[n / 3] += spike;
                    const outcome a = search(P, score, true), b = search(P, score, false);
                    const std::string row = std::to_string(n) + " " + std::to_string(height) + " " +
                                            std::to_string(spike) + " " + std::to_string(score);
                    EXPECT_EQ(a.text, b.text) << row;
                    EXPECT_EQ(a.score, b.score) << row;
                    EXPECT_EQ(a.count, b.count) << row;
                    reporting += a.count > 0;
                }
    EXPECT_GT(reporting, 10);  // the table reaches the reporting paths, not only pruned folds
}

TEST_F(Pulses, BestPulseTakesOnlyAStrictlyHigherScore) {
    // The slice's best fold against a held score just below it and equal to it.
    std::vector<float> P = noise_powers(160, 11);
    for (int i = 3; i < 160; i += 20) P[i] += 6.0f;
    find_pulse(P.data(), 160, 18.0f, 40, 5);
    const PULSE_INFO found = best_pulse;
    ASSERT_GT(found.score, 1.0);
    for (double held : {std::nextafter(found.score, 0.0), found.score}) {
        open_result();
        best_pulse.score = held;
        find_pulse(P.data(), 160, 18.0f, 40, 5);
        if (held < found.score) {
            EXPECT_EQ(best_pulse.score, found.score);
            EXPECT_EQ(best_pulse.signal.period, found.signal.period);
            EXPECT_EQ(best_pulse.signal.pot.values, found.signal.pot.values);
        } else {
            EXPECT_EQ(best_pulse.score, held);
            EXPECT_EQ(best_pulse.signal.period, 0.0);
        }
        EXPECT_EQ(pulse_count, 1);  // the slice's candidate is written either way
    }
}

TEST_F(Pulses, AllZeroSliceReportsNothing) {
    std::vector<float> P(64, 0.0f);
    EXPECT_EQ(find_pulse(P.data(), 64, 18.0f, 0, 5), 0);
    EXPECT_EQ(best_pulse.score, 0.0);
    EXPECT_EQ(pulse_count, 0);
}

}  // namespace
