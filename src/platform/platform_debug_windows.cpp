// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnostics settings from the registry, the reader's side of the debugger output channel,
// and the foreground window.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

constexpr DWORD DEBUG_BUFFER_SIZE = 4096;  // [bytes] the writer's process id, then its text

HANDLE handle_of(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }
uintptr_t value_of(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

// The window calls, looked up once user32.dll is loaded (prepare_foreground_window).
struct window_calls {
    HWND(WINAPI* foreground)() = nullptr;
    // Reads the title the system keeps; GetWindowText would send the window a message.
    int(WINAPI* title)(HWND, LPWSTR, int) = nullptr;
    int(WINAPI* class_name)(HWND, LPWSTR, int) = nullptr;
    DWORD(WINAPI* owner)(HWND, LPDWORD) = nullptr;
};
window_calls windows_api;

template <class F>
bool look_up(HMODULE m, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return out != nullptr;
}

}  // namespace

bool user_setting_on(const char* key, const char* name) {
    windows::wide_path wide_key(key), wide_name(name);
    if (!wide_key.ok || !wide_name.ok) return false;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, wide_key.text, wide_name.text, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
        return false;
    return value != 0;
}

bool debugger_attached() { return IsDebuggerPresent() != FALSE; }

int open_debug_output(debug_output_reader& r, debug_output_part& failed, int& error) {
    r = debug_output_reader();
    auto& h = handle_access::debug_output(r);
    auto fail = [&](debug_output_part part) {
        failed = part;
        error = static_cast<int>(GetLastError());
        close_debug_output(r);
        return -windows::errno_of(static_cast<DWORD>(error));
    };
    // Auto-reset events: each set lets one side go on once. Another reader of the channel may
    // have made them already; then both share them, as the system's own tools do.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    if (!e) return fail(debug_output_part::buffer_ready_event);
    h.buffer_ready = value_of(e);
    e = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    if (!e) return fail(debug_output_part::data_ready_event);
    h.data_ready = value_of(e);
    e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!e) return fail(debug_output_part::quit_event);
    h.quit = value_of(e);
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  DEBUG_BUFFER_SIZE, L"DBWIN_BUFFER");
    if (!m) return fail(debug_output_part::mapping);
    h.mapping = value_of(m);
    void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, DEBUG_BUFFER_SIZE);
    if (!view) return fail(debug_output_part::view);
    h.view = reinterpret_cast<uintptr_t>(view);
    return 0;
}

int next_debug_output(debug_output_reader& r, int& pid, char* text, size_t size) {
    auto& h = handle_access::debug_output(r);
    if (h.view == 0) return -EINVAL;
    if (!SetEvent(handle_of(h.buffer_ready))) return windows::last_error();
    const HANDLE waits[2] = {handle_of(h.quit), handle_of(h.data_ready)};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return 0;
    if (w != WAIT_OBJECT_0 + 1) return windows::last_error();
    const char* buffer = reinterpret_cast<const char*>(h.view);
    DWORD writer = 0;
    memcpy(&writer, buffer, sizeof(writer));
    pid = static_cast<int>(writer);
    // The writer terminates its text; a buffer without a terminator is cut at its end.
    const char* message = buffer + sizeof(writer);
    const size_t room = DEBUG_BUFFER_SIZE - sizeof(writer);
    size_t n = 0;
    while (n < room && message[n] && n + 1 < size) ++n;
    memcpy(text, message, n);
    if (size > 0) text[n] = 0;
    return 1;
}

void quit_debug_output(debug_output_reader& r) {
    auto& h = handle_access::debug_output(r);
    if (h.quit) SetEvent(handle_of(h.quit));
}

void close_debug_output(debug_output_reader& r) {
    auto& h = handle_access::debug_output(r);
    if (h.view) UnmapViewOfFile(reinterpret_cast<void*>(h.view));
    for (uintptr_t x : {h.mapping, h.quit, h.data_ready, h.buffer_ready})
        if (x) CloseHandle(handle_of(x));
    r = debug_output_reader();
}

int prepare_foreground_window() {
    if (windows_api.foreground) return 0;
    HMODULE m = LoadLibraryW(L"user32.dll");
    if (!m) return windows::last_error();
    window_calls calls;
    if (!look_up(m, "GetForegroundWindow", calls.foreground) ||
        !look_up(m, "InternalGetWindowText", calls.title) ||
        !look_up(m, "GetClassNameW", calls.class_name) ||
        !look_up(m, "GetWindowThreadProcessId", calls.owner))
        return windows::last_error();
    windows_api = calls;
    return 0;
}

bool foreground_window(window_facts& out) {
    out = window_facts();
    if (!windows_api.foreground) return false;
    HWND w = windows_api.foreground();
    if (!w) return false;
    wchar_t text[256];
    int n = windows_api.title(w, text, 256);
    windows::to_utf8(text, n > 0 ? n : 0, out.title, sizeof(out.title));
    n = windows_api.class_name(w, text, 256);
    windows::to_utf8(text, n > 0 ? n : 0, out.class_name, sizeof(out.class_name));
    DWORD process = 0;
    out.thread_id = static_cast<int>(windows_api.owner(w, &process));
    out.process_id = static_cast<int>(process);
    return true;
}

}  // namespace platform
