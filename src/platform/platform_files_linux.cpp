// SPDX-License-Identifier: GPL-3.0-or-later
// Linux implementation of the file functions of platform.h.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault_injection.h"
#include "platform/handles.h"

namespace platform {

namespace {

// Closes fd without losing the errno that explains an earlier failure.
void close_keep_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

bool same_file(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

int lock_file(const char* path, file_lock& lock) {
    int f = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) return -errno;
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close_keep_errno(f);
        return -err;
    }
    // The holder deletes the file before it lets go; a lock won on the vanished file would
    // be no exclusion at all, so such a lock counts as held by the other process.
    if (!same_file(f, path)) {
        ::close(f);
        return -EWOULDBLOCK;
    }
    handle_access::system(lock) = f;
    return 0;
}

int unlock_file(file_lock& lock) {
    intptr_t& fd = handle_access::system(lock);
    if (fd < 0) return -EBADF;
    int rc = ::close(static_cast<int>(fd)) == 0 ? 0 : -errno;
    fd = -1;
    return rc;
}

int delete_file(const char* path) {
    record_file_event(file_event::remove, path);
    if (::unlink(path) != 0) return -errno;
    return 0;
}

int sync_file(const char* path) {
    if (int err = injected_fault(file_call::sync)) return -err;
    record_file_event(file_event::sync, path);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = ::fsync(fd) == 0 ? 0 : -errno;
    close_keep_errno(fd);
    return rc;
}

// The directory that holds path: its entry of the new name must reach the disk too.
static std::string parent_directory(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

int sync_directory_of(const char* path) { return sync_file(parent_directory(path).c_str()); }

int replace_file(const char* from, const char* to) {
    int rc = sync_file(from);
    if (rc != 0) return rc;
    if (int err = injected_fault(file_call::rename)) return -err;
    record_file_event(file_event::rename, from, to);
    if (::rename(from, to) != 0) return -errno;
    return sync_directory_of(to);
}

int copy_file(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -errno;
    struct stat st;
    if (fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return -err;
    }
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return -err;
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    return -err;
}

bool path_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool is_directory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

int stdout_terminal_columns() {
    struct winsize ws{};
    if (isatty(STDOUT_FILENO) != 1 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

int64_t file_size(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    return static_cast<int64_t>(st.st_size);
}

int seek_stream(FILE* f, uint64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -errno;
}

int keep_stderr_terminal(kept_terminal& out) {
    if (isatty(STDERR_FILENO) != 1) return 0;
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -errno;
    handle_access::system(out) = fd;
    return 0;
}

void write_terminal(const kept_terminal& t, const char* text) {
    if (!t.empty()) write_raw(static_cast<int>(handle_access::system(t)), text, std::strlen(text));
}

int user_cache_directory(std::string& out) {
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        out = xdg;
        return 0;
    }
    const char* home = getenv("HOME");
    std::string base = home && home[0] == '/' ? home : "";
    if (base.empty()) {
        struct passwd entry, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir[0] == '/')
            base = found->pw_dir;
    }
    if (base.empty()) return -ENOENT;
    out = base + "/.cache";
    return 0;
}

int make_private_directory(const char* path) {
    const std::string whole = path;
    // Each missing directory on the way, made for this user alone; those that exist stay as
    // they are.
    for (size_t slash = whole.find('/', 1); ; slash = whole.find('/', slash + 1)) {
        const std::string part = whole.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST && !is_directory(part.c_str()))
            return -errno;
        if (slash == std::string::npos) break;
    }
    // What the name leads to now, links followed: a link, or a directory another user made
    // first, must still end in a directory of this user that nobody else may write to.
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return -EPERM;
    return 0;
}

int list_directory(const char* path, std::vector<std::string>& names) {
    names.clear();
    DIR* d = opendir(path);
    if (!d) return -errno;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    int err = errno;
    closedir(d);
    return -err;
}

// getdents64 into a stack buffer: opendir would allocate its buffer on the heap.
int scan_directory(const char* path, directory_visitor visit, void* context) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    alignas(8) char buf[4096];
    int rc = 0;
    for (bool more = true; more;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n < 0) rc = -errno;
        if (n <= 0) break;
        for (long pos = 0; pos < n && more;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short reclen;
            memcpy(&reclen, buf + pos + 16, sizeof(reclen));
            const char* name = buf + pos + 19;
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) more = visit(name, context);
            pos += reclen;
        }
    }
    close_keep_errno(fd);
    return rc;
}

void binary_standard_streams() {}

FILE* open_stream(const char* path, const char* mode) {
    record_file_event(file_event::open, path, nullptr, mode);
    return std::fopen(path, mode);
}

int read_file_head(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    buf[0] = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    ssize_t n;
    do {
        n = ::read(fd, buf, size - 1);
    } while (n < 0 && errno == EINTR);
    int rc = n < 0 ? -errno : static_cast<int>(n);
    ::close(fd);
    if (n > 0) buf[n] = 0;
    return rc;
}

int current_directory(std::string& out) {
    out.clear();
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return -errno;
    out = buf;
    return 0;
}

}  // namespace platform
