// SPDX-License-Identifier: GPL-3.0-or-later
// Prints, for every transform length from 8 to 131072, a digest of the bits of the
// positive-exponent transform of fixed data (single, in place and batched): two processes must
// print the same lines.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/analyzeFuncs_vector.h"

namespace {

// Folds in the raw bytes in order, modulo 2^64, so results that compare equal but differ in bits,
// such as 0.0 and -0.0, give different digests.
uint64_t digest(const sample_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n * sizeof(sample_t); ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

void fill(sample_t* p, size_t n) {
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the division and subtraction
        // do not round and the input, in -0.5 up to but not including 0.5, is the same in every
        // process.
        p[i].re = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        x = x * 1664525u + 1013904223u;
        p[i].im = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
}

}  // namespace

int main() {
    fft_init_dispatch();
    for (int order = 3; order <= 17; ++order) {
        const size_t L = size_t(1) << order;
        fft_setup* s = nullptr;
        if (fft_setup_create(&s, order, FFT_HINT_FAST) != 0) return 1;
        // Orders above FFT_POS8_MAX_ORDER get one row and skip the batched transform; their last
        // column prints as zeros.
        const size_t rows = order <= FFT_POS8_MAX_ORDER ? 8 : 1;
        sample_t* in = static_cast<sample_t*>(zelv_aligned_malloc(rows * L * sizeof(sample_t)));
        sample_t* out = static_cast<sample_t*>(zelv_aligned_malloc(rows * L * sizeof(sample_t)));
        fill(in, rows * L);
        fft_pos(s, in, out, nullptr);
        // Taken now because fft_pos8 writes its eight rows over out.
        const uint64_t single = digest(out, L);
        uint64_t many = 0;
        if (rows == 8) {
            fft_pos8(s, in, out);
            many = digest(out, 8 * L);
        }
        // The in-place transform comes last: it overwrites the first row of in, which both earlier
        // calls read as input.
        fft_pos(s, in, in, nullptr);
        std::printf("%zu %016llx %016llx %016llx\n", L, static_cast<unsigned long long>(single),
                    static_cast<unsigned long long>(digest(in, L)), static_cast<unsigned long long>(many));
        zelv_aligned_free(in);
        zelv_aligned_free(out);
        fft_setup_free(s);
    }
    return 0;
}
