// SPDX-License-Identifier: GPL-3.0-or-later
// One work unit of a split: what the manifest says of it, its header and its file's text.
#pragma once

#include <string>
#include <vector>

#include "records/header_records.h"
#include "zvsplit/recording.h"

struct unit_info {
    std::string file;           // the name in the output directory
    std::string name;           // the header's name: file without ".zvn"
    std::string stream;         // the stream's label
    int stream_index = 0;
    int time_index = 0;         // the unit's place in its sub-band, from 0
    int subband = 0;            // the sub-band's number in the recording
    double centre = 0.0;        // sky frequency of the sub-band's centre [Hz]
    double base = 0.0;          // the header's base [Hz]
    double rate = 0.0;          // sub-band sample rate [Hz]
    double start_jd = 0.0;      // the unit's first sample
    double duration = 0.0;      // [s]
    double ra = 0.0, dec = 0.0; // at the unit's start
    int channel = -1, polarisation = -1;
};

// The splitter's own record of how it cut the band, for the splitter and recorder records.
struct split_facts {
    int channels = 1;      // sub-bands per stream
    int ifft_len = 8;      // the preset's: sets the band the analysis reports
};

// The sky position of a stream at a time, interpolated along its track (held at its ends).
track_point position_at(const std::vector<track_point>& track, double jd);

// The header of a unit: the preset's analysis configuration with everything else from the
// recording, the stream and the unit.
workunit_header unit_header(const workunit_header& preset_header, const recording& r, const stream& s,
                            const unit_info& u, int nsamples, const split_facts& f);

// The work unit file's text: the header, then the samples (packed two bits each, in stream
// order) as the encoded "data" element, their byte pairs swapped as the program reads them.
std::string unit_text(const workunit_header& h, std::vector<unsigned char> packed);
