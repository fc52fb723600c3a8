// SPDX-License-Identifier: GPL-3.0-or-later
// The operating-system layer: everything the program takes from the system goes through here.
// One OS-neutral interface; the implementations sit side by side, one file per area and
// system (platform_files_linux.cpp beside platform_files_windows.cpp, ...), and the build picks
// the set of the target system. Files without a system suffix serve both.
//
// Results: functions that can fail return 0 on success and a negative errno-style value
// (-errno) on failure, unless a comment says otherwise. Paths are UTF-8 on both systems.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The implementations' key to the opaque handles below (src/platform/handles.h).
struct handle_access;

// ---- threads ---------------------------------------------------------------------------

// A usable handle of a thread, valid in any thread of the process (not a pseudo-handle).
// Opaque: a system handle does not fit an integer type of the other system.
class thread_handle {
public:
    bool empty() const { return system_ == 0; }

private:
    friend struct handle_access;
    uintptr_t system_ = 0;  // pthread_t; a thread HANDLE on Windows
    int id_ = 0;            // the kernel's thread id, 0 when not known
};

using thread_entry = void (*)(void* arg);

// Starts a thread running entry(arg). The thread is detached. On Linux the handle has no tid
// (only current_thread() knows it), so the new thread cannot be suspended through it: suspend
// a thread through the handle it takes of itself.
int start_thread(thread_entry entry, void* arg, thread_handle& out);
// The handle of the calling thread.
thread_handle current_thread();
// The kernel's id of the calling thread, the id that crash reports and list_threads show.
// Makes no allocation and takes no lock.
int current_thread_id();
// Lowest scheduling class for the calling thread (SCHED_IDLE on Linux, the idle thread
// priority on Windows).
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

// Windows: a writable copy of the process command line in UTF-8, program path first; empty on
// Linux, where the system hands over the words.
char* process_command_line();
// The words of the command line in UTF-8, for a main(argc, argv): Windows hands main its words
// in the local code page, which has no codes for most characters (a path in any other
// language), so there they are taken again from the wide command line. Linux keeps argv.
void utf8_arguments(int& argc, char**& argv);

// ---- child programs --------------------------------------------------------------------

class child_process {
public:
    bool empty() const { return system_ == 0; }

private:
    friend struct handle_access;
    uintptr_t system_ = 0;  // the pid; a process HANDLE on Windows
};

// Starts path with argv (argv[0] first, null-terminated) in the current directory.
int start_program(const char* path, const char* const argv[], child_process& out);
// False once the program has ended; an ended program is reaped and c becomes empty.
bool program_running(child_process& c);
// How a program ended: its status as the system reports it (the low 8 bits on Linux, the whole
// 32-bit code on Windows; 128 + the signal for a Linux program ended by one), and that signal.
struct program_end {
    int status = 0;
    int signal = 0;  // 0 when the program exited by itself
};
// Like program_running, and stores how the program ended.
bool program_running(child_process& c, program_end& end);
// Kills the program at once and reaps it.
void terminate_program(child_process& c);
// Kills the program at once without reaping it: program_running tells the end.
void kill_program(child_process& c);
// The system's text of a signal ("Killed"); "" on Windows.
std::string signal_text(int signal);
// Like start_program, with directory as the program's current directory.
int start_program_in(const char* path, const char* const argv[], const char* directory,
                     child_process& out);
// Like start_program_in, with standard input from the null device and standard output and
// error appended to the file log (created when missing), so that a program's lines stay out
// of the caller's display, and in a process group of its own, so that the terminal's Ctrl-C
// reaches the caller alone, which passes it on with ask_program_to_stop.
int start_program_logged(const char* path, const char* const argv[], const char* directory,
                         const char* log, child_process& out);
// Asks a program started by start_program_logged to stop: SIGTERM on Linux, Ctrl-Break to
// its process group on Windows.
void ask_program_to_stop(child_process& c);
// Whether the process with this id is running.
bool process_alive(int pid);
// The id of this process.
int process_id();
// A variable of the process's environment, in UTF-8; false when it is not set.
bool get_environment(const char* name, std::string& out);
// Sets a variable of the process's environment (programs started later inherit it).
int set_environment(const char* name, const char* value);

// ---- for the tools ---------------------------------------------------------------------

