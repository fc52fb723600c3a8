// SPDX-License-Identifier: GPL-3.0-or-later
// File name resolution, opening and deleting with retries, the slot's lock file and a
// directory scanner. Paths are relative to the current directory (the slot) unless a link
// file gives an absolute one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/sys_util.h"  // grelt_fopen

// A link file's first line holds "<soft_link>" followed by the physical path and a '<'.
// physical = the path of logical: the link's target when logical is a link file, otherwise
// logical itself. 0; -116 when logical is null; -108 when no file of that name can be opened
// (physical is then logical).
int grelt_resolve_filename(const char* logical, std::string& physical);
// The same into a caller's buffer of size bytes (cut to size-1 characters); -116 also when
// there is no buffer or size is 0.
int grelt_resolve_filename(const char* logical, char* physical, size_t size);

// True when path exists (file or directory).
bool grelt_file_exists(const char* path);

// Deletes path, retrying for 5 s. 0 (also when path does not exist), or -110 with the path
// stored in grelt_failed_file.
int grelt_delete_file(const char* path);

// The last file whose deletion failed (cut to 255 characters). Not synchronised.
extern char grelt_failed_file[256];

// Copies from to to, replacing to. 0, or the system's error number (positive errno).
int grelt_copy(const char* from, const char* to);

// The slot's exclusive lock. The lock is the kernel's, held on the open file: it dies with
// the process, so a lock file left by a killed process never holds the next start back.
struct FILE_LOCK {
    platform::file_lock handle;  // held while locked

    // 0 with the lock held, or -1 when another process holds it or the file cannot be created.
    int lock(const char* name);
    // Releases the lock and deletes name. A failed close is reported with perror. Returns 0.
    int unlock(const char* name);
};

// Entries of a directory, except those whose names begin with '.'.
class DIR_SCANNER {
public:
    // A path that is not a directory gives a scanner that finds nothing.
    explicit DIR_SCANNER(const std::string& directory);
    // Stores the next entry's name; false when there is none (or the directory cannot be read).
    bool scan(std::string& name);

private:
    std::string dir;  // empty when not a directory
    bool first = true;
    std::vector<std::string> entries;
    size_t next = 0;
};
