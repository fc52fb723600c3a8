// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up, finish and the timer thread. Everything the timer thread touches after start-up
// is a static buffer or an atomic: it may suspend the worker inside the allocator or a stdio
// call, so it must never need either.
#include "runtime/grelt_api.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/app_ipc.h"
#include "runtime/filesys.h"
#include "runtime/shmem.h"
#include "runtime/util.h"
#include "support/parse.h"
#include "support/text_buf.h"

GRELT_DIAGNOSTICS_HOOKS grelt_diagnostics_hooks;
GRELT_OPTIONS grelt_options;
std::atomic<int> suspended{0};
bool standalone = false;
std::atomic<bool> finishing{false};
std::atomic<bool> in_critical_section{false};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> tick_count{0};
std::atomic<int> running_tick_count{0};
std::atomic<int> heartbeat_giveup_tick{0};
std::atomic<int> seconds_to_checkpoint{0};
std::atomic<int> seconds_to_status{0};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> fraction_done{-1};
std::atomic<double> fpops_cumulative{0};
std::atomic<double> intops_cumulative{0};
platform::thread_handle worker_thread_handle;
APP_CLIENT_SHM* app_client_shm = nullptr;

namespace {

// A period of the init data in whole seconds, truncated, for the countdowns. Periods beyond the
// int range saturate: converting them is undefined and, on x86, turned a huge period into a
// permission every second. Any period of 0 or less already means every second; the floor keeps
// the countdown's "minus one" clear of overflow.
int period_seconds(double seconds) {
    constexpr int FLOOR = -1000000000;
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (seconds <= static_cast<double>(FLOOR)) return FLOOR;
    return static_cast<int>(seconds);
}

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;  // 30 s of 0.1 s ticks
constexpr const char* LOCKFILE = "grelt_lockfile";

FILE_LOCK file_lock;
bool lock_held = false;  // only a copy that holds the lock may delete the lock file
std::atomic<bool> exiting{false};
// Set while a tick runs. With finishing it forms a two-flag handshake (both sequentially
// consistent): once grelt_exit on the worker has set finishing and seen no tick running, no
// tick touches the timer's state again, so the worker may stop the graphics programs itself.
std::atomic<bool> tick_active{false};
std::atomic<int> timer_thread_tid{0};

void write_stderr(const char* s) { platform::write_raw(2, s, strlen(s)); }

// Buffers of the timer thread, made before it starts.
char msg_buf[MSG_TEXT_SIZE];
char status_buf[MSG_TEXT_SIZE];
char report_buf[1024];

// ---- graphics program ------------------------------------------------------------------------

struct GRAPHICS_APP {
    bool fullscreen;
    platform::child_process process;  // empty when not running
};
GRAPHICS_APP graphics_windowed = {false, {}};
GRAPHICS_APP graphics_fullscreen = {true, {}};
bool graphics_app_present = false;
bool graphics_first_tick = true;
char graphics_app_resolved[1024];
char graphics_app_path[1024];  // absolute, for starting it
const char* const graphics_argv_windowed[] = {"graphics_app", nullptr};
const char* const graphics_argv_fullscreen[] = {"graphics_app", "--fullscreen", nullptr};

// Resolving reads a file with stdio, which the timer thread must not use: it is done on the
// worker thread before the timer starts, and the first graphics tick only takes the result.
void prepare_graphics_app() {
    graphics_app_resolved[0] = 0;
    graphics_app_path[0] = 0;
    grelt_resolve_filename("graphics_app", graphics_app_resolved, sizeof(graphics_app_resolved));
    if (std::filesystem::path(graphics_app_resolved).is_absolute()) {
        strlcpy(graphics_app_path, graphics_app_resolved, sizeof(graphics_app_path));
    } else {
        std::string abs;
        current_dir_path(graphics_app_resolved, abs);
        strlcpy(graphics_app_path, abs.c_str(), sizeof(graphics_app_path));
    }
}

bool graphics_running(GRAPHICS_APP& app) { return platform::program_running(app.process); }

void graphics_start(GRAPHICS_APP& app) {
    if (graphics_running(app)) return;
    const char* const* argv = app.fullscreen ? graphics_argv_fullscreen : graphics_argv_windowed;
    if (platform::start_program(graphics_app_path, argv, app.process) != 0) app.process = {};
}

void graphics_stop(GRAPHICS_APP& app) {
    if (graphics_running(app)) platform::terminate_program(app.process);
    app.process = {};
}

void handle_graphics_msgs(SHARED_MEM* shm) {
    if (graphics_first_tick) {
        graphics_first_tick = false;
        graphics_app_present = strcmp(graphics_app_resolved, "graphics_app") != 0;
        if (graphics_app_present) shm->graphics_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
    }
    if (!graphics_app_present) return;
    if (!shm->graphics_request.get_msg(msg_buf)) return;
    int mode = grelt_graphics_mode(msg_buf);
    switch (mode) {
        case MODE_HIDE_GRAPHICS:
            if (graphics_running(graphics_fullscreen))
                graphics_stop(graphics_fullscreen);
            else if (graphics_running(graphics_windowed))
                graphics_stop(graphics_windowed);
            break;
        case MODE_WINDOW: graphics_start(graphics_windowed); break;
        case MODE_FULLSCREEN: graphics_start(graphics_fullscreen); break;
        case MODE_BLANKSCREEN:
            if (graphics_running(graphics_fullscreen)) graphics_stop(graphics_fullscreen);
            break;
        default: break;
    }
    shm->graphics_reply.send_msg(xml_graphics_modes[mode]);
}

// ---- upload status files ---------------------------------------------------------------------

// Recorded results of uploads; kept for the process's life, not consulted further.
struct UPLOAD_FILE_STATUS {
    char name[256];
    int status;
};
constexpr int MAX_UPLOAD_STATUS = 64;
UPLOAD_FILE_STATUS upload_file_status[MAX_UPLOAD_STATUS];
int upload_file_status_count = 0;
constexpr const char* UFS_PREFIX = "grelt_ufs_";

void record_upload_status(const char* name, int status) {
    for (int i = 0; i < upload_file_status_count; ++i) {
        if (strcmp(upload_file_status[i].name, name) == 0) {
            upload_file_status[i].status = status;
            return;
        }
    }
    if (upload_file_status_count == MAX_UPLOAD_STATUS) return;
    UPLOAD_FILE_STATUS& u = upload_file_status[upload_file_status_count++];
    strlcpy(u.name, name, sizeof(u.name));
    u.status = status;
}

// Reads the first line (up to 255 characters) of path into line. False when nothing was read,
// and with opened false when the file could not be opened.
bool read_first_line(const char* path, char* line, size_t size, bool& opened) {
    int n = platform::read_file_head(path, line, size);
    opened = n >= 0;
    if (n <= 0) {
        line[0] = 0;
        return false;
    }
    char* nl = strchr(line, '\n');
    if (nl) nl[1] = 0;
    return true;
}

void handle_upload_file(const char* name) {
    char line[256];
    bool opened = false;
    bool got = read_first_line(name, line, sizeof(line), opened);
    if (!opened) {
        text_buf(report_buf, sizeof(report_buf)).add("handle_file_upload_status: can't open ").add(name).add("\n");
        write_stderr(report_buf);
        return;
    }
    const char* tag = got ? strstr(line, "<status>") : nullptr;
    if (tag) {
        record_upload_status(name + strlen(UFS_PREFIX),
                             static_cast<int>(strtol(tag + strlen("<status>"), nullptr, 0)));
        return;
    }
    text_buf(report_buf, sizeof(report_buf))
        .add("handle_upload_file_status: can't parse ")
        .add(got ? line : name)
        .add("\n");
    write_stderr(report_buf);
}

bool visit_upload_file(const char* name, void*) {
    if (name[0] != '.' && strncmp(name, UFS_PREFIX, strlen(UFS_PREFIX)) == 0) handle_upload_file(name);
    return true;
}

// The directory is scanned without allocating: the worker may be stopped inside the allocator.
void handle_upload_file_status() { platform::scan_directory(".", visit_upload_file, nullptr); }

// ---- status and control ------------------------------------------------------------------------

double worker_cpu_time() {
    double t = grelt_options.count_process_cpu ? platform::process_cpu_time()
                                               : platform::thread_cpu_time(worker_thread_handle);
    if (!(t >= 0)) t = running_tick_count.load(relaxed) * 0.1;
    return t;
}

void send_status_message(SHARED_MEM* shm) {
    text_buf b(status_buf, sizeof(status_buf));
    b.add("<current_cpu_time>").add_e(last_wu_cpu_time.load(relaxed));
    b.add("</current_cpu_time>\n<checkpoint_cpu_time>").add_e(last_checkpoint_cpu_time.load(relaxed));
    b.add("</checkpoint_cpu_time>\n");
    double f = fraction_done.load(relaxed);
    if (f >= 0) {
        double start = app_init_data.fraction_done_start, end = app_init_data.fraction_done_end;
        b.add("<fraction_done>").add_e(start + f * (end - start)).add("</fraction_done>\n");
    }
    double fpops = fpops_cumulative.load(relaxed), intops = intops_cumulative.load(relaxed);
    if (fpops != 0 && !std::isnan(fpops)) b.add("<fpops_cumulative>").add_e(fpops).add("</fpops_cumulative>\n");
    if (intops != 0 && !std::isnan(intops))
        b.add("<intops_cumulative>").add_e(intops).add("</intops_cumulative>\n");
    shm->app_status.send_msg(status_buf);
}

// An abort is reported by diagnostics as a breakpoint stop, which ends the process itself.
[[noreturn]] void abort_by_client() {
    const GRELT_DIAGNOSTICS_HOOKS& d = grelt_diagnostics_hooks;
    if (d.set_aborted_by_client && d.breakpoint_report) {
        d.set_aborted_by_client();
        d.breakpoint_report();
        grelt_exit(194);
    }
    grelt_exit(-197);
}

// Step 1 of both start-up entries.
int start_diagnostics_if_needed() {
    const GRELT_DIAGNOSTICS_HOOKS& d = grelt_diagnostics_hooks;
    if (d.started && d.init && !d.started()) return d.init(0x227);
    return 0;
}

void handle_process_control(SHARED_MEM* shm) {
    if (!shm->process_control_request.get_msg(msg_buf)) return;
    const bool direct = grelt_options.direct_process_action != 0;
    if (match_tag(msg_buf, "<suspend/>")) {
        suspended.store(1, relaxed);
        if (direct) platform::suspend_thread(worker_thread_handle);
    }
    if (match_tag(msg_buf, "<resume/>")) {
        suspended.store(0, relaxed);
        if (direct) platform::resume_thread(worker_thread_handle);
    }
    if (match_tag(msg_buf, "<quit/>")) {
        if (direct) grelt_exit(0);
    }
    if (match_tag(msg_buf, "<abort/>")) {
        if (direct) abort_by_client();
    }
    // "<reread_app_info/>", "<network_available/>" and "<ncpus_available>" change nothing here.
}

void timer_thread_main(void*) {
    timer_thread_tid.store(platform::current_thread_id(), relaxed);
    // So that a stack overflow on this thread still gets a crash report. Made before the
    // first tick, while allocating is still safe.
    platform::use_alternate_signal_stack();
    for (;;) {
        platform::sleep_seconds(0.1);
        timer_tick();
        if (!suspended.load(relaxed)) running_tick_count.fetch_add(1, relaxed);
    }
}

}  // namespace

