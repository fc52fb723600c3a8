// SPDX-License-Identifier: GPL-3.0-or-later
// Windows implementation of threads: start, real handles, idle priority, the system's
// counting suspension and per-thread CPU time.
#include <process.h>

#include "platform/handles.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

struct start_args {
    thread_entry entry;
    void* arg;
};

unsigned __stdcall thread_trampoline(void* p) {
    start_args a = *static_cast<start_args*>(p);
    delete static_cast<start_args*>(p);
    a.entry(a.arg);
    return 0;
}

HANDLE handle_of(const thread_handle& t) { return reinterpret_cast<HANDLE>(handle_access::system(t)); }

}  // namespace

// The handle is kept open for the life of the process: the thread's handle stays usable for
// its CPU time and suspension.
int start_thread(thread_entry entry, void* arg, thread_handle& out) {
    auto* a = new start_args{entry, arg};
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, a, 0, &id);
    if (h == 0) {
        delete a;
        return -errno;
    }
    out = thread_handle();
    handle_access::system(out) = h;
    handle_access::id(out) = static_cast<int>(id);
    return 0;
}

// GetCurrentThread gives a pseudo-handle that means "the caller" in every thread: the real
// handle is a duplicate of it.
thread_handle current_thread() {
    thread_handle t;
    HANDLE real = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
        handle_access::system(t) = reinterpret_cast<uintptr_t>(real);
        handle_access::id(t) = current_thread_id();
    }
    return t;
}

int current_thread_id() { return static_cast<int>(GetCurrentThreadId()); }

int set_idle_priority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE) ? 0 : windows::last_error();
}

// The system's suspension counts already. SuspendThread returns before the thread has
// stopped; asking for its registers waits until it has.
int suspend_thread(const thread_handle& t) {
    if (t.empty() || handle_access::id(t) == current_thread_id()) return -EINVAL;
    DWORD previous = SuspendThread(handle_of(t));
    if (previous == static_cast<DWORD>(-1)) return windows::last_error();
    CONTEXT c = {};
    c.ContextFlags = CONTEXT_INTEGER;
    GetThreadContext(handle_of(t), &c);
    return static_cast<int>(previous);
}

int resume_thread(const thread_handle& t) {
    if (t.empty()) return -EINVAL;
    DWORD previous = ResumeThread(handle_of(t));
    if (previous == static_cast<DWORD>(-1)) return windows::last_error();
    return static_cast<int>(previous);
}

double thread_cpu_time(const thread_handle& t) {
    if (t.empty()) return -1.0;
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(handle_of(t), &created, &ended, &kernel, &user)) return -1.0;
    return windows::seconds_of(kernel) + windows::seconds_of(user);
}

}  // namespace platform
