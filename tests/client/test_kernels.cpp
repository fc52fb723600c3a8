// SPDX-License-Identifier: GPL-3.0-or-later
// The de-chirp, power, transposition and transform kernels: vector paths against the scalar
// versions (equal bits over lengths around the vector widths and misaligned arrays), and each
// kernel against an independent double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "client/analyzeFuncs_vector.h"
#include "client_test_support.h"
#include "platform/platform.h"

namespace {

// 9765.625 is 78125/8, so this value and its square are exact in double. The mirror test needs
// that to build rates whose phase steps are exact powers of two.
constexpr double SAMPLE_RATE = 9765.625;  // [samples/s]

using client_test::noise;

// Compares bytes, not values: +0 and -0 count as different, which a float comparison would let
// pass. A count of 0 gives true, so the empty ranges in the loops below pass here and are judged
// by their flop counts.
bool same_bits(const sample_t* a, const sample_t* b, size_t n) { return std::memcmp(a, b, n * sizeof(sample_t)) == 0; }

// Runs the body once with the AVX2 paths off and, where the processor has AVX2, once with them on.
template <class F>
void for_each_dispatch(F body) {
    // Level 0 has both switches off and runs on every processor, level 1 turns AVX2 on, and level
    // 2 turns on AVX2 and AVX-512F together. A level the processor lacks is skipped, so a pass on
    // a small machine says nothing about the wider paths; the trace names the level that failed.
    for (int level = 0; level < 3; ++level) {
        const bool avx2 = level >= 1, avx512 = level == 2;
        if (avx2 && !platform::has_avx2()) continue;
        if (avx512 && !platform::has_avx512f()) continue;
        kernel_dispatch_avx512(avx512);
        kernel_dispatch_avx2(avx2);
        SCOPED_TRACE(avx512 ? "avx512" : avx2 ? "avx2" : "sse2");
        body();
    }
    // The switches outlive the call, so they are set here for the tests that follow without this
    // helper. An ASSERT that fails in a lambda body returns from that body only: the remaining
    // levels still run and these two lines are still reached.
    kernel_dispatch_avx512(true);
    kernel_dispatch_avx2(platform::has_avx2());
}

// 32-byte aligned sample buffer for the transforms.
struct aligned_samples {
    // Owns the buffer for the lifetime of the object. The n in the size expression is the
    // constructor's argument, which hides the member of the same name.
    explicit aligned_samples(size_t n) : n(n), p(static_cast<sample_t*>(zelv_aligned_malloc(n * sizeof(sample_t)))) {}
    ~aligned_samples() { zelv_aligned_free(p); }
    size_t n;
    sample_t* p;
};

TEST(Dechirp, VectorVariantsEqualScalarAcrossLengthsOffsetsAndSigns) {
    // The 64 samples past 4096 leave room behind the largest range used: 1000001 % 4096 is 577,
    // and 577 + 41 ends well inside the array.
    const auto in = noise(4096 + 64, 1);
    for_each_dispatch([&] {
        for (double rate : {37.25, -37.25, 0.0421875, -1999.5})
            for (int start : {0, 1, 3, 7, 1000001 % 4096})
                for (int count = 0; count <= 41; ++count)
                    for (int misalign : {0, 1, 3}) {
                        SCOPED_TRACE(testing::Message() << "rate " << rate << " start " << start << " count " << count
                                                        << " misalign " << misalign);
                        // The four spare samples take the misalignment of up to three. Only the
                        // outputs are shifted; the input and the scalar reference keep their
                        // places.
                        std::vector<sample_t> ref(in.size()), v8(in.size() + 4), v4(in.size() + 4);
                        sample_t* o8 = v8.data() + misalign;
                        sample_t* o4 = v4.data() + misalign;
                        double f_ref = 0, f8 = 0, f4 = 0;
                        // The chirp index 5 matters only in being nonzero, since index 0 would
                        // copy the samples instead of rotating them. The output is indexed like
                        // the input, by absolute sample number, which is why the comparisons below
                        // start at start and not at 0.
                        dechirp_scalar(in.data(), ref.data(), 5, rate, start, count, SAMPLE_RATE, f_ref);
                        dechirp(in.data(), o8, 5, rate, start, count, SAMPLE_RATE, f8);
                        dechirp4(in.data(), o4, 5, rate, start, count, SAMPLE_RATE, f4);
                        ASSERT_TRUE(same_bits(ref.data() + start, o8 + start, count));
                        ASSERT_TRUE(same_bits(ref.data() + start, o4 + start, count));
                        ASSERT_EQ(f_ref, 12.0 * count);
                        ASSERT_EQ(f8, f_ref);
                        ASSERT_EQ(f4, f_ref);
                    }
    });
}

// The mirror pair's samples, made in the same pass, equal its own de-chirp bit for bit, signs of
// zero included: also where g n^2 is a whole number (g = 2^-10 and 2^-3: every 32nd and every 4th
// sample; 2^-3 also gives ties), at sample 0, and below the smallest g the vector paths take.
// Zero parts in the input let the sign of a zero SIN show in the output.
TEST(Dechirp, MirrorEqualsTheNegativeRatesOwnDechirp) {
    auto in = noise(4096 + 64, 4);
    // Every 15th sample has both parts zero. Adding +0 or -0 to a nonzero part changes nothing, so
    // only zero parts can reveal a sine of the wrong sign.
    for (size_t n = 0; n < in.size(); ++n) {
        if (n % 3 == 0) in[n].re = 0.0f;
        if (n % 5 == 0) in[n].im = -0.0f;
    }
    // The phase is g n^2 turns with g = rate / (2 * sr2). A rate of 2^-9 * sr2 therefore gives g =
    // 2^-10, whole at n = 32 (1024 / 1024), and 2^-2 * sr2 gives g = 2^-3, which is 0.5, a
    // rounding tie, at n = 2 and 2 at n = 4.
    const double sr2 = SAMPLE_RATE * SAMPLE_RATE;
    for_each_dispatch([&] {
        for (double rate : {37.25, 0.0421875, 1999.5, 0x1p-9 * sr2, 0x1p-2 * sr2, 1e-25})
            for (int start : {0, 1, 3, 7, 1000001 % 4096})
                for (int count : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 41, 1000, 4096 - 1000001 % 4096})
                    for (int misalign : {0, 1, 3}) {
                        if (start + count > 4096) continue;
                        SCOPED_TRACE(testing::Message() << "rate " << rate << " start " << start << " count " << count
                                                        << " misalign " << misalign);
                        // The main output is indexed by absolute sample number and needs the full
                        // length, but the mirror is written from index 0 whatever start is, so
                        // count samples and the spare four are enough for it.
                        std::vector<sample_t> ref(in.size()), ref_m(in.size()), v(in.size() + 4), m(count + 4);
                        sample_t* out = v.data() + misalign;
                        sample_t* mir = m.data() + misalign;
                        double f_ref = 0, f = 0;
                        dechirp_scalar(in.data(), ref.data(), 5, rate, start, count, SAMPLE_RATE, f_ref);
                        // Index and rate change sign together, as for a separate de-chirp of the
                        // mirror. The flops go into the same f_ref, which now holds 24 per sample.
                        dechirp_scalar(in.data(), ref_m.data(), -5, -rate, start, count, SAMPLE_RATE, f_ref);
                        dechirp_with_mirror(in.data(), out, mir, rate, start, count, SAMPLE_RATE, f);
                        ASSERT_TRUE(same_bits(ref.data() + start, out + start, count));
                        ASSERT_TRUE(same_bits(ref_m.data() + start, mir, count));
                        ASSERT_EQ(f, 12.0 * count);
                        // The combined pass counts one de-chirp only; the mirror's share is added
                        // by this separate call. For count = 9, f is 108 after the pass and 216
                        // here, the same as two scalar calls.
                        count_dechirp(count, f);
                        ASSERT_EQ(f, f_ref);
                    }
    });
}

