// The operating-system layer: everything the program takes from the system goes through here.
// One small interface; the Linux implementation is split by area (platform_files.cpp,
// platform_threads.cpp, platform_process.cpp, platform_shm.cpp, platform_crash.cpp,
// platform_cpu.cpp).
//
// Results: functions that can fail return 0 on success and a negative errno-style value
// (-errno) on failure, unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---- threads ---------------------------------------------------------------------------

// A usable handle of a thread, valid in any thread of the process (not a pseudo-handle).
struct thread_handle {
    unsigned long pthread = 0;  // pthread_t
    int tid = 0;                // kernel thread id
};

using thread_entry = void (*)(void* arg);

// Starts a thread running entry(arg). The thread is detached. The handle has no tid (only
// current_thread() knows it), so the new thread cannot be suspended through it.
int start_thread(thread_entry entry, void* arg, thread_handle& out);
// The handle of the calling thread.
thread_handle current_thread();
// Lowest scheduling class for the calling thread (SCHED_IDLE on Linux).
int set_idle_priority();

// Counting suspension: suspending twice needs two resumes before the thread runs again.
// Safe to call from one controlling thread (the timer thread); neither call allocates or
// takes a lock. Returns the previous suspend count, or a negative value on failure.
int suspend_thread(const thread_handle& t);
int resume_thread(const thread_handle& t);

// CPU times in seconds (user + system); negative when they cannot be measured.
// thread_cpu_time needs the pthread of the handle.
double thread_cpu_time(const thread_handle& t);
double process_cpu_time();

// Sleeps the calling thread.
void sleep_seconds(double seconds);
// Wall clock, seconds since the epoch with sub-second resolution.
double wall_seconds();

// Ends the process at once with the status, without running destructors or atexit handlers.
[[noreturn]] void exit_now(int status);

// ---- child programs --------------------------------------------------------------------

struct child_process {
    int pid = 0;
};

// Starts path with argv (argv[0] first, null-terminated) in the current directory.
int start_program(const char* path, const char* const argv[], child_process& out);
bool program_running(child_process& c);
void terminate_program(child_process& c);

// ---- files -----------------------------------------------------------------------------

// An exclusive lock held by the kernel on an open file: it dies with the process, so a lock
// file left behind by a killed process never holds the next one back.
// lock_file creates path if needed and fails at once (returns -EWOULDBLOCK or another
// negative value) when another process holds the lock. fd is set on success.
int lock_file(const char* path, int& fd);
// Releases the lock by closing fd. The holder deletes the file before this (delete_file), so
// no other process takes a lock on a file that is about to vanish.
int unlock_file(int fd);
// Deletes a file (not a directory).
int delete_file(const char* path);

int copy_file(const char* from, const char* to);
bool path_exists(const char* path);
bool is_directory(const char* path);
// Names of the entries of a directory, without "." and "..". Fails when it cannot be read.
int list_directory(const char* path, std::vector<std::string>& names);
int current_directory(std::string& out);

// ---- shared memory ---------------------------------------------------------------------

// Opens an existing named shared-memory object ("/name") for read and write and maps all of
// it. Returns null when it does not exist, cannot be mapped, or is smaller than min_size.
void* map_shared_memory(const char* name, size_t min_size, size_t& mapped_size);
void unmap_shared_memory(void* addr, size_t size);
// The client's side: creates a new object of size bytes, zero-filled (fails when it exists),
// and removes one by name.
int create_shared_memory(const char* name, size_t size);
int remove_shared_memory(const char* name);

// ---- crash handling --------------------------------------------------------------------

// What a crash handler is told. Filled from the signal and its context.
struct crash_info {
    int signal = 0;          // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, ...
    int code = 0;            // si_code
    uintptr_t address = 0;   // fault address for memory faults
    int write_access = -1;   // 1 write, 0 read, -1 unknown
    uintptr_t pc = 0;        // instruction pointer at the fault
};

using crash_handler = void (*)(const crash_info& info);

// Installs handler for the crash signals on an alternate signal stack. The handler runs in
// signal context: it may use async-signal-safe calls only.
int install_crash_handlers(crash_handler handler);
// Restores the default action of sig and raises it again, so the process ends the way the
// crash would have ended it.
[[noreturn]] void reraise_default(int signal);

// ---- processor -------------------------------------------------------------------------

struct cpuid_regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t read_tsc();
bool has_avx2();

}  // namespace platform
