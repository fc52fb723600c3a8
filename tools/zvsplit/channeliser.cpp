// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/channeliser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 100 && term > 1e-18 * sum; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

}  // namespace

std::vector<double> prototype_filter(int channels) {
    const int length = channels * TAPS_PER_BRANCH;
    std::vector<double> h(static_cast<size_t>(length));
    const double centre = (length - 1) / 2.0;
    const double cycles = PROTOTYPE_CUTOFF / channels;  // cutoff in cycles per input sample
    double sum = 0.0;
    for (int n = 0; n < length; ++n) {
        const double x = n - centre;
        const double arg = 2.0 * M_PI * cycles * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
        const double r = length > 1 ? 2.0 * n / (length - 1) - 1.0 : 0.0;
        const double window = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(KAISER_BETA);
        h[n] = sinc * window;
        sum += h[n];
    }
    for (double& v : h) v /= sum;
    return h;
}

// Output k of block j is sum_n h[n] x[jM + M-1 - n] exp(-2 pi i k (M-1-n) / M). With
// n = (M-1-r) + qM this is the forward transform over r of sum_q h[(M-1-r) + qM] x[(j-q)M + r]:
// the branch sums take each block in its own order, and FFTW's forward transform finishes them.
// An even bank first shifts its input down by half a channel, x[n] exp(-i pi n / M): in block
// j - q that factor is (-1)^j (-1)^q exp(-i pi r / M), so (-1)^q goes into the taps,
// exp(-i pi r / M) onto the branch sums, and (-1)^j onto the block's outputs.
channeliser::channeliser(int channels)
    : m_(channels), branches_(channels > 1 ? TAPS_PER_BRANCH : 1), half_shift_(channels % 2 == 0) {
    const std::vector<double> h = channels > 1 ? prototype_filter(channels) : std::vector<double>{1.0};
    const size_t two_m = 2 * static_cast<size_t>(m_);
    taps_.resize(branches_ * two_m);
    for (int q = 0; q < branches_; ++q)
        for (int r = 0; r < m_; ++r) {
            const double sign = half_shift_ && q % 2 ? -1.0 : 1.0;
            const float t = static_cast<float>(sign * h[static_cast<size_t>((m_ - 1 - r) + q * m_)]);
            taps_[q * two_m + 2 * r] = t;
            taps_[q * two_m + 2 * r + 1] = t;
        }
    history_.assign((branches_ - 1) * two_m, 0.0f);
    twiddle_.resize(static_cast<size_t>(m_));
    for (int r = 0; r < m_; ++r)
        twiddle_[static_cast<size_t>(r)] = std::polar(1.0f, static_cast<float>(-M_PI * r / m_));
    acc_ = static_cast<float*>(fftwf_malloc(sizeof(float) * two_m));
    auto* c = reinterpret_cast<fftwf_complex*>(acc_);
    // An estimated plan: the same in every process, so that a split continued after a stop
    // writes the bits an uninterrupted one would.
    plan_ = fftwf_plan_dft_1d(m_, c, c, FFTW_FORWARD, FFTW_ESTIMATE);
}

channeliser::~channeliser() {
    if (plan_) fftwf_destroy_plan(plan_);
    fftwf_free(acc_);
}

void channeliser::reset(uint64_t first_block) {
    std::fill(history_.begin(), history_.end(), 0.0f);
    block_ = first_block;
}

void channeliser::run(const cfloat* in, size_t blocks, cfloat* out) {
    const size_t two_m = 2 * static_cast<size_t>(m_);
    const size_t kept = history_.size();
    const float* input = reinterpret_cast<const float*>(in);
    // The kept blocks, then the new ones: block j - q of output j sits q blocks before it.
    std::vector<float> work(kept + blocks * two_m);
    std::copy(history_.begin(), history_.end(), work.begin());
    std::copy(input, input + blocks * two_m, work.begin() + static_cast<long>(kept));
    for (size_t b = 0; b < blocks; ++b) {
        const float* newest = work.data() + kept + b * two_m;
        float* __restrict acc = acc_;
        std::fill(acc, acc + two_m, 0.0f);
        for (int q = 0; q < branches_; ++q) {
            const float* __restrict x = newest - q * two_m;
            const float* __restrict t = taps_.data() + q * two_m;
            for (size_t i = 0; i < two_m; ++i) acc[i] += t[i] * x[i];
        }
        if (half_shift_) {
            cfloat* sums = reinterpret_cast<cfloat*>(acc_);
            for (int r = 0; r < m_; ++r) sums[r] *= twiddle_[static_cast<size_t>(r)];
        }
        fftwf_execute(plan_);
        cfloat* o = out + b * m_;
        std::memcpy(reinterpret_cast<float*>(o), acc_, sizeof(float) * two_m);
        if (half_shift_ && (block_ + b) % 2)
            for (int k = 0; k < m_; ++k) o[k] = -o[k];
    }
    block_ += blocks;
    std::copy(work.end() - static_cast<long>(kept), work.end(), history_.begin());
}
