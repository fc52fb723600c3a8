// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/mfile.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/fault_injection.h"
#include "support/sys_util.h"

namespace {

// Largest formatted piece + 1: one piece of this many characters or more is refused.
constexpr int SCRATCH_SIZE = 100000;

}  // namespace

MFILE::~MFILE() { std::free(buf); }

int MFILE::open(const char* path, const char* mode) {
    f = grelt_fopen(path, mode);
    return f ? 0 : -108;
}

bool MFILE::grow(size_t extra) {
    // len is an int: refuse rather than wrap.
    if (extra > static_cast<size_t>(INT_MAX - 1 - len)) return false;
    char* p = static_cast<char*>(std::realloc(buf, static_cast<size_t>(len) + extra + 1));
    if (!p) return false;
    buf = p;
    return true;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MFILE::vprintf(const char* format, va_list args) {
    char scratch[SCRATCH_SIZE];
    int k = std::vsnprintf(scratch, SCRATCH_SIZE, format, args);
    if (k < 0 || k >= SCRATCH_SIZE) {
        std::fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        std::fprintf(stderr, "ERROR: format: %s\n", format);
        std::fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, SCRATCH_SIZE);
        return -1;
    }
    // A %c of the value 0 ends the text there, while k still counts the whole piece.
    size_t n = std::strlen(scratch);
    if (!grow(n)) return -101;
    std::memcpy(buf + len, scratch, n);
    len += static_cast<int>(n);
    buf[len] = 0;
    return k;
}

size_t MFILE::write(const void* data, size_t size, size_t count) {
    if (size != 0 && count > SIZE_MAX / size) return 0;
    size_t n = size * count;
    if (!grow(n)) return 0;
    if (n) std::memcpy(buf + len, data, n);
    len += static_cast<int>(n);
    buf[len] = 0;
    return count;
}

// The buffered text is dropped whatever the outcome: a failed write is reported, not retried.
int MFILE::write_out() {
    size_t n = static_cast<size_t>(len);
    // Never opened (or closed): nothing can reach a file, and fflush(nullptr) would flush
    // every stream of the process instead.
    size_t written = 0;
    if (f && n) {
        // An injected fault stores half of the bytes and fails, as a disk that fills does.
        if (platform::injected_fault(platform::file_call::write))
            std::fwrite(buf, 1, n / 2, f);
        else
            written = std::fwrite(buf, 1, n, f);
    }
    len = 0;
    if (buf) buf[0] = 0;
    if (!f || written < n) return -105;
    if (platform::injected_fault(platform::file_call::flush) || std::fflush(f) != 0) return -216;
    return 0;
}

int MFILE::flush() { return write_out(); }

int MFILE::close() {
    int rc = write_out();
    // fclose writes what the C library still holds: its failure is a lost write too.
    if (f && std::fclose(f) != 0 && rc == 0) rc = -216;
    f = nullptr;
    std::free(buf);
    buf = nullptr;
    len = 0;
    return rc;
}