TEST(Dechirp, ChirpIndexZeroCopiesBitForBitAndCountsNothing) {
    const auto in = noise(300, 2);
    // The -1 fill marks samples that must not be written. Start 10 and count 200 cover 10 to 209,
    // so samples 9 and 210 are the nearest neighbours on either side.
    std::vector<sample_t> out(300, sample_t{-1.0f, -1.0f});
    double flops = 0;
    dechirp(in.data(), out.data(), 0, 12.5, 10, 200, SAMPLE_RATE, flops);
    EXPECT_TRUE(same_bits(in.data() + 10, out.data() + 10, 200));
    EXPECT_EQ(out[9].re, -1.0f);
    EXPECT_EQ(out[210].re, -1.0f);
    EXPECT_EQ(flops, 0.0);
}

TEST(Dechirp, BlocksEqualTheWholeRange) {
    const int N = 1 << 16;
    const auto in = noise(N, 3);
    std::vector<sample_t> whole(N), blocks(N);
    double flops = 0;
    dechirp(in.data(), whole.data(), -9, -3.5f, 0, N, SAMPLE_RATE, flops);
    // Sixteen blocks of 4096 must join without a seam. That holds only if each block takes its
    // phase from the absolute sample number and carries nothing over from the block before.
    for (int start = 0; start < N; start += 32768 / 8) dechirp4(in.data(), blocks.data(), -9, -3.5f, start, 4096, SAMPLE_RATE, flops);
    EXPECT_TRUE(same_bits(whole.data(), blocks.data(), N));
}