// The stop requests a tool gets from its user or the system: Ctrl-C; SIGTERM or a console
// Ctrl-Break or close; SIGHUP.
enum class stop_request { interrupt, terminate, hangup };
using stop_handler = void (*)(stop_request what);
// Calls handler (in signal context on Linux, on a system thread on Windows) for each stop
// request instead of ending the process; a write to a closed output no longer ends it either.
void catch_stop_requests(stop_handler handler);
// Whether standard output is a pipe whose reader has gone, asked without a write.
bool stdout_reader_gone();
// The path of the running program.
int executable_path(std::string& out);
// A new directory; -EEXIST when it exists.
int make_directory(const char* path);
// A new directory with a unique name that begins with prefix in the system's directory for
// temporary files.
int make_temp_directory(const char* prefix, std::string& out);
// What a client tells the application of its host.
struct host_facts {
    std::string host_name;
    std::string os_name, os_version;
    int processors = 1;
    double memory_bytes = 0;  // 0 when unknown
};
host_facts describe_host();

// ---- files -----------------------------------------------------------------------------

// An exclusive lock held by the kernel on an open file: it dies with the process, so a lock
// file left behind by a killed process never holds the next one back.
class file_lock {
public:
    bool held() const { return system_ != INVALID; }

private:
    friend struct handle_access;
    static constexpr intptr_t INVALID = -1;
    intptr_t system_ = INVALID;  // the open descriptor; a file HANDLE on Windows
};
// lock_file creates path if needed and fails at once (returns -EWOULDBLOCK or another
// negative value) when another process holds the lock. lock is set on success.
int lock_file(const char* path, file_lock& lock);
// Releases the lock by closing its file. The holder deletes the file before this
// (delete_file), so no other process takes a lock on a file that is about to vanish.
int unlock_file(file_lock& lock);
// Deletes a file (not a directory).
int delete_file(const char* path);

int copy_file(const char* from, const char* to);
// Pushes a file's (or a directory's) data from the kernel to the disk, so that a power loss
// cannot leave a later write on disk while this one is not.
int sync_file(const char* path);
// Pushes the directory that holds path to the disk, so that a file created there (or renamed
// into it) keeps its name after a power loss. On Windows, where directories have no data of
// their own to push, it does nothing.
int sync_directory_of(const char* path);
// Puts from in the place of to, atomically (a reader sees the old file or the new one, never
// neither) and durably: from's data reaches the disk before the name does, and the new name
// is on the disk when this returns. On Windows, where a file that another process has open
// without share-delete cannot be replaced, it waits up to 10 s for that process to let go.
int replace_file(const char* from, const char* to);
bool path_exists(const char* path);
bool is_directory(const char* path);
// A regular file itself, not a link to one, a directory or a device: a file that a new one may
// be renamed over.
bool is_plain_file(const char* path);
// Names of the entries of a directory, without "." and "..". Fails when it cannot be read.
int list_directory(const char* path, std::vector<std::string>& names);
// The same without allocating (for the timer thread and the crash report, which may run while
// another thread is stopped inside the allocator): visit(name, context) for each entry but "."
// and "..", until it returns false. The name lives until visit returns.
using directory_visitor = bool (*)(const char* name, void* context);
int scan_directory(const char* path, directory_visitor visit, void* context);
int current_directory(std::string& out);
// Whether standard output is a terminal (tools refuse to write binary data to one).
bool stdout_is_terminal();
// The width in characters of the terminal standard output is on; 0 when it is none.
int stdout_terminal_columns();
// Whether standard error is a terminal (tools show a live progress line only there).
bool stderr_is_terminal();
// The size of a file in bytes, or -errno.
int64_t file_size(const char* path);
// Moves a stream to a byte offset from its start, past the 2 GiB that fseek's long reaches on
// Windows. Returns 0 or -errno.
int seek_stream(FILE* f, uint64_t offset);
// The terminal standard error is on, kept before the program sends standard error into a file,
// so that the program can still tell its user something there. Empty when it is on none.
class kept_terminal {
public:
    bool empty() const { return system_ < 0; }

private:
    friend struct handle_access;
    intptr_t system_ = -1;  // a descriptor of its own (the C runtime's on Windows)
};
int keep_stderr_terminal(kept_terminal& out);
// Writes all of text to the kept terminal (nothing when it is empty).
void write_terminal(const kept_terminal& t, const char* text);
// The directory of this user's cached files: XDG_CACHE_HOME when it is an absolute path, else
// the home directory's .cache on Linux; the local application data folder on Windows. -ENOENT
// when there is none.
int user_cache_directory(std::string& out);
// Makes path a directory of this user's own, with any missing parents: new directories are
// for this user alone (mode 0700 on Linux; on Windows they take their parent's access, which is
// the user's in the user's folders). 0 when path then is a directory; on Linux also only when
// it belongs to this user and nobody else may write to it (-EPERM otherwise), since files read
// from it decide what the program computes.
int make_private_directory(const char* path);
// Standard input, output and error pass bytes unchanged (Windows would turn "\n" into "\r\n"),
// so that a program writes the same bytes on both systems. Called first thing by each program.
void binary_standard_streams();
// fopen for a UTF-8 path (the C library's fopen takes the local code page on Windows).
FILE* open_stream(const char* path, const char* mode);
// Reads up to size - 1 bytes from the start of path into buf and terminates them, without
// allocating. Returns the number of bytes read, or -errno.
int read_file_head(const char* path, char* buf, size_t size);

