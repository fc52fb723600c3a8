// SPDX-License-Identifier: GPL-3.0-or-later
// The runtime's entry points for the science code, its options and its process-wide state:
// start-up (slot lock, init data, shared memory, timer thread), progress and checkpoint
// reporting, and the two ways out, grelt_finish and grelt_exit.
//
// Threads: grelt_init runs on the worker thread before the timer thread exists. From then on
// the values below marked "shared" are written by one thread and read by the other; they are
// relaxed atomics because a value one update old only delays a report or a permission by a
// tick. The timer thread may suspend the worker anywhere, so everything it runs works on
// buffers made at start-up and writes with write(2): no allocation, no stdio.
//
// Checkpoint gate (the only coordination between the threads):
//   waiting  -> ready            [timer tick: seconds_to_checkpoint reaches 0]
//   ready    -> critical section [grelt_time_to_checkpoint returns 1]
//   critical -> waiting          [grelt_checkpoint_completed]
// While in the critical section the timer thread holds back control messages and does not
// enforce the heartbeat deadline.
#pragma once

#include <atomic>

#include "platform/platform.h"

struct APP_CLIENT_SHM;

// Ten switches, copied into the runtime at start-up. grelt_init installs the defaults.
struct GRELT_OPTIONS {
    int is_main_program = 1;         // take the slot lock; leave the marker file at a successful finish
    int check_heartbeat = 1;         // end the run when the client's heartbeat stops
    int handle_trickle_ups = 1;      // announce new outgoing files once a second
    int handle_trickle_downs = 1;    // read the trickle-down channel every tick
    int handle_process_control = 1;  // read and obey control messages every tick
    int send_status_msgs = 1;        // send status messages; write the init data back at finish
    int direct_process_action = 1;   // act on control messages and heartbeat loss directly
    int count_process_cpu = 0;       // CPU time of the whole process instead of the worker thread
    int multi_process = 0;           // no effect here
    int run_graphics_app = 1;        // serve the graphics channel, start/stop the graphics program
};

// Diagnostics services that start-up, the abort path and grelt_exit use. Diagnostics is a
// sibling library that the runtime does not include, so the program's entry, which links
// both, fills these in before grelt_init. A null entry is skipped: without diagnostics an
// abort by the client still ends the process with -197, only without the crash report.
struct GRELT_DIAGNOSTICS_HOOKS {
    int (*init)(int flags) = nullptr;          // grelt_init_diagnostics
    bool (*started)() = nullptr;               // diagnostics start-up has run
    int (*shutdown)() = nullptr;               // called by grelt_exit
    void (*set_aborted_by_client)() = nullptr; // marks the run as aborted before the report
    // The crash report of a breakpoint stop ("Breakpoint Encountered", 0x80000003); ends the
    // process (with -197 once marked aborted). Returns only if the report could not be made.
    void (*breakpoint_report)() = nullptr;
};
extern GRELT_DIAGNOSTICS_HOOKS grelt_diagnostics_hooks;

// ---- runtime state (one per process; defined in grelt_api.cpp) ------------------------------

extern GRELT_OPTIONS grelt_options;
extern std::atomic<int> suspended;               // the client has suspended the run (shared)
extern bool standalone;                          // no client
extern std::atomic<bool> finishing;              // grelt_finish began: ticks do nothing (shared)
extern std::atomic<bool> in_critical_section;    // a checkpoint is being written (shared)
extern std::atomic<bool> ready_to_checkpoint;    // checkpoint period elapsed (shared)
extern std::atomic<int> tick_count;              // 0.1 s ticks since the timer started
extern std::atomic<int> running_tick_count;      // ticks while not suspended
extern std::atomic<int> heartbeat_giveup_tick;   // a missing heartbeat after this tick ends the run
extern std::atomic<int> seconds_to_checkpoint;   // countdown to checkpoint permission [s] (shared)
extern std::atomic<int> seconds_to_status;       // countdown to the next status message [s]
extern std::atomic<double> initial_wu_cpu_time;  // CPU time of earlier runs of this work unit [s]
extern std::atomic<double> last_wu_cpu_time;     // total CPU time as last computed [s] (shared)
extern std::atomic<double> last_checkpoint_cpu_time;  // total CPU time at the last checkpoint [s] (shared)
extern std::atomic<double> fraction_done;        // 0..1 from the science code; -1 none yet (shared)
extern std::atomic<double> fpops_cumulative;     // floating-point operations so far (shared)
extern std::atomic<double> intops_cumulative;    // integer operations so far (shared)
extern platform::thread_handle worker_thread_handle;
extern APP_CLIENT_SHM* app_client_shm;           // null in standalone mode

// ---- entry points for the science code ------------------------------------------------------

// Start-up with the default options. 0, or the error of diagnostics start-up or of the
// timer thread's creation.
int grelt_init();
// Start-up with explicit options: lock, init data, shared memory, counters, timer thread.
int grelt_init_options(const GRELT_OPTIONS& options);

// Stores the fraction done (0..1) for the next status message. Returns 0.
int grelt_fraction_done(double fraction);
// Stores the cumulative operation counts for the status messages.
void grelt_ops_cumulative(double fpops, double intops);
// Sets cpu to the total CPU time as last computed. Returns 0.
int grelt_wu_cpu_time(double& cpu);

// 1 when a checkpoint may be written now (and enters the critical section), else 0.
int grelt_time_to_checkpoint();
// The checkpoint has been written: records its CPU time, restarts the countdown. Returns 0.
int grelt_checkpoint_completed();

// Normal end: pause 2 s, leave the marker file (status 0 only), write the init data back,
// then grelt_exit(status).
[[noreturn]] void grelt_finish(int status);
// Every end: stop graphics programs, release the slot lock (only when this copy holds it),
// flush the streams, shut diagnostics down and end the process at once. Callable from either
// thread; a second caller waits for the first to end the process. On the timer thread it
// lets a suspended worker run again first, since flushing needs stream locks it may hold.
[[noreturn]] void grelt_exit(int status);

// grelt_get_init_data lives in runtime/app_ipc.h, beside the record it copies.

// ---- the pieces of grelt_init_options (exposed so that tests can drive ticks without the thread)

// General start-up: options, slot lock (35 s second try, exit 0 when still busy), init data,
// shared memory or standalone mode, counters. Runs on the worker thread.
void runtime_start_up(const GRELT_OPTIONS& options);

// Stores the worker's real handle, starts the timer thread, lowers the worker to idle
// priority. 0, or the error number of the failed thread creation.
int start_timer_thread();
// One 0.1 s tick: channels every tick, countdowns and status once a second. Nothing once
// finishing is set.
void timer_tick();
