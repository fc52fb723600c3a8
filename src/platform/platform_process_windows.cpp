// SPDX-License-Identifier: GPL-3.0-or-later
// Windows implementation of sleeping, clocks, process exit, process CPU time and child
// programs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/windows_text.h"

#include <shellapi.h>

namespace platform {

namespace {

// Starts, watches and ends child programs, and supplies sleep, clocks, process exit, environment,
// arguments, temporary directories and host facts over the Win32 API. Text is UTF-8 outside and
// converted to wide strings just before a system call. The starting functions all lead to
// create_process, which leaves an open process handle in the child_process; program_running, once
// the program has ended, or terminate_program closes it and empties the object. Failures mostly
// come back as negative errno-style codes or false.
HANDLE handle_of(const child_process& c) { return reinterpret_cast<HANDLE>(handle_access::system(c)); }

void close_child(child_process& c) {
    CloseHandle(handle_of(c));
    c = child_process();
}

// One argument as the C runtime's command-line splitter reads it back: quoted when it holds
// blanks or quotes, with backslashes doubled only where they come before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An empty argument has to go out as "" or the splitter would drop it and shift the ones after
    // it.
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
        // Backslashes are held back until the next character shows their meaning. Before a quote,
        // n of them become 2n+1, the last one escaping the quote: a\"b goes out as "a\\\"b".
        // Before any other character they are written unchanged.
        if (ch == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += ch;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring widen(const char* utf8) {
    // With length -1 the count includes the terminator: "ab" gives n = 3, and the final resize to
    // 2 drops the zero.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

}  // namespace

void sleep_seconds(double seconds) {
    // Written as a negation so that NaN returns here too, along with zero and negative times.
    if (!(seconds > 0)) return;
    double ms = seconds * 1000.0;
    // Adding 0.999 rounds a part of a millisecond up, so 0.0002 s sleeps 1 ms rather than 0. Long
    // waits are capped just below INFINITE, which would never end.
    Sleep(ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms + 0.999));
}

double wall_seconds() {
    FILETIME f;
    GetSystemTimePreciseAsFileTime(&f);
    // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
    return windows::seconds_of(f) - 11644473600.0;
}

// TerminateProcess rather than ExitProcess: no library's detach code runs, and none can wait
// on a lock that a stopped thread holds.
void exit_now(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Keeps the function from ever returning to its caller.
    for (;;) Sleep(INFINITE);
}

double process_cpu_time() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return windows::seconds_of(kernel) + windows::seconds_of(user);
}

namespace {

// log: null, or the file for the program's output, the program then in a process group of
// its own (which Ctrl-Break reaches alone).
int create_process(const char* path, const char* const argv[], const char* directory, const char* log,
                   child_process& out) {
    std::wstring line;
    // argv ends with a null pointer. argv[0] is only the name the program sees; the file that is
    // run comes from path.
    for (int i = 0; argv[i]; ++i) append_argument(line, widen(argv[i]));
    const std::wstring program = widen(path);
    const std::wstring dir = directory ? widen(directory) : std::wstring();
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    HANDLE out_file = INVALID_HANDLE_VALUE, in_file = INVALID_HANDLE_VALUE;
    if (log) {
        // The handles must be inheritable, and CreateProcessW must be told to inherit, for the
        // child to use them. Without a log nothing is inherited.
        SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Append access puts each write at the end of the file, so an existing log is kept and
        // output and errors can share one handle.
        out_file = CreateFileW(widen(log).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out_file == INVALID_HANDLE_VALUE) return windows::last_error();
        in_file = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_file;
        si.hStdOutput = out_file;
        si.hStdError = out_file;
    }
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant one.
    const BOOL made = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, log ? TRUE : FALSE,
                                     log ? CREATE_NEW_PROCESS_GROUP : 0, nullptr,
                                     directory ? dir.c_str() : nullptr, &si, &pi);
    // The error is taken before the CloseHandle calls, which could replace it.
    const int err = made ? 0 : windows::last_error();
    // The child holds its own inherited copies, so the parent's are closed whether or not the
    // start succeeded.
    if (out_file != INVALID_HANDLE_VALUE) CloseHandle(out_file);
    if (in_file != INVALID_HANDLE_VALUE) CloseHandle(in_file);
    if (!made) return err;
    CloseHandle(pi.hThread);
    out = child_process();
    // Ownership of the process handle passes to out; the thread handle is not needed and is
    // already closed.
    handle_access::system(out) = reinterpret_cast<uintptr_t>(pi.hProcess);
    return 0;
}

}  // namespace

