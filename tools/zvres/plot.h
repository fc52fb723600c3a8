// SPDX-License-Identifier: GPL-3.0-or-later
// The pictures of a result file: all signals over time and frequency, the candidates over
// frequency and chirp rate, and one signal's profile (a Gaussian's power over time with its fit,
// a pulse's folded profile, a triplet's three pulses), each with its threshold.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "zvres/candidates.h"
#include "zvres/check.h"
#include "zvres/signals.h"

// A picture, drawn on whatever surface it is given (chart.h writes it as PNG and SVG). The
// drawings keep references to r, rows and cands: those must outlive them.
using drawing = std::function<void(cairo_t*)>;

// With truth (zvgen --truth), each injected signal is marked where the analysis should report it,
// as a ring in its kind's colour.
drawing plot_signals(const result_file& r, const std::vector<signal_row>& rows,
                     const std::vector<injected>& truth = {});
drawing plot_candidates(const result_file& r, const std::vector<candidate>& cands,
                        const std::vector<injected>& truth = {});
// False (why says so) for a signal that carries no profile: spikes, and pulses whose profile was
// too long to be kept.
bool plot_profile(const result_file& r, const signal_row& row, drawing& out, std::string& why);

// The file name of a signal's profile picture: best_pulse, or pulse_12.
std::string profile_name(const signal_row& row);