void runtime_start_up(const GRELT_OPTIONS& options) {
    grelt_options = options;
    suspended.store(0, relaxed);
    finishing.store(false, relaxed);
    in_critical_section.store(false, relaxed);
    ready_to_checkpoint.store(false, relaxed);
    tick_count.store(0, relaxed);
    running_tick_count.store(0, relaxed);
    // Start-up runs once in the program; a repeated one (tests) drops the earlier view.
    delete app_client_shm;
    app_client_shm = nullptr;
    if (grelt_options.is_main_program) {
        if (file_lock.lock(LOCKFILE) != 0) {
            grelt_sleep(35);
            if (file_lock.lock(LOCKFILE) != 0) {
                fputs("Can't acquire lockfile - exiting\n", stderr);
                grelt_exit(0);
            }
        }
        lock_held = true;
    }
    standalone = false;
    if (grelt_parse_init_data_file() != 0) {
        standalone = true;
    } else if (setup_shared_mem(app_init_data.comm_obj_name, app_client_shm) != 0) {
        fprintf(stderr, "Can't set up shared mem: %d\nWill run in standalone mode.\n", -1);
        standalone = true;
    }
    initial_wu_cpu_time.store(app_init_data.wu_cpu_time, relaxed);
    last_checkpoint_cpu_time.store(app_init_data.wu_cpu_time, relaxed);
    last_wu_cpu_time.store(app_init_data.wu_cpu_time, relaxed);
    fraction_done.store(-1, relaxed);
    seconds_to_checkpoint.store(period_seconds(app_init_data.checkpoint_period), relaxed);
    seconds_to_status.store(period_seconds(app_init_data.fraction_done_update_period), relaxed);
    if (standalone) grelt_options.check_heartbeat = 0;
    heartbeat_giveup_tick.store(tick_count.load(relaxed) + HEARTBEAT_GIVEUP_TICKS, relaxed);
    graphics_first_tick = true;
    graphics_app_present = false;
    if (grelt_options.run_graphics_app && !standalone) prepare_graphics_app();
}

