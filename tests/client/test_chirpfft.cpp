// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis plan: order and keys, the chirp steps and their rounding, the Gaussian and pulse
// flags.
#include "client/chirpfft.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "client/zelv_error.h"
#include "client/zelv_header.h"

namespace {

// A work unit where the arithmetic is exact: N = 2^20 samples at 16 samples/s, so a transform of
// length L lasts L/16 s. The slew is 0 (outside [1, 2]), no length reaches the Gaussian, pulse or
// triplet limits, so every length integrates over one transform: step(L) = resolution * 256 / L^2.
void base_work_unit() {
    swi.nsamples = 1 << 20;
    swi.subband_sample_rate = 16.0;
    swi.true_angle_range = 0.0;
    swi.angle_range = 1.0;
    swi.beam_width = 1.0;
    analysis_config& cfg = swi.analysis_cfg;
    cfg.chirp_resolution = 0.25;
    cfg.pot_min_slew = 1.0;
    cfg.pot_max_slew = 2.0;
    cfg.gauss_pot_length = 1 << 20;  // Gaussian search only up to length 1
    cfg.pulse_max = 1 << 20;
    cfg.pulse_min = 1;
    cfg.pulse_beams = 1.0;
    cfg.pulse_fft_max = 0;            // no pulse lengths
    cfg.triplet_min = 1;
    cfg.chirps.clear();
    fill_fft_len_table(8 | 16);
}

struct plan {
    std::vector<ChirpFftPair> pairs;
    double resolution = 0.0;
};

plan build() {
    ChirpFftPair* p = nullptr;
    plan result;
    const int n = make_chirp_fft_pairs(&p, &result.resolution);
    EXPECT_GE(n, 0);
    result.pairs.assign(p, p + n);
    std::free(p);
    return result;
}

struct expected_pair {
    double rate;
    int index;
    int len;
};

void expect_pairs(const plan& got, const std::vector<expected_pair>& want) {
    ASSERT_EQ(got.pairs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "pair " << i);
        EXPECT_EQ(got.pairs[i].chirp_rate, want[i].rate);
        EXPECT_EQ(got.pairs[i].chirp_index, want[i].index);
        EXPECT_EQ(got.pairs[i].fft_len, want[i].len);
    }
}

TEST(FftLenTable, LengthsAndOrdersFromTheBitMask) {
    fill_fft_len_table((1 << 3) | (1 << 5) | (1 << 17));
    EXPECT_EQ(fft_len_table.count, 3);
    EXPECT_EQ(fft_len_table.lengths[0], 8);
    EXPECT_EQ(fft_len_table.lengths[1], 32);
    EXPECT_EQ(fft_len_table.lengths[2], 131072);
    EXPECT_EQ(fft_len_table.orders[2], 17);
}

// step(8) = 1 Hz/s, step(16) = 0.25 Hz/s = the resolution. Keys (2k) * 32 + L and (2k + 1) * 32 + L
// order by |k|, the positive rate before its negative twin, then by length.
TEST(ChirpPlan, OrderedByMagnitudeThenSignThenLength) {
    base_work_unit();
    swi.analysis_cfg.chirps = {{1.0, 8 | 16}};
    const plan p = build();
    EXPECT_EQ(p.resolution, 0.25);
    expect_pairs(p, {{0.0, 0, 8},   {0.0, 0, 16},   {0.25, 1, 16},  {-0.25, -1, 16},
                     {0.5, 2, 16},  {-0.5, -2, 16}, {0.75, 3, 16},  {-0.75, -3, 16},
                     {1.0, 4, 8},   {1.0, 4, 16},   {-1.0, -4, 8},  {-1.0, -4, 16}});
    for (const ChirpFftPair& q : p.pairs) {
        EXPECT_EQ(q.gauss_search, 0);
        EXPECT_EQ(q.pulse_search, 0);
    }
}

TEST(ChirpPlan, EntriesSelectLengthsAndLimits) {
    struct entry_case {
        const char* what;
        std::vector<chirp_parameter_t> chirps;
        std::vector<expected_pair> want;
    };
    const entry_case cases[] = {
        {"limit 0: one zero-rate pair per selected length", {{0.0, 8 | 16}}, {{0.0, 0, 8}, {0.0, 0, 16}}},
        {"limit below 0: none", {{-1.0, 8 | 16}}, {}},
        {"flags without an analysed length: none", {{5.0, 32 | 4}}, {}},
        {"only the selected length", {{1.0, 8}}, {{0.0, 0, 8}, {1.0, 4, 8}, {-1.0, -4, 8}}},
        {"a second entry over the same range adds nothing", {{1.0, 8}, {1.0, 8}},
         {{0.0, 0, 8}, {1.0, 4, 8}, {-1.0, -4, 8}}},
        {"a limit between steps stops below it", {{0.6, 16}}, {{0.0, 0, 16}, {0.25, 1, 16}, {-0.25, -1, 16},
                                                                {0.5, 2, 16}, {-0.5, -2, 16}}},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        base_work_unit();
        swi.analysis_cfg.chirps = c.chirps;
        expect_pairs(build(), c.want);
    }
}

