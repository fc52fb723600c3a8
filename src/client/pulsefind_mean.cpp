// SPDX-License-Identifier: GPL-3.0-or-later
// The slice means of the pulse search, and the robust mean's thresholds.
#include "client/pulsefind_mean.h"

#include "platform/platform.h"
#if ZELV_X86
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "client/zelv_header.h"

namespace {

// The scale and count of the last slice length asked for: a pair's slices all have one length.
int figures_n = 0;
double scale_of_n = 1.0, dof_of_n = 1.0;

void robust_figures(int n) {
    if (n == figures_n) return;
    const int k = robust_kept(n);
    double W = 0.0, W2 = 0.0;
    for (int j = 1; j <= k; ++j) {
        const double w = static_cast<double>(k - j + 1) / (n - j + 1);
        W += w;
        W2 += w * w;
    }
    figures_n = n;
    scale_of_n = W > 0.0 ? k / W : 1.0;
    dof_of_n = W2 > 0.0 ? W * W / W2 : 1.0;
}

// The r largest values are found lane by lane: each of four lanes keeps its r largest in
// registers, ordered, with a maximum and a minimum per level and no branch, and the r largest
// of the 4 r candidates and the last n mod 4 values are then ordered (a few dozen at most).
// Above 8 values left out, a selection over a copy.
std::vector<float> scratch;

template <int R>
double sum_of_largest_lanes(const float* P, int n) {
    float lane[R][4];
    int i = 0;
#if ZELV_X86
    __m128 top[R];  // per lane, the largest first
    for (int j = 0; j < R; ++j) top[j] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    for (; i + 4 <= n; i += 4) {
        __m128 v = _mm_loadu_ps(P + i);
        for (int j = 0; j < R; ++j) {
            const __m128 hi = _mm_max_ps(top[j], v);
            v = _mm_min_ps(top[j], v);
            top[j] = hi;
        }
    }
    // Each lane's values, largest first; the R largest of all by taking the largest head R
    // times, then the last n mod 4 values put in their place.
    for (int j = 0; j < R; ++j) _mm_storeu_ps(lane[j], top[j]);
#else
    // The same per lane: max_ps(t, v) is t > v ? t : v, min_ps(t, v) is t < v ? t : v.
    for (int j = 0; j < R; ++j)
        for (int l = 0; l < 4; ++l) lane[j][l] = -std::numeric_limits<float>::infinity();
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) {
            float v = P[i + l];
            for (int j = 0; j < R; ++j) {
                const float t = lane[j][l];
                lane[j][l] = t > v ? t : v;
                v = t < v ? t : v;
            }
        }
    }
#endif
    float best[R];
    int head[4] = {0, 0, 0, 0};
    for (int j = 0; j < R; ++j) {
        int from = -1;
        for (int l = 0; l < 4; ++l)
            if (head[l] < R && (from < 0 || lane[head[l]][l] > lane[head[from]][from])) from = l;
        best[j] = lane[head[from]][from];
        ++head[from];
    }
    for (; i < n; ++i) {
        const float v = P[i];
        if (!(v > best[R - 1])) continue;
        int j = R - 1;
        for (; j > 0 && best[j - 1] < v; --j) best[j] = best[j - 1];
        best[j] = v;
    }
    double sum = 0.0;
    for (int j = R - 1; j >= 0; --j) sum += best[j];
    return sum;
}

// The sum of the r largest of P, added from the smallest of them up.
double sum_of_largest(const float* P, int n, int r, double all) {
    switch (r) {
        case 0: return 0.0;
        case 1: return sum_of_largest_lanes<1>(P, n);
        case 2: return sum_of_largest_lanes<2>(P, n);
        case 3: return sum_of_largest_lanes<3>(P, n);
        case 4: return sum_of_largest_lanes<4>(P, n);
        case 5: return sum_of_largest_lanes<5>(P, n);
        case 6: return sum_of_largest_lanes<6>(P, n);
        case 7: return sum_of_largest_lanes<7>(P, n);
        case 8: return sum_of_largest_lanes<8>(P, n);
        default: break;
    }
    // The smallest of the r largest by selection, over the values above twice the mean of all
    // (e^-2, 13.5 % of noise: the largest tenth is among them) when there are r of them, else
    // over all; then the values above it in slice order, and it for the rest of the r: the
    // same bits however the selection arranged the copy.
    const float cut = static_cast<float>(2.0 * all / n);
    scratch.clear();
    for (int i = 0; i < n; ++i)
        if (P[i] > cut) scratch.push_back(P[i]);
    if (static_cast<int>(scratch.size()) < r) scratch.assign(P, P + n);
    const int m = static_cast<int>(scratch.size());
    std::nth_element(scratch.begin(), scratch.begin() + (m - r), scratch.end());
    const float least = scratch[static_cast<size_t>(m - r)];
    double s = 0.0;
    int above = 0;
    for (int i = 0; i < n; ++i)
        if (P[i] > least) {
            s += P[i];
            ++above;
        }
    return s + static_cast<double>(r - above) * least;
}

