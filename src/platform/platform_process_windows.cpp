// Windows implementation of sleeping, clocks, process exit, process CPU time and child
// programs.
#include <cstring>
#include <string>

#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

double seconds_of(const FILETIME& f) {
    ULARGE_INTEGER v;
    v.LowPart = f.dwLowDateTime;
    v.HighPart = f.dwHighDateTime;
    return static_cast<double>(v.QuadPart) * 1e-7;
}

HANDLE handle_of(const child_process& c) { return reinterpret_cast<HANDLE>(handle_access::system(c)); }

void close_child(child_process& c) {
    CloseHandle(handle_of(c));
    c = child_process();
}

// One argument as the C runtime's command-line splitter reads it back: quoted when it holds
// blanks or quotes, with backslashes doubled only where they come before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t ch : arg) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        if (ch == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += ch;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring widen(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

}  // namespace

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    double ms = seconds * 1000.0;
    Sleep(ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms + 0.999));
}

double wall_seconds() {
    FILETIME f;
    GetSystemTimePreciseAsFileTime(&f);
    // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
    return seconds_of(f) - 11644473600.0;
}

// TerminateProcess rather than ExitProcess: no library's detach code runs, and none can wait
// on a lock that a stopped thread holds.
void exit_now(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);
}

double process_cpu_time() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return seconds_of(kernel) + seconds_of(user);
}

int start_program_in(const char* path, const char* const argv[], const char* directory,
                     child_process& out) {
    std::wstring line;
    for (int i = 0; argv[i]; ++i) append_argument(line, widen(argv[i]));
    const std::wstring program = widen(path);
    const std::wstring dir = directory ? widen(directory) : std::wstring();
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        directory ? dir.c_str() : nullptr, &si, &pi))
        return windows::last_error();
    CloseHandle(pi.hThread);
    out = child_process();
    handle_access::system(out) = reinterpret_cast<uintptr_t>(pi.hProcess);
    return 0;
}

int start_program(const char* path, const char* const argv[], child_process& out) {
    return start_program_in(path, argv, nullptr, out);
}

bool program_running(child_process& c, int& exit_status) {
    if (c.empty()) return false;
    if (WaitForSingleObject(handle_of(c), 0) == WAIT_TIMEOUT) return true;
    DWORD code = 255;
    GetExitCodeProcess(handle_of(c), &code);
    exit_status = static_cast<int>(code);
    close_child(c);
    return false;
}

bool program_running(child_process& c) {
    int ignored = 0;
    return program_running(c, ignored);
}

void terminate_program(child_process& c) {
    if (c.empty()) return;
    TerminateProcess(handle_of(c), 1);
    WaitForSingleObject(handle_of(c), INFINITE);
    close_child(c);
}

char* process_command_line() {
    static char line[32768];
    const char* text = GetCommandLineA();
    strncpy(line, text ? text : "", sizeof(line) - 1);
    return line;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace platform
