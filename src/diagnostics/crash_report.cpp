// SPDX-License-Identifier: GPL-3.0-or-later
#include "diagnostics/crash_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "diagnostics/debug_messages.h"
#include "diagnostics/diagnostics.h"
#include "support/text_buf.h"

namespace {

constexpr const char* DEBUGGER_VERSION = "6.1.6";
constexpr int MAX_THREADS = 64;
constexpr int MAX_MODULES = 128;
// A thread that does not answer within FREEZE_TIMEOUT is listed without its stack.
constexpr double FREEZE_TIMEOUT = 2.0;  // [s] per thread
constexpr double MONITOR_WAIT = 5.0;    // [s] for the monitor to start or to finish
// After this the crashed thread stops waiting for the monitor and ends the process itself.
constexpr double REPORT_TIMEOUT = 60.0;  // [s]
// A faulting write this close to the stack pointer is a stack overflow.
constexpr uintptr_t STACK_FAULT_REACH = 64 * 1024;  // [bytes]
// Addresses below this are never mapped: faults there are null pointers.
constexpr uintptr_t NULL_ZONE = 64 * 1024;  // [bytes]

// A line of the report, written to fd when it goes out of scope.
class report_line : public text_buf {
public:
    explicit report_line(int fd) : text_buf(buf_, sizeof(buf_)), fd_(fd) {}
    ~report_line() { platform::write_raw(fd_, text(), length()); }

private:
    char buf_[1024];
    int fd_;
};

void write_text(int fd, const char* text) { platform::write_raw(fd, text, strlen(text)); }

// ---- the crash being reported ---------------------------------------------------------------

struct crash_record {
    uint32_t code = 0;
    int signal = 0;  // 0 for a breakpoint stop, which has no signal of its own
    uintptr_t pc = 0;
    int write_access = -1;
    uintptr_t fault_address = 0;
    platform::thread_snapshot thread;
};

crash_record crash;                        // written by the crash's owner before the hand-over
std::atomic<int> crash_owner{0};           // tid of the thread whose crash is reported
std::atomic<int> crash_snapshot_ready{0};  // 1 once crash.thread holds the registers and stack
std::atomic<bool> aborted_by_client{false};
std::atomic<bool> language_exception{false};
bool note_foreground_window = false;
std::terminate_handler previous_terminate = nullptr;
int report_fd = 2;

enum { MONITOR_IDLE = 0, MONITOR_EXCEPTION = 1, MONITOR_QUIT = 2 };
enum { MONITOR_NONE = 0, MONITOR_RUNNING = 1, MONITOR_FINISHED = 2 };
std::atomic<int> monitor_command{MONITOR_IDLE};
std::atomic<int> monitor_state{MONITOR_NONE};
std::atomic<int> monitor_tid{0};

bool is_stack_overflow(const platform::crash_info& info) {
    // A stack pointer inside the null zone is damage, not an exhausted stack.
    if (info.write_access != 1 || info.sp < NULL_ZONE || info.address < NULL_ZONE) return false;
    uintptr_t distance = info.address > info.sp ? info.address - info.sp : info.sp - info.address;
    return distance <= STACK_FAULT_REACH;
}

[[noreturn]] void end_process(const crash_record& c) {
    if (aborted_by_client.load()) platform::exit_now(ABORTED_BY_CLIENT_STATUS);
    if (c.signal != 0) platform::reraise_default(c.signal, c.code);
    platform::exit_now(static_cast<int>(c.code));
}

[[noreturn]] void wait_forever() {
    std::atomic<int> never{0};
    for (;;) platform::wait_word(never, 0, -1);
}

void write_exception_record(int fd, const crash_record& c) {
    write_text(fd, "- Unhandled Exception Record -\n");
    char buf[256];
    size_t n = format_reason_line(buf, sizeof(buf), c.code, c.pc, c.write_access, c.fault_address);
    platform::write_raw(fd, buf, n);
}

// ---- the report, written by the monitor ------------------------------------------------------

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    if (backslash > slash) slash = backslash;
    return slash ? slash + 1 : path;
}

const char* state_text(char state) {
    switch (state) {
        case 'R': return "Running";
        case 'S': return "Sleeping";
        case 'D': return "Waiting";
        case 'T': return "Stopped";
        case 't': return "Traced";
        case 'Z': return "Zombie";
        case 'I': return "Idle";
        default: return "Unknown";
    }
}

