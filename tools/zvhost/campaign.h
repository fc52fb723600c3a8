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
    // A cluster: the units without a whole result submitted as one Slurm job array, each
    // array task a campaign of one unit (task) in a slot under node_dir, its checkpoint
    // kept in the campaign directory.
    bool slurm = false;
    bool script_only = false;   // write the job script, submit nothing
    int cpus_per_task = 1;
    std::string time_limit;     // Slurm's time format (empty: the partition's default)
    std::string partition;      // empty: the cluster's default
    std::string sbatch = "sbatch";
    std::string task;           // NAME: run this unit alone, as an array task
    std::string node_dir;       // the task's node-local directory (empty: TMPDIR or /tmp)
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

// Writes the job array script for the units without a whole result and submits it (unless
// script_only). 0, or 1 after a message.
int submit_campaign(const campaign_config& cfg);

// Whether a unit's name can go into a job script as it is (letters, digits, ._+-).
bool plain_name(const std::string& name);

// Whether path holds a whole result file.
bool whole_result(const std::string& path, std::string& why);

// Runs the campaign to its end or to a stop request. 0 when every unit is done and its result
// whole, 1 otherwise (a unit failed, a result is not whole, the campaign could not run).
int run_campaign(const campaign_config& cfg);
