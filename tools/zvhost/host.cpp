// SPDX-License-Identifier: GPL-3.0-or-later
// The client's side of a run: shared memory, the application process, heartbeats, scripted
// control messages and the progress display. The application is started and watched through
// the platform layer, so that zvhost runs on both systems.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "runtime/shmem.h"
#include "support/parse.h"
#include "support/str_util.h"
#include "zvhost/estimate.h"
#include "zvhost/zvhost.h"

namespace {

// Stop requests: Ctrl-C, SIGTERM and SIGHUP (a console's Ctrl-Break or close on Windows). The
// first asks the application to quit, the next one kills it; either way zvhost waits for it
// and removes the shared memory.
std::atomic<int> interrupts{0};
std::atomic<platform::stop_request> last_stop{platform::stop_request::interrupt};
void on_stop(platform::stop_request what) {
    last_stop.store(what);
    interrupts.fetch_add(1);
}

// The words the system has for the signals behind the requests.
std::string stop_text(platform::stop_request what) {
    switch (what) {
        case platform::stop_request::interrupt: return "interrupted";
        case platform::stop_request::hangup: return "Hangup";
        default: return "Terminated";
    }
}

// An application that has not quit this long after it was asked is killed: a stop request
// that nobody repeats (a service manager's SIGTERM, a closed pipe) must still end it.
const double QUIT_GRACE = 10;  // [s]

// The program's transform plans: it keeps them where this variable names, else in the project
// directory (under a client). A local host's runs are the user's own, so they share the
// user's plan file with the stand-alone runs (the program's default there, the user's cache
// directory + "/zelvane"): one measuring per machine, not one per project directory.
const char* const PLAN_DIR_VARIABLE = "ZELVANE_PLAN_DIR";

void share_the_users_plans() {
    std::string dir;
    if (!platform::get_environment(PLAN_DIR_VARIABLE, dir) || dir.empty()) {
        if (platform::user_cache_directory(dir) != 0) return;
        dir += "/zelvane";
    }
    // The application runs in the slot: a relative name is taken from here.
    const bool relative = dir[0] != '/' && dir[0] != '\\' && !(dir.size() > 1 && dir[1] == ':');
    std::string here;
    if (relative && platform::current_directory(here) == 0) dir = here + "/" + dir;
    platform::set_environment(PLAN_DIR_VARIABLE, dir.c_str());
}

// Whether the application is measuring its transform plans (a minute at its first start on a
// machine, in which the fraction done stands at 0), from the lines it adds to its standard
// error in the slot: "Measuring the transform plans for ..." before, and after it "Measured
// the transform plans in ..." or "The plan file ... cannot be kept ...".
class plan_watch {
public:
    explicit plan_watch(std::string path) : path(std::move(path)) { offset = size_now(); }

    bool measuring() const { return now_measuring; }
    // Reads what the application wrote since the last look.
    void look() {
        FILE* f = platform::open_stream(path.c_str(), "rb");
        if (!f) return;
        if (fseek(f, 0, SEEK_END) == 0 && ftell(f) < offset) offset = 0;  // a new file
        if (fseek(f, offset, SEEK_SET) == 0) {
            char buf[4096];
            size_t got;
            while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
                pending.append(buf, got);
                offset += static_cast<long>(got);
            }
        }
        fclose(f);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            if (line.rfind("Measuring the transform plans", 0) == 0) now_measuring = true;
            if (line.rfind("Measured the transform plans", 0) == 0 || line.rfind("The plan file ", 0) == 0)
                now_measuring = false;
        }
    }
    // The fraction done has grown: the plans are there.
    void progress_seen() { now_measuring = false; }

private:
    long size_now() const {
        FILE* f = platform::open_stream(path.c_str(), "rb");
        if (!f) return 0;
        const long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : 0;
        fclose(f);
        return size < 0 ? 0 : size;
    }

    std::string path;
    long offset = 0;       // what was read already (the earlier runs' lines are not this one's)
    std::string pending;   // a line not yet ended
    bool now_measuring = false;
};

