// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the Windows implementation files: UTF-8 paths to the wide-character calls,
// system errors as the interface's -errno values, and times. Stack buffers only: the crash report and the
// timer thread use these while another thread may hold the heap's lock.
#pragma once

#include <windows.h>

#include <cerrno>

namespace platform {
namespace windows {

// Long enough for any path the program makes; longer ones fail as ENAMETOOLONG.
constexpr int WIDE_PATH = 4096;

struct wide_path {
    wchar_t text[WIDE_PATH];
    bool ok = false;
    explicit wide_path(const char* utf8) {
        text[0] = 0;
        ok = utf8 && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text, WIDE_PATH) > 0;
    }
};

// UTF-8 of a wide text of length n (-1: terminated) into out; false when it does not fit.
inline bool to_utf8(const wchar_t* text, int n, char* out, int size) {
    int w = WideCharToMultiByte(CP_UTF8, 0, text, n, out, size - 1, nullptr, nullptr);
    if (w <= 0 && n != 0) return false;
    if (n < 0) {
        out[size - 1] = 0;
    } else {
        out[w] = 0;
    }
    return true;
}

inline int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_HANDLE:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default: return EIO;
    }
}

// Seconds of a system time span (100 ns units).
inline double seconds_of(const FILETIME& f) {
    ULARGE_INTEGER v;
    v.LowPart = f.dwLowDateTime;
    v.HighPart = f.dwHighDateTime;
    return static_cast<double>(v.QuadPart) * 1e-7;
}

// The last system error as -errno.
inline int last_error() { return -errno_of(GetLastError()); }

}  // namespace windows
}  // namespace platform
