// SPDX-License-Identifier: GPL-3.0-or-later
// The process entry: floating-point mode, options, then diagnostics, init data and runtime
// start-up in that order, then the work unit driver. On Windows the program is of the GUI
// subsystem: its entry is WinMain, which splits the process command line itself.
#include <cstdio>
#include <cstdlib>

#include "client/command_line.h"
#include "client/fft_plans.h"
#include "client/worker.h"
#include "client/zelv_error.h"
#include "diagnostics/diagnostics.h"
#include "platform/platform.h"
#include "runtime/app_ipc.h"
#include "runtime/grelt_api.h"

namespace {

// Standard error appended to the slot's file without buffering, standard output left alone.
constexpr int DIAGNOSTICS_FLAGS = 0x223;

// The runtime does not include diagnostics (they are sibling libraries); the entry, which
// links both, connects them before the runtime starts.
void connect_diagnostics() {
    grelt_diagnostics_hooks.init = grelt_init_diagnostics;
    grelt_diagnostics_hooks.started = diagnostics_is_initialized;
    grelt_diagnostics_hooks.shutdown = diagnostics_finish;
    grelt_diagnostics_hooks.set_aborted_by_client = diagnostics_set_aborted_by_client;
    grelt_diagnostics_hooks.breakpoint_report = diagnostics_breakpoint_report;
}

}  // namespace

// The program's main: runs on the process's first thread, from main or WinMain.
static int program_main(int argc, char** argv) {
    platform::flush_denormals_to_zero();
    platform::binary_standard_streams();
    std::setbuf(stdout, nullptr);

    int status = handle_options(argc, argv);
    if (status >= 0) std::exit(status);

    connect_diagnostics();
    keep_user_terminal();  // before standard error goes into the slot
    try {
        int rc = grelt_init_diagnostics(DIAGNOSTICS_FLAGS);
        if (rc) ZELV_RAISE(rc, "from grelt_init_diagnostics()");
        grelt_parse_init_data_file();
        rc = grelt_init();
        if (rc) ZELV_RAISE(rc, "from grelt_init()");
        worker();
    } catch (const zelv_error& e) {
        e.print();
        // The timer thread may be running: end at once rather than run static destructors
        // under it.
        std::fflush(nullptr);
        platform::exit_now(e.code());
    }
    return 0;
}

#ifdef _WIN32
// The GUI entry's four parameters are not used; the C runtime's main, which calls this, is
// given no say in the splitting. The system's calling convention, which differs on 32-bit x86.
extern "C" int __stdcall WinMain(void*, void*, char*, int) {
    platform::flush_denormals_to_zero();
    static char* argv[ARGV_SIZE];
    int argc = split_command_line(platform::process_command_line(), argv);
    if (argc < 0) return 1;
    return program_main(argc, argv);
}
#else
int main(int argc, char** argv) { return program_main(argc, argv); }
#endif
