// SPDX-License-Identifier: GPL-3.0-or-later
// Crash handling on Windows: the unhandled-exception filter, register and stack snapshots of
// threads (the stack walked with the unwind tables every x64 image carries; on 32-bit x86
// along the frame pointers), and what the system tells about the threads and modules of the
// process.
//
// Function names come from the images' export tables: the program is linked with all its
// functions exported, since the system's debug-help library cannot read mingw's debug
// information. A function that is not exported (file-local) shows as the exported one before it.
// windows.h first: the other system headers build on its types.
#include <windows.h>
// clang-format off
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

constexpr uint32_t FATAL_APP_EXIT = 0x40000015;
constexpr ULONG STACK_GUARANTEE = 64 * 1024;  // kept for the filter when the stack overflows

std::atomic<crash_handler> installed_handler{nullptr};
long utc_offset = 0;

#ifdef _WIN64
constexpr int NREGISTERS = 18;
const char* const REGISTER_NAMES[NREGISTERS] = {
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8",
    "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "eflags"};

void take_registers(const CONTEXT& c, thread_snapshot& out) {
    const DWORD64 values[NREGISTERS] = {
        c.Rax, c.Rbx, c.Rcx, c.Rdx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
        c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip, c.EFlags};
    out.nregisters = NREGISTERS;
    for (int i = 0; i < NREGISTERS; ++i) {
        out.register_names[i] = REGISTER_NAMES[i];
        out.registers[i] = static_cast<uintptr_t>(values[i]);
    }
}

uintptr_t pc_of(const CONTEXT& c) { return static_cast<uintptr_t>(c.Rip); }
uintptr_t sp_of(const CONTEXT& c) { return static_cast<uintptr_t>(c.Rsp); }

// Walks the stack from the context with the images' unwind tables; a function without an
// entry there is a leaf, whose return address is at the stack pointer.
void take_stack(CONTEXT c, thread_snapshot& out, int skip) {
    out.nframes = 0;
    for (int depth = 0; depth < thread_snapshot::max_frames + skip && c.Rip != 0; ++depth) {
        if (depth >= skip) out.frames[out.nframes++] = static_cast<uintptr_t>(c.Rip);
        DWORD64 base = 0;
        PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(c.Rip, &base, nullptr);
        if (f) {
            void* handler_data = nullptr;
            DWORD64 frame = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, f, &c, &handler_data, &frame, nullptr);
        } else {
            if (c.Rsp == 0 || IsBadReadPtr(reinterpret_cast<void*>(c.Rsp), 8)) break;
            c.Rip = *reinterpret_cast<DWORD64*>(c.Rsp);
            c.Rsp += 8;
        }
    }
}
#else
// 32-bit x86 (built with frame pointers: its images carry no unwind tables).
constexpr int NREGISTERS = 10;
const char* const REGISTER_NAMES[NREGISTERS] = {"eax", "ebx", "ecx", "edx", "esi",
                                                "edi", "ebp", "esp", "eip", "eflags"};

void take_registers(const CONTEXT& c, thread_snapshot& out) {
    const DWORD values[NREGISTERS] = {c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi,
                                      c.Edi, c.Ebp, c.Esp, c.Eip, c.EFlags};
    out.nregisters = NREGISTERS;
    for (int i = 0; i < NREGISTERS; ++i) {
        out.register_names[i] = REGISTER_NAMES[i];
        out.registers[i] = static_cast<uintptr_t>(values[i]);
    }
}

uintptr_t pc_of(const CONTEXT& c) { return static_cast<uintptr_t>(c.Eip); }
uintptr_t sp_of(const CONTEXT& c) { return static_cast<uintptr_t>(c.Esp); }

// Follows the frame pointers: each frame holds the caller's frame pointer and, above it, the
// return address. The chain must run up the stack, or it is damaged.
void take_stack(CONTEXT c, thread_snapshot& out, int skip) {
    out.nframes = 0;
    uintptr_t pc = c.Eip, frame = c.Ebp;
    for (int depth = 0; depth < thread_snapshot::max_frames + skip && pc != 0; ++depth) {
        if (depth >= skip) out.frames[out.nframes++] = pc;
        if (frame == 0 || IsBadReadPtr(reinterpret_cast<void*>(frame), 8)) break;
        const uintptr_t* f = reinterpret_cast<const uintptr_t*>(frame);
        if (f[0] <= frame) break;
        pc = f[1];
        frame = f[0];
    }
}
#endif

