// SPDX-License-Identifier: GPL-3.0-or-later
// Injected signals against what the analysis found: the truth file zvgen --truth writes, and
// the match of each injected signal with a candidate.
//
// A truth file is JSON: {"signals": [{"kind": K, "expected": {"freq": F, "chirp_rate": C, ...},
// ...}, ...], ...}; F is where the analysis reports the signal [Hz, absolute, at the start of the
// recording], C its drift [Hz/s]. An injected signal is found when a candidate holds a signal of
// its kind that the candidate rule (zvres --help) puts at the same source as (F, C).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "zvres/candidates.h"

struct injected {
    std::string kind;         // spike, gaussian, pulse, triplet
    double freq = 0.0;        // expected freq [Hz]
    double chirp_rate = 0.0;  // expected chirp rate [Hz/s]
    double snr = 0.0;         // as the truth file gives it (0 when absent)
    double t_offset = NAN;    // expected time [s from the start of the recording]; nan when absent
    double detection_freq = NAN;  // expected frequency at that time [Hz]; nan when absent
};

// Reads a truth file. False with why set ("FILE:LINE: ...") when it does not parse or lacks a field.
bool read_truth(const std::string& path, std::vector<injected>& out, std::string& why);

// The strongest candidate that holds the injected signal, or null.
const candidate* match_injected(const injected& s, const std::vector<candidate>& candidates, const resolution& res);
