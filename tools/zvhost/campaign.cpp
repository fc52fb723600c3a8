// SPDX-License-Identifier: GPL-3.0-or-later
// The campaign host: a queue of work units, N `zvhost run`s at a time, and the record that
// lets a killed campaign go on where it stopped. Each unit keeps its slot and project in the
// campaign directory, so a restart runs it from its own checkpoint; a unit counts as done only
// once its result, checked whole, is in the results directory.
#include "zvhost/campaign.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/platform.h"
#include "support/tool_output.h"
#include "zvhost/zvhost.h"
#include "zvres/result_file.h"

namespace {

std::atomic<int> stops{0};
void on_stop(platform::stop_request) { stops.fetch_add(1); }

const char* const RECORD_HEAD = "zvhost campaign record 1";
const char* const FINISH_MARKER = "grelt_finish_called";
const char* const SLOT_LOCK = "grelt_lockfile";
// A run that ended with 0 but without finishing (asked to quit, a slot still locked by the
// run of a killed campaign) is no failure; it waits this long before it starts again, and
// this many such ends in a row count as a failure.
const double REQUEUE_DELAY = 2;  // [s]
const int MAX_UNFINISHED = 20;
const size_t TAIL_LINES = 8;

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool make_dir(const std::string& path) {
    const int rc = platform::make_directory(path.c_str());
    if (rc == 0 || rc == -EEXIST) return true;
    fprintf(stderr, "zvhost: can't create %s: %s\n", path.c_str(), strerror(-rc));
    return false;
}

// What the campaign keeps of one unit while it runs.
struct unit_run {
    platform::child_process host;
    double started = 0;       // [s] campaign clock
    double not_before = 0;    // [s] a requeued unit waits until then
    int unfinished = 0;       // ends with 0 without finishing, in a row
};

class campaign {
public:
    explicit campaign(const campaign_config& cfg) : cfg(cfg) {}
    int run();

private:
    std::string unit_dir(const campaign_unit& u) const { return cfg.state + "/units/" + u.name; }
    std::string slot_of(const campaign_unit& u) const { return task_slot.empty() ? unit_dir(u) + "/slot" : task_slot; }
    std::string kept_checkpoint(const campaign_unit& u) const { return unit_dir(u) + "/state.zvn"; }
    std::string project_of(const campaign_unit& u) const { return unit_dir(u) + "/project"; }
    std::string result_of(const campaign_unit& u) const { return cfg.results + "/" + u.name + ".result.zvn"; }
    std::string record_path() const { return cfg.state + "/campaign.txt"; }
    bool finished(const campaign_unit& u) const {
        return platform::path_exists((slot_of(u) + "/" + FINISH_MARKER).c_str());
    }

    bool load();
    bool save();
    bool collect(campaign_unit& u);
    bool start(size_t i);
    void ended(size_t i, const platform::program_end& end);
    void failed(campaign_unit& u, const std::string& how);
    void ask_to_stop();
    bool enter_task_slot();
    void restore_checkpoint(const campaign_unit& u);
    void keep_checkpoint(const campaign_unit& u);
    void leave_task_slot(const campaign_unit& u);
    int count(const char* state) const;
    std::string summary() const;
    void event(const std::string& text);
    void show_live_line();
    int check_results();

    const campaign_config& cfg;
    std::vector<campaign_unit> units;
    std::vector<unit_run> runs;
    double clock0 = 0;
    int done_here = 0;   // units done by this session (the rate)
    bool live = false;
    bool line_open = false;
    bool record_failed = false;
    int seen_stops = 0;
    // An array task: its one unit's slot on the node, the checkpoint copied out to the
    // campaign directory (shared storage) whenever it changes, for a requeued task anywhere.
    std::string task_slot;
    std::string kept_state;  // the checkpoint's bytes as last copied out

