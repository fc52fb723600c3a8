// SPDX-License-Identifier: GPL-3.0-or-later
// From a sub-band's complex samples to the work unit's two-bit samples: one sign bit per
// component. The levels come from the data, block by block: each block of QUANT_BLOCK samples
// is measured (mean and power per component) and its samples are compared with the mean, the
// threshold that is optimal for Gaussian noise at one bit per component, whatever the
// recording's gain or offset. The power tells a silent block (no power at all: a dead input or a
// band edge zeroed by the recorder), whose samples would all fall on the threshold; they get
// alternating signs instead of a constant one, which the analysis would take for a tone.
//
// Because a block's bits depend on that block alone, a split continued from any block boundary
// writes the bits an uninterrupted split would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zvsplit/channeliser.h"

constexpr size_t QUANT_BLOCK = 4096;

struct block_level {
    double mean_re = 0.0, mean_im = 0.0;
    double power = 0.0;  // variance per component, the mean of both
};

block_level measure_block(const cfloat* y, size_t n);

// The work unit's frequency convention and its band: the analysis reports a sample stream
// exp(-2 pi i F t) at base + F, with F in [-rate / (2 L), rate (1 - 1 / (2 L))) for L = ifft_len.
// A sub-band centred at c (exp(+2 pi i f t) at c + f, as recordings have it) is therefore turned
// by (L - 1) / (2 L) of a cycle per sample and conjugated, with base = c - rate (L - 1) / (2 L):
// every frequency of the sub-band is then reported as the sky frequency it came from.
class band_turn {
public:
    explicit band_turn(int ifft_len);
    // The factor for the sample of index g counted from the stream's start.
    cfloat at(uint64_t g) const { return table_[g % table_.size()]; }
    // The same, one period of them: at(g) = entry(g % period()).
    size_t period() const { return table_.size(); }
    cfloat entry(size_t k) const { return table_[k]; }
    // The offset of base from the sub-band's centre, as a fraction of the rate (negative).
    double base_offset() const { return -static_cast<double>(l_ - 1) / (2.0 * l_); }

private:
    int l_;
    std::vector<cfloat> table_;  // exp(+2 pi i (L - 1) g / (2 L)), one period
};

// Two bits per sample, as the work unit packs them before its byte pairs are swapped: sample j
// of a byte (j = 0 to 3) in bit 2j+1 (real part) and bit 2j (imaginary part), set for +1.
// Writes n / 4 bytes from sample index g0 (a multiple of 4) of the stream; n is a multiple of 4.
void quantise_block(const cfloat* y, size_t n, const block_level& level, const band_turn& turn, uint64_t g0,
                    unsigned char* out);
