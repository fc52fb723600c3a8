// SPDX-License-Identifier: GPL-3.0-or-later
// The truth file: what zvgen injected and where the analysis should report it, as JSON for
// zvres check and for people's own scripts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/header_records.h"
#include "zvgen/synth.h"

// The signals' entries: kind, freq_offset, chirp, amplitude, their times, snr (the signal's
// energy in p's samples over the noise's power per complex sample), and expected: where the
// analysis reports each, freq = base + freq_offset at the start, jd0, of seconds of samples.
nlohmann::ordered_json truth_signals(const synth_params& p, const std::vector<injected_signal>& signals, double base,
                                     double jd0, double seconds);

// The JSON text for the signals injected into a work unit with header h and samples from p.
std::string truth_text(const workunit_header& h, const synth_params& p, const std::vector<injected_signal>& signals);
