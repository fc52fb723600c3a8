// SPDX-License-Identifier: GPL-3.0-or-later
// Recordings for zvsplit: a band of several sub-bands at the preset's sub-band rate, noise plus
// signals at sky frequencies, as a SigMF pair or a GUPPI RAW file, and their truth file.
#pragma once

#include <string>
#include <vector>

#include "records/header_records.h"
#include "zvgen/synth.h"

struct recording_params {
    std::string format;                 // sigmf or guppi
    std::string datatype = "cf32_le";   // SigMF: cf32_le, ci16_le or ci8
    int subbands = 4;                   // per stream (per coarse channel of a GUPPI file)
    int channels = 1;                   // GUPPI coarse channels
    bool reversed = false;              // GUPPI: a mirrored band, OBSBW negative
    double centre = 0.0;                // sky frequency of the band's centre [Hz]
    double subband_rate = 0.0;
    int unit_samples = 0;               // per sub-band: the recording holds one unit of them
    double start_jd = 0.0;
    double ra = 0.0, dec = 0.0;         // [hours], [degrees]
    double beam_width = 0.0;            // [degrees]: a Gaussian's width in a drift scan
    double noise = 1.0;
    uint64_t seed = 1;
};

// Samples per stream: one unit per sub-band and room for the filter bank's start-up.
int recording_samples(const recording_params& r);

// Writes the recording (PATH.sigmf-meta and PATH.sigmf-data, or the GUPPI file PATH). The
// signals' freq is their offset from the band's centre [Hz]. False, after a message, when a
// file was not written.
bool write_recording(const std::string& path, const recording_params& r, const std::vector<injected_signal>& signals);

// The truth file of a recording: each signal's kind and where the analysis of the unit that
// holds it should report it, at its sky frequency.
std::string recording_truth_text(const recording_params& r, const std::vector<injected_signal>& signals);
