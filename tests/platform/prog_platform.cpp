// SPDX-License-Identifier: GPL-3.0-or-later
// What the platform tests need done in another process, on both systems:
//   prog_platform lock PATH         exit 0 when the lock on PATH is had, 1 when it is not
//   prog_platform hold PATH READY   take the lock, create READY, then wait until killed
//   prog_platform exit-now          end with exit_now(-5) past an exit handler that says 99
//   prog_platform sleep SECONDS     sleep, then exit 0
//   prog_platform shm NAME          exit 0 when the shared-memory object NAME exists, 1 when not
//   prog_platform read-hold PATH READY SECONDS
//                                   open PATH for reading as a virus scanner or an indexer does
//                                   (the C library's open, which on Windows does not let the file
//                                   be deleted or replaced meanwhile), create READY, hold it open
//                                   SECONDS, exit 0; 1 when PATH cannot be opened
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "lock") == 0) {
        platform::file_lock lock;
        return platform::lock_file(argv[2], lock) == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        platform::file_lock lock;
        if (platform::lock_file(argv[2], lock) != 0) return 1;
        if (FILE* f = fopen(argv[3], "w")) fclose(f);
        for (;;) platform::sleep_seconds(1);
    }
    if (argc == 2 && strcmp(argv[1], "exit-now") == 0) {
        std::atexit([] { std::_Exit(99); });
        platform::exit_now(-5);
    }
    if (argc == 3 && strcmp(argv[1], "sleep") == 0) {
        platform::sleep_seconds(atof(argv[2]));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "shm") == 0) {
        size_t size = 0;
        void* block = platform::map_shared_memory(argv[2], 1, size);
        if (!block) return 1;
        platform::unmap_shared_memory(block, size);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "read-hold") == 0) {
        FILE* held = fopen(argv[2], "rb");
        if (!held) return 1;
        if (FILE* f = fopen(argv[3], "w")) fclose(f);
        platform::sleep_seconds(atof(argv[4]));
        fclose(held);
        return 0;
    }
    return 2;
}
