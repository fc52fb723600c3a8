// SPDX-License-Identifier: GPL-3.0-or-later
// The time left of a run, from the recent rate of its fraction done.
//
// The fraction done does not grow evenly with time (the pairs of the plan differ in cost, and
// the power-over-time searches report per frequency bin), so extrapolating from the start of
// the run misleads. The estimate divides what is left by the rate over a recent window: the
// fraction gained since a reference sample at least `window` seconds old, where the window is
// the larger of MIN_WINDOW and a tenth of the time run so far. While the fraction stands
// still, the reference is the last sample with a smaller fraction, so the estimate grows.
#pragma once

#include <deque>

class time_left_estimator {
public:
    static constexpr double MIN_WINDOW = 5;  // [s]
    static constexpr double WINDOW_SHARE = 0.1;  // of the time run so far

    // One report: the fraction done (0..1) at t seconds of running time (time suspended not
    // counted). Times do not decrease; a fraction below an earlier one starts afresh.
    void add(double t, double fraction);
    // [s] time left after the last report, or -1 while unknown (no progress seen yet).
    double seconds_left() const;

private:
    struct sample {
        double t;         // [s]
        double fraction;  // 0..1
    };
    std::deque<sample> samples;  // oldest first; only those a later reference may need
    double start = 0;            // [s] time of the first report
};
