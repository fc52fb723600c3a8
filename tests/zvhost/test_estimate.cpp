// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost's time-left estimate against fraction series that do not grow evenly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "zvhost/estimate.h"

namespace {

struct report {
    double t;         // [s]
    double fraction;  // 0..1
};

// Recorded from `zvhost run --plain` on the demo work unit (zvgen --preset demo) on this
// machine: the fraction rises slowly, jumps from 10 % to 62 % in four seconds (the short
// transforms), then climbs about 1.5 % a second. The run ended at 34.9 s.
const report demo_run[] = {
    {1.1, 0.0000},  {2.1, 0.0000},  {3.1, 0.0146},  {4.1, 0.0435},  {5.1, 0.0741},  {6.1, 0.1055},
    {7.1, 0.1930},  {8.1, 0.3454},  {9.1, 0.4951},  {10.1, 0.6182}, {11.1, 0.6316}, {12.1, 0.6474},
    {13.1, 0.6637}, {14.1, 0.6800}, {15.1, 0.6962}, {16.1, 0.7121}, {17.1, 0.7279}, {18.1, 0.7433},
    {19.1, 0.7581}, {20.1, 0.7729}, {21.1, 0.7872}, {22.1, 0.8016}, {23.1, 0.8158}, {24.1, 0.8301},
    {25.1, 0.8442}, {26.1, 0.8580}, {27.2, 0.8724}, {28.2, 0.8873}, {29.2, 0.9040}, {30.2, 0.9233},
    {31.2, 0.9465}, {32.2, 0.9751}, {33.2, 1.0000}};
const double demo_end = 34.9;

TEST(TimeLeft, FollowsTheRecentRateOfAnUnevenRun) {
    time_left_estimator e;
    EXPECT_EQ(e.seconds_left(), -1);
    for (const report& r : demo_run) {
        e.add(r.t, r.fraction);
        const double truth = demo_end - r.t;
        if (r.fraction == 0) {
            EXPECT_EQ(e.seconds_left(), -1) << "no progress yet at " << r.t;
            continue;
        }
        // The fraction's jump cannot be foreseen; once the window has passed it, the estimate
        // holds within 15 % (or 1.5 s near the end).
        if (r.t >= 15 && r.fraction < 1) {
            EXPECT_NEAR(e.seconds_left(), truth, std::max(0.15 * truth, 1.5)) << "at " << r.t;
        }
        // Extrapolating from the start of the run says less than half of that.
        if (r.t == 16.1) {
            EXPECT_LT(r.t * (1 - r.fraction) / r.fraction, truth / 2);
        }
    }
    EXPECT_EQ(e.seconds_left(), 0);
}

TEST(TimeLeft, GrowsWhileTheFractionStandsStill) {
    time_left_estimator e;
    for (int t = 0; t <= 50; t++) e.add(t, 0.01 * t);  // 1 % a second: 50 s left at 50 s
    EXPECT_NEAR(e.seconds_left(), 50, 1e-9);
    double before = e.seconds_left();
    for (int t = 51; t <= 80; t++) {
        e.add(t, 0.5);
        EXPECT_GT(e.seconds_left(), before) << "at " << t;
        before = e.seconds_left();
    }
    // The last gain came at 50 s, 0.01 in the second before it: 0.5 / (0.01 / 31 s).
    EXPECT_NEAR(before, 0.5 / (0.01 / 31), 1e-6);
}

TEST(TimeLeft, AFractionThatFallsStartsAfresh) {
    time_left_estimator e;
    for (int t = 0; t <= 20; t++) e.add(t, 0.04 * t);
    e.add(21, 0.1);  // a restart from an earlier checkpoint
    EXPECT_EQ(e.seconds_left(), -1);
    e.add(31, 0.2);
    EXPECT_NEAR(e.seconds_left(), 80, 1e-9);
}

}  // namespace
