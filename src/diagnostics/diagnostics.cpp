// SPDX-License-Identifier: GPL-3.0-or-later
#include "diagnostics/diagnostics.h"

#include <cstdio>
#include <cstring>

#include "diagnostics/crash_report.h"
#include "diagnostics/debug_messages.h"
#include "platform/platform.h"
#include "support/parse.h"

namespace {

constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_FOPEN = -108;
constexpr int NAME_SIZE = 256;  // file names and init data texts, terminator included
// The current user's settings of diagnostics (4-byte values, on when nonzero).
constexpr const char* SETTINGS_KEY = "SOFTWARE\\Morvath\\GRELT Diagnostics";

struct diagnostics_state {
    bool started = false;
    int flags = 0;
    char stdout_txt[NAME_SIZE] = "";
    char stdout_old[NAME_SIZE] = "";
    char stderr_txt[NAME_SIZE] = "";
    char stderr_old[NAME_SIZE] = "";
    char client_dir[NAME_SIZE] = "";
    char symstore[NAME_SIZE] = "";
    char proxy[NAME_SIZE] = "";
    bool use_proxy = false;
};

diagnostics_state state;

void build_file_names(const char* stdout_prefix, const char* stderr_prefix) {
    snprintf(state.stdout_txt, NAME_SIZE, "%s.txt", stdout_prefix);
    snprintf(state.stdout_old, NAME_SIZE, "%s.old", stdout_prefix);
    snprintf(state.stderr_txt, NAME_SIZE, "%s.txt", stderr_prefix);
    snprintf(state.stderr_old, NAME_SIZE, "%s.old", stderr_prefix);
}

void clear_init_data_texts() {
    state.client_dir[0] = 0;
    state.symstore[0] = 0;
    state.proxy[0] = 0;
    state.use_proxy = false;
}

// Binary modes: the same bytes on both systems. The file is opened once on the side before
// the stream is reopened: freopen closes the stream
// even when the new open fails, and a closed standard error would swallow the very message
// that reports the failure.
bool reopen(FILE* stream, const char* name, const char* mode) {
    FILE* probe = fopen(name, "ab");
    if (!probe) return false;
    fclose(probe);
    return freopen(name, mode, stream) != nullptr;
}

int redirect_streams(int flags) {
    if (flags & DIAG_REDIRECT_STDERR) {
        if (!reopen(stderr, state.stderr_txt, "ab")) return ERR_FOPEN;
        setbuf(stderr, nullptr);
    }
    if (flags & DIAG_OVERWRITE_STDERR) {
        if (!reopen(stderr, state.stderr_txt, "wb")) return ERR_FOPEN;
        // The C library makes a reopened stream fully buffered; standard error must stay
        // unbuffered or its last lines are lost when the process ends at once.
        setbuf(stderr, nullptr);
    }
    if (flags & DIAG_REDIRECT_STDOUT) {
        if (!reopen(stdout, state.stdout_txt, "ab")) return ERR_FOPEN;
    }
    if (flags & DIAG_OVERWRITE_STDOUT) {
        if (!reopen(stdout, state.stdout_txt, "wb")) return ERR_FOPEN;
    }
    return 0;
}

// Only the texts used for symbol loading are taken; the runtime reads the rest of the file.
void read_init_data_texts() {
    FILE* f = fopen("init_data.xml", "r");
    if (!f) return;
    char line[NAME_SIZE];
    char proxy_host[NAME_SIZE] = "";
    int proxy_port = 0;
    while (fgets(line, sizeof(line), f)) {
        if (match_tag(line, "</app_init_data>")) break;
        if (parse_str(line, "<grelt_dir>", state.client_dir, NAME_SIZE)) continue;
        if (parse_str(line, "<project_symstore>", state.symstore, NAME_SIZE)) continue;
        if (match_tag(line, "<use_http_proxy/>")) {
            state.use_proxy = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_host, NAME_SIZE)) continue;
        parse_int(line, "<http_server_port>", proxy_port);
    }
    fclose(f);
    if (state.use_proxy) snprintf(state.proxy, NAME_SIZE, "%s:%d", proxy_host, proxy_port);
}

// What the settings switch on (on Linux they read as off). A debugger takes the debugger
// output itself. Without the window library the report goes without the window.
void start_settings_monitors() {
    if (platform::user_setting_on(SETTINGS_KEY, "CaptureMessages") && !platform::debugger_attached())
        message_monitor_start();
    if (platform::user_setting_on(SETTINGS_KEY, "CaptureForegroundWindow") &&
        platform::prepare_foreground_window() == 0)
        crash_note_foreground_window(true);
}

}  // namespace

int grelt_init_diagnostics(int flags) {
    return diagnostics_init(flags | DIAG_UNDER_CLIENT, "stdout", "stderr");
}

int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (state.started) return ERR_INVALID_PARAM;
    state.flags = flags;
    state.started = true;
    build_file_names(stdout_prefix, stderr_prefix);
    clear_init_data_texts();
    if ((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) return ERR_INVALID_PARAM;
    if ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT)) return ERR_INVALID_PARAM;
    // A missing file or a failed copy leaves the old copy as it was; nothing to report.
    if (flags & DIAG_ARCHIVE_STDERR) platform::copy_file(state.stderr_txt, state.stderr_old);
    if (flags & DIAG_ARCHIVE_STDOUT) platform::copy_file(state.stdout_txt, state.stdout_old);
    int rc = redirect_streams(flags);
    if (rc != 0) return rc;
    // The kernel keeps the list of the process's threads, so there is no list of our own to
    // create; the crash path reads it at the time of the crash.
    if (exception_monitor_start() != 0)
        fputs("WARNING: GRELT Windows Runtime Debugger has been disabled.\n", stderr);
    start_settings_monitors();
    // The C library here has no invalid-argument hook to install; only the crash signals are
    // handled.
    crash_handlers_install();
    if (flags & DIAG_UNDER_CLIENT) read_init_data_texts();
    return 0;
}

int diagnostics_finish() {
    message_monitor_stop();
    crash_note_foreground_window(false);
    exception_monitor_stop();
    state.started = false;
    return 0;
}

bool diagnostics_is_initialized() { return state.started; }

int diagnostics_is_flag_set(int mask) { return state.flags & mask; }

void diagnostics_set_aborted_by_client() { crash_set_aborted_by_client(); }

bool diagnostics_is_aborted_by_client() { return crash_aborted_by_client(); }

void diagnostics_breakpoint_report() {
    if (!state.started) return;
    // The stop stands where the caller asked for it.
    crash_breakpoint_report(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

const char* diagnostics_client_directory() { return state.client_dir; }
const char* diagnostics_symbol_store() { return state.symstore; }
const char* diagnostics_proxy() { return state.proxy; }
