// SPDX-License-Identifier: GPL-3.0-or-later
// Clock, sleep, random and the retrying open. They sit here, on the platform layer, because
// MFILE (support) opens through grelt_fopen; the runtime offers the same names through
// runtime/util.h and runtime/filesys.h.
#pragma once

#include <cstdio>

// Wall-clock time in seconds since 1970-01-01 UTC.
double now_seconds();
// Sleeps 1000*seconds milliseconds, truncated to whole milliseconds.
void grelt_sleep(double seconds);
// A pseudo-random number in 0..1 from the C library's generator.
double random_unit();

// fopen with retries: a missing file opened with a mode containing 'r' fails at once;
// otherwise a failed open is retried after random pauses of 0 to 2 s until 5 s have passed.
// Null on failure.
FILE* grelt_fopen(const char* path, const char* mode);
