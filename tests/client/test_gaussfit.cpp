// SPDX-License-Identifier: GPL-3.0-or-later
// The Gaussian search: the gamma tail against independent values, GaussFit on small arrays
// with and without a beam-shaped rise, and the scoring rules of ChooseGaussEvent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/gaussfit.h"
#include "platform/platform.h"
#include "pot_test_fixture.h"

namespace {

constexpr int N = 64;  // gauss_pot_length
constexpr int L = 64;  // transform length: 16384 / 64 = 256 spectra, 4 per cell

// 0.8 degree of sky: gauss_sigma = 0.05 / (0.8 / 64) = 4 cells, centres 4 .. 59.
class Gauss : public pot_test::fixture {
protected:
    void SetUp() override {
        pot_test::configure(16384);
        swi.true_angle_range = swi.angle_range = 0.8;
        pair = ChirpFftPair{1.5, 1, L, 1, 0};
        open_result();
        setup_pot_params(1, 16384);
        // A flat bin: prepares the tables and the pair's length, finds nothing.
        std::vector<float> flat(N, 1.0f);
        GaussFit(flat.data(), L, 1);
    }
};

// Baseline 1 and a beam-shaped rise of height A at centre c0.
std::vector<float> beam_rise(float A, int c0) {
    std::vector<float> P(N);
    for (int i = 0; i < N; ++i) P[i] = 1.0f + A * static_cast<float>(std::exp(-0.693 * (i - c0) * (i - c0) / 16.0));
    return P;
}

// ln Q(a, x) for integer a: Q = exp(-x) * sum_{k < a} x^k / k!.
double log_q_integer(int a, double x) {
    long double term = 1, sum = 0;
    for (int k = 0; k < a; ++k) {
        sum += term;
        term *= x / (k + 1);
    }
    return static_cast<double>(std::log(sum) - x);
}

TEST(GaussGamma, UpperTailMatchesClosedForms) {
    struct row {
        float a, x;
        double expected;
    };
    const std::vector<row> rows = {
        {1.0f, 2.0f, -2.0},
        {1.0f, 40.0f, -40.0},
        {0.5f, 1.0f, std::log(std::erfc(1.0))},
        {0.5f, 9.0f, std::log(std::erfc(3.0))},
        {31.0f, 40.0f, log_q_integer(31, 40.0)},
        {31.0f, 62.0f, log_q_integer(31, 62.0)},
        {31.0f, 120.0f, log_q_integer(31, 120.0)},
        {3.0f, 30.0f, log_q_integer(3, 30.0)},
    };
    for (const row& r : rows)
        EXPECT_NEAR(log_upper_gamma(r.a, r.x), r.expected, 1e-4 * std::max(1.0, std::fabs(r.expected)))
            << "a = " << r.a << ", x = " << r.x;
}

TEST(GaussGamma, ScoreBoundIsAboveEveryScore) {
    // The degrees of freedom of 64 and 16 cells, chi-squares from the floor of dof + 1 up past
    // the thresholds, the levels of the default thresholds: the bound that lets ChooseGaussEvent
    // skip a score must never be below it.
    for (int n : {64, 16}) {
        const float a_fit = (n - 2) / 2.0f, a_null = (n - 1) / 2.0f;
        const float S1 = log_upper_gamma(a_fit, 1.42f * 0.5f * n), S2 = log_upper_gamma(a_null, 2.22f * 0.5f * n);
        for (float x_fit = a_fit + 1; x_fit < 3 * n; x_fit *= 1.07f)
            for (float x_null = a_null + 1; x_null < 1e5f; x_null *= 1.3f) {
                const float score = log_upper_gamma(a_fit, x_fit) - S1 + S2 - log_upper_gamma(a_null, x_null);
                const double bound = gauss_score_bound(a_fit, x_fit, a_null, x_null, S1, S2);
                ASSERT_GE(bound, score) << x_fit << " " << x_null;
            }
    }
    // Outside the bounds' conditions nothing is skipped.
    EXPECT_EQ(gauss_score_bound(0.5f, 2.0f, 31.5f, 40.0f, -3.0f, -15.0f), HUGE_VAL);
    EXPECT_EQ(gauss_score_bound(31.0f, NAN, 31.5f, 40.0f, -3.0f, -15.0f), HUGE_VAL);
}

TEST(GaussGamma, ScoreBoundHoldsUpToTheLargestChiSquare) {
    // The program flushes denormal results to zero: past x - a + 1 = 2^126 the continued
    // fraction's first reciprocal is 0, ln Q is -infinity and a null chi-square that large
    // scores +infinity. The bound must not let such a fit be skipped.
    const uint64_t mode = platform::flush_denormals_to_zero();
    const float a_fit = 31.0f, a_null = 31.5f, x_fit = 40.0f;
    const float S1 = log_upper_gamma(a_fit, 1.42f * 32), S2 = log_upper_gamma(a_null, 2.22f * 32);
    for (float x_null : {0x1p100f, 0x1p124f, 0x1p125f, 0x1.000002p125f, 0x1p126f, 0x1.8p126f, 0x1p127f, FLT_MAX}) {
        const float score = log_upper_gamma(a_fit, x_fit) - S1 + S2 - log_upper_gamma(a_null, x_null);
        EXPECT_GE(gauss_score_bound(a_fit, x_fit, a_null, x_null, S1, S2), score) << x_null;
    }
    EXPECT_TRUE(std::isinf(log_upper_gamma(a_null, 0x1p127f)));
    // As large a fit chi-square is not bounded either.
    EXPECT_EQ(gauss_score_bound(a_fit, 0x1p126f, a_null, 40.0f, S1, S2), HUGE_VAL);
    platform::restore_float_mode(mode);
}

TEST(GaussConvolution, VectorPathsGiveTheScalarBits) {
    // Tap counts of the box and peak filters, centre ranges around both vector widths, and every
    // misalignment of the input; the powers are irregular so that any reordering shows.
    std::vector<float> src(200), filter(41);
    unsigned x = 11;
    for (float& v : src) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) * 0x1p-20f;
    for (float& v : filter) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) * 0x1p-27f;
    for (int taps : {1, 5, 9, 17, 41})
        for (int shift = 0; shift < 8; ++shift)
            for (int count : {0, 1, 3, 4, 5, 8, 15, 16, 17, 31, 33, 64}) {
                const int lo = 3;
                std::vector<float> a(lo + count + 1, -1.0f), b = a, c = a;
                gauss_convolve(a.data(), src.data() + shift, filter.data(), taps, lo, lo + count);
#if ZELV_X86
                gauss_convolve_sse(b.data(), src.data() + shift, filter.data(), taps, lo, lo + count);
#else
                gauss_convolve_scalar(b.data(), src.data() + shift, filter.data(), taps, lo, lo + count);
#endif
                gauss_convolve_scalar(c.data(), src.data() + shift, filter.data(), taps, lo, lo + count);
                ASSERT_EQ(std::memcmp(a.data(), c.data(), sizeof(float) * a.size()), 0) << taps << " " << count;
                ASSERT_EQ(std::memcmp(b.data(), c.data(), sizeof(float) * b.size()), 0) << taps << " " << count;
            }
}

