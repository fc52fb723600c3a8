// SPDX-License-Identifier: GPL-3.0-or-later
// Which transform plans a run uses: estimated ones, or measured ones kept in the plan file.
//
// Measured plans are much faster from 8192 points up, but two processes that measure get
// different plans and so different bits. So they are measured once per machine and kept in the
// plan file (FFTW wisdom with the kind of build, the FFTW version, the processor and a
// checksum); every process
// imports that file, and a checkpoint names the plans it was made with, so that a restart
// computes exactly the bits of the first start or starts the work unit afresh.
//
// Invariants:
//   1. The plans in use never change after the first transform is planned [fft_plans_ready].
//   2. Kept plans are only ever the contents of a plan file that was complete on the disk
//      (written whole under another name, then put in place atomically and durably) and read
//      back whole: the identity a checkpoint records is the checksum of that file
//      [make_plan_file, read_plan_file].
//   3. A plan file that is cut, garbled, made for another kind of build, by another FFTW or on
//      another processor is never imported: the program says so on standard error and plans
//      afresh.
#pragma once

#include <string>

// The plan file's name, of this kind of build: "zelvane_fft_plans_x86_64-linux.txt", ...
std::string plan_file_name();
// The environment variable that names the plan file's directory for every run (zvhost sets it
// for the program it starts, to the user's own when the user did not).
extern const char* const PLAN_DIR_VARIABLE;
// The plan file's directory: the one the variable names (named, when not empty); else under a
// client its project directory (project_dir, "" stand-alone); else the user's cache directory
// + "/zelvane" (user_cache, "" when there is none); else the current directory, "". One plan
// file per user and machine, not per slot, so that a new directory does not measure again.
std::string plan_directory(const std::string& named, const char* project_dir, const std::string& user_cache);

// The identity of estimated plans, as the state file records it.
extern const char* const ESTIMATED_PLANS;

// Makes sure the plans of this process are chosen; the first call of a fresh start decides:
// estimated plans when the environment sets ZELVANE_FFT_PLANS=estimate, else the plan file's,
// measured and kept first when there is none or it cannot be used (estimated plans when it
// cannot be written). ZELVANE_FFT_PLANS=measure makes a missing plan file of measured plans only
// (seconds instead of a minute, somewhat slower transforms), for tests and trials. Called before
// any transform is planned.
void fft_plans_ready();

// Takes the plans a checkpoint names (ESTIMATED_PLANS or a plan file's identity) for this
// process. Null when they are now in use; otherwise why they cannot be had, and nothing is chosen.
const char* use_checkpoint_plans(const std::string& id);

// The identity of the plans in use (chosen by fft_plans_ready if they were not yet).
const std::string& fft_plans_id();

// The plan file holding FFTW's exported wisdom text, with this FFTW's version, this processor
// and the checksum, made by this kind of build.
std::string plan_file_text(const std::string& wisdom);
// Checks the text of a plan file; when it can be used imports its wisdom in place of any other
// and returns null, else returns why not ("it is not a plan file", "it is of another format",
// "it is cut short", "it was made for another target", "it was made with another FFTW", "it was
// made on another processor", "it is cut short or garbled", "FFTW cannot read its plans") and
// imports nothing.
const char* import_plan_text(const std::string& text);

// Keeps the terminal standard error is on, before the program sends standard error into the
// slot: a stand-alone run that measures the plans says so there, once.
void keep_user_terminal();

// Forgets the choice and the imported plans, for tests that run several starts in one process.
void reset_fft_plans();
