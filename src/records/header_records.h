// SPDX-License-Identifier: GPL-3.0-or-later
// Record types of the work unit header, and the result record that signals reference.
// Each field is an element named as the member; text members hold capacity - 1 characters.
#pragma once

#include <cstdint>
#include <vector>

#include "records/encodings.h"
#include "records/record.h"

// Telescope pointing at one moment.
struct coordinate_t {
    static constexpr const char* type_name = "coordinate_t";
    double time = 0.0;  // Julian date
    double ra = 0.0;    // right ascension [hours]
    double dec = 0.0;   // declination [degrees]

    template <class V> void fields(V& v) {
        v("time", time);
        v("ra", ra);
        v("dec", dec);
    }
};

// One chirp range of the analysis plan.
struct chirp_parameter_t {
    static constexpr const char* type_name = "chirp_parameter_t";
    double chirp_limit = 0.0;  // largest |chirp rate| of the range [Hz/s]
    int fft_len_flags = 0;     // bit i set: analyse transform length 2^i here

    template <class V> void fields(V& v) {
        v("chirp_limit", chirp_limit);
        v("fft_len_flags", fft_len_flags);
    }
};

struct subband_description_t {
    int number = 0;
    double center = 0.0;       // [Hz]
    double base = 0.0;         // [Hz]
    double sample_rate = 0.0;  // complex samples per second

    template <class V> void fields(V& v) {
        v("number", number);
        v("center", center);
        v("base", base);
        v("sample_rate", sample_rate);
    }
};

struct data_description_t {
    double start_ra = 0.0;          // [hours]
    double start_dec = 0.0;         // [degrees]
    double end_ra = 0.0;            // [hours]
    double end_dec = 0.0;           // [degrees]
    double true_angle_range = 0.0;  // [degrees]
    char time_recorded[255] = {};
    double time_recorded_jd = 0.0;  // Julian date of the recording
    int nsamples = 0;               // complex samples in the data
    std::vector<coordinate_t> coords;

    template <class V> void fields(V& v) {
        v("start_ra", start_ra);
        v("start_dec", start_dec);
        v("end_ra", end_ra);
        v("end_dec", end_dec);
        v("true_angle_range", true_angle_range);
        v("time_recorded", time_recorded);
        v("time_recorded_jd", time_recorded_jd);
        v("nsamples", nsamples);
        v("coords", coords);
    }
};

struct tape {
    int64_t id = 0;
    char name[20] = {};
    double start_time = 0.0;
    double last_block_time = 0.0;
    int last_block_done = 0;
    int missed = 0;
    int tape_quality = 0;
    int sb_id = 0;

    template <class V> void fields(V& v) {
        v.id(id);
        v("name", name);
        v("start_time", start_time);
        v("last_block_time", last_block_time);
        v("last_block_done", last_block_done);
        v("missed", missed);
        v("tape_quality", tape_quality);
        v("sb_id", sb_id);
    }
};

struct receiver_config {
    int64_t id = 0;
    int s4_id = 0;
    char name[255] = {};
    double beam_width = 0.0;   // [degrees]
    double center_freq = 0.0;  // [Hz]
    double latitude = 0.0;     // [degrees]
    double longitude = 0.0;    // [degrees]
    double elevation = 0.0;    // [m]
    double diameter = 0.0;     // [m]
    double az_orientation = 0.0;
    encoded_array<float> az_corr_coeff;
    encoded_array<float> zen_corr_coeff;

    template <class V> void fields(V& v) {
        v.id(id);
        v("s4_id", s4_id);
        v("name", name);
        v("beam_width", beam_width);
        v("center_freq", center_freq);
        v("latitude", latitude);
        v("longitude", longitude);
        v("elevation", elevation);
        v("diameter", diameter);
        v("az_orientation", az_orientation);
        v("az_corr_coeff", az_corr_coeff);
        v("zen_corr_coeff", zen_corr_coeff);
    }
};

