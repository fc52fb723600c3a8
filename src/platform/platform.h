// The operating-system layer: everything the program takes from the system goes through here.
// One small interface; the Linux implementation is split by area (platform_files.cpp,
// platform_threads.cpp, platform_process.cpp, platform_shm.cpp, platform_crash.cpp,
// platform_cpu.cpp).
//
// Results: functions that can fail return 0 on success and a negative errno-style value
// (-errno) on failure, unless a comment says otherwise.
#pragma once

#include <atomic>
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

// CPU times in seconds (user + system). thread_cpu_time needs the pthread of the handle and
// is negative when the time cannot be measured.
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
// Pushes a file's (or a directory's) data from the kernel to the disk, so that a power loss
// cannot leave a later write on disk while this one is not.
int sync_file(const char* path);
bool path_exists(const char* path);
bool is_directory(const char* path);
// Names of the entries of a directory, without "." and "..". Fails when it cannot be read.
int list_directory(const char* path, std::vector<std::string>& names);
int current_directory(std::string& out);
// Whether standard output is a terminal (tools refuse to write binary data to one).
bool stdout_is_terminal();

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
// Everything here except install_crash_handlers and use_alternate_signal_stack may be called
// in signal context or while other threads are stopped at arbitrary points: no allocation, no
// stdio; describe_address alone takes a lock (the loader's), which only a thread stopped
// inside the loader can hold.

// Registers and call stack of one thread, taken inside that thread.
struct thread_snapshot {
    static constexpr int max_registers = 18;
    static constexpr int max_frames = 64;
    int tid = 0;
    int nregisters = 0;  // 0 when the registers are not known
    const char* register_names[max_registers] = {};
    uintptr_t registers[max_registers] = {};
    int nframes = 0;
    // Innermost first: frames[0] is the interrupted instruction (or, for snapshot_self, a
    // return address like all later ones, which point just past their call).
    uintptr_t frames[max_frames] = {};
};

// What a crash handler is told. Filled from the signal and its context.
struct crash_info {
    int signal = 0;          // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, ...
    int code = 0;            // si_code
    uintptr_t address = 0;   // fault address for memory faults
    int write_access = -1;   // 1 write, 0 read, -1 unknown
    uintptr_t pc = 0;        // instruction pointer at the fault
    uintptr_t sp = 0;        // stack pointer at the fault
    int tid = 0;             // the crashing thread
    const void* context = nullptr;  // the signal's machine context, for snapshot_context
};

using crash_handler = void (*)(const crash_info& info);

// Installs handler for the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) with an
// alternate signal stack for the calling thread, and readies the stack walk so that it does
// not allocate later. The handler runs in signal context: async-signal-safe calls only.
int install_crash_handlers(crash_handler handler);
// An alternate signal stack for the calling thread, so that a stack overflow there can still
// be reported. Kept for the life of the thread.
int use_alternate_signal_stack();
// Restores the default action of sig and raises it again, so the process ends the way the
// crash would have ended it.
[[noreturn]] void reraise_default(int signal);

// Registers and call stack of the crashing thread, from a crash handler's context. Done
// after the reason is written: a stack too damaged to walk faults here, which ends the
// process by that signal.
void snapshot_context(const void* context, thread_snapshot& out);
// The calling thread's tid and call stack (no registers), from the caller's frame on.
void snapshot_self(thread_snapshot& out);
// Stops thread tid for good after it has taken its own snapshot into out; for the crash
// report, which ends the process. -ETIMEDOUT when it did not answer within timeout seconds.
// Uses the signal SIGRTMIN + 4 (suspension uses SIGRTMIN + 3).
int freeze_thread(int tid, thread_snapshot& out, double timeout);
// The kernel thread ids of the process; returns their number (at most max) or -errno.
int list_threads(int* tids, int max);
// Function name (empty when the binary has none), offset into it, and module of a code
// address. false when the address lies in no module.
bool describe_address(uintptr_t addr, char* func, size_t func_size, uintptr_t& offset,
                      char* module, size_t module_size);
// What the kernel reports of a thread, or of the whole process for tid 0.
struct task_stats {
    char name[32] = "";
    char state = '?';        // R running, S sleeping, D waiting on a device, T stopped, ...
    long priority = 0;       // the kernel's scheduling priority
    long nice = 0;
    double user_seconds = 0;
    double kernel_seconds = 0;
    long threads = 0;             // process only
    uint64_t virtual_bytes = 0;   // process only
    uint64_t resident_bytes = 0;  // process only
};
int read_task_stats(int tid, task_stats& out);
// The executable mappings of the process with their files, one entry per file.
struct module_range {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char path[256] = "";
};
// Returns the number of entries (at most max) or -errno.
int list_modules(module_range* out, int max);
// Writes all of text to fd, retrying short writes.
void write_raw(int fd, const char* text, size_t length);
// A word to wait on between threads; wake_word may be called in signal context.
// wait_word returns when word differs from value, on a wake, or after timeout seconds
// (negative: no limit); spurious returns are possible, so callers loop.
void wait_word(const std::atomic<int>& word, int value, double timeout);
void wake_word(std::atomic<int>& word);
// Seconds east of UTC of local time, as found when the crash handlers were installed.
long local_utc_offset();

// ---- processor -------------------------------------------------------------------------

struct cpuid_regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t read_tsc();
bool has_avx2();

}  // namespace platform