// What the status messages said last.
struct progress_view {
    bool seen = false;
    double fraction = -1;       // mapped fraction done, -1 before the first report
    double cpu = 0;             // [s] current CPU time
    double checkpoint_cpu = 0;  // [s] CPU time of the last checkpoint
    double checkpoint_at = -1;  // [s] host time when the checkpoint CPU time last changed; -1: none yet
    int suspends = 0;           // suspends sent and not yet resumed
    double running = 0;         // [s] host time not suspended, the estimate's clock
    bool measuring = false;     // the application measures its transform plans
    time_left_estimator left;
};

std::string progress_line(double now, const progress_view& p) {
    char buf[256];
    const std::string checkpoint =
        p.checkpoint_at < 0 ? "no checkpoint yet" : "checkpoint " + format_duration(now - p.checkpoint_at) + " ago";
    const std::string left =
        p.measuring ? "measuring transform plans, once per machine" : "about " + format_duration(p.left.seconds_left()) + " left";
    snprintf(buf, sizeof(buf), "%6.2f%% done, CPU %s, %s, %s", p.fraction >= 0 ? p.fraction * 100 : 0.0,
             format_duration(p.cpu).c_str(), checkpoint.c_str(), left.c_str());
    return std::string(buf) + (p.suspends > 0 ? ", suspended" : "");
}

void read_status(const char* msg, double now, progress_view& p) {
    double cpu = p.cpu, ckpt = p.checkpoint_cpu, fraction = p.fraction;
    parse_double(msg, "<current_cpu_time>", cpu);
    parse_double(msg, "<checkpoint_cpu_time>", ckpt);
    parse_double(msg, "<fraction_done>", fraction);
    if (p.seen && ckpt != p.checkpoint_cpu) p.checkpoint_at = now;
    p.seen = true;
    p.cpu = cpu;
    p.checkpoint_cpu = ckpt;
    p.fraction = fraction;
    // The time spent measuring plans says nothing of the rate of the analysis.
    if (p.measuring && fraction > 0) p.measuring = false;
    if (p.measuring) p.left = time_left_estimator();
    if (fraction >= 0 && !p.measuring) p.left.add(p.running, fraction);
}

// One status message in full precision, for measurements of the fraction done against the CPU
// time (bench/progress_tracking).
void log_status(FILE* log, const char* msg, const progress_view& p) {
    const bool has_fraction = std::strstr(msg, "<fraction_done>") != nullptr;
    std::fprintf(log, "%.3f %.6f %.6f %.6f %.1f\n", p.running, p.cpu, p.checkpoint_cpu,
                 has_fraction ? p.fraction : -1.0, p.left.seconds_left());
    std::fflush(log);
}

}  // namespace

std::vector<std::string> last_lines(const std::string& path, size_t n) {
    constexpr long TAIL_BYTES = 4096;
    std::vector<std::string> lines;
    FILE* f = platform::open_stream(path.c_str(), "rb");
    if (!f) return lines;
    bool cut = false;  // started inside the file: the first, partial line is dropped
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        cut = size > TAIL_BYTES && fseek(f, size - TAIL_BYTES, SEEK_SET) == 0;
        if (!cut) rewind(f);
    }
    std::string text;
    char buf[1024];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    fclose(f);
    size_t pos = 0;
    if (cut) pos = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - n);
    return lines;
}

