// SPDX-License-Identifier: GPL-3.0-or-later
// The units of a split recording as zvsplit's manifest lists them, and the check of injected
// signals across their results: each signal must be found in the unit that holds its sky
// frequency, and in no other.
#pragma once

#include <string>
#include <vector>

#include "zvres/check.h"

struct split_unit {
    std::string name;            // the work unit header's name
    std::string file;
    int subband = 0;
    double low = 0.0, high = 0.0;  // sky frequencies [Hz]
    double start = 0.0;          // Julian date of the first sample
    double duration = 0.0;       // [s]
};

// Reads DIR/manifest.json as zvsplit writes it. False with why set.
bool read_split_manifest(const std::string& path, std::vector<split_unit>& out, std::string& why);

// The unit of a manifest whose header name is name; null when none.
const split_unit* unit_named(const std::vector<split_unit>& units, const std::string& name);

// The manifest beside a result file that is named after one of its units (DIR/NAME.result.zvn
// or DIR/NAME_..., DIR/NAME-... beside DIR/manifest.json), and that unit, also the header's
// name. False when there is none such: nothing is said then.
bool manifest_beside(const std::string& result_path, const std::string& header_name, std::string& manifest_path,
                     split_unit& unit);

// The recording's start in a truth file (recording.time_recorded_jd or work_unit.time_recorded_jd), 0 when absent.
double truth_start(const std::string& path);

// The unit whose sky band holds an injected signal at that unit's start, freq drifting from
// the recording's start; null when none.
const split_unit* unit_of(const injected& s, double recording_start, const std::vector<split_unit>& units);
