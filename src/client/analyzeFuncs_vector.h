// SPDX-License-Identifier: GPL-3.0-or-later
// The numerical kernels of the analysis (de-chirp, power with statistics, transposition,
// baseline smoothing) and the complex single-precision transforms they run on (FFTW).
//
// All kernels compute bit for bit the same as their scalar versions (the *_scalar functions),
// whichever instruction set the processor offers; vector paths use unaligned loads, so callers
// need not align, but the transforms require 16-byte aligned arrays (the 32-byte aligned buffers
// and every row offset the walk uses).
#pragma once

#include <cstddef>

#include "client/analysis_state.h"

// ---- transforms ----------------------------------------------------------------------------

// A prepared transform of one length. Plans are the kept measured ones of the plan file or
// estimated ones (client/fft_plans.h), never measured by the process itself, so that every
// process on a machine makes the same plans and a restart computes the same bits.
struct fft_setup;

constexpr int FFT_POS8_MAX_ORDER = 10;

// The caller's intent (speed for the analysis, accuracy for the smoothing); FFTW's estimated plans
// are the same for both.
enum fft_hint { FFT_HINT_FAST = 0, FFT_HINT_ACCURATE = 1 };

// Processor dispatch initialisation: detects AVX2 once. Idempotent. Until it runs the kernels
// use their SSE2 paths.
void fft_init_dispatch();
// Lets tests and benchmarks compare paths: AVX2 is used only when on and the processor has it.
void kernel_dispatch_avx2(bool on);
bool kernel_uses_avx2();
// The de-chirp also has an AVX-512 path, used with AVX2 when the processor has AVX-512 and it is
// on (the default); for tests and benchmarks.
void kernel_dispatch_avx512(bool on);
bool kernel_uses_avx512();

// The order of a transform of n points: the smallest k with 2^k >= n (0 for n <= 1).
inline int order_of(int n) {
    int order = 0;
    while ((1 << order) < n) ++order;
    return order;
}

// Creates the transform of length 2^order (no scaling in either direction). 0 on success, else
// nonzero with *setup null.
int fft_setup_create(fft_setup** setup, int order, fft_hint hint);
// Bytes of scratch memory one transform needs (always 0 with FFTW).
int fft_get_buf_size(const fft_setup* setup, int* bytes);
void fft_setup_free(fft_setup* setup);
int fft_order(const fft_setup* setup);

// Positive-exponent transform X[m] = sum_k x[k] exp(+2 pi i m k / L), unscaled; out of place, or
// in place when in == out. scratch may be null.
void fft_pos(const fft_setup* setup, const sample_t* in, sample_t* out, void* scratch);
// Eight consecutive positive-exponent transforms in one call: input rows and output rows lie L
// samples apart, out of place. For lengths up to 2^FFT_POS8_MAX_ORDER only: per 2^20 samples
// 0.58 against 2.65 ms at L = 8, 0.67 against 2.07 at 32, even at 256, slower above. Its bits
// equal eight fft_pos calls except at L = 64 and 128 (another decomposition).
void fft_pos8(const fft_setup* setup, const sample_t* in, sample_t* out);
// Negative-exponent transform in place, unscaled.
void fft_neg_inplace(const fft_setup* setup, sample_t* data, void* scratch);

// 32-byte aligned blocks; null on failure. Released with zelv_aligned_free.
void* zelv_aligned_malloc(size_t bytes);
void zelv_aligned_free(void* p);

// ---- de-chirp ------------------------------------------------------------------------------

// out[n] = in[n] * exp(+i pi rate t^2), t = n / sample_rate, for start <= n < start + count;
// n is the absolute sample index, so blocks can be de-chirped independently. chirp_index 0 copies.
// chirp_rate [Hz/s] is expected already rounded to single precision. flops += 12 * count
// (nothing for a copy). dechirp handles sixteen (AVX-512) or eight (AVX2) samples per step,
// dechirp4 four; same bits.
void dechirp(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start,
             int count, double sample_rate, double& flops);
void dechirp4(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate, int start,
              int count, double sample_rate, double& flops);
void dechirp_scalar(const sample_t* in, sample_t* out, int chirp_index, double chirp_rate,
                    int start, int count, double sample_rate, double& flops);

// dechirp of a pair with chirp index > 0 and, in the same pass, of its mirror pair (the negative
// index and rate): mirror[i] gets what dechirp with -chirp_rate gives sample start + i, bit for
// bit. flops += 12 * count, for the first pair only; the mirror pair counts its share with
// count_dechirp when it uses the samples. Faster than two de-chirps with AVX2 or AVX-512 only.
void dechirp_with_mirror(const sample_t* in, sample_t* out, sample_t* mirror, double chirp_rate, int start, int count,
                         double sample_rate, double& flops);
// What a de-chirp of count samples adds to flops.
void count_dechirp(int count, double& flops);

// ---- power and statistics ------------------------------------------------------------------

struct power_stats {
    float max_power = 0.0f;   // largest power over bins 1..L-1 (0 when none is above 0)
    int max_bin = 0;          // its bin, the lowest among equals; 0 when none is above 0
    float mean_power = 0.0f;  // mean over all L bins, bin 0 included
};

// Overwrites the first L floats of data (L >= 4 transform outputs) with the power row and returns
// its statistics. flops += 3 * L.
power_stats power_and_stats(sample_t* data, int L, double& flops);
// The same statistics and count; data is not modified.
power_stats power_stats_only(const sample_t* data, int L, double& flops);
// Eight rows at once (row r at rows + r * stride samples): out[r] is what power_and_stats (store)
// or power_stats_only (not store) gives for row r; flops += 8 * 3 * L. Rows must not overlap
// (stride >= L). With AVX2 about twice as fast as eight single calls for L = 8 (0.67 against
// 1.39 ms per 2^20 samples) and up to L = 32 (0.45 against 0.59), slower from L = 64 on;
// pairs with fft_pos8.
void power_stats_rows8(sample_t* rows, int stride, int L, bool store, power_stats out[8], double& flops);
power_stats power_and_stats_scalar(sample_t* data, int L, double& flops);
power_stats power_stats_only_scalar(const sample_t* data, int L, double& flops);

// ---- transposition -------------------------------------------------------------------------

// dst[b * nffts + r] = row r, bin b, for r = 0..7 and b = 0..L-1; row r starts at
// first_row + r * stride (floats). dst points at PowerSpectrum + the first transform's index.
void transpose_rows(const float* first_row, int stride, int L, float* dst, int nffts);
void transpose_rows_scalar(const float* first_row, int stride, int L, float* dst, int nffts);

// ---- baseline smoothing --------------------------------------------------------------------

// Flattens the passband in place: each whole chunk of C samples is transformed, every bin divided
// by sqrt(0.5 * running mean power of B neighbouring bins) and transformed back (scaled by 1/C);
// the last N mod C samples stay unchanged. The transform and work arrays are cached by C across
// calls. Returns 0; ends the process with status 1 when the power array cannot be allocated.
int v_BaseLineSmooth(sample_t* samples, int N, int B, int C, double& flops);
