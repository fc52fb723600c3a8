// SPDX-License-Identifier: GPL-3.0-or-later
// zvhost: a local host that plays the client's side for one work unit. It prepares a slot and
// a project directory, writes the init data, creates the shared-memory block, starts the
// application in the slot, sends heartbeats and scripted control messages, and shows the
// progress the status messages report.
#pragma once

#include <string>
#include <vector>

// One scripted event: at `at` seconds after the application started, do `what`.
struct host_event {
    double at = 0;     // [s] since the start of the application
    std::string what;  // suspend, resume, quit, abort, heartbeat-stop, heartbeat-start
};

struct host_config {
    std::string workunit;          // the work unit file to run
    std::string slot;              // slot directory (created when missing)
    std::string project;           // project directory (created when missing)
    std::string program;           // the application
    std::vector<std::string> program_args;  // given to the application after its name
    double checkpoint_period = 60;  // [s]
    double status_period = 1;       // [s]
    double wu_cpu_time = 0;         // [s] CPU time of earlier runs
    bool write_init_data = true;    // false: the application runs stand-alone
    bool create_shm = true;         // false: init data names a block that does not exist
    bool plain = false;             // periodic lines even on a terminal
    std::string status_log;         // a line per status message goes there (empty: none)
    int campaign_host = 0;          // the campaign host's process id: its end is a quit (0: none)
    std::vector<host_event> events;
};

// Parses "SECONDS:EVENT". False (with a message in err) on a malformed text or unknown event.
bool parse_event(const std::string& text, host_event& ev, std::string& err);

// Lays out the slot and project directories, the link files and "init_data.xml" (when asked).
// 0, or -1 with a message on standard error.
int prepare_slot(const host_config& cfg, const std::string& comm_obj_name);

// Runs the application to its end. Returns the process's exit status as the system reports
// it: 0..255 or 128 + the signal that ended it on Linux, the whole 32-bit code on Windows.
int run_host(const host_config& cfg);

// What an exit status means, for the closing line.
std::string exit_status_meaning(int status);

// "h:mm:ss" for a duration in seconds ("-" when unknown).
std::string format_duration(double seconds);

// The last n lines of a text file (fewer when it has fewer), read from its last 4 KiB.
std::vector<std::string> last_lines(const std::string& path, size_t n);