// ---- shared memory ---------------------------------------------------------------------

// Names are plain words ("shm_x"): a POSIX object "/shm_x" on Linux, a file mapping backed by
// the paging file on Windows.

// Opens an existing named shared-memory object for read and write and maps all of it. Returns
// null when it does not exist, cannot be mapped, or is smaller than min_size. The mapping
// keeps the object alive until it is unmapped.
void* map_shared_memory(const char* name, size_t min_size, size_t& mapped_size);
void unmap_shared_memory(void* addr, size_t size);

// The client's side. The owner keeps the object in being: on Windows a mapping vanishes with
// the last handle of it, so the creator holds one until it removes the object.
class shared_memory_owner {
public:
    bool empty() const { return name_[0] == 0; }

private:
    friend struct handle_access;
    uintptr_t system_ = 0;  // unused on Linux; the mapping HANDLE on Windows
    char name_[256] = "";
};
// Creates a new object of size bytes, zero-filled; fails when one of that name exists.
int create_shared_memory(const char* name, size_t size, shared_memory_owner& owner);
// Removes the object (other mappings of it stay valid) and empties owner.
int remove_shared_memory(shared_memory_owner& owner);

// ---- memory ----------------------------------------------------------------------------

enum class fill { zero, none };
// A block of at least bytes, aligned to alignment (a power of two). Its size is rounded up to
// whole alignment units (vector loops may read a whole last vector); with fill::zero all of it
// is zero. fill::none leaves the pages untouched until they are written. Null on failure.
// Released with aligned_free only: the systems' aligned blocks need their own release.
void* aligned_allocate(size_t bytes, size_t alignment, fill contents = fill::zero);
void aligned_free(void* block);
// Bytes of the C library's heap in use by the program's blocks (for tests that look for leaks).
size_t heap_bytes_in_use();

// ---- crash handling --------------------------------------------------------------------
// Everything here except install_crash_handlers and use_alternate_signal_stack may be called
// in signal context or while other threads are stopped at arbitrary points: no allocation, no
// stdio; describe_address alone takes a lock (the loader's), which only a thread stopped
// inside the loader can hold.

