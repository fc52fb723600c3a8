// SPDX-License-Identifier: GPL-3.0-or-later
// Windows implementation of the file functions of platform.h, through the wide-character
// calls so that paths with any characters work.
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fault_injection.h"
#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

using windows::last_error;
using windows::wide_path;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_existing(const wide_path& path, DWORD access) {
    return CreateFileW(path.text, access, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

DWORD attributes(const char* path) {
    if (!path) return INVALID_FILE_ATTRIBUTES;
    wide_path w(path);
    return w.ok ? GetFileAttributesW(w.text) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// The lock is a byte-range lock on the open file, which the system drops when the process
// ends, however it ends.
int lock_file(const char* path, file_lock& lock) {
    wide_path w(path);
    if (!w.ok) return -EINVAL;
    HANDLE h = CreateFileW(w.text, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file whose deletion is pending (its holder is letting go) cannot be opened: held.
    if (h == INVALID_HANDLE_VALUE) {
        int rc = last_error();
        return rc == -EACCES ? -EWOULDBLOCK : rc;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        CloseHandle(h);
        return -EWOULDBLOCK;
    }
    handle_access::system(lock) = reinterpret_cast<intptr_t>(h);
    return 0;
}

int unlock_file(file_lock& lock) {
    intptr_t& h = handle_access::system(lock);
    if (!lock.held()) return -EBADF;
    int rc = CloseHandle(reinterpret_cast<HANDLE>(h)) ? 0 : last_error();
    h = -1;
    return rc;
}

int delete_file(const char* path) {
    wide_path w(path);
    if (!w.ok) return -EINVAL;
    return DeleteFileW(w.text) ? 0 : last_error();
}

// Directories have no data of their own to push on Windows: a rename made with write-through
// is on the disk when it returns.
int sync_file(const char* path) {
    if (int err = injected_fault(file_call::sync)) return -err;
    wide_path w(path);
    if (!w.ok) return -EINVAL;
    DWORD attr = GetFileAttributesW(w.text);
    if (attr == INVALID_FILE_ATTRIBUTES) return last_error();
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return 0;
    HANDLE h = open_existing(w, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    int rc = FlushFileBuffers(h) ? 0 : last_error();
    CloseHandle(h);
    return rc;
}

// Counted as a sync all the same, so that an injected fault falls on the same call on both
// systems.
int sync_directory_of(const char*) {
    if (int err = injected_fault(file_call::sync)) return -err;
    return 0;
}

namespace {

// How long a replace waits for another process to let go of the old file [s], and its pauses
// between tries: from 10 ms, doubling, to at most half a second.
constexpr double REPLACE_PATIENCE = 10;
constexpr double FIRST_PAUSE = 0.01, LONGEST_PAUSE = 0.5;

// Whether a failed move is another process's open of the old file: virus scanners, indexers and
// backup tools open files without FILE_SHARE_DELETE for moments, and while they hold one it
// cannot be replaced (a sharing violation, or access denied while its deletion is pending).
bool held_by_another_process(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// MoveFileExW, tried again while another process holds the old file, for a bounded time. Then,
// or on any other failure, the system's error.
int move_replacing(const wide_path& from, const wide_path& to) {
    const double give_up = wall_seconds() + REPLACE_PATIENCE;
    for (double pause = FIRST_PAUSE;; pause = pause * 2 < LONGEST_PAUSE ? pause * 2 : LONGEST_PAUSE) {
        if (MoveFileExW(from.text, to.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD error = GetLastError();
        if (!held_by_another_process(error) || wall_seconds() >= give_up) return -windows::errno_of(error);
        sleep_seconds(pause);
    }
}

}  // namespace

// rename() does not replace an existing file here; MoveFileExW does, atomically, and with
// write-through it returns only once the move is on the disk.
int replace_file(const char* from, const char* to) {
    int rc = sync_file(from);
    if (rc != 0) return rc;
    if (int err = injected_fault(file_call::rename)) return -err;
    wide_path f(from), t(to);
    if (!f.ok || !t.ok) return -EINVAL;
    rc = move_replacing(f, t);
    if (rc != 0) return rc;
    // Linux syncs the directory after the rename; here write-through has done that.
    return sync_directory_of(to);
}

int copy_file(const char* from, const char* to) {
    wide_path f(from), t(to);
    if (!f.ok || !t.ok) return -EINVAL;
    return CopyFileW(f.text, t.text, FALSE) ? 0 : last_error();
}

bool path_exists(const char* path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const char* path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_plain_file(const char* path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

int stdout_terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!stdout_is_terminal() || !GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

int64_t file_size(const char* path) {
    wide_path p(path);
    if (!p.ok) return -EINVAL;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p.text, GetFileExInfoStandard, &data)) return last_error();
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int seek_stream(FILE* f, uint64_t offset) {
    return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0 ? 0 : -errno;
}

int keep_stderr_terminal(kept_terminal& out) {
    if (_isatty(2) == 0) return 0;
    const int fd = _dup(2);
    if (fd < 0) return -errno;
    handle_access::system(out) = fd;
    return 0;
}

void write_terminal(const kept_terminal& t, const char* text) {
    if (!t.empty()) write_raw(static_cast<int>(handle_access::system(t)), text, std::strlen(text));
}

int user_cache_directory(std::string& out) {
    wchar_t dir[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, dir) != S_OK) return -ENOENT;
    char utf8[4 * MAX_PATH];
    if (!windows::to_utf8(dir, -1, utf8, sizeof utf8)) return -ENAMETOOLONG;
    out = utf8;
    return 0;
}

int make_private_directory(const char* path) {
    const std::string whole = path;
    for (size_t sep = whole.find_first_of("/\\", 1); ; sep = whole.find_first_of("/\\", sep + 1)) {
        const std::string part = whole.substr(0, sep);
        wide_path w(part.c_str());
        if (!w.ok) return -EINVAL;
        // A drive ("C:") or a share cannot be made, but is there.
        if (!part.empty() && !CreateDirectoryW(w.text, nullptr) && !is_directory(part.c_str())) {
            const int rc = last_error();
            return rc == -EEXIST ? -ENOTDIR : rc;  // a file in the way
        }
        if (sep == std::string::npos) break;
    }
    return is_directory(path) ? 0 : -ENOTDIR;
}

int list_directory(const char* path, std::vector<std::string>& names) {
    names.clear();
    auto add = [](const char* name, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
        return true;
    };
    return scan_directory(path, add, &names);
}

// The directory's entries are read with the handle call into a stack buffer: the find-file
// calls allocate from the process heap.
int scan_directory(const char* path, directory_visitor visit, void* context) {
    wide_path w(path);
    if (!w.ok) return -EINVAL;
    DWORD attr = GetFileAttributesW(w.text);
    if (attr == INVALID_FILE_ATTRIBUTES) return last_error();
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return -ENOTDIR;
    HANDLE h = CreateFileW(w.text, FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    alignas(8) unsigned char buf[8192];
    int rc = 0;
    for (bool more = true; more;) {
        if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf, sizeof(buf))) {
            if (GetLastError() != ERROR_NO_MORE_FILES) rc = last_error();
            break;
        }
        for (size_t pos = 0; more;) {
            auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf + pos);
            char name[1024];
            const int n = static_cast<int>(e->FileNameLength / sizeof(wchar_t));
            if (windows::to_utf8(e->FileName, n, name, sizeof(name)) && strcmp(name, ".") != 0 &&
                strcmp(name, "..") != 0)
                more = visit(name, context);
            if (e->NextEntryOffset == 0) break;
            pos += e->NextEntryOffset;
        }
    }
    CloseHandle(h);
    return rc;
}

void binary_standard_streams() {
    for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
}

FILE* open_stream(const char* path, const char* mode) {
    wide_path w(path);
    wchar_t wide_mode[16];
    if (!w.ok || MultiByteToWideChar(CP_UTF8, 0, mode, -1, wide_mode, 16) <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Linux opens a directory for reading and then reads nothing from it; Windows refuses to open
    // it. A stream of the null device gives the Linux answer, so that a directory where an input
    // file belongs is the same error on both systems (a bad file, not a missing one).
    if (mode[0] == 'r' && !std::strchr(mode, '+') && is_directory(path)) return _wfopen(L"NUL", wide_mode);
    return _wfopen(w.text, wide_mode);
}

int read_file_head(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    buf[0] = 0;
    wide_path w(path);
    if (!w.ok) return -EINVAL;
    HANDLE h = CreateFileW(w.text, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    DWORD got = 0;
    int rc = ReadFile(h, buf, static_cast<DWORD>(size - 1), &got, nullptr) ? static_cast<int>(got)
                                                                           : last_error();
    CloseHandle(h);
    if (rc > 0) buf[rc] = 0;
    return rc;
}

int current_directory(std::string& out) {
    out.clear();
    wchar_t w[windows::WIDE_PATH];
    DWORD n = GetCurrentDirectoryW(windows::WIDE_PATH, w);
    if (n == 0 || n >= static_cast<DWORD>(windows::WIDE_PATH)) return n == 0 ? last_error() : -ENAMETOOLONG;
    char utf8[3 * windows::WIDE_PATH];
    if (!windows::to_utf8(w, static_cast<int>(n), utf8, sizeof(utf8))) return -ENAMETOOLONG;
    out = utf8;
    return 0;
}

}  // namespace platform