// The rotation is exp(+i pi rate t^2): de-chirping a tone whose frequency falls by rate Hz/s leaves
// a constant. Checked over a whole 2^20-sample work unit against double precision, where the
// phase's fractional part is largest and errors would build up.
TEST(Dechirp, CancelsADriftAcrossAWholeWorkUnit) {
    const int N = 1 << 20;
    // The tone and the de-chirp must use the very same rate. Rounding to float can move 0.7371 by
    // up to 3e-8 Hz/s, and over the 107 s of 2^20 samples that is up to 1e-3 radian, some fifty
    // times the tolerance below.
    const double rate = static_cast<float>(0.7371);  // [Hz/s], single precision as the walk passes it
    std::vector<sample_t> in(N), out(N);
    for (int n = 0; n < N; ++n) {
        const double t = n / SAMPLE_RATE;
        const double phase = -M_PI * rate * t * t;
        in[n] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    double flops = 0;
    dechirp(in.data(), out.data(), 3, rate, 0, N, SAMPLE_RATE, flops);
    double worst = 0;
    // The distance from 1 + 0i catches errors of amplitude as well as of phase, and the maximum
    // keeps one bad sample from being averaged away.
    for (int n = 0; n < N; ++n) worst = std::max(worst, std::hypot(out[n].re - 1.0, out[n].im));
    EXPECT_LT(worst, 2e-5);
    EXPECT_EQ(flops, 12.0 * N);
}

TEST(PowerAndStats, VectorEqualsScalarAcrossLengthsAndOffsets) {
    for_each_dispatch([] {
    for (int L = 4; L <= 70; ++L)
        for (int misalign : {0, 1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "L " << L << " misalign " << misalign);
            const auto data = noise(L, 10 + L);
            std::vector<sample_t> a(L + 4), b(L + 4);
            std::copy(data.begin(), data.end(), a.begin() + misalign);
            std::copy(data.begin(), data.end(), b.begin() + misalign);
            double fa = 0, fb = 0, fc = 0;
            const power_stats ra = power_and_stats_scalar(a.data() + misalign, L, fa);
            const power_stats rb = power_and_stats(b.data() + misalign, L, fb);
            const power_stats rc = power_stats_only(data.data(), L, fc);
            // The powers are written over the row itself as L packed floats, so they fill the
            // first half of the L complex samples and only L * sizeof(float) bytes are compared.
            ASSERT_EQ(0, std::memcmp(a.data() + misalign, b.data() + misalign, L * sizeof(float)));
            for (const power_stats& r : {rb, rc}) {
                ASSERT_EQ(r.max_bin, ra.max_bin);
                ASSERT_EQ(std::memcmp(&r.max_power, &ra.max_power, 4), 0);
                ASSERT_EQ(std::memcmp(&r.mean_power, &ra.mean_power, 4), 0);
            }
            ASSERT_EQ(fa, 3.0 * L);
            ASSERT_EQ(fb, fa);
            ASSERT_EQ(fc, fa);
        }
    });
}

TEST(PowerAndStats, EightRowsAtOnceEqualRowByRow) {
    for_each_dispatch([] {
        for (int L : {8, 12, 16, 64})
            for (int extra : {0, 3})
                for (bool store : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "L " << L << " stride L+" << extra << " store " << store);
                    const int stride = L + extra;
                    auto rows = noise(8 * stride, 20 + L);
                    // Gives bins 3 and 6 of row 5 the same power, so that if this is the row's
                    // largest, the lower bin has to win.
                    rows[5 * stride + 3] = rows[5 * stride + 6];  // equal maxima candidates
                    auto want = rows;
                    power_stats got[8];
                    double f_got = 0, f_want = 0;
                    power_stats_rows8(rows.data(), stride, L, store, got, f_got);
                    for (int r = 0; r < 8; ++r) {
                        sample_t* row = want.data() + r * stride;
                        const power_stats w = store ? power_and_stats_scalar(row, L, f_want)
                                                    : power_stats_only_scalar(row, L, f_want);
                        ASSERT_EQ(got[r].max_bin, w.max_bin) << "row " << r;
                        ASSERT_EQ(got[r].max_power, w.max_power);
                        ASSERT_EQ(got[r].mean_power, w.mean_power);
                    }
                    // Compares the whole buffer, gaps between rows included. Without store the
                    // rows must come back unchanged; with store they must look just as the scalar
                    // version leaves them, and nothing may spill into the three samples between
                    // rows.
                    ASSERT_TRUE(same_bits(rows.data(), want.data(), rows.size()));
                    ASSERT_EQ(f_got, f_want);
                }
    });
}

