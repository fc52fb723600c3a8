// SPDX-License-Identifier: GPL-3.0-or-later
// The signals of a result file as people look at them: one row per reported signal (and per
// best signal that was never reported), with its time in seconds from the start of the
// recording and its strength against the threshold it was tested with.
#pragma once

#include <string>
#include <vector>

#include "zvres/result_file.h"

// What the analysis measured each kind by, as the records hold it.
struct kind_measure {
    const char* kind;    // spike, gaussian, pulse, triplet
    const char* label;   // the quantity's name for people
};
extern const kind_measure kind_measures[4];

struct signal_row {
    const signal_element* element = nullptr;
    std::string kind;       // spike, gaussian, pulse, triplet
    int index = 0;          // 1-based position among the reported signals of its kind; 0 for a best
                            // signal that was never reported
    bool best = false;      // the best signal of its kind
    bool reported = true;   // written to the file as a signal (a best one may only be held)
    double t_offset = 0.0;  // [s] from the start of the recording
    double measure = 0.0;   // the kind's quantity (kind_measures)
    double threshold = 0.0; // the value of measure at the reporting threshold; 0 when unknown
    double ratio = 0.0;     // measure / threshold: 1 at the threshold; 0 when unknown
};

// The rows of r in file order, then the best signals that match no reported signal.
std::vector<signal_row> signal_rows(const result_file& r);

// The kind's quantity and its threshold, from the record and the header's analysis settings.
void measure_signal(const signal_element& s, const std::string& kind, const analysis_config& cfg,
                    double& measure, double& threshold);

// The recording's length [s]: nsamples / sub-band sample rate; 0 when the header lacks them.
double recording_seconds(const workunit_header& h);

// The kind of an element name ("best_pulse" -> "pulse").
std::string base_kind(const std::string& element_name);

// An all-zero best record: the holder never took a signal.
bool is_empty_record(const signal_element& s);