// Bins for the screen: noise, rises near both ends (clipped windows), flat runs that tie the
// centre estimate, and bins without power, in a fixed mix.
std::vector<float> screen_bin(int kind, int n, unsigned seed) {
    std::vector<float> P(n, 1.0f);
    unsigned x = seed * 2654435761u + 7;
    auto uniform = [&x] { return static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) * 0x1p-24f; };
    switch (kind % 6) {
        case 0:
            for (float& v : P) v = -std::log(uniform() + 1e-7f);
            break;
        case 1:  // a rise at the first cell
        case 2:  // and at the last
            for (int i = 0; i < n; ++i) {
                const int d = kind % 6 == 1 ? i : n - 1 - i;
                P[i] = uniform() + 6.0f * static_cast<float>(std::exp(-0.693 * d * d / 9.0));
            }
            break;
        case 3:  // flat: every window ties with the first
            break;
        case 4:  // no power
            std::fill(P.begin(), P.end(), 0.0f);
            break;
        default:  // two equal peaks: the first one stays the estimate
            for (float& v : P) v = uniform() * 0x1p-10f;
            P[n / 4] = P[3 * n / 4] = 5.0f;
    }
    return P;
}

TEST(GaussScreen, LanesGiveTheScalarBits) {
    // Centres from isigma on keep the peak window inside the array; a smaller pot_t_offset
    // starts them nearer the ends.
    for (int n : {64, 20, 8})
        for (int is : {0, 1, 2, 4, 7})
            for (int start : {std::min(is, n / 2), is / 2}) {
                std::vector<float> weight(is + 1);
                for (int m = 0; m <= is; ++m) weight[m] = static_cast<float>(std::exp(-0.693 * m * m / (is * is + 0.5)));
                gauss_window w;
                w.N = n;
                w.isigma = is;
                w.start = start;
                w.stop = n - start;
                w.weight = weight.data();
                w.peak_scale = 0.3f;
                for (int count : {1, 7, 8, 9, GAUSS_BATCH - 1, GAUSS_BATCH})
                    for (int shift : {0, 3}) {
                        SCOPED_TRACE(::testing::Message() << "N " << n << ", isigma " << is << ", start " << start
                                                          << ", bins " << count << ", shift " << shift);
                        std::vector<float> lanes(shift + static_cast<size_t>(count) * n), alone;
                        for (int j = 0; j < count; ++j) {
                            const std::vector<float> P = screen_bin(j + count + is, n, j + 31 * n);
                            std::copy(P.begin(), P.end(), lanes.begin() + shift + j * n);
                        }
                        alone = lanes;
                        std::vector<gauss_screen_t> a(count), b(count);
                        gauss_screen_bins(lanes.data() + shift, count, w, a.data());
                        for (int j = 0; j < count; ++j) gauss_screen_bin(alone.data() + shift + j * n, w, &b[j]);
                        ASSERT_EQ(std::memcmp(lanes.data(), alone.data(), sizeof(float) * lanes.size()), 0);  // untouched
                        for (int j = 0; j < count; ++j) {
                            EXPECT_EQ(std::memcmp(&a[j].total, &b[j].total, sizeof(float)), 0) << "bin " << j;
                            EXPECT_EQ(std::memcmp(&a[j].scale, &b[j].scale, sizeof(float)), 0) << "bin " << j;
                            EXPECT_EQ(std::memcmp(&a[j].max_power, &b[j].max_power, sizeof(float)), 0) << "bin " << j;
                            EXPECT_EQ(a[j].centre, b[j].centre) << "bin " << j;
                            EXPECT_EQ(std::memcmp(&a[j].mean, &b[j].mean, sizeof(float)), 0) << "bin " << j;
                            EXPECT_EQ(std::memcmp(&a[j].peak, &b[j].peak, sizeof(float)), 0) << "bin " << j;
                        }
                    }
            }
}