// Length 8 integrates over beam_width / pot_min_slew = 0.8 s (it is within the pulse and triplet
// limits), length 16 over its own 1 s: step(8) = 2 / (0.8 * 0.5) = 5, step(16) = res = 2. So
// w = 5 is 2.5 resolution steps, stored half up as k = 3, rate 6.
TEST(ChirpPlan, RatesRoundHalfUpToTheResolution) {
    base_work_unit();
    swi.beam_width = 0.8;
    swi.analysis_cfg.chirp_resolution = 2.0;
    swi.analysis_cfg.pulse_fft_max = 8;
    swi.analysis_cfg.chirps = {{5.0, 8}};
    const plan p = build();
    EXPECT_EQ(p.resolution, 2.0);
    expect_pairs(p, {{0.0, 0, 8}, {6.0, 3, 8}, {-6.0, -3, 8}});
}

// With the slew outside its range no pair gets the Gaussian flag and every pair whose length lies in
// [pulse_min_len, pulse_max_len] gets the pulse flag, whatever its chirp value.
TEST(ChirpPlan, SlewOutOfRangePulseFlagByLengthOnly) {
    base_work_unit();
    fill_fft_len_table(8 | 16 | 32);
    swi.analysis_cfg.pulse_max = (1 << 20) / 16;  // pulse_min_len = 16
    swi.analysis_cfg.pulse_fft_max = 16;          // pulse_max_len = 16
    swi.analysis_cfg.gauss_pot_length = 1;        // lengths up to N would qualify, but the slew does not
    swi.analysis_cfg.chirps = {{1.0, 8 | 16 | 32}};
    const plan p = build();
    ASSERT_FALSE(p.pairs.empty());
    for (const ChirpFftPair& q : p.pairs) {
        SCOPED_TRACE(testing::Message() << "L " << q.fft_len << " k " << q.chirp_index);
        EXPECT_EQ(q.gauss_search, 0);
        EXPECT_EQ(q.pulse_search, q.fft_len == 16 ? 1 : 0);
    }
}

// Slew inside its range: the Gaussian length 8 inside the pulse range alternates the pulse flag
// along its chirp values (0, 2 step, 4 step, ... have it), the negative twin sharing its twin's
// flags; length 16, beyond the Gaussian limit, has neither flag.
TEST(ChirpPlan, SlewInRangeAlternatesPulseOnGaussianLengths) {
    base_work_unit();
    swi.true_angle_range = 1.5 * 65536;        // slew 1.5 degrees/s, inside [1, 2]
    swi.analysis_cfg.gauss_pot_length = 1 << 17;  // gauss_max_len = 8
    swi.analysis_cfg.pulse_fft_max = 16;
    swi.analysis_cfg.pulse_max = 1 << 20;       // pulse_min_len = 1
    // Length 8 integrates over 2 t_beam = 131072 s: step(8) = 0.25 / (131072 * 0.5) = 2^-18 Hz/s
    // is the resolution, so its chirp values are k = 0, 1, ..., 10. Length 16 integrates over
    // beam_width / pot_min_slew = 1 s: step(16) = 0.25 Hz/s, above the limit, k = 0 only.
    swi.analysis_cfg.chirps = {{10.0 / 262144, 8 | 16}};
    const plan p = build();
    EXPECT_EQ(p.resolution, 1.0 / 262144);
    int checked = 0;
    for (const ChirpFftPair& q : p.pairs) {
        if (q.fft_len == 8) {
            SCOPED_TRACE(testing::Message() << "k " << q.chirp_index);
            const int magnitude = q.chirp_index < 0 ? -q.chirp_index : q.chirp_index;
            EXPECT_EQ(q.gauss_search, 1);
            EXPECT_EQ(q.pulse_search, magnitude % 2 == 0 ? 1 : 0);
            ++checked;
        } else {
            EXPECT_EQ(q.gauss_search, 0);
            EXPECT_EQ(q.pulse_search, 0);
        }
    }
    EXPECT_EQ(checked, 21);
    EXPECT_EQ(p.pairs.size(), 22u);
    EXPECT_EQ(p.pairs[0].fft_len, 8);
    EXPECT_EQ(p.pairs[2].chirp_index, 1);
    EXPECT_EQ(p.pairs[3].chirp_index, -1);
}

// A resolution of 0 would never advance the chirp value; a limit of 2^30 resolutions would
// overflow the chirp index.
TEST(ChirpPlan, ConfigurationsThatCannotEndAreRefused) {
    const std::vector<std::pair<const char*, void (*)()>> cases = {
        {"zero resolution", [] { swi.analysis_cfg.chirp_resolution = 0.0; }},
        {"negative resolution", [] { swi.analysis_cfg.chirp_resolution = -0.25; }},
        {"chirp index beyond 2^30", [] { swi.analysis_cfg.chirps[0].chirp_limit = 0.25 * 1073741824.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        base_work_unit();
        swi.analysis_cfg.chirps = {{1.0, 16}};
        c.second();
        ChirpFftPair* pairs = nullptr;
        double res = 0;
        try {
            make_chirp_fft_pairs(&pairs, &res);
            ADD_FAILURE() << "no error";
        } catch (const zelv_error& e) {
            EXPECT_EQ(e.code(), -6);
        }
        EXPECT_EQ(pairs, nullptr);
    }
}

}  // namespace
