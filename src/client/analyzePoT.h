// Power-over-time parameters of the work unit and the slice geometry of the pulse and triplet
// searches.
#pragma once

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

// Computes pot_params from swi and the first num_pairs pairs of the plan; N is the sample count.
// With swi.true_angle_range 0 only wu_duration and max_spectra are set.
void setup_pot_params(int num_pairs, int N);

// Slice length and overlap [spectra] of the pulse and triplet searches for S spectra per bin.
void pulse_pot_geometry(int S, int* len, int* overlap);