// Registers and call stack of one thread, taken inside that thread.
struct thread_snapshot {
    static constexpr int max_registers = 34;  // arm64's x0 to x30, sp, pc and pstate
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

// What a crash handler is told. Filled from the signal and its context on Linux, from the
// exception record on Windows.
struct crash_info {
    uint32_t exception_code = 0;  // the Windows code; on Linux signal_exception_code's
    int signal = 0;          // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, ...; 0 on Windows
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
// not allocate later. The handler runs in signal context: async-signal-safe calls only. On
// Windows: the unhandled-exception filter, and the C runtime's SIGABRT for abort().
int install_crash_handlers(crash_handler handler);
// An alternate signal stack for the calling thread (on Windows a stack guarantee), so that a
// stack overflow there can still be reported. Kept for the life of the thread.
int use_alternate_signal_stack();
// Restores the default action of sig and raises it again, so the process ends the way the
// crash would have ended it. On Windows (signal 0 there) the process ends with
// exception_code as its status.
[[noreturn]] void reraise_default(int signal, uint32_t exception_code);
// Linux: the Windows exception code that stands for a crash signal and its si_code
// (0x40000015, a fatal application exit, for SIGABRT).
uint32_t signal_exception_code(int signal, int code);

// Registers and call stack of the crashing thread, from a crash handler's context. Done
// after the reason is written: a stack too damaged to walk faults here, which ends the
// process by that signal.
void snapshot_context(const void* context, thread_snapshot& out);
// The calling thread's tid and call stack (no registers), from the caller's frame on.
void snapshot_self(thread_snapshot& out);
// Stops thread tid for good after it has taken its own snapshot into out; for the crash
// report, which ends the process. -ETIMEDOUT when it did not answer within timeout seconds.
// Linux uses the signal SIGRTMIN + 4 (suspension uses SIGRTMIN + 3); Windows suspends the
// thread and reads its registers.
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

// ---- diagnostics settings and debugger output -------------------------------------------

// Whether the 4-byte value name of the current user's settings key (the registry key
// HKEY_CURRENT_USER\<key> on Windows) exists and is nonzero. Linux has no such settings: false.
bool user_setting_on(const char* key, const char* name);
// Whether a debugger is attached to the process (on Linux never asked: false).
bool debugger_attached();

// The system's channel for the debugger output of programs: on Windows the 4096-byte shared
// buffer "DBWIN_BUFFER", which a writer fills with its process id and then its text, and the
// events "DBWIN_BUFFER_READY" (the reader is ready) and "DBWIN_DATA_READY" (a message is in
// the buffer). Linux has none: opening it fails with -ENOSYS.
class debug_output_reader {
public:
    bool empty() const { return parts_.view == 0; }

private:
    friend struct handle_access;
    struct {
        uintptr_t buffer_ready = 0, data_ready = 0, quit = 0, mapping = 0, view = 0;
    } parts_;  // event, mapping HANDLEs and the view's address on Windows
};
// The objects of the channel, in the order they are made.
enum class debug_output_part { buffer_ready_event, data_ready_event, quit_event, mapping, view };
// Makes the channel's objects for reading. 0 on success; on failure the part that could not be
// made and the system's own error number (GetLastError on Windows) in error, what was made is
// released again, and the result is negative.
int open_debug_output(debug_output_reader& r, debug_output_part& failed, int& error);
// Waits for the next message: 1 with the writer's process id and its text (cut to size and
// terminated), 0 once quit_debug_output was called, negative on failure. One reader thread.
int next_debug_output(debug_output_reader& r, int& pid, char* text, size_t size);
// Makes the reader's next_debug_output return 0; from any thread.
void quit_debug_output(debug_output_reader& r);
// Releases the channel; its reader must have returned from next_debug_output for good.
void close_debug_output(debug_output_reader& r);

// The foreground window of the desktop, for the crash report.
struct window_facts {
    char title[256] = "";
    char class_name[256] = "";
    int process_id = 0;
    int thread_id = 0;
};
// Readies foreground_window: on Windows it loads the window library now, since loading it
// inside a crash could wait on the loader's lock for ever (and every program would pay for the
// library if it were linked in). 0 or negative; Linux has no foreground window: -ENOSYS.
int prepare_foreground_window();
// The facts of the foreground window; false when there is none or it was not prepared. Sends
// the window no message, so a window of a stopped thread cannot hold it up.
bool foreground_window(window_facts& out);

// ---- processor -------------------------------------------------------------------------

// The x86 vector kernels (SSE, AVX2, AVX-512) exist only in x86 builds; others take the
// portable paths, which define the bits.
#if defined(__x86_64__) || defined(__i386__)
#define ZELV_X86 1
#else
#define ZELV_X86 0
#endif

struct cpuid_regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t read_tsc();
// The kind of build: processor and system, "x86_64-linux", "x86_64-windows", "i686-windows",
// "aarch64-linux". Builds of different kinds may compute other bits from the same input files.
const char* build_target();
bool has_avx2();
// The floating-point mode every analysis result is computed in: results that would be denormal
// become zero (x86's MXCSR flush-to-zero bit; arm64's FPCR.FZ, which also reads denormal inputs
// as zero). Threads started later inherit it. Returns the mode before, for restore_float_mode.
uint64_t flush_denormals_to_zero();
void restore_float_mode(uint64_t mode);
// AVX-512 foundation instructions, with the system saving their registers.
bool has_avx512f();

}  // namespace platform
