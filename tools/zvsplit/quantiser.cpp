// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/quantiser.h"

#include <algorithm>
#include <cmath>

block_level measure_block(const cfloat* y, size_t n) {
    block_level l;
    if (n == 0) return l;
    // One pass, in double: sums and sums of squares of float samples lose nothing that matters
    // to a threshold, and the block stays in cache for the quantiser.
    double sr = 0, si = 0, qr = 0, qi = 0;
    for (size_t i = 0; i < n; ++i) {
        const double re = y[i].real(), im = y[i].imag();
        sr += re;
        si += im;
        qr += re * re;
        qi += im * im;
    }
    l.mean_re = sr / n;
    l.mean_im = si / n;
    l.power = std::max(0.0, (qr / n - l.mean_re * l.mean_re + qi / n - l.mean_im * l.mean_im) / 2.0);
    return l;
}

band_turn::band_turn(int ifft_len) : l_(ifft_len > 0 ? ifft_len : 1) {
    const int period = 2 * l_;
    table_.resize(static_cast<size_t>(period));
    for (int g = 0; g < period; ++g) {
        // (L - 1) g mod 2L in whole steps, so that the angle is exact for any index.
        const double a = M_PI * static_cast<double>(((l_ - 1) * g) % period) / l_;
        table_[static_cast<size_t>(g)] = cfloat(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
    }
}

void quantise_block(const cfloat* y, size_t n, const block_level& level, const band_turn& turn, uint64_t g0,
                    unsigned char* out) {
    if (!(level.power > 0.0)) {
        // Alternating signs, from the sample's index: the same bits wherever a block starts.
        for (size_t b = 0; b < n / 4; ++b) {
            unsigned char byte = 0;
            for (int j = 0; j < 4; ++j) {
                const uint64_t g = g0 + 4 * b + static_cast<uint64_t>(j);
                byte = static_cast<unsigned char>(byte | ((g & 1) << (2 * j + 1)) | (((g >> 1) & 1) << (2 * j)));
            }
            out[b] = byte;
        }
        return;
    }
    const float mr = static_cast<float>(level.mean_re), mi = static_cast<float>(level.mean_im);
    const size_t period = turn.period();
    size_t k = static_cast<size_t>(g0 % period);  // the turn's step, counted along
    for (size_t b = 0; b < n / 4; ++b) {
        unsigned char byte = 0;
        for (int j = 0; j < 4; ++j) {
            const size_t i = 4 * b + static_cast<size_t>(j);
            // The product by hand: the library's checks for infinities at each step are slow.
            const float a = y[i].real() - mr, c = y[i].imag() - mi;
            const cfloat w = turn.entry(k);
            k = k + 1 == period ? 0 : k + 1;
            const bool re = a * w.real() - c * w.imag() > 0.0f;
            const bool im = a * w.imag() + c * w.real() < 0.0f;  // the conjugate's sign
            byte = static_cast<unsigned char>(byte | (re << (2 * j + 1)) | (im << (2 * j)));
        }
        out[b] = byte;
    }
}