// ---- entry points ------------------------------------------------------------------------------

int grelt_init() { return grelt_init_options(GRELT_OPTIONS()); }

int grelt_init_options(const GRELT_OPTIONS& options) {
    int rc = start_diagnostics_if_needed();
    if (rc != 0) return rc;
    runtime_start_up(options);
    return start_timer_thread();
}

int grelt_fraction_done(double fraction) {
    fraction_done.store(fraction, relaxed);
    return 0;
}

void grelt_ops_cumulative(double fpops, double intops) {
    fpops_cumulative.store(fpops, relaxed);
    intops_cumulative.store(intops, relaxed);
}

int grelt_wu_cpu_time(double& cpu) {
    cpu = last_wu_cpu_time.load(relaxed);
    return 0;
}

int grelt_time_to_checkpoint() {
    if (!ready_to_checkpoint.load(relaxed)) return 0;
    in_critical_section.store(true, relaxed);
    return 1;
}

int grelt_checkpoint_completed() {
    double cpu = app_init_data.wu_cpu_time + worker_cpu_time();
    last_wu_cpu_time.store(cpu, relaxed);
    last_checkpoint_cpu_time.store(cpu, relaxed);
    seconds_to_checkpoint.store(period_seconds(app_init_data.checkpoint_period), relaxed);
    ready_to_checkpoint.store(false, relaxed);
    in_critical_section.store(false, relaxed);
    return 0;
}