void write_header(int fd) {
    write_text(fd, "\n\n********************\n\n\n");
    report_line(fd).add("GRELT Windows Runtime Debugger Version ").add(DEBUGGER_VERSION).add("\n");
    write_text(fd, "\n\n");
    char stamp[32];
    format_timestamp(stamp, sizeof(stamp), static_cast<long long>(platform::wall_seconds()),
                     platform::local_utc_offset());
    report_line(fd).add("Dump Timestamp    : ").add(stamp).add("\n");
}

void write_modules(int fd) {
    static platform::module_range modules[MAX_MODULES];
    int n = platform::list_modules(modules, MAX_MODULES);
    write_text(fd, "\n- Loaded Modules -\n");
    for (int i = 0; i < n; ++i) {
        report_line l(fd);
        l.add("0x").add_hex(modules[i].start, 16, true).add(" - 0x");
        l.add_hex(modules[i].end, 16, true).add(" ").add(modules[i].path).add("\n");
    }
}

void write_kib(int fd, const char* label, uint64_t bytes) {
    report_line(fd).add(label).add_dec(static_cast<long long>(bytes / 1024)).add(" KiB\n");
}

void write_times(int fd, const platform::task_stats& s) {
    report_line(fd).add("User Time        : ").add_seconds(s.user_seconds).add("\n");
    report_line(fd).add("Kernel Time      : ").add_seconds(s.kernel_seconds).add("\n");
}

void write_process_statistics(int fd) {
    platform::task_stats s;
    if (platform::read_task_stats(0, s) != 0) return;
    write_text(fd, "\n- Process Statistics -\n");
    report_line(fd).add("Threads          : ").add_dec(s.threads).add("\n");
    write_kib(fd, "Virtual Memory   : ", s.virtual_bytes);
    write_kib(fd, "Resident Memory  : ", s.resident_bytes);
    write_times(fd, s);
}

// As wide as the machine's registers: 16 hex digits on 64-bit systems, 8 on 32-bit Windows.
void write_registers(int fd, const platform::thread_snapshot& t) {
    if (t.nregisters == 0) return;
    write_text(fd, "\n- Registers -\n");
    for (int i = 0; i < t.nregisters; i += 3) {
        report_line l(fd);
        for (int j = i; j < i + 3 && j < t.nregisters; ++j)
            l.add(j > i ? "  " : "")
                .add(t.register_names[j])
                .add("=")
                .add_hex(t.registers[j], static_cast<int>(2 * sizeof(t.registers[j])), true);
        l.add("\n");
    }
}

void write_frame(int fd, int index, uintptr_t address) {
    report_line l(fd);
    l.add("#").add_dec(index).add(index < 10 ? "  0x" : " 0x").add_hex(address, 16, true);
    // A return address may lie past the end of its function (after a call that does not
    // return), so frames after the first are named by the call instruction before it.
    const uintptr_t at = index > 0 ? address - 1 : address;
    char func[256], module[256];
    uintptr_t offset = 0;
    if (platform::describe_address(at, func, sizeof(func), offset, module, sizeof(module))) {
        offset += address - at;
        if (func[0]) l.add(" ").add(func).add("+0x").add_hex(offset, 1, false);
        l.add(" (").add(base_name(module));
        if (!func[0]) l.add("+0x").add_hex(offset, 1, false);
        l.add(")");
    }
    l.add("\n");
}

void write_call_stack(int fd, const platform::thread_snapshot& t) {
    write_text(fd, "\n- Callstack -\n");
    if (t.nframes == 0) write_text(fd, "(not available)\n");
    for (int i = 0; i < t.nframes; ++i) write_frame(fd, i, t.frames[i]);
}

