// The triplet search: three strong values with weak gaps between them, in small fixtures.
#include <gtest/gtest.h>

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

}  // namespace