    double now() const { return platform::wall_seconds() - clock0; }
};

std::string file_text(const std::string& path) {
    std::string text, why;
    read_text_file(path, text, why);
    return text;
}

bool campaign::load() {
    std::vector<campaign_unit> kept;
    if (platform::path_exists(record_path().c_str())) {
        std::string why;
        if (!parse_record(file_text(record_path()), kept, why)) {
            fprintf(stderr, "zvhost: %s: %s\n", record_path().c_str(), why.c_str());
            return false;
        }
    }
    for (const std::string& name : list_work_units(cfg.units)) {
        if (!cfg.task.empty() && name != cfg.task) continue;
        campaign_unit u;
        u.name = name;
        for (const campaign_unit& k : kept)
            if (k.name == name) u = k;
        units.push_back(u);
    }
    runs.resize(units.size());
    for (campaign_unit& u : units) {
        // A unit running when the campaign was stopped or killed may have finished since (its
        // host outlives the campaign by the time its application needs to quit).
        if (u.state == "running") u.state = "queued";
        // The results directory says what is done: a result the record calls done must be
        // there whole, else it is made again; a whole one there is done whatever the record
        // says (an array task's unit, a record lost).
        std::string why;
        if (u.state != "failed" && whole_result(result_of(u), why))
            u.state = "done";
        else if (u.state == "done")
            u.state = "queued";
        if (u.state == "queued" && finished(u) && collect(u)) event(u.name + " done in an earlier campaign's run");
    }
    return save();
}

// The record goes to a temporary name, is synced and renamed over the old one, and the
// directory synced: a kill or a power loss leaves the old record or the new one, whole.
bool campaign::save() {
    // An array task's unit is done when its result is there; tasks share no record.
    if (!cfg.task.empty()) return true;
    const std::string path = record_path(), tmp = path + ".tmp";
    int rc = write_whole_file("zvhost", tmp, record_text(units)) ? 0 : -EIO;
    if (rc == 0) rc = platform::sync_file(tmp.c_str());
    if (rc == 0) rc = platform::replace_file(tmp.c_str(), path.c_str());
    if (rc == 0) rc = platform::sync_directory_of(path.c_str());
    if (rc == 0) return true;
    if (!record_failed && rc != -EIO) fprintf(stderr, "zvhost: can't write %s: %s\n", path.c_str(), strerror(-rc));
    record_failed = true;
    return false;
}

// A finished unit's result, checked whole, copied into the results directory (synced, under a
// temporary name, then renamed): done. False, with the unit failed or requeued, otherwise.
bool campaign::collect(campaign_unit& u) {
    const std::string from = project_of(u) + "/result.zvn", to = result_of(u), tmp = to + ".tmp";
    result_file r;
    std::string why;
    if (!read_whole_result_file(from, r, why)) {
        // Its next run starts the unit afresh.
        platform::delete_file((slot_of(u) + "/" + FINISH_MARKER).c_str());
        platform::delete_file((slot_of(u) + "/state.zvn").c_str());
        failed(u, "finished without a whole result: " + why);
        return false;
    }
    int rc = platform::copy_file(from.c_str(), tmp.c_str());
    if (rc == 0) rc = platform::sync_file(tmp.c_str());
    if (rc == 0) rc = platform::replace_file(tmp.c_str(), to.c_str());
    if (rc == 0) rc = platform::sync_directory_of(to.c_str());
    if (rc != 0) {
        platform::delete_file(tmp.c_str());
        failed(u, "can't write " + to + ": " + strerror(-rc));
        return false;
    }
    u.state = "done";
    return true;
}

// Whether an application still holds the unit's slot: the run of a killed campaign, quitting.
// A new run would wait for the slot far longer than the old one needs to leave it.
bool slot_busy(const std::string& slot) {
    if (!platform::is_directory(slot.c_str())) return false;
    const std::string path = slot + "/" + SLOT_LOCK;
    platform::file_lock lock;
    if (platform::lock_file(path.c_str(), lock) != 0) return true;
    platform::delete_file(path.c_str());
    platform::unlock_file(lock);
    return false;
}

bool campaign::start(size_t i) {
    campaign_unit& u = units[i];
    unit_run& r = runs[i];
    if (slot_busy(slot_of(u))) {
        r.not_before = now() + 0.5;
        return false;
    }
    // That run may have finished the unit after the campaign's end.
    if (finished(u)) {
        if (collect(u)) event(u.name + " done in an earlier campaign's run");
        save();
        return false;
    }
    if (!make_dir(unit_dir(u))) return false;
    if (!cfg.task.empty()) restore_checkpoint(u);
    const std::string wu = cfg.units + "/" + u.name + ".zvn";
    const std::string host_pid = std::to_string(platform::process_id());
    char period[32];
    snprintf(period, sizeof period, "%g", cfg.checkpoint_period);
    std::vector<std::string> args = {cfg.self, "run", wu, "--slot", slot_of(u), "--project", project_of(u),
                                      "--program", cfg.program, "--plain", "--checkpoint-period", period,
                                      "--campaign-host", host_pid};
    if (!cfg.program_args.empty()) {
        args.push_back("--");
        args.insert(args.end(), cfg.program_args.begin(), cfg.program_args.end());
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    fflush(nullptr);
    const std::string log = unit_dir(u) + "/zvhost.txt";
    const int rc = platform::start_program_logged(cfg.self.c_str(), argv.data(), nullptr, log.c_str(), r.host);
    if (rc != 0) {
        failed(u, std::string("can't start ") + cfg.self + ": " + strerror(-rc));
        return false;
    }
    r.started = now();
    u.state = "running";
    save();
    event(u.name + " started");
    return true;
}

void campaign::failed(campaign_unit& u, const std::string& how) {
    ++u.attempts;
    const bool again = u.attempts < cfg.attempts;
    u.state = again ? "queued" : "failed";
    std::string text = u.name + " failed (" + std::to_string(u.attempts) + " of " + std::to_string(cfg.attempts) +
                       "): " + how + (again ? ", retrying" : ", given up");
    // The application's own words are in the slot; zvhost's (a unit it refused) beside it.
    std::vector<std::string> tail = last_lines(slot_of(u) + "/stderr.txt", TAIL_LINES);
    std::string from = slot_of(u) + "/stderr.txt";
    if (tail.empty()) {
        from = unit_dir(u) + "/zvhost.txt";
        tail = last_lines(from, TAIL_LINES);
    }
    if (!tail.empty()) text += "\n  the last lines of " + from + ":";
    for (const std::string& line : tail) text += "\n    " + line;
    event(text);
    runs[&u - units.data()].not_before = now() + REQUEUE_DELAY;
}

void campaign::ended(size_t i, const platform::program_end& end) {
    campaign_unit& u = units[i];
    unit_run& r = runs[i];
    u.seconds += now() - r.started;
    if (end.status == 0 && finished(u)) {
        r.unfinished = 0;
        if (collect(u)) {
            ++done_here;
            event(u.name + " done in " + format_duration(now() - r.started));
        }
    } else if (end.status == 0 || seen_stops > 0) {
        // Asked to quit, or its slot still held by the run of a killed campaign: again later.
        u.state = "queued";
        r.not_before = now() + REQUEUE_DELAY;
        if (++r.unfinished >= MAX_UNFINISHED) {
            r.unfinished = 0;
            failed(u, "ended " + std::to_string(MAX_UNFINISHED) + " times without finishing");
        } else if (stops == 0) {
            event(u.name + " ended without finishing: queued again");
        }
    } else if (end.signal != 0) {
        failed(u, "killed by signal " + std::to_string(end.signal) + " (" + platform::signal_text(end.signal) + ")");
    } else {
        failed(u, "exit status " + std::to_string(end.status) + " (" + exit_status_meaning(end.status) + ")");
    }
    save();
}

void campaign::ask_to_stop() {
    for (unit_run& r : runs) platform::ask_program_to_stop(r.host);
}

int campaign::count(const char* state) const {
    return static_cast<int>(std::count_if(units.begin(), units.end(),
                                          [&](const campaign_unit& u) { return u.state == state; }));
}

std::string campaign::summary() const {
    const int done = count("done"), running = count("running"), failed = count("failed"), queued = count("queued");
    // The time left from the measured cost of the units done: what is left of the running and
    // queued units' cost, shared out over the slots they can use.
    double cost = 0;
    for (const campaign_unit& u : units)
        if (u.state == "done") cost += u.seconds;
    const int waiting = running + queued;
    double left = -1;
    if (done > 0 && waiting > 0) {
        const double mean = cost / done;
        double work = mean * waiting;
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].state == "running") work -= std::min(mean, now() - runs[i].started);
        left = std::max(0.0, work) / std::min(cfg.slots, waiting);
    } else if (waiting == 0) {
        left = 0;
    }
    const double hours = now() / 3600;
    char rate[64];
    snprintf(rate, sizeof rate, "%.1f units/h", hours > 0 ? done_here / hours : 0.0);
    return std::to_string(done) + " done, " + std::to_string(running) + " running, " + std::to_string(failed) +
           " failed, " + std::to_string(queued) + " queued, " + rate + ", about " + format_duration(left) + " left";
}