int start_program_in(const char* path, const char* const argv[], const char* directory,
                     child_process& out) {
    return create_process(path, argv, directory, nullptr, out);
}

int start_program_logged(const char* path, const char* const argv[], const char* directory,
                         const char* log, child_process& out) {
    return create_process(path, argv, directory, log, out);
}

int start_program(const char* path, const char* const argv[], child_process& out) {
    return start_program_in(path, argv, nullptr, out);
}

void ask_program_to_stop(child_process& c) {
    // A process group is named by the id of its first process, so this relies on the new group
    // that a start with a log creates.
    if (!c.empty()) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(handle_of(c)));
}

bool process_alive(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // A refused open still proves that the process exists.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

// The end is reported once: the call that sees it fills end and closes the handle. Later calls
// find c empty and return false with end untouched.
bool program_running(child_process& c, program_end& end) {
    if (c.empty()) return false;
    if (WaitForSingleObject(handle_of(c), 0) == WAIT_TIMEOUT) return true;
    // Stays 255 if the exit code cannot be read.
    DWORD code = 255;
    GetExitCodeProcess(handle_of(c), &code);
    end.status = static_cast<int>(code);
    end.signal = 0;
    close_child(c);
    return false;
}

// The handle is closed here as well, so a status dropped by this overload cannot be asked for
// afterwards.
bool program_running(child_process& c) {
    program_end ignored;
    return program_running(c, ignored);
}

// The status of a killed program: what the system gives a program ended by Ctrl-C.
constexpr UINT KILLED_STATUS = 0xC000013A;

void kill_program(child_process& c) {
    // The handle stays open, so program_running can still collect the status.
    if (!c.empty()) TerminateProcess(handle_of(c), KILLED_STATUS);
}

std::string signal_text(int) { return ""; }

void terminate_program(child_process& c) {
    if (c.empty()) return;
    TerminateProcess(handle_of(c), KILLED_STATUS);
    // TerminateProcess only starts the ending; the wait makes sure the program is gone on return.
    WaitForSingleObject(handle_of(c), INFINITE);
    close_child(c);
}

// The wide line, not GetCommandLineA's: the local code page cannot hold most characters.
char* process_command_line() {
    // A command line has at most 32767 wide characters, each needing at most 3 bytes in UTF-8. The
    // buffer is static, so the pointer stays valid but the next call overwrites the text.
    static char line[3 * 32768];
    const wchar_t* text = GetCommandLineW();
    if (!windows::to_utf8(text ? text : L"", -1, line, sizeof(line))) line[0] = 0;
    return line;
}

void utf8_arguments(int& argc, char**& argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return;
    // Static because argv points into them after the return. argc and argv change only at the end,
    // so a failure leaves the caller's originals.
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    words.assign(static_cast<size_t>(n), std::string());
    for (int i = 0; i < n; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0) {
            LocalFree(wide);
            return;
        }
        words[i].resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &words[i][0], size, nullptr, nullptr);
        words[i].resize(static_cast<size_t>(size - 1));
    }
    LocalFree(wide);
    pointers.clear();
    // Pointers are taken only once all the strings have their final size, since a resize could
    // move their text.
    for (std::string& w : words) pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    argc = n;
    argv = pointers.data();
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