// snapshot is null for a thread without one (the monitor itself, or one that did not answer).
void write_thread(int fd, int tid, const platform::thread_snapshot* snapshot, bool crashed,
                  bool reporter) {
    platform::task_stats s;
    platform::read_task_stats(tid, s);
    const char* role = crashed ? " (crashed)" : reporter ? " (writing this report)" : "";
    write_text(fd, "\n");
    report_line(fd).add("- Thread ID: ").add_dec(tid).add(role).add(" -\n");
    report_line(fd).add("Name             : ").add(s.name).add("\n");
    report_line(fd).add("State            : ").add(state_text(s.state)).add("\n");
    report_line(fd)
        .add("Priority         : ")
        .add_dec(s.priority)
        .add(" (nice ")
        .add_dec(s.nice)
        .add(")\n");
    write_times(fd, s);
    if (crashed) {
        write_text(fd, "\n");
        write_exception_record(fd, crash);
    }
    if (!diagnostics_is_flag_set(DIAG_DUMP_CALL_STACK)) return;
    if (!snapshot) {
        write_text(fd, "\n- Callstack -\n(not available)\n");
        return;
    }
    write_registers(fd, *snapshot);
    write_call_stack(fd, *snapshot);
}

void write_foreground_window(int fd, const platform::window_facts* w) {
    write_text(fd, "\n- Foreground Window -\n");
    if (!w) {
        write_text(fd, "(none)\n");
        return;
    }
    report_line(fd).add("Window Name      : ").add(w->title).add("\n");
    report_line(fd).add("Window Class     : ").add(w->class_name).add("\n");
    report_line(fd).add("Window Process ID: ").add_dec(w->process_id).add("\n");
    report_line(fd).add("Window Thread ID : ").add_dec(w->thread_id).add("\n");
}

void write_report(int fd) {
    static int tids[MAX_THREADS];
    static platform::thread_snapshot snapshots[MAX_THREADS];
    static bool frozen[MAX_THREADS];
    const int me = platform::current_thread_id();
    int n = platform::list_threads(tids, MAX_THREADS);
    if (n < 0) n = 0;
    // Noted before the threads stop: the window may be one of a thread of this process.
    static platform::window_facts window;
    const bool window_found = note_foreground_window && platform::foreground_window(window);
    for (int i = 0; i < n; ++i) {
        frozen[i] = tids[i] != me && tids[i] != crash.thread.tid &&
                    platform::freeze_thread(tids[i], snapshots[i], FREEZE_TIMEOUT) == 0;
    }
    write_header(fd);
    write_modules(fd);
    write_process_statistics(fd);
    // The crashed thread walks its own stack after the hand-over; a walk that hangs or
    // faults must not take the rest of the report with it.
    const double deadline = platform::wall_seconds() + FREEZE_TIMEOUT;
    while (!crash_snapshot_ready.load() && platform::wall_seconds() < deadline)
        platform::wait_word(crash_snapshot_ready, 0, 0.1);
    const bool crash_snapshot = crash_snapshot_ready.load() != 0;
    for (int i = 0; i < n; ++i) {
        bool crashed = tids[i] == crash.thread.tid;
        const platform::thread_snapshot* s = crashed ? (crash_snapshot ? &crash.thread : nullptr)
                                             : frozen[i] ? &snapshots[i]
                                                         : nullptr;
        write_thread(fd, tids[i], s, crashed, tids[i] == me);
    }
    write_text(fd, "\n*** Debug Message Dump ****\n");
    write_debug_messages(fd);
    if (note_foreground_window) write_foreground_window(fd, window_found ? &window : nullptr);
    write_text(fd, "Exiting...\n");
}

void monitor_main(void*) {
    monitor_tid.store(platform::current_thread_id());
    platform::use_alternate_signal_stack();
    monitor_state.store(MONITOR_RUNNING);
    platform::wake_word(monitor_state);
    for (;;) {
        int command = monitor_command.load();
        if (command == MONITOR_IDLE) {
            platform::wait_word(monitor_command, MONITOR_IDLE, -1);
            continue;
        }
        if (command == MONITOR_QUIT) break;
        write_report(report_fd);
        end_process(crash);
    }
    monitor_tid.store(0);
    monitor_state.store(MONITOR_FINISHED);
    platform::wake_word(monitor_state);
}

