// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnostics settings, debugger output and the foreground window have no Linux counterpart:
// the settings read as off, so diagnostics never open the rest.
#include <cerrno>

#include "platform/platform.h"

namespace platform {

bool user_setting_on(const char*, const char*) { return false; }

bool debugger_attached() { return false; }

int open_debug_output(debug_output_reader&, debug_output_part& failed, int& error) {
    failed = debug_output_part::buffer_ready_event;
    error = ENOSYS;
    return -ENOSYS;
}

int next_debug_output(debug_output_reader&, int&, char* text, size_t size) {
    if (size > 0) text[0] = 0;
    return -ENOSYS;
}

void quit_debug_output(debug_output_reader&) {}

void close_debug_output(debug_output_reader&) {}

int prepare_foreground_window() { return -ENOSYS; }

bool foreground_window(window_facts&) { return false; }

}  // namespace platform
