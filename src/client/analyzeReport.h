// SPDX-License-Identifier: GPL-3.0-or-later
// Signal reporting: turns a search's candidate into a complete signal record, keeps the best
// candidate of each kind, enforces the overall signal limit and appends records to outfile.
//
// Invariants:
//   1. signal_count is the number of signal records appended to outfile by this work unit run,
//      restored across restarts by the state file; the per-kind counters count this process only.
//   2. The four holders exist from the first reset_best_signals on; a holder is replaced only by
//      a candidate with a strictly higher score (the earlier of two equal candidates stays).
//   3. A refused signal (limit reached) raises -9 after the holder update, never before.
#pragma once

#include <vector>

#include "records/signal_records.h"

// A spike and its place in the pair.
struct SPIKE_CANDIDATE {
    spike signal;
    double score = 0.0;  // log10(0.025 * peak_power), 0 when that argument is not positive
    int bin = 0;         // frequency bin [bins] in its transform
    int fft_ind = 0;     // transform index (time step) within the pair
};

// A Gaussian and its place in the power-over-time array.
struct GAUSS_CANDIDATE {
    gaussian signal;
    double score = 0.0;                 // fit score
    double display_power_thresh = 0.0;  // held in best_gaussian only; copies never overwrite it
    int bin = 0;                        // frequency bin [bins] of the power-over-time array
    int fft_ind = 0;                    // centre of the Gaussian [power-over-time bins]
};

// A pulse with its display arrays (pulse_pot_length floats, zero-filled, written to no file).
struct PULSE_INFO {
    pulse signal;
    double score = 0.0;  // snr / thresh
    int freq_bin = 0;    // frequency bin [bins]
    int time_bin = 0;    // time position handed over by the pulse search [bins]
    std::vector<float> pot_min;
    std::vector<float> pot_max;

    PULSE_INFO() = default;
    // Allocates both arrays zero-filled; raises -4 when that fails.
    explicit PULSE_INFO(int pot_length);
};

// A triplet with its display profile (triplet_pot_length cells, values 0 to 255).
struct TRIPLET_INFO {
    triplet signal;
    double score = 0.0;    // the triplet's power
    double bperiod = 0.0;  // period [power-over-time bins]
    int freq_bin = 0;      // frequency bin [bins]
    int tpotind0_0 = 0, tpotind0_1 = 0;  // first and last display cell of each pulse
    int tpotind1_0 = 0, tpotind1_1 = 0;
    int tpotind2_0 = 0, tpotind2_1 = 0;
    double time_bin = 0.0;  // middle pulse position [bins], 0.5 added
    double scale = 0.0;     // triplet_pot_length / power-over-time length
    std::vector<unsigned int> pot_min;
    std::vector<unsigned int> pot_max;

    TRIPLET_INFO() = default;
    // Allocates both arrays zero-filled; raises -4 when that fails.
    explicit TRIPLET_INFO(int pot_length);
};

extern SPIKE_CANDIDATE best_spike;
extern GAUSS_CANDIDATE best_gaussian;
extern PULSE_INFO best_pulse;
extern TRIPLET_INFO best_triplet;

extern int signal_count;  // signals of all kinds in the result file (saved in the state file)
extern int spike_count;   // per kind, written by this process (not saved)
extern int gaussian_count;
extern int pulse_count;
extern int triplet_count;

// Replaces the four holders by fresh ones: all numbers 0, arrays zero-filled with the configured
// pot lengths of swi.analysis_cfg, best_gaussian's score -12.0.
void reset_best_signals();

// Copies a candidate into a holder: the record and every field, arrays element by element into
// the holder's own arrays. For Gaussians the holder keeps its display_power_thresh.
void copy_candidate(SPIKE_CANDIDATE& holder, const SPIKE_CANDIDATE& c);
void copy_candidate(GAUSS_CANDIDATE& holder, const GAUSS_CANDIDATE& c);
void copy_candidate(PULSE_INFO& holder, const PULSE_INFO& c);
void copy_candidate(TRIPLET_INFO& holder, const TRIPLET_INFO& c);

// Append one signal to outfile (limit test, write, counters). They leave the holders alone.
// Return 0; raise -9 when the limit is reached, -3 when the write fails.
int result_spike(const SPIKE_CANDIDATE& c);
int result_gaussian(const GAUSS_CANDIDATE& c);

// Build a pulse / triplet candidate for the current pair, update the holder, and write the
// record when write is nonzero. Return 0 when nothing is written, else the length of the record
// text; raise -9 or -3 as above.
int ReportPulseEvent(float power, float mean_power, float period, int time_bin, int freq_bin,
                     float snr, float thresh, const float* folded_pot, float scale, int write);
int ReportTripletEvent(float power, float mean_power, float period, float mid, int slice_start,
                       int freq_bin, int n, const float* pot, int write);

// Hz of a transform bin; the top L / (2 * ifft_len) bins are the negative side of the band.
double bin_frequency(int bin, int fft_len);
// Detection frequency [Hz] after t_offset seconds at chirp_rate [Hz/s], folded into the band.
double chirped_frequency(double freq, double chirp_rate, double t_offset);
// Sky position at a Julian date, linearly inter- or extrapolated from swi.coords; ra in hours.
void interpolate_position(double time, double* ra, double* decl);
// Byte profile: in[i] / unit rounded to nearest (an exact half rounds down), clamped to 0..255.
void scale_to_bytes(const float* in, unsigned char* out, int n, float unit);
