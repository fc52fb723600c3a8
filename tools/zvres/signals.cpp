// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/signals.h"

#include <cmath>

// Turns the parsed elements of a result file into one row per signal, with its time offset and its
// strength relative to the threshold. signal_rows numbers the reported signals first, then ties
// each best_ element to an identical reported one or appends it as a row of its own, and fills in
// the measured values last. The order of this table also fixes which counter each kind uses there.
const kind_measure kind_measures[4] = {
    {"spike", "power"},
    {"gaussian", "peak power"},
    {"pulse", "signal-to-noise ratio"},
    {"triplet", "power"},
};

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;

// Compares position by position and exactly, without tolerance. Both elements come from the same
// reader, so equal records list their fields in the same order.
bool same_fields(const signal_element& a, const signal_element& b) {
    if (a.fields.size() != b.fields.size()) return false;
    for (size_t i = 0; i < a.fields.size(); ++i) {
        const field_value& x = a.fields[i];
        const field_value& y = b.fields[i];
        if (x.name != y.name || x.is_pot != y.is_pot || x.number != y.number || x.pot != y.pot) return false;
    }
    return true;
}

}  // namespace

std::string base_kind(const std::string& element_name) {
    return element_name.rfind("best_", 0) == 0 ? element_name.substr(5) : element_name;
}

// A pot counts as filled as soon as it holds a byte, even a zero one. An element without fields
// counts as empty.
bool is_empty_record(const signal_element& s) {
    for (const field_value& f : s.fields) {
        if (f.is_pot ? !f.pot.empty() : f.number != 0.0) return false;
    }
    return true;
}

double recording_seconds(const workunit_header& h) {
    const double rate = h.subband_desc.sample_rate;
    // 1048576 samples at 9765.625 per second give about 107.37 s. A zero or nan rate fails the
    // test and gives 0.
    return rate > 0 ? h.group_info.data_desc.nsamples / rate : 0.0;
}

// Spikes: power in units of the spectrum's mean against spike_thresh. Gaussians: the fitted
// height above the local mean, in units of that mean, against gauss_peak_power_thresh. Pulses:
// the folded profile's signal-to-noise ratio against the threshold the record carries. Triplets:
// the pulses' power in units of the mean against triplet_thresh.
void measure_signal(const signal_element& s, const std::string& kind, const analysis_config& cfg,
                    double& measure, double& threshold) {
    if (kind == "spike") {
        measure = s.get("peak_power");
        threshold = cfg.spike_thresh;
    } else if (kind == "gaussian") {
        const double mean = s.get("mean_power");
        // A peak of 7 over a mean of 2 gives 3.5; a mean that is not positive gives 0 instead of a
        // division by zero.
        measure = mean > 0 ? s.get("peak_power") / mean : 0.0;
        threshold = cfg.gauss_peak_power_thresh;
    } else if (kind == "pulse") {
        measure = s.get("snr");
        threshold = s.get("thresh");
    } else {
        measure = s.get("peak_power");
        threshold = cfg.triplet_thresh;
    }
}

// The rows point into r.signals, so r must outlive them unchanged. Best elements are set aside
// until the reported rows exist, so a match doesn't depend on which comes first in the file.
std::vector<signal_row> signal_rows(const result_file& r) {
    const analysis_config& cfg = r.header.group_info.analysis_cfg;
    const double jd0 = r.header.group_info.data_desc.time_recorded_jd;
    std::vector<signal_row> rows;
    std::vector<const signal_element*> bests;
    int counts[4] = {};
    for (const signal_element& s : r.signals) {
        if (s.kind.rfind("best_", 0) == 0) {
            bests.push_back(&s);
            continue;
        }
        signal_row row;
        row.element = &s;
        row.kind = s.kind;
        for (int k = 0; k < 4; ++k)
            if (row.kind == kind_measures[k].kind) row.index = ++counts[k];
        rows.push_back(row);
    }
    for (const signal_element* b : bests) {
        // A zero-filled holder gets no row.
        if (is_empty_record(*b)) continue;
        const std::string kind = base_kind(b->kind);
        bool matched = false;
        for (signal_row& row : rows) {
            // The first identical row takes the mark; later duplicates of it stay unmarked.
            if (row.kind == kind && same_fields(*row.element, *b)) {
                row.best = matched = true;
                break;
            }
        }
        if (matched) continue;
        signal_row row;
        row.element = b;
        row.kind = kind;
        row.best = true;
        row.reported = false;
        rows.push_back(row);
    }
    // Runs after the unmatched best signals are appended, so those rows get their values too.
    for (signal_row& row : rows) {
        // Times are Julian dates in days: a difference of 0.0005 becomes 43.2 s. Without a header
        // there is no start to subtract, so the offset stays 0.
        row.t_offset = r.has_header ? (row.element->get("time") - jd0) * SECONDS_PER_DAY : 0.0;
        measure_signal(*row.element, row.kind, cfg, row.measure, row.threshold);
        // A measure of 30 against a threshold of 24 gives 1.25. A threshold that is not positive
        // or a measure that is not finite gives 0, which stands for unknown.
        row.ratio = row.threshold > 0 && std::isfinite(row.measure) ? row.measure / row.threshold : 0.0;
    }
    return rows;
}