crash_info info_of(const EXCEPTION_POINTERS* ep) {
    crash_info info;
    const EXCEPTION_RECORD* r = ep->ExceptionRecord;
    const CONTEXT* c = ep->ContextRecord;
    info.exception_code = static_cast<uint32_t>(r->ExceptionCode);
    info.pc = pc_of(*c);
    info.sp = sp_of(*c);
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        info.write_access = r->ExceptionInformation[0] == 1 ? 1 : 0;
        info.address = static_cast<uintptr_t>(r->ExceptionInformation[1]);
    }
    info.tid = current_thread_id();
    info.context = c;
    return info;
}

LONG WINAPI unhandled_exception(EXCEPTION_POINTERS* ep) {
    crash_info info = info_of(ep);
    crash_handler h = installed_handler.load();
    if (h) h(info);
    reraise_default(0, info.exception_code);
}

// abort() (and the uncaught exception before it) reaches the C runtime's signal, not the
// filter: it is reported as a fatal application exit from the caller's registers.
CONTEXT abort_context;

void on_abort(int) {
    RtlCaptureContext(&abort_context);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = FATAL_APP_EXIT;
    EXCEPTION_POINTERS ep = {&record, &abort_context};
    unhandled_exception(&ep);
}

HMODULE module_of(uintptr_t addr) {
    HMODULE m = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(addr), &m))
        return nullptr;
    return m;
}

// The exported name nearest below addr in the image at base.
bool export_lookup(const unsigned char* base, uintptr_t addr, char* func, size_t func_size,
                   uintptr_t& offset) {
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return false;
    auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    const uintptr_t rva = addr - reinterpret_cast<uintptr_t>(base);
    DWORD best_rva = 0;
    const char* best = nullptr;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        DWORD f = functions[ordinals[i]];
        // Forwarders point into the export directory itself: no code of this image.
        if (f >= dir.VirtualAddress && f < dir.VirtualAddress + dir.Size) continue;
        if (f <= rva && f >= best_rva) {
            best_rva = f;
            best = reinterpret_cast<const char*>(base + names[i]);
        }
    }
    if (!best) return false;
    copy_text(func, func_size, best);
    offset = rva - best_rva;
    return true;
}

}  // namespace

uint32_t signal_exception_code(int, int) { return 0; }

// The system ends a thread whose stack overflowed unless some of it is kept back for the
// exception's handling.
int use_alternate_signal_stack() {
    ULONG size = STACK_GUARANTEE;
    return SetThreadStackGuarantee(&size) ? 0 : windows::last_error();
}

int install_crash_handlers(crash_handler handler) {
    installed_handler.store(handler);
    TIME_ZONE_INFORMATION tz;
    DWORD which = GetTimeZoneInformation(&tz);
    long bias = tz.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
    utc_offset = -60 * bias;
    // No message box for a crash of a program that runs unattended.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    int rc = use_alternate_signal_stack();
    if (rc != 0) return rc;
    SetUnhandledExceptionFilter(unhandled_exception);
    std::signal(SIGABRT, on_abort);
    // A first walk, so that nothing of it is first done inside a crash.
    thread_snapshot warm;
    snapshot_self(warm);
    return 0;
}

void reraise_default(int, uint32_t exception_code) { exit_now(static_cast<int>(exception_code)); }

void snapshot_context(const void* context, thread_snapshot& out) {
    const CONTEXT& c = *static_cast<const CONTEXT*>(context);
    out.tid = current_thread_id();
    take_registers(c, out);
    take_stack(c, out, 0);
}

__attribute__((noinline)) void snapshot_self(thread_snapshot& out) {
    CONTEXT c;
    RtlCaptureContext(&c);
    out.tid = current_thread_id();
    out.nregisters = 0;
    // From the caller's frame on: this function's own frame says nothing about the thread.
    take_stack(c, out, 1);
}

