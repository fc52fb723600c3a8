// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/quantiser.h"

#include <cmath>

block_level measure_block(const cfloat* y, size_t n) {
    block_level l;
    if (n == 0) return l;
    double sr = 0, si = 0;
    for (size_t i = 0; i < n; ++i) {
        sr += y[i].real();
        si += y[i].imag();
    }
    l.mean_re = sr / n;
    l.mean_im = si / n;
    double p = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dr = y[i].real() - l.mean_re, di = y[i].imag() - l.mean_im;
        p += dr * dr + di * di;
    }
    l.power = p / (2.0 * n);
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
    const bool silent = !(level.power > 0.0);
    const float mr = static_cast<float>(level.mean_re), mi = static_cast<float>(level.mean_im);
    for (size_t b = 0; b < n / 4; ++b) {
        unsigned char byte = 0;
        for (int j = 0; j < 4; ++j) {
            const size_t i = 4 * b + static_cast<size_t>(j);
            const uint64_t g = g0 + i;
            bool re, im;
            if (silent) {
                re = (g & 1) != 0;
                im = (g & 2) != 0;
            } else {
                // The product by hand: the library's checks for infinities at each step are slow.
                const float a = y[i].real() - mr, b = y[i].imag() - mi;
                const cfloat w = turn.at(g);
                re = a * w.real() - b * w.imag() > 0.0f;
                im = a * w.imag() + b * w.real() < 0.0f;  // the conjugate's sign
            }
            byte = static_cast<unsigned char>(byte | (re << (2 * j + 1)) | (im << (2 * j)));
        }
        out[b] = byte;
    }
}
