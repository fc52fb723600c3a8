// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the science code in whole-program tests of the runtime: starts the runtime
// as main does, works until it has used --cpu seconds of CPU time, reports its fraction done
// (CPU used / --cpu, so it freezes exactly while the worker thread is suspended), takes every
// checkpoint permission, and finishes with --status.
//
// Each checkpoint appends "checkpoint FRACTION\n" to "checkpoints.txt" in the slot; with
// --last-checkpoint F it stops asking for permission once the fraction done reaches F. Standard
// error is appended to "stderr.txt", unbuffered, as diagnostics start-up does in the program.
//
// Before the runtime starts it can stand in for a client that wrote the slot's init data file
// otherwise (the same on both systems, where a wrapper script could not start on Windows):
//   --replace-in-init-data FROM TO   the first copy of the text in file FROM becomes that of
//                                    file TO in "init_data.xml" (status 3 when it is not there)
//   --copy-init-data PATH            then copies "init_data.xml" to PATH
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/app_ipc.h"
#include "runtime/grelt_api.h"

namespace {

volatile double sink = 0;

std::string read_whole(const char* path) {
    std::string text;
    if (FILE* f = platform::open_stream(path, "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    return text;
}

bool write_whole(const char* path, const std::string& text) {
    FILE* f = platform::open_stream(path, "wb");
    if (!f) return false;
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written;
}

bool replace_in_init_data(const char* from_file, const char* to_file) {
    std::string text = read_whole("init_data.xml");
    const std::string from = read_whole(from_file);
    const size_t at = from.empty() ? std::string::npos : text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), read_whole(to_file));
    return write_whole("init_data.xml", text);
}

void burn_a_little() {
    double x = sink;
    for (int i = 0; i < 200000; ++i) x = x * 0.999999 + 1e-9;
    sink = x;
}

}  // namespace

int main(int argc, char** argv) {
    double target_cpu = 5;  // [s]
    int status = 0;
    double last_checkpoint = 2;  // fraction done after which no checkpoint is asked for
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--cpu")) {
            target_cpu = atof(argv[i + 1]);
        } else if (!strcmp(argv[i], "--status")) {
            status = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--last-checkpoint")) {
            last_checkpoint = atof(argv[i + 1]);
        } else if (!strcmp(argv[i], "--replace-in-init-data") && i + 2 < argc) {
            if (!replace_in_init_data(argv[i + 1], argv[i + 2])) return 3;
            ++i;
        } else if (!strcmp(argv[i], "--copy-init-data")) {
            if (!write_whole(argv[i + 1], read_whole("init_data.xml"))) return 3;
        }
    }
    // Binary, so that the file holds the same bytes on both systems.
    if (!freopen("stderr.txt", "ab", stderr)) return 1;
    setvbuf(stderr, nullptr, _IONBF, 0);

    grelt_parse_init_data_file();
    int rc = grelt_init();
    if (rc != 0) return rc;
    const platform::thread_handle self = platform::current_thread();
    for (;;) {
        burn_a_little();
        double f = platform::thread_cpu_time(self) / target_cpu;
        if (f > 1) f = 1;
        grelt_fraction_done(f);
        grelt_ops_cumulative(f * 1e9, 0);
        if (f < last_checkpoint && grelt_time_to_checkpoint()) {
            FILE* c = fopen("checkpoints.txt", "a");
            if (c) {
                fprintf(c, "checkpoint %f\n", f);
                fclose(c);
            }
            grelt_checkpoint_completed();
        }
        if (f >= 1) break;
    }
    grelt_finish(status);
}
