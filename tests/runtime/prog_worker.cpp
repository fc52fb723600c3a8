// A stand-in for the science code in whole-program tests of the runtime: starts the runtime
// as main does, works until it has used --cpu seconds of CPU time, reports its fraction done
// (CPU used / --cpu, so it freezes exactly while the worker thread is suspended), takes every
// checkpoint permission, and finishes with --status.
//
// Each checkpoint appends "checkpoint FRACTION\n" to "checkpoints.txt" in the slot; with
// --last-checkpoint F it stops asking for permission once the fraction done reaches F. Standard
// error is appended to "stderr.txt", unbuffered, as diagnostics start-up does in the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/app_ipc.h"
#include "runtime/grelt_api.h"

namespace {

volatile double sink = 0;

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
        if (!strcmp(argv[i], "--cpu")) target_cpu = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--status")) status = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--last-checkpoint")) last_checkpoint = atof(argv[i + 1]);
    }
    if (!freopen("stderr.txt", "a", stderr)) return 1;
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