void grelt_finish(int status) {
    fraction_done.store(1, relaxed);
    fputs("called grelt_finish\n", stderr);
    grelt_sleep(2);
    finishing.store(true, relaxed);
    if (grelt_options.is_main_program && status == 0) {
        FILE* f = fopen("grelt_finish_called", "w");
        if (f) fclose(f);
    }
    if (grelt_options.send_status_msgs && init_data_whole) {
        app_init_data.wu_cpu_time = last_checkpoint_cpu_time.load(relaxed);
        grelt_write_init_data_file(app_init_data);
    }
    grelt_exit(status);
}

void grelt_exit(int status) {
    // The first caller ends the process; a second one (the other thread) just waits for that.
    if (exiting.exchange(true)) {
        for (;;) platform::sleep_seconds(1);
    }
    if (timer_thread_tid.load(relaxed) == platform::current_thread_id()) {
        // Flushing waits on stream locks, which a suspended worker may hold: let the worker
        // run again before the streams are touched.
        while (platform::resume_thread(worker_thread_handle) > 0) {
        }
    } else {
        finishing.store(true);
        while (tick_active.load()) platform::sleep_seconds(0.01);
    }
    if (grelt_options.run_graphics_app && graphics_app_present) {
        graphics_stop(graphics_fullscreen);
        graphics_stop(graphics_windowed);
    }
    if (lock_held) {
        file_lock.unlock(LOCKFILE);
        lock_held = false;
    }
    fflush(nullptr);
    if (grelt_diagnostics_hooks.shutdown) grelt_diagnostics_hooks.shutdown();
    platform::exit_now(status);
}

int start_timer_thread() {
    worker_thread_handle = platform::current_thread();
    platform::thread_handle timer;
    int rc = platform::start_thread(timer_thread_main, nullptr, timer);
    if (rc != 0) {
        fprintf(stderr, "start_timer_thread(): _beginthreadex() failed, errno %d\n", -rc);
        return -rc;
    }
    platform::set_idle_priority();
    return 0;
}

static void run_tick();

void timer_tick() {
    tick_active.store(true);
    if (!finishing.load()) run_tick();
    tick_active.store(false);
}

static void run_tick() {
    const int tick = tick_count.fetch_add(1, relaxed) + 1;
    SHARED_MEM* shm = app_client_shm ? app_client_shm->shm : nullptr;
    if (shm) {
        if (shm->heartbeat.get_msg(msg_buf) && match_tag(msg_buf, "<heartbeat/>"))
            heartbeat_giveup_tick.store(tick + HEARTBEAT_GIVEUP_TICKS, relaxed);
        if (grelt_options.handle_trickle_downs && shm->trickle_down.get_msg(msg_buf) &&
            match_tag(msg_buf, "<upload_file_status/>"))
            handle_upload_file_status();
        if (!in_critical_section.load(relaxed) && grelt_options.handle_process_control)
            handle_process_control(shm);
        if (grelt_options.run_graphics_app) handle_graphics_msgs(shm);
    }
    if (tick % 10 != 0) return;
    if (!ready_to_checkpoint.load(relaxed) && seconds_to_checkpoint.fetch_sub(1, relaxed) - 1 <= 0)
        ready_to_checkpoint.store(true, relaxed);
    if (!in_critical_section.load(relaxed) && grelt_options.check_heartbeat &&
        heartbeat_giveup_tick.load(relaxed) < tick) {
        write_stderr("No heartbeat from core client for 30 sec - exiting\n");
        if (grelt_options.direct_process_action) grelt_exit(0);
    }
    if (grelt_options.send_status_msgs && !suspended.load(relaxed) &&
        seconds_to_status.fetch_sub(1, relaxed) - 1 <= 0) {
        last_wu_cpu_time.store(worker_cpu_time() + initial_wu_cpu_time.load(relaxed), relaxed);
        if (shm) send_status_message(shm);
        seconds_to_status.store(period_seconds(app_init_data.fraction_done_update_period), relaxed);
    }
    // Trickle-ups: this application never has outgoing files to announce.
}
