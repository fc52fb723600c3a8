// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnostics: redirection of the standard streams into the slot, crash handling and the crash
// report, and the report of an abort by the client.
//
// State (one per process, defined in diagnostics.cpp):
//   not started -> started   [diagnostics_init; grelt_init_diagnostics]
//   started     -> not started [diagnostics_finish, called by grelt_exit]
// The runtime reaches these functions through its hook table (GRELT_DIAGNOSTICS_HOOKS), which
// the program's entry fills in, since the runtime does not include this library:
//   init = grelt_init_diagnostics, started = diagnostics_is_initialized,
//   shutdown = diagnostics_finish, set_aborted_by_client = diagnostics_set_aborted_by_client,
//   breakpoint_report = diagnostics_breakpoint_report.
#pragma once

// Flag bits of diagnostics start-up; 0x2, 0x4, 0x200, 0x400 and 0x800 are accepted and do
// nothing.
constexpr int DIAG_DUMP_CALL_STACK = 0x1;      // crash report with registers and call stacks
constexpr int DIAG_ARCHIVE_STDERR = 0x8;       // copy "stderr.txt" to "stderr.old" first
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;      // copy "stdout.txt" to "stdout.old" first
constexpr int DIAG_REDIRECT_STDERR = 0x20;     // stderr appended to "stderr.txt", unbuffered
constexpr int DIAG_REDIRECT_STDOUT = 0x40;     // stdout appended to "stdout.txt"
constexpr int DIAG_OVERWRITE_STDERR = 0x80;    // stderr to "stderr.txt", truncated, unbuffered
constexpr int DIAG_OVERWRITE_STDOUT = 0x100;   // stdout to "stdout.txt", truncated first
constexpr int DIAG_UNDER_CLIENT = 0x1000;      // run by the client: read "init_data.xml"

// Start-up with flags | 0x1000 and the prefixes "stdout" and "stderr". 0, -178 (started
// already, or conflicting redirection flags) or -108 (a stream cannot be reopened).
int grelt_init_diagnostics(int flags);
// Start-up with explicit prefixes: the four file names are "<prefix>.txt" and "<prefix>.old".
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// Shut-down: stops the message monitor and the exception monitor and clears the started mark.
// Returns 0.
int diagnostics_finish();

bool diagnostics_is_initialized();
// The start-up flags and mask.
int diagnostics_is_flag_set(int mask);

// The runtime marks an abort by the client before it asks for the report, so that the report
// ends the process with -197 instead of the exception code.
void diagnostics_set_aborted_by_client();
bool diagnostics_is_aborted_by_client();

// The crash report of a breakpoint stop ("Breakpoint Encountered", 0x80000003) for the calling
// thread; it ends the process. Returns only when the report could not be made (diagnostics not
// started, or its monitor not running).
void diagnostics_breakpoint_report();

// Texts from "init_data.xml" (flag 0x1000), kept for symbol loading: the client directory, the
// symbol store and "host:port" of the proxy (empty when no proxy is used).
const char* diagnostics_client_directory();
const char* diagnostics_symbol_store();
const char* diagnostics_proxy();
