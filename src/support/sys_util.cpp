// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sys_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault_injection.h"
#include "platform/platform.h"

double now_seconds() { return platform::wall_seconds(); }

void grelt_sleep(double seconds) {
    long ms = static_cast<long>(1000 * seconds);
    platform::sleep_seconds(static_cast<double>(ms) / 1000);
}

// Scaled by the generator's own maximum, so the result stays within 0..1 whatever the
// library's RAND_MAX is.
double random_unit() { return static_cast<double>(std::rand()) / RAND_MAX; }

namespace {

FILE* open_once(const char* path, const char* mode) {
    if (int err = platform::injected_fault(platform::file_call::open)) return errno = err, nullptr;
    return platform::open_stream(path, mode);
}

}  // namespace

FILE* grelt_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // Nothing will bring a missing input file into being: do not wait for it. The errno is set
    // here: the systems' existence checks do not all set it.
    if (std::strchr(mode, 'r') && !platform::path_exists(path)) return errno = ENOENT, nullptr;
    FILE* f = open_once(path, mode);
    if (f) return f;
    // Another process (a virus scanner, the client) may hold the file for a moment.
    double start = now_seconds();
    for (;;) {
        grelt_sleep(random_unit() * 2);
        f = open_once(path, mode);
        if (f || now_seconds() >= start + 5) return f;
    }
}