bool get_environment(const char* name, std::string& out) {
    windows::wide_path w(name);
    if (!w.ok) return false;
    std::wstring value(256, L'\0');
    for (;;) {
        // An empty variable also returns 0, so the error is cleared first to tell it from a
        // missing one.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(w.text, &value[0], static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        // On success n excludes the terminator; for a short buffer it is the size needed with it.
        // A 300-character value returns 301, the buffer grows to 301, and the next pass returns
        // 300. The loop also covers a value that grows between calls.
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), nullptr, 0,
                                          nullptr, nullptr);
    out.assign(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), &out[0], bytes, nullptr,
                            nullptr);
    return true;
}

int set_environment(const char* name, const char* value) {
    windows::wide_path n(name), v(value);
    if (!n.ok || !v.ok) return -EINVAL;
    return SetEnvironmentVariableW(n.text, v.text) ? 0 : windows::last_error();
}

namespace {

stop_handler stop_to = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    // FALSE hands the event on to the next handler, in the end the system's default one, which
    // ends the process.
    if (!stop_to) return FALSE;
    stop_to(event == CTRL_C_EVENT ? stop_request::interrupt : stop_request::terminate);
    return TRUE;
}

}  // namespace

void catch_stop_requests(stop_handler handler) {
    // Stored before the registration, so the first event already finds it.
    stop_to = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A pipe whose reader has gone fails a look at it with a broken pipe.
bool stdout_reader_gone() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || !out || GetFileType(out) != FILE_TYPE_PIPE) return false;
    DWORD available = 0;
    return !PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
}

int executable_path(std::string& out) {
    wchar_t path[windows::WIDE_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, windows::WIDE_PATH);
    // A path that does not fit is cut and returns the full buffer size, so n equal to WIDE_PATH
    // means truncation.
    if (n == 0 || n >= static_cast<DWORD>(windows::WIDE_PATH)) return -ENAMETOOLONG;
    char utf8[3 * windows::WIDE_PATH];
    if (!windows::to_utf8(path, static_cast<int>(n), utf8, sizeof(utf8))) return -ENAMETOOLONG;
    out = utf8;
    return 0;
}

int make_directory(const char* path) {
    windows::wide_path w(path);
    if (!w.ok) return -EINVAL;
    return CreateDirectoryW(w.text, nullptr) ? 0 : windows::last_error();
}

int make_temp_directory(const char* prefix, std::string& out) {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return -ENOENT;
    char utf8[4 * MAX_PATH];
    if (!windows::to_utf8(dir, static_cast<int>(n), utf8, sizeof(utf8))) return -ENAMETOOLONG;
    // The system's temporary path ends with a backslash, so the prefix follows directly.
    std::string base = std::string(utf8) + prefix;
    // The tick count and a counter make the names; a name that exists is passed by.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        // The mask keeps 24 bits, six hex digits: ticks 1000, process id 4 and counter 0 give
        // 31004, or "00791c". The counter changes the name even within one tick.
        snprintf(suffix, sizeof(suffix), "%06x",
                 static_cast<unsigned>((GetTickCount() * 31u + GetCurrentProcessId() + counter++) & 0xffffffu));
        std::string name = base + suffix;
        // Creating the directory is itself the test for a free name, so no other process can take
        // it between a check and the creation.
        int rc = make_directory(name.c_str());
        if (rc == 0) {
            out = name;
            return 0;
        }
        // Another name would not cure any other error.
        if (rc != -EEXIST) return rc;
    }
    return -EEXIST;
}

host_facts describe_host() {
    host_facts h;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the capacity and comes back as the length without the terminator.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    char utf8[4 * (MAX_COMPUTERNAME_LENGTH + 1)];
    if (GetComputerNameW(name, &size) && windows::to_utf8(name, static_cast<int>(size), utf8, sizeof(utf8)))
        h.host_name = utf8;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    h.processors = si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
    MEMORYSTATUSEX mem;
    // The call fails unless the structure's size is set first.
    mem.dwLength = sizeof(mem);
    if (GlobalMemoryStatusEx(&mem)) h.memory_bytes = static_cast<double>(mem.ullTotalPhys);
    h.os_name = "Windows";
    OSVERSIONINFOW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
    if (GetVersionExW(&v)) h.os_version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion);
    return h;
}

}  // namespace platform