// Rows with many equal maxima in every lane, where the lane reduction decides the bin.
TEST(PowerAndStats, TiesAcrossLanesMatchScalar) {
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> level(0, 3);
    // The generator is captured by reference and not reseeded, so each dispatch level gets
    // different rows; they are compared with the scalar result of the same row, never across
    // levels.
    for_each_dispatch([&] {
        for (int trial = 0; trial < 2000; ++trial) {
            const int L = 8 << (trial % 4);
            std::vector<sample_t> row(L);
            for (auto& x : row) x = {static_cast<float>(level(gen)), 0.0f};
            double f = 0;
            const power_stats want = power_stats_only_scalar(row.data(), L, f);
            const power_stats got = power_stats_only(row.data(), L, f);
            ASSERT_EQ(got.max_bin, want.max_bin) << "trial " << trial;
            ASSERT_EQ(got.max_power, want.max_power);
            ASSERT_EQ(got.mean_power, want.mean_power);
            std::vector<sample_t> eight;
            // Eight copies of one row: the last result must find the same bin as the single row
            // did.
            for (int r = 0; r < 8; ++r) eight.insert(eight.end(), row.begin(), row.end());
            power_stats all[8];
            power_stats_rows8(eight.data(), L, L, false, all, f);
            ASSERT_EQ(all[7].max_bin, want.max_bin);
        }
    });
}

// Rows built from powers: bin i holds (sqrt(p[i]), 0), so re^2 + im^2 is p[i] exactly for the
// perfect squares used here.
std::vector<sample_t> row_of_powers(const std::vector<float>& p) {
    std::vector<sample_t> row(p.size());
    for (size_t i = 0; i < p.size(); ++i) row[i] = {std::sqrt(p[i]), 0.0f};
    return row;
}

// The maximum leaves out bin 0 while the mean includes it: powers 100, 1, 4, 9, 49, 9, 4, 1 give
// bin 4 with 49 and a mean of 177 / 8. When no other bin is above zero, the result is bin 0 with
// power 0.
struct stats_case {
    const char* what;
    std::vector<float> powers;
    int max_bin;
    float max_power;
    float mean_power;
};

