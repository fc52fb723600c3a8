// SPDX-License-Identifier: GPL-3.0-or-later
// Starts diagnostics in the current directory as the program does and then crashes in the way
// its argument names, so that tests can look at the report in "stderr.txt" and at how the
// process ended. An optional second argument gives the start-up flags (default 0x223).
#ifdef _WIN32
// The debugger output and a window, for the reports of the Windows settings.
#include <windows.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "platform/platform.h"

namespace {

volatile int sink = 0;

int read_null() {
    volatile int* p = nullptr;
    return *p;
}

void write_low() {
    volatile int* p = reinterpret_cast<int*>(0x1234);
    *p = 1;
}

#if defined(__aarch64__)
// arm64's division by zero gives zero without a trap: the signal that x86 raises is sent instead.
int divide(int zero) {
    if (zero == 0) raise(SIGFPE);
    return 7 / zero;
}

void illegal() { __asm__ volatile("udf #0"); }
#else
int divide(int zero) { return 7 / zero; }

void illegal() { __asm__ volatile("ud2"); }
#endif

// Runs out of stack long before the limit; the frame is kept by the volatile array.
int recurse(int n) {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    if (n == 1 << 30) return 0;
    return recurse(n + 1) + pad[0];
}

// A fault with a stack pointer that leads nowhere: the stack walk of the report faults too.
void smash() {
#if defined(__x86_64__)
    __asm__ volatile("xor %%eax, %%eax\n\tmov $0x40, %%rsp\n\tmovl $0, (%%rax)" ::
                         : "rax", "memory");
#elif defined(__aarch64__)
    __asm__ volatile("mov x1, #0\n\tmov x0, #0x40\n\tmov sp, x0\n\tstr wzr, [x1]" ::
                         : "x0", "x1", "memory");
#else
    __asm__ volatile("xor %%eax, %%eax\n\tmov $0x40, %%esp\n\tmovl $0, (%%eax)" ::
                         : "eax", "memory");
#endif
}

}  // namespace

// Outside the unnamed namespace: the Windows build names only exported functions.
void crash_in_thread() {
    platform::sleep_seconds(0.2);  // until the main thread waits in main_thread_waits()
    sink = read_null();
}

[[noreturn]] __attribute__((noinline)) void main_thread_waits() {
    for (;;) platform::sleep_seconds(1);
}

#ifdef _WIN32
namespace {

LRESULT CALLBACK window_procedure(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(w, message, wp, lp);
}

// Puts a window "Zelvane crash test" of the class "ZelvaneCrashTest" in the foreground, writes
// "thread <id> process <id>" of it to "window.txt" and keeps it until the process parent ends.
// A process of its own: Wine is slow to end a process whose window thread was stopped.
int show_window(DWORD parent) {
    HANDLE parent_process = OpenProcess(SYNCHRONIZE, FALSE, parent);
    if (!parent_process) return 1;
    WNDCLASSW c = {};
    c.lpfnWndProc = window_procedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"ZelvaneCrashTest";
    RegisterClassW(&c);
    HWND w = CreateWindowW(L"ZelvaneCrashTest", L"Zelvane crash test", WS_OVERLAPPEDWINDOW, 0, 0,
                           200, 100, nullptr, nullptr, c.hInstance, nullptr);
    if (!w) return 1;
    ShowWindow(w, SW_SHOW);
    if (!SetForegroundWindow(w)) return 1;
    FILE* f = fopen("window.txt", "wb");
    if (!f) return 1;
    fprintf(f, "thread %lu process %lu\n", GetWindowThreadProcessId(w, nullptr), GetCurrentProcessId());
    fclose(f);
    SetCurrentDirectoryW(L"C:\\");  // leaves the slot free to be removed
    while (MsgWaitForMultipleObjects(1, &parent_process, FALSE, INFINITE, QS_ALLINPUT) ==
           WAIT_OBJECT_0 + 1) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    return 0;
}

// Starts this program with mode and arg; with wait, until it ends.
void start_self(const char* mode, const char* arg, bool wait) {
    std::string self;
    platform::executable_path(self);
    const char* const argv[] = {self.c_str(), mode, arg, nullptr};
    platform::child_process child;
    if (platform::start_program(self.c_str(), argv, child) != 0) return;
    while (wait && platform::program_running(child)) platform::sleep_seconds(0.05);
}

// With window, another process's window in the foreground first (when it can be shown within
// 30 s); then a debugger message of another process, 55 messages of this process ("message
// 1\n" ...), and a read of address 0.
void messages_then_crash(bool window) {
    if (window) {
        const std::string parent = std::to_string(GetCurrentProcessId());
        start_self("window", parent.c_str(), false);
        for (int i = 0; i < 600 && !platform::path_exists("window.txt"); ++i)
            platform::sleep_seconds(0.05);
    }
    start_self("say", nullptr, true);
    for (int i = 1; i <= 55; ++i) {
        char text[32];
        snprintf(text, sizeof(text), "message %d\n", i);
        OutputDebugStringA(text);
    }
    platform::sleep_seconds(0.5);  // until the monitor has kept the last one
    sink = read_null();
}

}  // namespace
#endif

int main(int argc, char** argv) {
    if (argc < 2) return 2;
#ifdef _WIN32
    if (!strcmp(argv[1], "say")) {
        OutputDebugStringA("from another process\n");
        return 0;
    }
    if (!strcmp(argv[1], "window")) return show_window(argc > 2 ? strtoul(argv[2], nullptr, 10) : 0);
#endif
    int flags = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 0)) : 0x223;
    int rc = grelt_init_diagnostics(flags);
    if (rc != 0) return 100;
    const char* mode = argv[1];
    if (!strcmp(mode, "read0")) sink = read_null();
    if (!strcmp(mode, "write")) write_low();
    if (!strcmp(mode, "divide")) sink = divide(sink);
    if (!strcmp(mode, "illegal")) illegal();
    if (!strcmp(mode, "abort")) abort();
    if (!strcmp(mode, "throw")) throw std::bad_alloc();
    if (!strcmp(mode, "overflow")) sink = recurse(0);
    if (!strcmp(mode, "smash")) smash();
    if (!strcmp(mode, "thread")) {
        // The main thread waits in a call of its own while another thread crashes.
        std::thread t(crash_in_thread);
        main_thread_waits();
    }
#ifdef _WIN32
    // A debugger message, shut-down and start-up again, another message and a crash.
    if (!strcmp(mode, "restart")) {
        OutputDebugStringA("before the shut-down\n");
        platform::sleep_seconds(0.3);
        diagnostics_finish();
        if (grelt_init_diagnostics(flags) != 0) return 102;
        OutputDebugStringA("after the start-up\n");
        platform::sleep_seconds(0.3);
        sink = read_null();
    }
    if (!strcmp(mode, "messages")) messages_then_crash(false);
    if (!strcmp(mode, "window-messages")) messages_then_crash(true);
#endif
    if (!strcmp(mode, "breakpoint")) diagnostics_breakpoint_report();
    if (!strcmp(mode, "client-abort")) {
        diagnostics_set_aborted_by_client();
        diagnostics_breakpoint_report();
    }
    return 101;
}