struct recorder_config {
    int64_t id = 0;
    char name[64] = {};
    int bits_per_sample = 0;
    double sample_rate = 0.0;  // [samples/s]
    int beams = 0;
    double version = 0.0;

    template <class V> void fields(V& v) {
        v.id(id);
        v("name", name);
        v("bits_per_sample", bits_per_sample);
        v("sample_rate", sample_rate);
        v("beams", beams);
        v("version", version);
    }
};

struct splitter_config {
    int64_t id = 0;
    double version = 0.0;
    char data_type[64] = {};  // "ascii", "encoded" or "sun_binary"
    int fft_len = 0;
    int ifft_len = 0;
    char filter[64] = {};
    char window[64] = {};

    template <class V> void fields(V& v) {
        v.id(id);
        v("version", version);
        v("data_type", data_type);
        v("fft_len", fft_len);
        v("ifft_len", ifft_len);
        v("filter", filter);
        v("window", window);
    }
};

// The analysis configuration; the analysis names its values by these tags. Powers are in units of
// the mean power of the row or slice they are compared in; lengths of power-over-time arrays and
// slices are counted in spectra (one per transform of the pair).
struct analysis_config {
    int64_t id = 0;
    double spike_thresh = 0.0;              // reporting threshold of a spike [mean powers]
    int spikes_per_spectrum = 0;            // spikes taken from each power row
    double gauss_null_chi_sq_thresh = 0.0;  // least reduced chi-square of a flat line to report
    double gauss_chi_sq_thresh = 0.0;       // largest reduced chi-square of a Gaussian fit
    double gauss_power_thresh = 0.0;        // least maximum of a normalised array to fit [mean powers]
    double gauss_peak_power_thresh = 0.0;   // least fitted peak to report [mean powers]
    int gauss_pot_length = 0;               // cells of the Gaussian's power-over-time array [bins]
    double pulse_thresh = 0.0;              // significance of a pulse, as a negative log-probability
    double pulse_display_thresh = 0.0;      // display threshold between the mean (0) and the threshold (1)
    int pulse_max = 0;                      // longest slice searched for pulses [spectra]
    int pulse_min = 0;                      // shortest slice searched for pulses [spectra]
    int pulse_fft_max = 0;                  // longest transform searched for pulses [bins]
    int pulse_pot_length = 0;               // cells of a pulse's display profile
    double triplet_thresh = 0.0;            // least power of each triplet pulse [mean powers]
    int triplet_max = 0;                    // longest slice searched for triplets [spectra]
    int triplet_min = 0;                    // shortest slice searched for triplets [spectra]
    int triplet_pot_length = 0;             // cells of a triplet's display profile
    double pot_overlap_factor = 0.0;        // overlap of consecutive slices [fraction of a beam's spectra]
    double pot_t_offset = 0.0;              // Gaussian centres kept this far from the ends [Gaussian sigmas]
    double pot_min_slew = 0.0;              // sky drift range for the Gaussian search [degrees/s]
    double pot_max_slew = 0.0;              // [degrees/s]
    double chirp_resolution = 0.0;          // chirp step [Hz/s] = chirp_resolution / (t_int [s] * t_fft [s])
    int analysis_fft_lengths = 0;           // bit i set: transform length 2^i is analysed
    int bsmooth_boxcar_length = 0;          // baseline smoothing window [samples]
    int bsmooth_chunk_size = 0;             // baseline smoothing block [samples], a power of two
    std::vector<chirp_parameter_t> chirps;
    double pulse_beams = 0.0;               // slice length for pulses and triplets [beam widths]
    int max_signals = 0;                    // signal records of all kinds a result may hold
    int max_spikes = 0;
    int max_gaussians = 0;
    int max_pulses = 0;
    int max_triplets = 0;
    int keyuniq = 0;
    double credit_rate = 0.0;               // credit multiplier; 0 keeps the program's own
    // The slice mean of the pulse search: 0 the mean of all values, 1 the robust mean of the
    // lowest 90 % (client/pulsefind_mean.h). Written only when set.
    int robust_slice_mean = 0;

