// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnostics start-up in a process of its own, for tests/diagnostics/test_diagnostics.cpp: start-up
// changes the process's standard streams for good. Run in the slot directory; standard error
// starts out as "orig_err" there (unbuffered, so that output not redirected is still seen),
// standard output as "orig_out". The exit status is the verdict: 0 when every check held, else
// the number of the first that failed (2: a bad command line).
//   prog_diagnostics write FLAGS        start with FLAGS, write "E\n" to standard error and "O\n"
//                                       to standard output (flushed); 10 when start-up failed
//   prog_diagnostics conflicting FLAGS  start-up refuses FLAGS with -178; then writes "after\n"
//   prog_diagnostics second-start       a second start-up fails and changes nothing
//   prog_diagnostics life               the started query, the abort mark, shut-down, restart
//   prog_diagnostics unopenable         start-up cannot open stderr.txt: -108; then "still seen\n"
//   prog_diagnostics texts HOW DIR STORE PROXY
//                                       after start-up HOW ("client": as the program starts,
//                                       "plain": without reading the init data) the three init
//                                       data texts are DIR, STORE and PROXY ("-" for none)
// The process ends without flushing its streams, so only what is unbuffered or flushed on
// purpose reaches the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "platform/platform.h"

namespace {

int write_after_start(int flags) {
    int rc = diagnostics_init(flags, "stdout", "stderr");
    fputs("E\n", stderr);
    fputs("O\n", stdout);
    fflush(stdout);
    return rc == 0 ? 0 : 10;
}

int refused(int flags) {
    int rc = diagnostics_init(flags, "stdout", "stderr");
    fputs("after\n", stderr);
    return rc == -178 ? 0 : 10;
}

int second_start() {
    if (grelt_init_diagnostics(0x223) != 0) return 10;
    fputs("one\n", stderr);
    // Truncation and archiving must not happen on the second call.
    if (grelt_init_diagnostics(0x88) != -178) return 11;
    fputs("two\n", stderr);
    if (diagnostics_is_flag_set(0x80) != 0) return 12;
    if (diagnostics_is_flag_set(0xFFFF) != 0x1223) return 13;
    return 0;
}

int life() {
    if (diagnostics_is_initialized()) return 10;
    if (diagnostics_init(0x1, "o", "e") != 0) return 11;
    if (!diagnostics_is_initialized()) return 12;
    if (diagnostics_is_flag_set(0x1) != 0x1 || diagnostics_is_flag_set(0x1000) != 0) return 13;
    if (diagnostics_is_aborted_by_client()) return 14;
    diagnostics_set_aborted_by_client();
    if (!diagnostics_is_aborted_by_client()) return 15;
    if (diagnostics_finish() != 0 || diagnostics_is_initialized()) return 16;
    // After shut-down start-up works again, with its new flags.
    if (diagnostics_init(0x2, "o", "e") != 0 || diagnostics_is_flag_set(0x3) != 0x2) return 17;
    return diagnostics_finish() == 0 ? 0 : 18;
}

int unopenable() {
    int rc = grelt_init_diagnostics(0x223);
    fputs("still seen\n", stderr);
    return rc == -108 ? 0 : 10;
}

bool text_is(const char* text, const char* expected) {
    return strcmp(text, strcmp(expected, "-") == 0 ? "" : expected) == 0;
}

int texts(const char* how, const char* dir, const char* store, const char* proxy) {
    const bool client = strcmp(how, "client") == 0;
    if ((client ? grelt_init_diagnostics(0) : diagnostics_init(0, "stdout", "stderr")) != 0) return 10;
    if (!text_is(diagnostics_client_directory(), dir)) return 11;
    if (!text_is(diagnostics_symbol_store(), store)) return 12;
    if (!text_is(diagnostics_proxy(), proxy)) return 13;
    return 0;
}

int run(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    if (argc == 3 && strcmp(what, "write") == 0) return write_after_start(static_cast<int>(strtol(argv[2], nullptr, 0)));
    if (argc == 3 && strcmp(what, "conflicting") == 0) return refused(static_cast<int>(strtol(argv[2], nullptr, 0)));
    if (argc == 2 && strcmp(what, "second-start") == 0) return second_start();
    if (argc == 2 && strcmp(what, "life") == 0) return life();
    if (argc == 2 && strcmp(what, "unopenable") == 0) return unopenable();
    if (argc == 6 && strcmp(what, "texts") == 0) return texts(argv[2], argv[3], argv[4], argv[5]);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!freopen("orig_err", "wb", stderr) || !freopen("orig_out", "wb", stdout)) return 3;
    setvbuf(stderr, nullptr, _IONBF, 0);
    platform::exit_now(run(argc, argv));
}
