// SPDX-License-Identifier: GPL-3.0-or-later
// The --version line every tool prints: its name, the project, the project's version.
#pragma once

#include <cstdio>

#include "zelvane_version.h"

inline void print_tool_version(const char* tool) {
    std::printf("%s (Zelvane) %s\n", tool, ZELVANE_VERSION);
}