TEST_F(Gauss, BeamShapedRiseIsReportedAtItsCentre) {
    // Height 10 over a baseline of 1: the chi-square stays below 1.42 only for centres 29 .. 31,
    // and those three pass the peak and null thresholds and are written.
    std::vector<float> P = beam_rise(10.0f, 30);
    EXPECT_EQ(GaussFit(P.data(), L, 9), 0);
    // The first examined position sets the display threshold to a third of the reporting one.
    EXPECT_DOUBLE_EQ(best_gaussian.display_power_thresh, 3.2 / 3);
    EXPECT_EQ(gaussian_count, 3);
    EXPECT_EQ(pot_test::count_of(written(), "gaussian"), 3);
    EXPECT_GE(best_gaussian.fft_ind, 29);
    EXPECT_LE(best_gaussian.fft_ind, 31);
    EXPECT_EQ(best_gaussian.bin, 9);
    const gaussian& g = best_gaussian.signal;
    EXPECT_EQ(g.fft_len, L);
    EXPECT_EQ(g.chirp_rate, 1.5);
    EXPECT_EQ(g.sigma, 4.0);
    EXPECT_LE(g.chisqr, 1.42);
    EXPECT_GE(g.null_chisqr, 2.22);
    EXPECT_GE(g.peak_power, 3.2 * g.mean_power);
    EXPECT_FLOAT_EQ(static_cast<float>(g.max_power), P[30]);  // P is normalised in place
    // The centre's middle, of 64 cells of a one-second recording.
    EXPECT_DOUBLE_EQ(g.time, swi.time_recorded_jd + (best_gaussian.fft_ind + 0.5) / 64 * 1.0 / 86400);
    ASSERT_EQ(g.pot.size(), static_cast<size_t>(N));
    EXPECT_EQ(g.pot[30], 255);
    EXPECT_EQ(g.pot[20], g.pot[40]);  // symmetric about the centre
    EXPECT_LT(g.pot[20], g.pot[29]);
}