void campaign::event(const std::string& text) {
    if (line_open) printf("\r\x1b[K");
    line_open = false;
    printf("zvhost: %7.1f s  %s\n", now(), text.c_str());
    fflush(stdout);
}

void campaign::show_live_line() {
    if (!live) return;
    printf("\r%s\x1b[K", summary().c_str());
    fflush(stdout);
    line_open = true;
}

int campaign::check_results() {
    int whole = 0;
    for (const campaign_unit& u : units) {
        result_file r;
        std::string why;
        if (read_whole_result_file(result_of(u), r, why))
            ++whole;
        else
            event("no whole result for " + u.name + ": " + why);
    }
    event("results: " + std::to_string(whole) + " of " + std::to_string(units.size()) + " whole in " +
          cfg.results);
    return whole == static_cast<int>(units.size()) ? 0 : 1;
}

// A slot of its own under the node's directory: a requeued task may land where an earlier
// run of it left one, or on another node.
bool campaign::enter_task_slot() {
    std::string base = cfg.node_dir;
    if (base.empty() && (!platform::get_environment("TMPDIR", base) || base.empty())) base = "/tmp";
    task_slot = base + "/zvhost-" + cfg.task + "-" + std::to_string(platform::process_id());
    return make_dir(task_slot);
}

void campaign::restore_checkpoint(const campaign_unit& u) {
    const std::string kept = kept_checkpoint(u), here = slot_of(u) + "/state.zvn";
    if (!platform::path_exists(kept.c_str())) return;
    const int rc = platform::copy_file(kept.c_str(), here.c_str());
    if (rc == 0) {
        kept_state = file_text(kept);
        event(u.name + ": the checkpoint in " + kept + " restored");
    } else {
        event(u.name + ": can't restore the checkpoint " + kept + ": " + strerror(-rc));
    }
}

