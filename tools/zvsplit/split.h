// SPDX-License-Identifier: GPL-3.0-or-later
// The split itself: each stream of a recording through the channeliser and the quantiser into
// units of every sub-band, written as they fill, with the manifest kept up to date.
#pragma once

#include <string>

#include "records/header_records.h"
#include "zvsplit/manifest.h"
#include "zvsplit/recording.h"

struct split_options {
    std::string dir;
    int samples = 1 << 20;      // per unit
    int overlap = 0;            // samples a unit shares with the one before it
    double subband_rate = 0.0;  // complex samples per second of a sub-band
    bool progress = false;      // a live line on standard error
    int held_subbands = 0;      // sub-bands quantised per pass over a block (0: as many as fit
                                // in 128 MiB of the bank's outputs)
};

struct split_counts {
    int written = 0;         // units written by this run
    int kept = 0;            // units a run before this one had written
    double left_out = 0.0;   // seconds of the longest stream after its last whole unit
};

// The number of sub-bands a stream of this rate makes, or 0 when the rate is no whole multiple
// of the sub-band rate.
int subbands_of(double rate, double subband_rate);

// Splits every stream into units in o.dir, skipping those m already lists, and adds the new
// ones to m (and to DIR/manifest.json). False on a read or write failure, with why set (or
// empty when the failed write has said why).
bool split_recording(const recording& r, const workunit_header& preset_header, const split_options& o, manifest& m,
                     split_counts& counts, std::string& why);
