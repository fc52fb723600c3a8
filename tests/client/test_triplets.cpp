// SPDX-License-Identifier: GPL-3.0-or-later
// The triplet search: three strong values with weak gaps between them, in small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "client/pulsefind.h"
#include "pot_test_fixture.h"

namespace {

class Triplets : public pot_test::fixture {
protected:
    void SetUp() override {
        pot_test::configure(16384);
        open_result();
    }
    // A slice of n weak values (1) with strong values (50) at the given indices.
    static std::vector<float> slice(int n, const std::vector<int>& strong) {
        std::vector<float> P(n, 1.0f);
        for (int i : strong) P[i] = 50.0f;
        return P;
    }
};

struct triplet_case {
    const char* what;
    int n;
    std::vector<int> strong;
    std::vector<double> expected_time_bins;  // mid + 0.5 + slice_start of each triplet, in order
    double period;                           // [bins] of the first (the best of equal powers)
};

TEST_F(Triplets, FindsExactlyTheFramedMiddlePulses) {
    const int slice_start = 100;
    const std::vector<triplet_case> cases = {
        {"2, 6, 10: one triplet, the outer pairs frame no strong middle", 64, {2, 6, 10}, {106.5}, 4.0},
        {"2, 5, 6, 9: the pair (2, 9) has mid 5.5 and both middles", 64, {2, 5, 6, 9}, {106.0, 106.0}, 3.5},
        {"3, 4, 5: no weak value between them", 64, {3, 4, 5}, {}, 0.0},
        {"the tail beyond the last whole group counts", 66, {56, 60, 64}, {160.5}, 4.0},
        {"an outer pulse with a strong neighbour frames two triplets", 64, {2, 3, 7, 11}, {107.0, 107.5}, 4.5},
    };
    for (const triplet_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_result();
        std::vector<float> P = slice(c.n, c.strong);
        // Equal powers keep the first triplet as the best: the count and the holder pin it down.
        EXPECT_EQ(find_triplets(P.data(), c.n, 9.7f, slice_start, 7), 0);
        EXPECT_EQ(triplet_count, static_cast<int>(c.expected_time_bins.size()));
        EXPECT_EQ(pot_test::count_of(written(), "triplet"), static_cast<int>(c.expected_time_bins.size()));
        if (c.expected_time_bins.empty()) {
            EXPECT_EQ(best_triplet.score, 0.0);
            continue;
        }
        EXPECT_EQ(best_triplet.time_bin, c.expected_time_bins[0]);
        EXPECT_EQ(best_triplet.bperiod, c.period);
        EXPECT_EQ(best_triplet.freq_bin, 7);
    }
}

TEST_F(Triplets, ThresholdIsRelativeToTheSliceMean) {
    // 61 weak values of 1 and three strong values s in 64: the threshold 9.7 (61 + 3 s) / 64
    // equals s at s = 16.95, so 16.9 stays below it and 17.0 reaches it.
    struct row {
        float strong;
        int found;
    };
    for (const row& r : {row{16.9f, 0}, row{17.0f, 1}}) {
        SCOPED_TRACE(r.strong);
        open_result();
        std::vector<float> P(64, 1.0f);
        P[2] = P[6] = P[10] = r.strong;
        find_triplets(P.data(), 64, 9.7f, 0, 3);
        EXPECT_EQ(triplet_count, r.found);
    }
}

TEST_F(Triplets, PowerIsTheStrongestOfTheThreeOverTheMean) {
    std::vector<float> P = slice(64, {2, 6, 10});
    P[6] = 80.0f;
    find_triplets(P.data(), 64, 9.7f, 0, 3);
    float sum = 0.0f;
    for (float v : P) sum += v;
    const float mean = sum / 64;
    EXPECT_FLOAT_EQ(static_cast<float>(best_triplet.signal.peak_power), 80.0f / mean);
    EXPECT_FLOAT_EQ(static_cast<float>(best_triplet.signal.mean_power), mean);
}

TEST_F(Triplets, AllZeroSliceReportsNothingAndCountsItsWork) {
    std::vector<float> P(24, 0.0f);
    const double before = wu_state.flops;
    EXPECT_EQ(find_triplets(P.data(), 24, 9.7f, 0, 3), 0);
    EXPECT_EQ(triplet_count, 0);
    // Every value counts as strong: the list holds all 24 indices.
    EXPECT_EQ(wu_state.flops - before, 10 + 24 + 10.0 * 24 * 24);
}

TEST_F(Triplets, OverflowRaisesFromTheReport) {
    swi.analysis_cfg.max_signals = 0;
    signal_count = 1;
    std::vector<float> P = slice(64, {2, 6, 10});
    std::string text;
    EXPECT_EQ(pot_test::raised_code([&] { find_triplets(P.data(), 64, 9.7f, 0, 3); }, &text), -9);
    EXPECT_NE(text.find("in ReportTripletEvent"), std::string::npos) << text;
}

// The threshold find_triplets computes: thresh times the serial mean.
float exact_threshold(const std::vector<float>& P, float thresh) {
    return thresh * (slice_sum(P.data(), static_cast<int>(P.size())) / static_cast<int>(P.size()));
}

float slice_maximum(const std::vector<float>& P) {
    float M = 0.0f;
    for (float v : P) M = std::max(M, v);
    return M;
}

// The bound may say "out of reach" only when the slice's largest value lies below the exact
// threshold. Noise slices of powers with one value swept ulp by ulp across the threshold, where
// the bound's sum (in another order) and the serial one differ in their last bits.
TEST(TripletBound, NeverHidesAValueAtTheThreshold) {
    std::mt19937 gen(5);
    std::exponential_distribution<float> power(1.0f);
    int out_of_reach = 0, at_threshold = 0;
    for (int n : {1, 3, 4, 5, 16, 17, 63, 64, 255, 4096})
        for (float thresh : {9.7f, 3.0f, 1.5f})
            for (int trial = 0; trial < 20; ++trial) {
                SCOPED_TRACE(testing::Message() << "n " << n << " thresh " << thresh << " trial " << trial);
                std::vector<float> P(n);
                for (float& v : P) v = power(gen);
                const int at = trial % n;
                // Near the fixed point v = thresh * mean of the slice holding v.
                float v = 1.0f;
                for (int i = 0; i < 30; ++i) {
                    P[at] = v;
                    v = exact_threshold(P, thresh);
                }
                for (int step = -40; step <= 40; ++step) {
                    float w = v;
                    for (int k = 0; k < std::abs(step); ++k)
                        w = std::nextafter(w, step < 0 ? 0.0f : std::numeric_limits<float>::infinity());
                    P[at] = w;
                    const bool reachable = slice_maximum(P) >= exact_threshold(P, thresh);
                    if (triplet_threshold_out_of_reach(P.data(), n, triplet_reach_factor(n, thresh))) {
                        ASSERT_FALSE(reachable) << "value " << w;
                        ++out_of_reach;
                    }
                    at_threshold += slice_maximum(P) == exact_threshold(P, thresh);
                }
            }
    EXPECT_GT(out_of_reach, 0);
    EXPECT_GT(at_threshold, 0);  // the sweep met the threshold itself
}

TEST(TripletBound, CutsOrdinarySlicesAndProvesNothingAtTheEdges) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> at_thr(16, 1.0f);
    at_thr[9] = 5.0f;  // 9.7 / 4 ... thresh 4: mean (15 + 5) / 16 = 1.25, threshold 5 exactly
    struct row {
        const char* what;
        std::vector<float> P;
        float thresh;
        bool out_of_reach;
    };
    const std::vector<row> rows = {
        {"weak values only", std::vector<float>(16, 1.0f), 9.7f, true},
        {"a value at the threshold itself", at_thr, 4.0f, false},
        {"a value just below it, within the margin", [&] { auto P = at_thr; P[9] = std::nextafter(5.0f, 0.0f); return P; }(), 4.0f, false},
        {"all zero: the threshold is 0", std::vector<float>(16, 0.0f), 9.7f, false},
        {"a threshold factor of 0", std::vector<float>(16, 1.0f), 0.0f, false},
        {"an infinite value", [&] { std::vector<float> P(16, 1.0f); P[3] = inf; return P; }(), 9.7f, false},
        {"a NaN", [&] { std::vector<float> P(16, 1.0f); P[3] = nan; return P; }(), 9.7f, false},
        {"a sum beyond the largest float", std::vector<float>(16, 3e38f), 9.7f, false},
        {"a threshold that would flush to 0", std::vector<float>(16, 1e-36f), 1e-3f, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int n = static_cast<int>(r.P.size());
        EXPECT_EQ(triplet_threshold_out_of_reach(r.P.data(), n, triplet_reach_factor(n, r.thresh)), r.out_of_reach);
    }
}

}  // namespace
