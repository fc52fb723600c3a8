// SPDX-License-Identifier: GPL-3.0-or-later
// Injected faults in the file calls, so that tests reach every error path of the checkpoint and
// the result file: the k-th call of one kind (open, write, flush, sync, rename) fails once with
// a given errno, or it and every later call of the kind fail (a full disk). Chosen by a test
// through inject_fault, or for a whole program through the environment variable
// ZELVANE_FAULT="kind:k:errno" (e.g. "write:3:28"), "kind:k+:errno" for the lasting fault.
// Without either, every call passes and injected_fault costs one relaxed atomic load.
//
// The file-call sites ask injected_fault(kind) just before the real call; a nonzero answer is
// the errno to fail with instead (a write then stores only the first half of its bytes, as a
// disk that fills does). When a fault fires, one line "Injected fault: KIND call K fails with
// errno E" (with " and every later one" after K for a lasting fault) goes to standard error, so a sweep knows that its k was reached.
//
// The same layer records the file operations of a run for power-loss tests: with
// ZELVANE_FILE_LOG=PATH in the environment, every open for writing, sync, rename and delete is
// appended to PATH, and before each sync and rename (where a power loss can part what is on the
// disk from what the program wrote) the contents of every file the run has opened for writing,
// as the system holds them then. The record, one entry after another:
//   "open MODE\nPATH\n", "sync\nPATH\n", "rename\nFROM\nTO\n", "delete\nPATH\n",
//   "file SIZE\nPATH\n" followed by SIZE bytes and a newline (the snapshot before a sync or rename).
// Paths are as the program named them. The Linux file calls record; without the variable the
// check is one relaxed atomic load.
//
// OS-neutral: it makes no system call of its own (the record is written with the C library).
#pragma once

namespace platform {

enum class file_call { open, write, flush, sync, rename };
constexpr int file_call_kinds = 5;

// Counts this call of its kind; the errno it is to fail with, or 0.
int injected_fault(file_call call);

// From now on, the k-th call (1 = the next one) of that kind fails with err, and with lasting
// every later one too; k 0 cancels. Also cancels a fault taken from the environment. Not for
// use while other threads make file calls.
void inject_fault(file_call call, int k, int err, bool lasting = false);

// The kind's name as ZELVANE_FAULT spells it ("open", "write", "flush", "sync", "rename").
const char* file_call_name(file_call call);

enum class file_event { open, sync, rename, remove };

// Records one file operation (to: the new name of a rename; mode: the open's), before it is
// made, when ZELVANE_FILE_LOG is set. An open records only modes that write.
void record_file_event(file_event what, const char* path, const char* to = nullptr, const char* mode = nullptr);

}  // namespace platform
