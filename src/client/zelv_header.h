// SPDX-License-Identifier: GPL-3.0-or-later
// The work unit header: read from the work unit file into a workunit_header record and
// condensed into swi, the values the analysis reads.
#pragma once

#include <cstdio>
#include <vector>

#include "records/header_records.h"

// swi.data_type values, from splitter_cfg.data_type.
enum {
    DATA_TYPE_NONE = 0,
    DATA_ASCII = 1,       // "ascii": one sample per text line
    DATA_ENCODED = 2,     // "encoded": packed two-bit samples in an encoded "data" element
    DATA_SUN_BINARY = 3,  // "sun_binary": read like "encoded"
};

// The work unit info: one global instance, filled by zelv_parse_wu_header.
struct workunit_info {
    int data_type = DATA_TYPE_NONE;
    int nsamples = 0;                  // complex samples in the data
    int bits_per_sample = 0;
    double subband_sample_rate = 0.0;  // complex samples per second
    double subband_base = 0.0;         // [Hz]
    int ifft_len = 0;
    double time_recorded_jd = 0.0;     // Julian date of the recording
    double angle_range = 0.0;          // [degrees]
    double true_angle_range = 0.0;     // [degrees]
    double beam_width = 0.0;           // [degrees]
    std::vector<coordinate_t> coords;  // telescope pointing over time
    int num_positions = 0;             // entries of coords
    analysis_config analysis_cfg;
    workunit_header* header = nullptr;  // the parsed header, owned by zelv_header.cpp
};

extern workunit_info swi;

// Reads the header from the current position of f (from the first line piece holding
// "<workunit_header" through the piece holding "</workunit_header", in 256-byte pieces), leaves f
// after it, replaces the parsed header and fills swi. Returns 0; raises zelv_error -6
// "!swi.data_type || !found || !swi.nsamples" when the data type is unknown or nsamples is 0.
int zelv_parse_wu_header(FILE* f);
