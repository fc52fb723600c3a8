// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost campaign: the work units of a directory run on several slots at once, each by a
// `zvhost run` of its own, with a record of what is queued, running, done and failed that a
// restart goes on from.
#pragma once

#include <string>
#include <vector>

struct campaign_config {
    std::string units;       // the directory of work units (DIR/NAME.zvn)
    std::string results;     // OUT: OUT/NAME.result.zvn
    std::string state;       // the campaign directory: the record, a slot and project per unit
    std::string self;        // this zvhost, started once per unit
    std::string program;     // the application
    std::vector<std::string> program_args;
    int slots = 1;
    int attempts = 3;               // failed runs of a unit before it is given up
    double checkpoint_period = 60;  // [s]
    bool plain = false;
    bool check_only = false;  // check the results now, run nothing
};

// One unit's entry in the campaign's record.
struct campaign_unit {
    std::string name;        // NAME of DIR/NAME.zvn
    std::string state = "queued";  // queued, running, done, failed
    int attempts = 0;        // failed runs so far
    double seconds = 0;      // [s] wall time of its runs that ended, the unit's measured cost
};

// The record's text and back; false with why on a damaged record.
std::string record_text(const std::vector<campaign_unit>& units);
bool parse_record(const std::string& text, std::vector<campaign_unit>& out, std::string& why);

// The work units of a directory by name (NAME for NAME.zvn, results and temporaries left out).
std::vector<std::string> list_work_units(const std::string& dir);

// Runs the campaign to its end or to a stop request. 0 when every unit is done and its result
// whole, 1 otherwise (a unit failed, a result is not whole, the campaign could not run).
int run_campaign(const campaign_config& cfg);
