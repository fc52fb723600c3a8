// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the fuzz targets: a check that ends the process (libFuzzer then keeps the input, the
// corpus replay fails), and quiet parsers. Each target defines LLVMFuzzerInitialize and
// LLVMFuzzerTestOneInput; replay_main.cpp runs them over a corpus without libFuzzer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"

namespace fuzz {

// Standard error as it was before quiet() sent it to /dev/null.
inline int& report_fd() {
    static int fd = 2;
    return fd;
}

// The parsers report every oddity on standard error; at a million inputs that is noise. Under
// libFuzzer, whose reports go there too, its -close_fd_mask=2 does this instead.
inline void quiet() {
#ifdef ZV_FUZZ_LIBFUZZER
    return;
#endif
    report_fd() = dup(2);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        fflush(stderr);
        dup2(null, 2);
        close(null);
    }
}

[[noreturn]] inline void fail(const char* what) {
    std::string text = std::string("fuzz check failed: ") + what + "\n";
    ssize_t n = write(report_fd(), text.data(), text.size());
    (void)n;
    abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// A read-only stream over the input (an empty input gives an empty stream).
inline FILE* open_input(const unsigned char* data, size_t size) {
    if (size == 0) return fopen("/dev/null", "rb");
    return fmemopen(const_cast<unsigned char*>(data), size, "rb");
}

// A scratch directory made the current one for the whole process, removed at exit.
inline void enter_scratch_dir(const char* name) {
    static std::string dir;
    dir = test_support::make_temp_dir(name);
    if (dir.empty() || chdir(dir.c_str()) != 0) fail("cannot make a scratch directory");
    atexit([] { test_support::remove_tree(dir); });
}

}  // namespace fuzz
