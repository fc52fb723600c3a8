// SPDX-License-Identifier: GPL-3.0-or-later
// Small time and directory helpers of the runtime.
#pragma once

#include <string>

#include "support/sys_util.h"  // now_seconds, grelt_sleep, random_unit

// True when path is a directory.
bool is_dir(const char* path);

// out = the current directory, followed by "/" and relative when relative is not empty.
// Returns 0, or a negative errno when the current directory cannot be read (out is then empty).
int current_dir_path(const char* relative, std::string& out);