namespace {

// The control text of an event, or "" for the events the host acts on itself.
const char* control_text(const std::string& what) {
    if (what == "suspend") return "<suspend/>";
    if (what == "resume") return "<resume/>";
    if (what == "quit") return "<quit/>";
    if (what == "abort") return "<abort/>";
    return "";
}

// A program that cannot be started (or a slot it cannot enter) is zvhost's own failure, not
// an exit status of the application.
int start_application(const host_config& cfg, platform::child_process& app) {
    std::vector<const char*> argv;
    argv.push_back(cfg.program.c_str());
    for (const std::string& a : cfg.program_args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    fflush(nullptr);
    return platform::start_program_in(cfg.program.c_str(), argv.data(), cfg.slot.c_str(), app);
}

class display {
public:
    explicit display(bool plain) : live(!plain && platform::stdout_is_terminal()) {}

    // A line of its own (events, the end): ends the self-updating line first.
    void note(double now, const std::string& text) {
        end_live_line();
        printf("zvhost: %7.1f s  %s\n", now, text.c_str());
        fflush(stdout);
    }
    void progress(double now, const progress_view& p, bool fresh_status) {
        if (!p.seen) return;
        if (live) {
            printf("\r%s\x1b[K", progress_line(now, p).c_str());
            fflush(stdout);
            line_open = true;
        } else if (fresh_status) {
            printf("zvhost: %7.1f s  %s\n", now, progress_line(now, p).c_str());
            fflush(stdout);
        }
    }
    void end_live_line() {
        if (line_open) printf("\n");
        line_open = false;
    }

private:
    bool live;
    bool line_open = false;
};

// After a failing exit: what the application said last, which is in the slot and not on the
// terminal.
void show_stderr_tail(const std::string& path) {
    constexpr size_t TAIL_LINES = 8;
    std::vector<std::string> lines = last_lines(path, TAIL_LINES);
    if (lines.empty()) return;
    printf("zvhost: the last lines of %s:\n", path.c_str());
    for (const std::string& line : lines) printf("  %s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

std::string format_duration(double seconds) {
    // Beyond any real duration (and beyond what a long holds) is shown as unknown too.
    if (!(seconds >= 0) || seconds >= 1e15) return "-";
    long s = static_cast<long>(seconds + 0.5);
    char buf[64];
    snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

std::string exit_status_meaning(int status) {
    if (status == 0) return "success, or quit, lost heartbeat or busy slot lock";
    // The program's negative codes: whole on Windows, as their low 8 bits on Linux.
    const int code = status < 0 ? status : status - 256;
    struct row {
        int code;
        const char* text;
    };
    static const row science[] = {
        {-1, "create failed"},  {-2, "read failed"},       {-3, "write failed"},
        {-4, "out of memory"},  {-5, "open failed"},       {-6, "bad work unit header"},
        {-7, "garbled data"},   {-9, "result overflow"},
    };
    for (const row& r : science)
        if (r.code == code) return std::to_string(code) + ": " + r.text;
    if (code == -197) return "-197: aborted by the client";
    if (code <= -100) return std::to_string(code) + ": " + grelt_error_text(code);
    return std::to_string(code);
}

int run_host(const host_config& cfg) {
    const std::string comm_obj_name = "zvhost_" + std::to_string(platform::process_id());
    const std::string shm_name = "shm_" + comm_obj_name;
    platform::shared_memory_owner shm_owner;
    SHARED_MEM* shm = nullptr;
    size_t shm_size = 0;
    const bool with_shm = cfg.write_init_data && cfg.create_shm;
    if (with_shm) {
        int rc = platform::create_shared_memory(shm_name.c_str(), SHM_MIN_SIZE, shm_owner);
        if (rc != 0) {
            fprintf(stderr, "zvhost: can't create shared memory %s: %s\n", shm_name.c_str(),
                    strerror(-rc));
            return 1;
        }
        shm = static_cast<SHARED_MEM*>(
            platform::map_shared_memory(shm_name.c_str(), SHM_MIN_SIZE, shm_size));
    }
    if (prepare_slot(cfg, comm_obj_name) != 0 || (with_shm && !shm)) {
        if (with_shm) platform::remove_shared_memory(shm_owner);
        return 1;
    }

    platform::catch_stop_requests(on_stop);
    share_the_users_plans();
    plan_watch plans(cfg.slot + "/stderr.txt");
    display out(cfg.plain);
    out.note(0, "slot " + cfg.slot + ", running " + cfg.program);
    const double start = platform::wall_seconds();
    platform::child_process app;
    const int started = start_application(cfg, app);
    if (started != 0) {
        fprintf(stderr, "zvhost: can't start %s: %s\n", cfg.program.c_str(), strerror(-started));
        if (with_shm) platform::remove_shared_memory(shm_owner);
        return 1;
    }

    std::vector<bool> done(cfg.events.size(), false);
    std::deque<std::string> pending;  // control messages waiting for an empty slot
    bool heartbeat = true;
    int seen_stops = 0;
    bool output_lost = false;
    double kill_at = -1;  // [s] when an application asked to quit is killed; -1: not asked
    bool host_gone = false;  // the campaign host that started this run has ended
    long next_heartbeat_second = 0;
    long shown_second = -1;
    progress_view view;
    FILE* status_log = cfg.status_log.empty() ? nullptr : platform::open_stream(cfg.status_log.c_str(), "w");
    if (!cfg.status_log.empty() && !status_log)
        out.note(0, "can't write the status log " + cfg.status_log + ": " + strerror(errno));
    char msg[MSG_TEXT_SIZE];
    platform::program_end end;
    double now = 0;  // [s] since the start of the application
    for (;;) {
        if (!platform::program_running(app, end)) break;
        platform::sleep_seconds(0.1);
        const double before = now;
        now = platform::wall_seconds() - start;
        if (view.suspends == 0) view.running += now - before;

        for (size_t i = 0; i < cfg.events.size(); ++i) {
            if (done[i] || cfg.events[i].at > now) continue;
            done[i] = true;
            const std::string& what = cfg.events[i].what;
            if (what == "heartbeat-stop" || what == "heartbeat-start") {
                heartbeat = what == "heartbeat-start";
                out.note(now, heartbeat ? "heartbeats resumed" : "heartbeats stopped");
            } else if (shm) {
                pending.push_back(control_text(what));
            } else {
                out.note(now, "no shared memory: " + what + " not sent");
            }
        }
        // A failed write tells it too where the system cannot be asked (a pipe of Wine's host).
        if (!output_lost && (platform::stdout_reader_gone() || ferror(stdout))) output_lost = true;
        if (cfg.campaign_host > 0 && !host_gone && static_cast<long>(now) != shown_second)
            host_gone = !platform::process_alive(cfg.campaign_host);
        const int stops = interrupts.load() + (output_lost ? 1 : 0) + (host_gone ? 1 : 0);
        if (stops > seen_stops) {
            std::string why = host_gone && interrupts == 0 ? "the campaign host ended"
                              : output_lost && interrupts == 0 ? "output closed" : stop_text(last_stop.load());
            if (seen_stops == 0 && stops == 1 && shm) {
                out.note(now, why + ": asking the application to quit");
                pending.push_front("<quit/>");
                kill_at = now + QUIT_GRACE;
            } else {
                out.note(now, why + (seen_stops > 0 ? " again" : "") + ": killing the application");
                platform::kill_program(app);
            }
            seen_stops = stops;
        }
        if (kill_at >= 0 && now >= kill_at) {
            out.note(now, "the application did not quit: killing it");
            platform::kill_program(app);
            kill_at = -1;
        }
        if (!shm) continue;
        if (!pending.empty() && shm->process_control_request.send_msg(pending.front().c_str())) {
            out.note(now, "sent " + pending.front());
            if (pending.front() == "<suspend/>") ++view.suspends;
            if (pending.front() == "<resume/>" && view.suspends > 0) --view.suspends;
            pending.pop_front();
        }
        if (heartbeat && now >= next_heartbeat_second) {
            shm->heartbeat.send_msg("<heartbeat/>");
            next_heartbeat_second = static_cast<long>(now) + 1;
        }
        bool fresh = shm->app_status.get_msg(msg);
        if (fresh) {
            plans.look();
            view.measuring = plans.measuring();
            read_status(msg, now, view);
            if (status_log) log_status(status_log, msg, view);
            if (!view.measuring) plans.progress_seen();
        }
        if (fresh || static_cast<long>(now) != shown_second) {
            shown_second = static_cast<long>(now);
            out.progress(now, view, fresh);
        }
    }
    now = platform::wall_seconds() - start;
    const int status = end.status;
    std::string how;
    if (end.signal != 0)
        how = "killed by signal " + std::to_string(end.signal) + " (" + platform::signal_text(end.signal) + ")";
    else
        how = "exit status " + std::to_string(status) + " (" + exit_status_meaning(status) + ")";
    if (status_log) std::fclose(status_log);
    out.note(now, "application ended: " + how);
    if (status != 0) show_stderr_tail(cfg.slot + "/stderr.txt");
    if (with_shm) {
        platform::unmap_shared_memory(shm, shm_size);
        platform::remove_shared_memory(shm_owner);
    }
    return status;
}
