// SPDX-License-Identifier: GPL-3.0-or-later
// Debugger output captured for the crash report: the message monitor thread, started when the
// "CaptureMessages" setting is on and no debugger is attached, keeps the newest messages that
// this process wrote to the system's debugger output, each with the time it came.
//
//   not running -> running      [message_monitor_start: channel opened, thread started]
//   running     -> not running  [message_monitor_stop: thread told to quit and waited for,
//                                messages dropped, channel released]
// The kept messages are guarded by a lock of their own; the crash report, which runs while the
// monitor thread is stopped, waits for it only briefly.
#pragma once

#include <cstddef>

constexpr int DEBUG_MESSAGES_KEPT = 50;
// A message's text, terminator included: the channel's buffer less the writer's process id.
constexpr size_t DEBUG_MESSAGE_SIZE = 4096 - 4;

// Opens the channel and starts the monitor thread. 0, or -1 after writing why to standard
// error; capturing then stays off.
int message_monitor_start();
// Stops the monitor and waits until it has finished (bounded), drops the kept messages and
// releases the channel. Safe when it does not run.
void message_monitor_stop();

// Keeps text with its time [s since the epoch]; the oldest goes when 50 are kept already.
void debug_message_keep(const char* text, double time);
// Writes the kept messages, oldest first, each as "[%d-%b-%Y %H:%M:%S] %s" (the time in local
// time, then the text as it came). Allocates nothing: for the crash report.
void write_debug_messages(int fd);
