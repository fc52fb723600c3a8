// SPDX-License-Identifier: GPL-3.0-or-later
// The report page: one self-contained HTML file (pictures embedded, no script, no network) with
// the work unit's essentials, the counts, the best signals, the candidates and the pictures.
#pragma once

#include <string>
#include <vector>

#include "zvres/candidates.h"
#include "zvres/check.h"
#include "zvres/signals.h"

// With truth, the pictures mark the injected signals.
std::string report_html(const std::string& path, const result_file& r, const std::vector<signal_row>& rows,
                        const std::vector<candidate>& cands, const std::vector<injected>& truth = {});
