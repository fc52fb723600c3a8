// SPDX-License-Identifier: GPL-3.0-or-later
#include "diagnostics/debug_messages.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diagnostics/crash_report.h"
#include "platform/platform.h"

namespace {

constexpr double MONITOR_WAIT = 5.0;  // [s] for the monitor to finish
// The crash report writes the messages without the lock after this: its holder may be stopped.
constexpr double REPORT_LOCK_WAIT = 0.5;  // [s]

struct captured_message {
    double time = 0;  // [s since the epoch]
    char text[DEBUG_MESSAGE_SIZE] = "";
};

// The newest messages as a ring: count of them, the oldest at first.
captured_message messages[DEBUG_MESSAGES_KEPT];
int first = 0;
int count = 0;
// 0 free, 1 held. A word of our own, not a library mutex: the crash report takes it while
// another thread may be stopped inside the allocator, which a library mutex may call.
std::atomic<int> messages_lock{0};

bool lock_messages(double timeout) {
    const double deadline = timeout < 0 ? 0 : platform::wall_seconds() + timeout;
    for (;;) {
        int expected = 0;
        if (messages_lock.compare_exchange_strong(expected, 1)) return true;
        if (timeout >= 0 && platform::wall_seconds() >= deadline) return false;
        platform::wait_word(messages_lock, 1, 0.01);
    }
}

void unlock_messages() {
    messages_lock.store(0);
    platform::wake_word(messages_lock);
}

platform::debug_output_reader reader;
bool running = false;
std::atomic<int> monitor_finished{0};

const char* part_text(platform::debug_output_part part) {
    switch (part) {
        case platform::debug_output_part::buffer_ready_event: return "Creating hMessageAckEvent";
        case platform::debug_output_part::data_ready_event: return "Creating hMessageReadyEvent";
        case platform::debug_output_part::quit_event: return "Creating hMessageQuitEvent";
        case platform::debug_output_part::mapping: return "CreateFileMapping hMessageSharedMap";
        case platform::debug_output_part::view: return "MapViewOfFile pMessageBuffer";
    }
    return "?";
}

void monitor_main(void*) {
    static char text[DEBUG_MESSAGE_SIZE];
    const int me = platform::process_id();
    int pid = 0;
    // The channel is the whole system's: other programs' messages pass by too.
    while (platform::next_debug_output(reader, pid, text, sizeof(text)) == 1)
        if (pid == me) debug_message_keep(text, platform::wall_seconds());
    monitor_finished.store(1);
    platform::wake_word(monitor_finished);
}

}  // namespace

int message_monitor_start() {
    if (running) return 0;
    platform::debug_output_part failed = platform::debug_output_part::buffer_ready_event;
    int error = 0;
    if (platform::open_debug_output(reader, failed, error) != 0) {
        fprintf(stderr, "diagnostics_init_message_monitor(): %s failed, GLE %d\n", part_text(failed),
                error);
        return -1;
    }
    monitor_finished.store(0);
    platform::thread_handle h;
    int rc = platform::start_thread(monitor_main, nullptr, h);
    if (rc != 0) {
        fprintf(stderr, "diagnostics_init_message_monitor(): _beginthreadex, errno %d\n", -rc);
        platform::close_debug_output(reader);
        return -1;
    }
    running = true;
    return 0;
}

void message_monitor_stop() {
    if (!running) return;
    platform::quit_debug_output(reader);
    const double deadline = platform::wall_seconds() + MONITOR_WAIT;
    while (!monitor_finished.load() && platform::wall_seconds() < deadline)
        platform::wait_word(monitor_finished, 0, 0.1);
    // A monitor that did not finish may still read the channel: it is left open then.
    if (monitor_finished.load()) platform::close_debug_output(reader);
    lock_messages(-1);
    first = 0;
    count = 0;
    unlock_messages();
    running = false;
}

void debug_message_keep(const char* text, double time) {
    lock_messages(-1);
    captured_message* m;
    if (count < DEBUG_MESSAGES_KEPT) {
        m = &messages[(first + count) % DEBUG_MESSAGES_KEPT];
        ++count;
    } else {
        m = &messages[first];
        first = (first + 1) % DEBUG_MESSAGES_KEPT;
    }
    m->time = time;
    snprintf(m->text, sizeof(m->text), "%s", text);
    unlock_messages();
}

void write_debug_messages(int fd) {
    const bool locked = lock_messages(REPORT_LOCK_WAIT);
    for (int i = 0; i < count; ++i) {
        const captured_message& m = messages[(first + i) % DEBUG_MESSAGES_KEPT];
        char stamp[40];
        size_t n = format_message_time(stamp, sizeof(stamp), static_cast<long long>(m.time),
                                       platform::local_utc_offset());
        platform::write_raw(fd, "[", 1);
        platform::write_raw(fd, stamp, n);
        platform::write_raw(fd, "] ", 2);
        platform::write_raw(fd, m.text, strnlen(m.text, sizeof(m.text)));
    }
    if (locked) unlock_messages();
}