// The crashing thread's part after the reason line: hand the crash to the monitor, or end
// the process here when there is none.
// context is the signal's machine context, or null for a breakpoint stop (whose snapshot is
// taken already). The stack is walked only after the monitor has the crash: a walk that
// hangs on a lock the crash left held must not keep the report from being written.
[[noreturn]] void hand_over(crash_record& c, const void* context) {
    if (monitor_state.load() == MONITOR_RUNNING) {
        write_text(report_fd, "Engaging GRELT Windows Runtime Debugger...\n\n");
        int expected = MONITOR_IDLE;
        if (monitor_command.compare_exchange_strong(expected, MONITOR_EXCEPTION)) {
            platform::wake_word(monitor_command);
            if (context) {
                platform::snapshot_context(context, c.thread);
                crash_snapshot_ready.store(1);
                platform::wake_word(crash_snapshot_ready);
            }
            // The monitor ends the process. Should it hang (a lock held by a stopped thread),
            // end here anyway so that the client is not left waiting for ever.
            std::atomic<int> never{0};
            const double deadline = platform::wall_seconds() + REPORT_TIMEOUT;
            while (platform::wall_seconds() < deadline) platform::wait_word(never, 0, 1.0);
            end_process(c);
        }
    }
    write_text(report_fd,
               "GRELT Windows Runtime Debugger not configured, terminating application...\n");
    end_process(c);
}

void write_detected(const crash_record& c) {
    write_text(report_fd, "\n\nUnhandled Exception Detected...\n\n");
    write_exception_record(report_fd, c);
}

// Runs in the crashing thread's signal handler.
void on_crash(const platform::crash_info& info) {
    const int me = info.tid;
    // A fault inside the crash path itself ends the process by its signal, without a report.
    if (me == monitor_tid.load() || crash_owner.load() == me)
        platform::reraise_default(info.signal, info.exception_code);
    int expected = 0;
    if (!crash_owner.compare_exchange_strong(expected, me)) wait_forever();
    crash.code = is_stack_overflow(info) ? EXC_STACK_OVERFLOW
                                         : exception_code(info, language_exception.load());
    crash.signal = info.signal;
    crash.pc = info.pc;
    crash.write_access = info.write_access;
    crash.fault_address = info.address;
    crash.thread.tid = me;
    write_detected(crash);
    hand_over(crash, info.context);
}

// Marks an uncaught language exception, so that the abort that follows is reported as one,
// then lets the usual handler print it and abort.
void on_terminate() {
    if (std::current_exception()) language_exception.store(true);
    if (previous_terminate) previous_terminate();
    abort();
}

}  // namespace

uint32_t exception_code(const platform::crash_info& info, bool language_exception_seen) {
    if (info.exception_code == EXC_FATAL_APP_EXIT && language_exception_seen) return EXC_LANGUAGE_RUNTIME;
    return info.exception_code;
}

const char* exception_reason(uint32_t code) {
    switch (code) {
        case 0x80000001: return "Guard Page Violation";
        case 0x80000002: return "Data Type Misalignment";
        case 0x80000003: return "Breakpoint Encountered";
        case 0x80000004: return "Single Instruction Executed";
        case 0xC0000005: return "Access Violation";
        case 0xC0000006: return "In Page Error";
        case 0xC0000008: return "Invalid Handle";
        case 0xC000001D: return "Illegal Instruction";
        case 0xC0000025: return "Noncontinuable Exception";
        case 0xC0000026: return "Invalid Disposition";
        case 0xC000008C: return "Array Bounds Exceeded";
        case 0xC000008D: return "Float Denormal Operand";
        case 0xC000008E: return "Divide by Zero";
        case 0xC000008F: return "Float Inexact Result";
        case 0xC0000090: return "Float Invalid Operation";
        case 0xC0000091: return "Float Overflow";
        case 0xC0000092: return "Float Stack Check";
        case 0xC0000093: return "Float Underflow";
        case 0xC0000094: return "Integer Divide by Zero";
        case 0xC0000095: return "Integer Overflow";
        case 0xC0000096: return "Privileged Instruction";
        case 0xC00000FD: return "Stack Overflow";
        case 0xC000013A: return "Ctrl+C Exit";
        case EXC_LANGUAGE_RUNTIME: return "Out Of Memory (C++ Exception)";
        default: return "Unknown exception";
    }
}