TEST(PowerAndStats, MaximumOutsideBinZeroLowestBinAmongEqualsAndInterleavedMean) {
    const stats_case cases[] = {
        {"all zero", std::vector<float>(16, 0.0f), 0, 0.0f, 0.0f},
        {"equal maxima in bins 5 and 9", {1, 0, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 4}, 5, 9.0f, 23.0f / 16},
        {"largest in bin 0", {100, 1, 4, 9, 49, 9, 4, 1}, 4, 49.0f, 177.0f / 8},
        {"equal maxima in later lanes", {0, 0, 0, 4, 0, 0, 4, 4}, 3, 4.0f, 1.5f},
        {"only bin 0 above zero", {5, 0, 0, 0}, 0, 0.0f, 1.25f},
        {"maximum in the tail after the vector steps", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 4, 16, 0},
         20, 16.0f, 30.0f / 22},
    };
    for (const stats_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int L = static_cast<int>(c.powers.size());
        for_each_dispatch([&] {
        auto row = row_of_powers(c.powers);
        double flops = 0;
        // Has to run before power_and_stats, which replaces the samples in the row with their
        // powers.
        const power_stats only = power_stats_only(row.data(), L, flops);
        const power_stats r = power_and_stats(row.data(), L, flops);
        EXPECT_EQ(r.max_bin, c.max_bin);
        EXPECT_EQ(r.max_power, c.max_power);
        EXPECT_FLOAT_EQ(r.mean_power, c.mean_power);
        EXPECT_EQ(only.max_bin, r.max_bin);
        EXPECT_EQ(only.max_power, r.max_power);
        EXPECT_EQ(only.mean_power, r.mean_power);
        const float* p = reinterpret_cast<const float*>(row.data());
        for (int i = 0; i < L; ++i) EXPECT_EQ(p[i], c.powers[i]) << "bin " << i;
        });
    }
}

TEST(PowerAndStats, MeanUsesFourInterleavedPartialSums) {
    // A sequential sum of these gives a different float than ((s0 + s2) + (s1 + s3)).
    std::vector<float> p = {16777216.0f, 1, 1, 1, 0, 1, 1, 1};
    // Above 2^24 floats are 2 apart, so a running sum loses each single 1 and stays at 16777216.
    // The partial sums first collect the ones in pairs: 16777216 + 2 + 4 = 16777222, and the mean
    // is 2097152.75 instead of 2097152.
    const float s0 = 16777216.0f + 0.0f, s1 = 1 + 1, s2 = 1 + 1, s3 = 1 + 1;
    const float expected = ((s0 + s2) + (s1 + s3)) * (1.0f / 8);
    float sequential = 0;
    for (float x : p) sequential += x;
    // Guards the test data: if both orders of summation gave the same float, the final check would
    // prove nothing.
    ASSERT_NE(expected, sequential * (1.0f / 8));
    auto row = row_of_powers(p);
    double flops = 0;
    EXPECT_EQ(power_and_stats(row.data(), 8, flops).mean_power, expected);
}

TEST(TransposeRows, PlacesRowRBinBAtBTimesNfftsPlusRForEveryPath) {
    for (int L : {8, 12, 16, 36})
        for (int stride_factor : {1, 2})
            for (int nffts : {8, 24}) {
                SCOPED_TRACE(testing::Message() << "L " << L << " stride " << stride_factor << "L nffts " << nffts);
                const int stride = stride_factor * L;
                std::vector<float> rows(8 * stride);
                for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i) + 0.5f;
                // Writes the last group of eight columns. With nffts = 24 the group starts at 16,
                // so row 2, bin 3 lands at 3 * 24 + 16 + 2 = 90, and columns 0 to 15 must keep
                // their -1. No source value is -1, since each is its index plus 0.5.
                const int j0 = nffts - 8;
                std::vector<float> expected(L * nffts, -1.0f);
                for (int r = 0; r < 8; ++r)
                    for (int b = 0; b < L; ++b) expected[b * nffts + j0 + r] = rows[r * stride + b];
                std::vector<float> scalar(L * nffts, -1.0f);
                transpose_rows_scalar(rows.data(), stride, L, scalar.data() + j0, nffts);
                ASSERT_EQ(scalar, expected);
                for_each_dispatch([&] {
                    std::vector<float> got(L * nffts, -1.0f);
                    transpose_rows(rows.data(), stride, L, got.data() + j0, nffts);
                    ASSERT_EQ(got, expected);
                });
            }
}

// Naive transform in double precision with the sign given.
std::vector<std::complex<double>> dft(const sample_t* x, int L, int sign) {
    // The sums start at zero and are not divided by L, so a constant input of 1 gives L in bin 0.
    std::vector<std::complex<double>> X(L);
    for (int m = 0; m < L; ++m)
        for (int k = 0; k < L; ++k)
            X[m] += std::complex<double>(x[k].re, x[k].im) * std::polar(1.0, sign * 2 * M_PI * double(m) * k / L);
    return X;
}