// P[0] + ... + P[n - 1] in four double lanes side by side, in the same order everywhere.
double lane_sum(const float* P, int n) {
    int i = 0;
#if ZELV_X86
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(P + i);
        s01 = _mm_add_pd(s01, _mm_cvtps_pd(v));
        s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    // (lane 0 + lane 2) + (lane 1 + lane 3)
    const __m128d s = _mm_add_pd(s01, s23);
    double sum = _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
#else
    double s[4] = {};
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) s[l] += P[i + l];
    double sum = (s[0] + s[2]) + (s[1] + s[3]);
#endif
    for (; i < n; ++i) sum += P[i];
    return sum;
}

// The continued fraction of the incomplete beta function (modified Lentz), for
// x < (a + 1) / (a + b + 2), where it converges quickly.
double beta_fraction(double x, double a, double b) {
    const double tiny = 1e-300;
    auto step_of = [&](double aa, double& c, double& d) {
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        return d * c;
    };
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 10000; ++m) {
        const double m2 = 2.0 * m;
        h *= step_of(m * (b - m) * x / ((a + m2 - 1.0) * (a + m2)), c, d);
        const double last = step_of(-(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0)), c, d);
        h *= last;
        if (std::fabs(last - 1.0) < 1e-15) break;
    }
    return h;
}

// ln of x^a (1 - x)^b / (a B(a, b)).
double log_front(double x, double a, double b) {
    return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x) - std::log(a);
}

}  // namespace

bool robust_slice_mean_on() { return swi.analysis_cfg.robust_slice_mean != 0; }

double pulse_significance() {
    return swi.analysis_cfg.pulse_thresh + (robust_slice_mean_on() ? ROBUST_PULSE_THRESH_OFFSET : 0.0);
}

int robust_kept(int n) { return n - n / 10; }

double robust_scale(int n) {
    robust_figures(n);
    return scale_of_n;
}

double robust_dof(int n) {
    robust_figures(n);
    return dof_of_n;
}

float robust_mean(const float* P, int n) {
    const double all = lane_sum(P, n);
    const int k = robust_kept(n);
    const double low = all - sum_of_largest(P, n, n - k, all);
    return static_cast<float>(low / k * robust_scale(n));
}

float pulse_slice_mean(const float* P, int n, float sum) {
    return robust_slice_mean_on() ? robust_mean(P, n) : sum * (1.0f / n);
}

double log_incomplete_beta(double x, double a, double b) {
    if (x <= 0.0) return -std::numeric_limits<double>::infinity();
    if (x >= 1.0) return 0.0;
    if (x < (a + 1.0) / (a + b + 2.0)) return log_front(x, a, b) + std::log(beta_fraction(x, a, b));
    // I(x; a, b) = 1 - I(1 - x; b, a)
    return std::log1p(-std::exp(log_front(1.0 - x, b, a) + std::log(beta_fraction(1.0 - x, b, a))));
}

// The chance that a fold of a copies crosses t robust means decreases with t, and its log is
// nearly straight in t: regula falsi with the Illinois step between the noise level and a
// bound doubled until it holds, to a relative 1e-9 (well inside a float).
float robust_pulse_threshold(int d, int a, int n, double sig) {
    const double nu = robust_dof(n);
    const double target = -sig - std::log(static_cast<double>(std::max(d, 1)));
    auto f = [&](double t) { return log_incomplete_beta(nu / (nu + a * t), nu, a) - target; };
    double lo = 1.0, hi = 2.0;
    double flo = f(lo), fhi = f(hi);
    while (fhi > 0.0 && hi < 1e30) {
        lo = hi;
        flo = fhi;
        hi *= 2.0;
        fhi = f(hi);
    }
    if (!(flo > 0.0)) return static_cast<float>(lo);
    int side = 0;
    for (int i = 0; i < 200 && hi - lo > 1e-9 * hi; ++i) {
        const double t = hi - fhi * (hi - lo) / (fhi - flo);
        const double ft = f(t);
        if (ft > 0.0) {
            lo = t;
            flo = ft;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = t;
            fhi = ft;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
        if (ft == 0.0) break;
    }
    return static_cast<float>(hi);
}
