// SPDX-License-Identifier: GPL-3.0-or-later
// The polyphase filter bank that cuts a wide band into sub-bands: a critically sampled analysis
// bank of M channels (one output sample per channel for every M input samples), a Kaiser-windowed
// low-pass prototype of M * TAPS_PER_BRANCH taps and one M-point FFTW transform per output.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fftw3.h>

using cfloat = std::complex<float>;

// Taps per branch and the prototype's design: -6 dB at 0.52 of the channel spacing from the
// centre, within 0.002 dB of flat to 0.45, at least 60 dB down from 0.6 on (so a tone of one
// channel reaches the next only within the outer tenth of its band, and none further).
constexpr int TAPS_PER_BRANCH = 32;
constexpr double PROTOTYPE_CUTOFF = 0.52;  // of the channel spacing, from the centre
constexpr double KAISER_BETA = 7.0;

// The prototype filter of an M-channel bank, DC gain 1, symmetric, M * TAPS_PER_BRANCH taps.
std::vector<double> prototype_filter(int channels);

class channeliser {
public:
    explicit channeliser(int channels);
    ~channeliser();
    channeliser(const channeliser&) = delete;
    channeliser& operator=(const channeliser&) = delete;

    int channels() const { return m_; }
    // Input samples the bank looks back over: its output for a block depends on this many
    // samples ending with the block, and on nothing earlier.
    size_t span() const { return static_cast<size_t>(m_) * branches_; }
    // The input sample whose time an output stands for, counted back from the last sample of
    // its block: the prototype's group delay less the block's own length.
    double delay() const { return (static_cast<double>(span()) - 1) / 2 - (m_ - 1); }
    // Blocks the bank looks back over, the newest included.
    int branches() const { return branches_; }

    // Forgets the input so far: the bank starts again as if it had seen only zeros, its next
    // block the one of index first_block in the stream (whose parity an even bank's outputs take).
    void reset(uint64_t first_block = 0);
    // Takes blocks * M input samples and writes blocks * M outputs: out[b * M + k] is channel
    // k's sample of block b, demodulated to zero frequency. Channel k is centred at k / M of the
    // input rate for an odd M, at (k + 1/2) / M for an even M (k >= M / 2 standing for the
    // negative frequencies k - M), so that the M channels tile the band [-1/2, 1/2) with none
    // straddling its edge. One channel passes its input.
    void run(const cfloat* in, size_t blocks, cfloat* out);

private:
    int m_;
    int branches_;  // taps per branch: one for a single channel, which passes samples as they are
    bool half_shift_;             // an even bank: its channels sit half a channel off zero
    std::vector<cfloat> twiddle_; // exp(-i pi r / M), r = 0 .. M-1
    uint64_t block_ = 0;          // index of the next block in the stream
    size_t groups_ = 0;           // lane groups: eight floats (four complex values) of a block each
    std::vector<float> taps_;     // per group and branch eight taps, each doubled for re and im
    static constexpr size_t BATCH = 64;  // blocks transformed in one call
    std::vector<float> history_;  // the last (branches - 1) blocks, per lane group
    std::vector<float> work_;     // per lane group the history, then the blocks of one run
    float* sums_ = nullptr;       // a batch of blocks' branch sums, then their transforms
    fftwf_plan batch_plan_ = nullptr;
};