TEST(Transforms, SignConventionAndNoScaling) {
    for (int order : {3, 6, 10}) {
        const int L = 1 << order;
        SCOPED_TRACE(L);
        fft_setup* s = nullptr;
        ASSERT_EQ(fft_setup_create(&s, order, FFT_HINT_FAST), 0);
        // Preset to -1 so that the 0 expected below must have been written by the call.
        int bytes = -1;
        fft_get_buf_size(s, &bytes);
        EXPECT_EQ(bytes, 0);
        aligned_samples up(L), down(L), out(L);
        for (int n = 0; n < L; ++n) {
            const double a = 2 * M_PI * n / L;
            up.p[n] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
            down.p[n] = {up.p[n].re, -up.p[n].im};
        }
        // exp(+2 pi i n / L) lands in bin L - 1, exp(-2 pi i n / L) in bin 1, with magnitude L.
        fft_pos(s, up.p, out.p, nullptr);
        // The transform's exponent is positive, so a rising tone is cancelled at m = -1, which is
        // bin L - 1, where all L terms add up.
        for (int m = 0; m < L; ++m) EXPECT_NEAR(std::hypot(out.p[m].re, out.p[m].im), m == L - 1 ? L : 0, 1e-3 * L);
        // Input and output are the same buffer, which checks the in-place use of fft_pos after the
        // out-of-place one above.
        fft_pos(s, down.p, down.p, nullptr);
        for (int m = 0; m < L; ++m) EXPECT_NEAR(std::hypot(down.p[m].re, down.p[m].im), m == 1 ? L : 0, 1e-3 * L);
        fft_setup_free(s);
    }
}

TEST(Transforms, AllEntryPointsAgreeWithTheReference) {
    const int order = 5, L = 1 << order;
    fft_setup* s = nullptr;
    ASSERT_EQ(fft_setup_create(&s, order, FFT_HINT_ACCURATE), 0);
    const auto x = noise(8 * L, 4);
    aligned_samples in(8 * L), out(8 * L), single(L), neg(L);
    std::memcpy(in.p, x.data(), 8 * L * sizeof(sample_t));
    fft_pos8(s, in.p, out.p);
    for (int r = 0; r < 8; ++r) {
        const auto ref = dft(x.data() + r * L, L, +1);
        // Reads in.p after fft_pos8 has run, while the reference comes from x, so a change made to
        // the input by the eight-row transform would show here too.
        fft_pos(s, in.p + r * L, single.p, nullptr);
        // The negative transform overwrites its buffer, so each row is copied afresh from x.
        std::memcpy(neg.p, x.data() + r * L, L * sizeof(sample_t));
        fft_neg_inplace(s, neg.p, nullptr);
        const auto ref_neg = dft(x.data() + r * L, L, -1);
        for (int m = 0; m < L; ++m) {
            EXPECT_NEAR(out.p[r * L + m].re, ref[m].real(), 1e-4);
            EXPECT_NEAR(out.p[r * L + m].im, ref[m].imag(), 1e-4);
            EXPECT_NEAR(single.p[m].re, ref[m].real(), 1e-4);
            EXPECT_NEAR(single.p[m].im, ref[m].imag(), 1e-4);
            EXPECT_NEAR(neg.p[m].re, ref_neg[m].real(), 1e-4);
            EXPECT_NEAR(neg.p[m].im, ref_neg[m].imag(), 1e-4);
        }
    }
    fft_setup_free(s);
}

// A restarted process must compute the same bits: the plans may not depend on measurements.
// Two processes transform the same data at every length and print a digest of the bits.
std::string run_digest() {
    FILE* p = popen(PROG_FFTBITS_BIN, "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A digest program that fails or is killed fails the test even if it printed something.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

TEST(Transforms, TwoProcessesComputeTheSameBits) {
    const std::string first = run_digest();
    // Without this check two empty outputs would compare equal and pass; the line for length
    // 131072 shows that the program really ran.
    ASSERT_NE(first.find("131072 "), std::string::npos) << first;
    EXPECT_EQ(first, run_digest());
}

}  // namespace
