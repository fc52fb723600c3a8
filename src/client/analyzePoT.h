// SPDX-License-Identifier: GPL-3.0-or-later
// Power-over-time extraction: the parameters of the work unit, the slice geometry of the pulse
// and triplet searches, and the two-phase walk over a pair's frequency bins.
//
// Restart bookkeeping within a pair (wu_state.pot_activity / pot_freq):
//   0 / -1 -> 1 / b   after each Gaussian fit of bin b, then a checkpoint is offered
//   1 / b  -> 0 / -1  after the last Gaussian bin
//   0 / -1 -> 2 / b   after the slices of bin b, then a checkpoint is offered
//   2 / b  -> 0 / -1  after the last bin of the pulse and triplet phase
// A restart resumes the phase named by pot_activity at pot_freq; with 2 no Gaussian fit reruns.
#pragma once

#include "client/chirpfft.h"

struct pot_params_t {
    double wu_duration = 0.0;     // recording length [s]
    double slew_rate = 0.0;       // sky drift [degrees/s]
    double beam_rate = 0.0;       // beam widths crossed per second [1/s]
    int max_spectra = 0;          // spectra of the smallest transform length in the plan
    double gauss_sigma = 0.0;     // beam half width [Gaussian power-over-time bins]
    double gauss_sigma_sq = 0.0;  // gauss_sigma squared [bins^2]
    int gauss_offset_start = 0;   // first Gaussian centre tried [bins]
    int gauss_offset_stop = 0;    // gauss_pot_length - gauss_offset_start [bins]
};

extern pot_params_t pot_params;

// Time and counted operations of each search over the process, for the benchmarks. The
// triplet figures are those of the pulse and triplet phases that search triplets, less their
// pulse searches (so they include the slice copies).
struct pot_search_stats_t {
    double gauss_seconds = 0.0, gauss_flops = 0.0;
    double pulse_seconds = 0.0, pulse_flops = 0.0;
    double triplet_seconds = 0.0, triplet_flops = 0.0;
};

extern pot_search_stats_t pot_search_stats;
// The times are taken only when a benchmark turns this on: reading the time-stamp counter
// around every search costs about 2 % of a whole run.
extern bool pot_search_timing;

// Work arrays of the searches, allocated by the first analyze_pot and kept (64-byte aligned):
// gauss_pot_length floats for each of GAUSS_BATCH bins, and max_spectra floats plus 16 bytes.
extern float* GaussPoT;
extern float* PulsePoT;

// Computes pot_params from swi and the first num_pairs pairs of the plan; N is the sample count.
// With swi.true_angle_range 0 only wu_duration and max_spectra are set. Then refuses with -6,
// naming the field, a configuration whose power-over-time work cannot run safely: for a pair
// with the Gaussian search a gauss_pot_length that is not a positive multiple of 4 or, above the
// pair's spectra per bin, not a multiple of them; for a pulse or triplet pair an empty slice or a
// stride that is not positive; for a pulse pair a slice longer than pulse_max.
void setup_pot_params(int num_pairs, int N);

// Slice length and overlap [spectra] of the pulse and triplet searches for S spectra per bin.
void pulse_pot_geometry(int S, int* len, int* overlap);

// Slices per frequency bin for S spectra, slice length len and stride (> 0), and the start of
// slice k: k * stride, except that the last slice is moved back to end at S.
int pot_slice_count(int S, int len, int stride);
int pot_slice_start(int k, int S, int len, int stride);

// GaussPoT filling from one bin's S powers x into G cells: a copy (G == S), sums of S / G
// consecutive powers (G < S) or each power spread over G / S cells with linear interpolation
// weights (G > S). flops grows by S + G (sums) or 9 * G (spreading).
void fill_gauss_pot(const float* x, int S, float* out, int G, double& flops);

// Runs the Gaussian phase (bins 1 .. L-1, when pair->gauss_search) and the pulse and triplet
// phase (every slice of every bin) of one pair over the transposed powers (bin b's S = N / L
// powers start at b * S), advancing progress and offering a checkpoint after every bin.
// Returns 0; raises zelv_error on failure.
int analyze_pot(const float* transposed, int N, const ChirpFftPair* pair);