// The system suspends the thread; it stays suspended until the report ends the process.
int freeze_thread(int tid, thread_snapshot& out, double) {
    out = thread_snapshot();
    HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                          FALSE, static_cast<DWORD>(tid));
    if (!h) return windows::last_error();
    if (SuspendThread(h) == static_cast<DWORD>(-1)) {
        int rc = windows::last_error();
        CloseHandle(h);
        return rc;
    }
    CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    int rc = GetThreadContext(h, &c) ? 0 : windows::last_error();
    CloseHandle(h);
    if (rc != 0) return rc;
    out.tid = tid;
    take_registers(c, out);
    take_stack(c, out, 0);
    return 0;
}

int list_threads(int* tids, int max) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return windows::last_error();
    const DWORD me = GetCurrentProcessId();
    THREADENTRY32 e;
    e.dwSize = sizeof(e);
    int count = 0;
    for (BOOL more = Thread32First(snap, &e); more && count < max; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == me) tids[count++] = static_cast<int>(e.th32ThreadID);
    CloseHandle(snap);
    return count;
}

bool describe_address(uintptr_t addr, char* func, size_t func_size, uintptr_t& offset, char* module,
                      size_t module_size) {
    HMODULE m = module_of(addr);
    if (!m) return false;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
    if (n == 0 || !windows::to_utf8(path, static_cast<int>(n), module, static_cast<int>(module_size)))
        copy_text(module, module_size, "?");
    if (!export_lookup(reinterpret_cast<const unsigned char*>(m), addr, func, func_size, offset)) {
        copy_text(func, func_size, "");
        offset = addr - reinterpret_cast<uintptr_t>(m);
    }
    return true;
}

int read_task_stats(int tid, task_stats& out) {
    out = task_stats();
    FILETIME created, ended, kernel, user;
    if (tid == 0) {
        if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
            return windows::last_error();
        out.state = 'R';
        out.priority = static_cast<long>(GetPriorityClass(GetCurrentProcess()));
        PROCESS_MEMORY_COUNTERS mem = {};
        if (K32GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof(mem))) {
            out.virtual_bytes = mem.PagefileUsage;
            out.resident_bytes = mem.WorkingSetSize;
        }
        int tids[256];
        int nthreads = list_threads(tids, 256);
        out.threads = nthreads > 0 ? nthreads : 0;
        copy_text(out.name, sizeof(out.name), "zelvane");
    } else {
        HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, static_cast<DWORD>(tid));
        if (!h) return windows::last_error();
        BOOL ok = GetThreadTimes(h, &created, &ended, &kernel, &user);
        out.priority = GetThreadPriority(h);
        CloseHandle(h);
        if (!ok) return windows::last_error();
        out.state = '?';
    }
    out.user_seconds = windows::seconds_of(user);
    out.kernel_seconds = windows::seconds_of(kernel);
    return 0;
}

int list_modules(module_range* out, int max) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snap == INVALID_HANDLE_VALUE) return windows::last_error();
    MODULEENTRY32W e;
    e.dwSize = sizeof(e);
    int count = 0;
    for (BOOL more = Module32FirstW(snap, &e); more && count < max; more = Module32NextW(snap, &e)) {
        module_range& m = out[count++];
        m = module_range();
        m.start = reinterpret_cast<uintptr_t>(e.modBaseAddr);
        m.end = m.start + e.modBaseSize;
        windows::to_utf8(e.szExePath, -1, m.path, sizeof(m.path));
    }
    CloseHandle(snap);
    return count;
}

// Straight to the system handle under the descriptor: the C runtime's write takes a lock that
// a stopped thread may hold.
void write_raw(int fd, const char* text, size_t length) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    while (length > 0) {
        DWORD w = 0;
        if (!WriteFile(h, text, static_cast<DWORD>(length), &w, nullptr) || w == 0) return;
        text += w;
        length -= w;
    }
}

void wait_word(const std::atomic<int>& word, int value, double timeout) {
    DWORD ms = INFINITE;
    if (timeout >= 0) ms = timeout * 1000 >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(timeout * 1000);
    WaitOnAddress(const_cast<std::atomic<int>*>(&word), &value, sizeof(int), ms);
}

void wake_word(std::atomic<int>& word) { WakeByAddressAll(&word); }

long local_utc_offset() { return utc_offset; }

}  // namespace platform