// The application replaces its state file by a rename, so the one read here is whole; it goes
// to the campaign directory under a temporary name, synced, and renamed into place.
void campaign::keep_checkpoint(const campaign_unit& u) {
    const std::string here = slot_of(u) + "/state.zvn", kept = kept_checkpoint(u), tmp = kept + ".tmp";
    if (!platform::path_exists(here.c_str())) return;
    const std::string text = file_text(here);
    if (text.empty() || text == kept_state) return;
    int rc = write_whole_file("zvhost", tmp, text) ? 0 : -EIO;
    if (rc == 0) rc = platform::sync_file(tmp.c_str());
    if (rc == 0) rc = platform::replace_file(tmp.c_str(), kept.c_str());
    if (rc == 0) rc = platform::sync_directory_of(kept.c_str());
    if (rc == 0) kept_state = text;
}

// The last checkpoint kept, the application's stderr beside it, and the node's slot removed.
void campaign::leave_task_slot(const campaign_unit& u) {
    keep_checkpoint(u);
    platform::copy_file((task_slot + "/stderr.txt").c_str(), (unit_dir(u) + "/stderr.txt").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(task_slot, ignored);
}

int campaign::run() {
    clock0 = platform::wall_seconds();
    live = !cfg.plain && platform::stdout_is_terminal();
    if (!make_dir(cfg.results) || !make_dir(cfg.state) || !make_dir(cfg.state + "/units")) return 1;
    // One campaign at a time on a campaign directory (an array task: on its unit).
    platform::file_lock lock;
    const std::string lock_path = cfg.task.empty() ? cfg.state + "/lock" : cfg.state + "/units/" + cfg.task + ".lock";
    if (platform::lock_file(lock_path.c_str(), lock) != 0) {
        fprintf(stderr, "zvhost: another campaign runs in %s\n", cfg.state.c_str());
        return 1;
    }
    if (!load()) return 1;
    if (units.empty()) {
        if (cfg.task.empty())
            fprintf(stderr, "zvhost: no work units (*.zvn) in %s\n", cfg.units.c_str());
        else
            fprintf(stderr, "zvhost: no work unit %s.zvn in %s\n", cfg.task.c_str(), cfg.units.c_str());
        return 1;
    }
    if (!cfg.task.empty() && !enter_task_slot()) return 1;
    if (cfg.check_only) return check_results();
    platform::catch_stop_requests(on_stop);
    event("campaign of " + std::to_string(units.size()) + " units on " + std::to_string(cfg.slots) + " slots: " +
          summary());
    double shown = -1;
    for (;;) {
        const int s = stops.load();
        if (s > seen_stops) {
            event(seen_stops == 0 ? "stop requested: asking the running units to quit"
                                  : "stop requested again: the running units' applications are killed");
            ask_to_stop();
            seen_stops = s;
        }
        for (size_t i = 0; i < units.size(); ++i) {
            platform::program_end end;
            if (units[i].state == "running" && !platform::program_running(runs[i].host, end)) ended(i, end);
        }
        int running = count("running");
        for (size_t i = 0; i < units.size() && seen_stops == 0 && running < cfg.slots; ++i)
            if (units[i].state == "queued" && runs[i].not_before <= now() && start(i)) ++running;
        if (running == 0 && (seen_stops > 0 || count("queued") == 0)) break;
        if (now() - shown >= 1) {
            shown = now();
            show_live_line();
            if (!cfg.task.empty() && units[0].state == "running") keep_checkpoint(units[0]);
        }
        platform::sleep_seconds(0.2);
    }
    if (!cfg.task.empty()) leave_task_slot(units[0]);
    if (seen_stops > 0) {
        event("stopped: " + summary() + "; the same command goes on from here");
        save();
        platform::delete_file(lock_path.c_str());
        platform::unlock_file(lock);
        return 0;
    }
    event("campaign ended: " + summary());
    const int checked = check_results();
    platform::delete_file(lock_path.c_str());
    platform::unlock_file(lock);
    return count("failed") > 0 || record_failed ? 1 : checked;
}

}  // namespace