TEST_F(Gauss, WeakOrEmptyBinsReturnAfterTheNormalisation) {
    const std::vector<std::vector<float>> bins = {
        beam_rise(1.0f, 30),     // normalised maximum below gauss_power_thresh 3
        std::vector<float>(N, 0.0f),  // no power at all
    };
    for (const std::vector<float>& bin : bins) {
        std::vector<float> P = bin;
        const double before = wu_state.flops;
        EXPECT_EQ(GaussFit(P.data(), L, 9), 0);
        EXPECT_EQ(wu_state.flops - before, 2 + 3 * N);
        for (float v : P) EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(best_gaussian.display_power_thresh, 0.0);
    EXPECT_EQ(gaussian_count, 0);
}

TEST_F(Gauss, NarrowSpikeIsRejectedOnceTheDisplayThresholdIsSet) {
    best_gaussian.display_power_thresh = 3.2 / 3;
    std::vector<float> P(N, 1.0f);
    P[30] = 4.0f;  // normalised 3.8: above the power threshold, far too narrow for the beam
    const double before = wu_state.flops;
    EXPECT_EQ(GaussFit(P.data(), L, 9), 0);
    // Normalisation, then the estimate at 30 - 2 = 28 with its unclipped window of 17 cells.
    EXPECT_EQ(wu_state.flops - before, (2 + 3 * N) + (5 * N + 5 + 6 * 4) + (17 + 5));
    EXPECT_EQ(best_gaussian.score, -12.0);
}

TEST_F(Gauss, ChooseGaussEventScoresKeepsAndWrites) {
    std::vector<float> P = beam_rise(5.0f, 30);
    struct row {
        const char* what;
        float peak, mean, chisq, null;
        bool becomes_best;
        int written;
    };
    const std::vector<row> rows = {
        {"a chi-square above its threshold is dropped", 3.0f, 0.6f, 1.5f, 5.0f, false, 0},
        {"a good fit that is too low becomes the best unwritten", 1.0f, 0.6f, 0.2f, 5.0f, true, 0},
        {"a good, high fit is kept and written", 3.0f, 0.6f, 0.2f, 5.0f, true, 1},
        {"a flat line that fits too well is not written", 3.0f, 0.6f, 0.2f, 1.0f, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        open_result();
        EXPECT_EQ(ChooseGaussEvent(30, r.peak, r.mean, r.chisq, r.null, 9, 4.0f, 3.6f, P.data()), 0);
        EXPECT_EQ(best_gaussian.score > -12.0, r.becomes_best);
        EXPECT_EQ(gaussian_count, r.written);
    }
}

TEST_F(Gauss, EqualScoreDoesNotReplaceTheBest) {
    std::vector<float> P = beam_rise(5.0f, 30);
    ChooseGaussEvent(30, 1.0f, 0.6f, 0.2f, 5.0f, 9, 4.0f, 3.6f, P.data());
    ChooseGaussEvent(31, 1.0f, 0.6f, 0.2f, 5.0f, 9, 4.0f, 3.6f, P.data());
    EXPECT_EQ(best_gaussian.fft_ind, 30);
}

TEST_F(Gauss, ChiSquareLanesGiveTheScalarBits) {
    // Heights above, at and below the baseline (predicted powers above 1, exactly 1 where the
    // root is of 0, and below 1 where it is clamped), lengths around the vector width, shifted
    // powers and weights.
    std::vector<float> powers(80), weights(80);
    unsigned x = 5;
    for (float& v : powers) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) * 0x1p-22f;
    for (float& v : weights) v = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) * 0x1p-24f;
    const int c = pot_params.gauss_offset_stop - 1;  // the weights start at vweight[0]
    const std::vector<std::pair<float, float>> fits = {{3.0f, 0.6f}, {0.0f, 1.0f}, {-0.5f, 0.8f}, {40.0f, 1.3f}};
    for (const auto& [peak, mean] : fits)
        for (int n : {1, 7, 8, 9, 16, 63, 64, 65})
            for (int shift = 0; shift < 4; ++shift) {
                float null_a = -1.0f, null_b = -2.0f;
                const float a =
                    gauss_chi_square(powers.data() + shift, n, c, peak, mean, weights.data() + 3 - shift, &null_a);
                const float b = gauss_chi_square_scalar(powers.data() + shift, n, c, peak, mean,
                                                        weights.data() + 3 - shift, &null_b);
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << peak << " " << n << " " << shift;
                EXPECT_EQ(std::memcmp(&null_a, &null_b, sizeof a), 0) << peak << " " << n << " " << shift;
            }
}

TEST_F(Gauss, FewerSpectraThanCellsGiveNoChiSquare) {
    // 2048 samples at L = 64 are 32 spectra for 64 cells: rebin 0.
    swi.nsamples = 2048;
    std::vector<float> P = beam_rise(5.0f, 30);
    float null = -1.0f;
    EXPECT_EQ(gauss_chi_square(P.data(), N, 30, 3.0f, 0.6f, f_vweight, &null), 0.0f);
    EXPECT_EQ(null, 0.0f);
}

}  // namespace
