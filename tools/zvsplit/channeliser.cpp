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

// Four floats, as GCC's vector extension has them (SSE on x86-64, NEON on arm64).
typedef float v4 __attribute__((vector_size(16)));

v4 load(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The branch sums of lane group g for four blocks at once, each tap loaded once for the four:
// acc_k = sum over q, from 0 up, of taps[q] x[k - q] (eight floats each), x the group's lanes
// of block k. Eight sums are in flight, which hides the additions' latency. Every value's sum
// runs in the same order whatever the path, so the bits do not depend on how a stream is cut.
void four_blocks(const float* taps, const float* x, int branches, v4 (&a)[8]) {
    for (v4& v : a) v = v4{0, 0, 0, 0};
    for (int q = 0; q < branches; ++q) {
        const v4 t0 = load(taps + 8 * q), t1 = load(taps + 8 * q + 4);
        for (int k = 0; k < 4; ++k) {
            const float* xk = x + 8 * (k - q);
            a[2 * k] += t0 * load(xk);
            a[2 * k + 1] += t1 * load(xk + 4);
        }
    }
}

void one_block(const float* taps, const float* x, int branches, v4 (&a)[2]) {
    a[0] = a[1] = v4{0, 0, 0, 0};
    for (int q = 0; q < branches; ++q) {
        a[0] += load(taps + 8 * q) * load(x - 8 * q);
        a[1] += load(taps + 8 * q + 4) * load(x - 8 * q + 4);
    }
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
    groups_ = (two_m + 7) / 8;
    // Lane-major: group g's taps of branch q at taps_[(g * branches + q) * 8], the lanes past 2M zero.
    taps_.assign(groups_ * branches_ * 8, 0.0f);
    for (int q = 0; q < branches_; ++q)
        for (int r = 0; r < m_; ++r) {
            const double sign = half_shift_ && q % 2 ? -1.0 : 1.0;
            const float t = static_cast<float>(sign * h[static_cast<size_t>((m_ - 1 - r) + q * m_)]);
            for (size_t lane = 2 * static_cast<size_t>(r); lane < 2 * static_cast<size_t>(r) + 2; ++lane)
                taps_[((lane / 8) * branches_ + q) * 8 + lane % 8] = t;
        }
    history_.assign(groups_ * (branches_ - 1) * 8, 0.0f);
    twiddle_.resize(static_cast<size_t>(m_));
    for (int r = 0; r < m_; ++r)
        twiddle_[static_cast<size_t>(r)] = std::polar(1.0f, static_cast<float>(-M_PI * r / m_));
    sums_ = static_cast<float*>(fftwf_malloc(sizeof(float) * two_m * BATCH));
    auto* c = reinterpret_cast<fftwf_complex*>(sums_);
    // Estimated plans: the same in every process, so that a split continued after a stop
    // writes the bits an uninterrupted one would; a batch's transforms go in one call.
    const int n[] = {m_};
    batch_plan_ = fftwf_plan_many_dft(1, n, static_cast<int>(BATCH), c, nullptr, 1, m_, c, nullptr, 1, m_,
                                      FFTW_FORWARD, FFTW_ESTIMATE);
}

channeliser::~channeliser() {
    if (batch_plan_) fftwf_destroy_plan(batch_plan_);
    fftwf_free(sums_);
}

void channeliser::reset(uint64_t first_block) {
    std::fill(history_.begin(), history_.end(), 0.0f);
    block_ = first_block;
}

void channeliser::run(const cfloat* in, size_t blocks, cfloat* out) {
    const size_t two_m = 2 * static_cast<size_t>(m_);
    const size_t kept = static_cast<size_t>(branches_ - 1);
    const size_t span = kept + blocks;  // blocks per lane group in the work buffer
    const float* input = reinterpret_cast<const float*>(in);
    // Lane-major too: group g's lanes of the kept blocks, then of the new ones, one after the
    // other, so that a group's branch sums read memory that stays in the first cache.
    if (work_.size() < groups_ * span * 8) work_.resize(groups_ * span * 8);
    for (size_t g = 0; g < groups_; ++g) {
        float* w = work_.data() + g * span * 8;
        std::copy(history_.begin() + static_cast<long>(g * kept * 8), history_.begin() + static_cast<long>((g + 1) * kept * 8), w);
        const size_t lanes = std::min<size_t>(8, two_m - 8 * g);
        for (size_t b = 0; b < blocks; ++b) {
            float* dst = w + (kept + b) * 8;
            std::memcpy(dst, input + b * two_m + 8 * g, lanes * sizeof(float));
            std::fill(dst + lanes, dst + 8, 0.0f);
        }
    }
    for (size_t b0 = 0; b0 < blocks; b0 += BATCH) {
        const size_t n = std::min(BATCH, blocks - b0);
        for (size_t g = 0; g < groups_; ++g) {
            const float* taps = taps_.data() + g * static_cast<size_t>(branches_) * 8;
            const float* w = work_.data() + g * span * 8 + (kept + b0) * 8;
            const size_t lanes = std::min<size_t>(8, two_m - 8 * g) * sizeof(float);
            size_t b = 0;
            for (; b + 4 <= n; b += 4) {
                v4 a[8];
                four_blocks(taps, w + b * 8, branches_, a);
                for (int k = 0; k < 4; ++k) std::memcpy(sums_ + (b + k) * two_m + 8 * g, &a[2 * k], lanes);
            }
            for (; b < n; ++b) {
                v4 a[2];
                one_block(taps, w + b * 8, branches_, a);
                std::memcpy(sums_ + b * two_m + 8 * g, a, lanes);
            }
        }
        if (half_shift_)
            for (size_t b = 0; b < n; ++b) {
                // By hand: the library's complex product checks for infinities at each step.
                float* acc = sums_ + b * two_m;
                for (int r = 0; r < m_; ++r) {
                    const float re = acc[2 * r], im = acc[2 * r + 1];
                    const float wr = twiddle_[static_cast<size_t>(r)].real(), wi = twiddle_[static_cast<size_t>(r)].imag();
                    acc[2 * r] = re * wr - im * wi;
                    acc[2 * r + 1] = re * wi + im * wr;
                }
            }
        // Always a whole batch, the rest zeros: another plan could round differently, and the
        // bits must not depend on how the stream was cut into runs.
        std::fill(sums_ + n * two_m, sums_ + BATCH * two_m, 0.0f);
        fftwf_execute(batch_plan_);
        for (size_t b = 0; b < n; ++b) {
            cfloat* o = out + (b0 + b) * static_cast<size_t>(m_);
            std::memcpy(reinterpret_cast<float*>(o), sums_ + b * two_m, sizeof(float) * two_m);
            if (half_shift_ && (block_ + b0 + b) % 2)
                for (int k = 0; k < m_; ++k) o[k] = -o[k];
        }
    }
    block_ += blocks;
    for (size_t g = 0; g < groups_; ++g) {
        const float* w = work_.data() + g * span * 8 + blocks * 8;
        std::copy(w, w + kept * 8, history_.begin() + static_cast<long>(g * kept * 8));
    }
}