std::string record_text(const std::vector<campaign_unit>& units) {
    std::string text = std::string(RECORD_HEAD) + "\n";
    char buf[64];
    for (const campaign_unit& u : units) {
        snprintf(buf, sizeof buf, " %d %.3f\n", u.attempts, u.seconds);
        text += u.state + " " + u.name + buf;
    }
    return text;
}

bool parse_record(const std::string& text, std::vector<campaign_unit>& out, std::string& why) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != RECORD_HEAD) {
        why = "not a campaign record";
        return false;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        campaign_unit u;
        if (!(fields >> u.state >> u.name >> u.attempts >> u.seconds) ||
            (u.state != "queued" && u.state != "running" && u.state != "done" && u.state != "failed")) {
            why = "damaged line '" + line + "'";
            return false;
        }
        out.push_back(u);
    }
    return true;
}

std::vector<std::string> list_work_units(const std::string& dir) {
    std::vector<std::string> names, units;
    platform::list_directory(dir.c_str(), names);
    for (const std::string& n : names)
        if (ends_with(n, ".zvn") && !ends_with(n, ".result.zvn") && n.find(' ') == std::string::npos &&
            platform::is_plain_file((dir + "/" + n).c_str()))
            units.push_back(n.substr(0, n.size() - 4));
    std::sort(units.begin(), units.end());
    return units;
}

int run_campaign(const campaign_config& cfg) { return campaign(cfg).run(); }