// The loader failures with a system message of their own (missing library or entry point,
// delay-load failures) happen before the program runs on Linux and never reach this handler.
size_t format_reason_line(char* buf, size_t size, uint32_t code, uintptr_t pc, int write_access,
                          uintptr_t fault_address) {
    text_buf l(buf, size);
    l.add("Reason: ").add(exception_reason(code)).add(" (0x").add_hex(code, 1, false);
    l.add(") at address 0x").add_hex(pc, 2 * sizeof(void*), true);
    if (code == EXC_ACCESS_VIOLATION && write_access >= 0) {
        l.add(write_access ? " write attempt to address 0x" : " read attempt to address 0x");
        l.add_hex(fault_address, 8, true);
    }
    l.add("\n\n");
    return l.length();
}

namespace {

struct civil_time {
    long long year;
    int month, day, hour, minute, second;  // month 1 to 12
};

civil_time civil_time_of(long long seconds, long offset) {
    long long t = seconds + offset;
    long long days = t / 86400;
    long long rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    civil_time c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

text_buf& add_clock(text_buf& l, const civil_time& c) {
    return l.add_02(c.hour).add(":").add_02(c.minute).add(":").add_02(c.second);
}

}  // namespace

size_t format_timestamp(char* buf, size_t size, long long seconds, long offset) {
    const civil_time c = civil_time_of(seconds, offset);
    text_buf l(buf, size);
    l.add_dec(c.year).add("-").add_02(c.month).add("-").add_02(c.day).add(" ");
    add_clock(l, c);
    return l.length();
}

size_t format_message_time(char* buf, size_t size, long long seconds, long offset) {
    static const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const civil_time c = civil_time_of(seconds, offset);
    text_buf l(buf, size);
    l.add_02(c.day).add("-").add(MONTHS[c.month - 1]).add("-").add_dec(c.year).add(" ");
    add_clock(l, c);
    return l.length();
}

int exception_monitor_start() {
    if (monitor_state.load() == MONITOR_RUNNING) return 0;
    monitor_command.store(MONITOR_IDLE);
    monitor_state.store(MONITOR_NONE);
    // The monitor's quit and exception-detected events are futex words, which cannot fail to
    // be made; only the thread can.
    platform::thread_handle h;
    int rc = platform::start_thread(monitor_main, nullptr, h);
    if (rc != 0) {
        fprintf(stderr,
                "diagnostics_init_unhandled_exception_monitor(): Creating hExceptionMonitorThread "
                "failed, errno %d\n",
                -rc);
        return -1;
    }
    // A crash right after start-up must find the monitor ready.
    const double deadline = platform::wall_seconds() + MONITOR_WAIT;
    while (monitor_state.load() != MONITOR_RUNNING && platform::wall_seconds() < deadline)
        platform::wait_word(monitor_state, MONITOR_NONE, 0.1);
    return 0;
}

void exception_monitor_stop() {
    if (monitor_state.load() != MONITOR_RUNNING) return;
    int expected = MONITOR_IDLE;
    if (!monitor_command.compare_exchange_strong(expected, MONITOR_QUIT))
        return;  // reporting a crash
    platform::wake_word(monitor_command);
    const double deadline = platform::wall_seconds() + MONITOR_WAIT;
    while (monitor_state.load() != MONITOR_FINISHED && platform::wall_seconds() < deadline)
        platform::wait_word(monitor_state, MONITOR_RUNNING, 0.1);
}

int crash_handlers_install() {
    report_fd = fileno(stderr);
    if (report_fd < 0) report_fd = 2;
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) previous_terminate = previous;
    // A handler that the program installs later for one of these signals replaces this one,
    // so the program's own handling comes first without a look-up here; ignoring a fault
    // signal has no effect on Linux, so there is no ignored setting to honour.
    return platform::install_crash_handlers(on_crash);
}

void crash_note_foreground_window(bool on) { note_foreground_window = on; }

void crash_set_aborted_by_client() { aborted_by_client.store(true); }

bool crash_aborted_by_client() { return aborted_by_client.load(); }

void crash_breakpoint_report(uintptr_t address) {
    const int me = platform::current_thread_id();
    int expected = 0;
    if (!crash_owner.compare_exchange_strong(expected, me)) wait_forever();
    crash.code = EXC_BREAKPOINT;
    crash.signal = 0;
    crash.pc = address;
    crash.write_access = -1;
    crash.fault_address = 0;
    platform::snapshot_self(crash.thread);
    crash.thread.tid = me;
    crash_snapshot_ready.store(1);
    write_detected(crash);
    hand_over(crash, nullptr);
}
