// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/filesys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "support/parse.h"

char grelt_failed_file[256];

namespace {

constexpr int LINK_LINE_SIZE = 512;  // the first line of a link file, up to 511 characters
constexpr size_t LINK_VALUE_SIZE = 1024;

// Reads the first line of logical. -108 when it cannot be opened; line is empty when the file
// has no first line.
int read_first_line(const char* logical, char (&line)[LINK_LINE_SIZE]) {
    line[0] = 0;
    FILE* f = grelt_fopen(logical, "r");
    if (!f) return -108;
    if (!std::fgets(line, LINK_LINE_SIZE, f)) line[0] = 0;
    std::fclose(f);
    return 0;
}

}  // namespace

int grelt_resolve_filename(const char* logical, std::string& physical) {
    if (!logical) return -116;
    physical = logical;
    char line[LINK_LINE_SIZE];
    int rc = read_first_line(logical, line);
    if (rc != 0) return rc;
    std::string target;
    if (line[0] && parse_str(line, "<soft_link>", target)) physical = target;
    return 0;
}

int grelt_resolve_filename(const char* logical, char* physical, size_t size) {
    // A buffer with no room is as unusable as no name.
    if (!logical || !physical || size == 0) return -116;
    strlcpy(physical, logical, size);
    char line[LINK_LINE_SIZE];
    int rc = read_first_line(logical, line);
    if (rc != 0) return rc;
    // The line reader works through a buffer of LINK_VALUE_SIZE bytes; a link line is shorter.
    char target[LINK_VALUE_SIZE];
    int target_size = static_cast<int>(std::min(size, LINK_VALUE_SIZE));
    if (line[0] && parse_str(line, "<soft_link>", target, target_size)) strlcpy(physical, target, size);
    return 0;
}

bool grelt_file_exists(const char* path) { return platform::path_exists(path); }

int grelt_delete_file(const char* path) {
    if (!grelt_file_exists(path)) return 0;
    if (platform::delete_file(path) == 0) return 0;
    double start = now_seconds();
    for (;;) {
        grelt_sleep(random_unit() * 2);
        if (platform::delete_file(path) == 0) return 0;
        if (now_seconds() >= start + 5) {
            strlcpy(grelt_failed_file, path, sizeof grelt_failed_file);
            return -110;
        }
    }
}

int grelt_copy(const char* from, const char* to) { return -platform::copy_file(from, to); }

int FILE_LOCK::lock(const char* name) {
    if (platform::lock_file(name, handle) != 0) return -1;
    return 0;
}

// Without the lock held there is nothing to close, and the file, if any, is another process's
// lock: it is left alone. The file is deleted while the lock is still held; deleting it after
// the close could remove the lock file of a process that started in between.
int FILE_LOCK::unlock(const char* name) {
    if (!handle.held()) return 0;
    grelt_delete_file(name);
    int rc = platform::unlock_file(handle);
    if (rc != 0) {
        errno = -rc;
        std::perror("FILE_LOCK::unlock(): close failed.");
    }
    return 0;
}

DIR_SCANNER::DIR_SCANNER(const std::string& directory) {
    if (platform::is_directory(directory.c_str())) dir = directory;
}

bool DIR_SCANNER::scan(std::string& name) {
    if (first) {
        first = false;
        if (dir.empty() || platform::list_directory(dir.c_str(), entries) != 0) {
            entries.clear();
            return false;
        }
    }
    while (next < entries.size()) {
        const std::string& e = entries[next++];
        if (e.empty() || e[0] == '.') continue;
        name = e;
        return true;
    }
    entries.clear();
    next = 0;
    return false;
}
