// SPDX-License-Identifier: GPL-3.0-or-later
// The truth file: what zvgen injected and where the analysis should report it, as JSON for
// zvres check and for people's own scripts.
#pragma once

#include <string>

#include "records/header_records.h"
#include "zvgen/synth.h"

// The JSON text for the signals injected into a work unit with header h and samples from p.
std::string truth_text(const workunit_header& h, const synth_params& p, const std::vector<injected_signal>& signals);
