// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvhost/estimate.h"

#include <algorithm>

namespace {

double window_at(double t, double start) {
    return std::max(time_left_estimator::MIN_WINDOW, time_left_estimator::WINDOW_SHARE * (t - start));
}

}  // namespace

void time_left_estimator::add(double t, double fraction) {
    if (samples.empty() || fraction < samples.back().fraction) {
        samples.clear();
        start = t;
    }
    samples.push_back({t, fraction});
    // The oldest sample goes once the next one is old enough to be a reference and below the
    // present fraction: the window's far end only moves forward (it grows slower than time)
    // and fractions only rise, so the oldest would never be chosen again.
    const double limit = t - window_at(t, start);
    while (samples.size() > 2 && samples[1].t <= limit && samples[1].fraction < fraction) samples.pop_front();
}

double time_left_estimator::seconds_left() const {
    if (samples.size() < 2) return -1;
    const sample& now = samples.back();
    const double limit = now.t - window_at(now.t, start);
    // The newest sample at least a window old that is below the present fraction; failing
    // that (early in the run, or a long standstill), the newest one below it at all.
    const sample* ref = nullptr;
    for (const sample& s : samples) {
        if (s.fraction >= now.fraction) break;
        if (s.t <= limit || !ref) ref = &s;
    }
    if (!ref || !(now.t > ref->t)) return -1;
    const double rate = (now.fraction - ref->fraction) / (now.t - ref->t);
    return (1 - now.fraction) / rate;
}
