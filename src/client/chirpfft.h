// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis plan: every (chirp rate, transform length) pair the walk analyses, in the order
// the walk and the checkpoint's pair index rely on.
#pragma once

#include <cstdint>

// One plan entry.
struct ChirpFftPair {
    double chirp_rate;     // [Hz/s], a multiple of the plan's chirp resolution
    int32_t chirp_index;   // chirp_rate / resolution; equal indices share one de-chirped copy
    int32_t fft_len;       // transform length [samples], one of fft_len_table's lengths
    int32_t gauss_search;  // 1: the Gaussian search runs on this pair
    int32_t pulse_search;  // 1: the pulse search runs on this pair
};

// The analysed transform lengths, ascending: entry i is 2^orders[i].
struct fft_len_table_t {
    int count = 0;
    int lengths[32] = {};  // [samples]
    int orders[32] = {};   // log2 of lengths[i]
};

extern fft_len_table_t fft_len_table;

// The plan (a malloc'd array released with free() by its owner, the walk) and its length.
extern ChirpFftPair* ChirpFftPairs;
extern int num_cfft;

constexpr int MALLOC_FAILED = -4;

// Fills fft_len_table from a bit mask of lengths (bit b set: length 2^b), bits from 0 upwards.
void fill_fft_len_table(int analysis_fft_lengths);

// Builds the plan from swi and fft_len_table: stores the new array through pairs and the plan's
// chirp resolution [Hz/s] through chirp_res, and returns the number of pairs (MALLOC_FAILED when
// the array cannot be allocated). Raises zelv_error -6 when a chirp step comes out zero, negative
// or not finite, since the chirp values would then never advance.
int make_chirp_fft_pairs(ChirpFftPair** pairs, double* chirp_res);