    template <class V> void fields(V& v) {
        v.id(id);
        v("spike_thresh", spike_thresh);
        v("spikes_per_spectrum", spikes_per_spectrum);
        v("gauss_null_chi_sq_thresh", gauss_null_chi_sq_thresh);
        v("gauss_chi_sq_thresh", gauss_chi_sq_thresh);
        v("gauss_power_thresh", gauss_power_thresh);
        v("gauss_peak_power_thresh", gauss_peak_power_thresh);
        v("gauss_pot_length", gauss_pot_length);
        v("pulse_thresh", pulse_thresh);
        v("pulse_display_thresh", pulse_display_thresh);
        v("pulse_max", pulse_max);
        v("pulse_min", pulse_min);
        v("pulse_fft_max", pulse_fft_max);
        v("pulse_pot_length", pulse_pot_length);
        v("triplet_thresh", triplet_thresh);
        v("triplet_max", triplet_max);
        v("triplet_min", triplet_min);
        v("triplet_pot_length", triplet_pot_length);
        v("pot_overlap_factor", pot_overlap_factor);
        v("pot_t_offset", pot_t_offset);
        v("pot_min_slew", pot_min_slew);
        v("pot_max_slew", pot_max_slew);
        v("chirp_resolution", chirp_resolution);
        v("analysis_fft_lengths", analysis_fft_lengths);
        v("bsmooth_boxcar_length", bsmooth_boxcar_length);
        v("bsmooth_chunk_size", bsmooth_chunk_size);
        v("chirps", chirps);
        v("pulse_beams", pulse_beams);
        v("max_signals", max_signals);
        v("max_spikes", max_spikes);
        v("max_gaussians", max_gaussians);
        v("max_pulses", max_pulses);
        v("max_triplets", max_triplets);
        v("keyuniq", keyuniq);
        v("credit_rate", credit_rate);
        v.sparse("robust_slice_mean", robust_slice_mean);
    }
};

struct workunit_grp {
    int64_t id = 0;
    tape tape_info;
    char name[64] = {};
    data_description_t data_desc;
    receiver_config receiver_cfg;
    recorder_config recorder_cfg;
    splitter_config splitter_cfg;
    analysis_config analysis_cfg;
    int sb_id = 0;

    template <class V> void fields(V& v) {
        v.id(id);
        v.ref("tape_info", tape_info);
        v("name", name);
        v("data_desc", data_desc);
        v.ref("receiver_cfg", receiver_cfg);
        v.ref("recorder_cfg", recorder_cfg);
        v.ref("splitter_cfg", splitter_cfg);
        v.ref("analysis_cfg", analysis_cfg);
        v("sb_id", sb_id);
    }
};

// The work unit header, written under the tag "workunit_header".
struct workunit_header {
    int64_t id = 0;
    char name[64] = {};
    workunit_grp group_info;
    subband_description_t subband_desc;
    // Read from the first sb_id inside the element, which is tape_info's (it comes first).
    int64_t sb_id = 0;

    template <class V> void fields(V& v) {
        v.id(id);
        v("name", name);
        v.ref("group_info", group_info);
        v("subband_desc", subband_desc);
        v("sb_id", sb_id);
    }
};

// The result a signal belongs to; this program creates none of its own.
struct result {
    int64_t id = 0;
    int64_t grelt_result = 0;
    workunit_header wuid;
    double received = 0.0;
    int hostid = 0;
    int versionid = 0;
    int return_code = 0;
    int overflow = 0;
    int reserved = 0;
    int64_t sb_id = 0;

    template <class V> void fields(V& v) {
        v.id(id);
        v("grelt_result", grelt_result);
        v.ref("wuid", wuid);
        v("received", received);
        v("hostid", hostid);
        v("versionid", versionid);
        v("return_code", return_code);
        v("overflow", overflow);
        v("reserved", reserved);
        v("sb_id", sb_id);
    }
};
