// SPDX-License-Identifier: GPL-3.0-or-later
// Crash handling: the crash handlers (signals on Linux, the unhandled-exception filter on
// Windows), the exception monitor thread that writes the crash report, and the report of an
// abort by the client.
//
// The path of a crash:
//   crashing thread (signal handler): reason lines -> "Engaging ..." -> hands the crash to the
//     monitor -> waits for the process to end
//   monitor thread: stops the other threads, writes the report, ends the process (by the
//     crash's signal, or with -197 after an abort by the client)
// A fault inside this path ends the process by its signal at once, so a crash never loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Exception codes of the report.
constexpr uint32_t EXC_BREAKPOINT = 0x80000003;
constexpr uint32_t EXC_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t EXC_STACK_OVERFLOW = 0xC00000FD;
constexpr uint32_t EXC_LANGUAGE_RUNTIME = 0xE06D7363;
constexpr uint32_t EXC_FATAL_APP_EXIT = 0x40000015;  // abort() outside an uncaught exception

// The process exit status after an abort by the client.
constexpr int ABORTED_BY_CLIENT_STATUS = -197;

// The exception code of a crash: the platform's, or a language exception for the abort that
// follows an uncaught one.
uint32_t exception_code(const platform::crash_info& info, bool language_exception);
// The reason text of a code; "Unknown exception" for codes outside the table.
const char* exception_reason(uint32_t code);

// Writes the reason line into buf (terminated, cut to size): "Reason: %s (0x%x) at address
// 0x%p", for an access violation followed by " read attempt to address 0x%8.8X" or the write
// form when the kind of access is known, then "\n\n". Returns the length.
size_t format_reason_line(char* buf, size_t size, uint32_t code, uintptr_t pc, int write_access,
                          uintptr_t fault_address);
// "YYYY-MM-DD HH:MM:SS" of seconds since the epoch, shifted by offset seconds (local time).
size_t format_timestamp(char* buf, size_t size, long long seconds, long offset);
// The same instant as "DD-Mon-YYYY HH:MM:SS" (English month abbreviations): the times of the
// captured debugger messages.
size_t format_message_time(char* buf, size_t size, long long seconds, long offset);

// Starts the exception monitor. 0, or -1 after writing why to standard error.
int exception_monitor_start();
// Stops it and waits until it has finished (bounded). Safe when it does not run.
void exception_monitor_stop();
// Installs the crash signal handlers; 0 or -errno.
int crash_handlers_install();

// Whether the report notes the foreground window (the "CaptureForegroundWindow" setting).
void crash_note_foreground_window(bool on);

void crash_set_aborted_by_client();
bool crash_aborted_by_client();
// The report of a breakpoint stop at address (the caller's code) for the calling thread.
// Ends the process.
[[noreturn]] void crash_breakpoint_report(uintptr_t address);
