// SPDX-License-Identifier: GPL-3.0-or-later
// Work unit header presets of the generator and the signals some of them inject.
#pragma once

#include <string>
#include <vector>

#include "records/header_records.h"
#include "zvgen/synth.h"

struct preset {
    workunit_header header;
    std::vector<injected_signal> signals;  // injected unless the command line clears them
};

// Names of the presets, in the order the help lists them.
extern const char* const preset_names[5];

// Fills out with the named preset; false for an unknown name.
bool make_preset(const std::string& name, preset& out);

// Fills data_desc.coords with a straight track from (start_ra, start_dec) to (end_ra, end_dec)
// over the recording (nsamples / subband sample rate seconds from time_recorded_jd).
void make_track(workunit_header& h);
