// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/util.h"

#include "platform/platform.h"

bool is_dir(const char* path) { return platform::is_directory(path); }

// The whole current directory is kept: a cut path would name some other place.
int current_dir_path(const char* relative, std::string& out) {
    int rc = platform::current_directory(out);
    if (rc != 0) return rc;
    if (relative && *relative) {
        out += '/';
        out += relative;
    }
    return 0;
}
