// SPDX-License-Identifier: GPL-3.0-or-later
// Threads: start, handles, idle priority, counting suspension and per-thread CPU time.
//
// Suspension is built from a signal whose handler parks the thread on a futex until the
// suspend count falls back to zero. Invariants:
//   - count > 0 exactly while the target must not run; only the controlling thread changes it.
//   - The signal is sent on the 0 -> 1 step only; the handler re-checks count after every
//     wake, so a resume that races with the handler's entry is never lost (the futex wait
//     returns at once when count is no longer the value it expects).
//   - Nothing here allocates or takes a lock: the controlling thread must be able to run while
//     the target is stopped inside the allocator or a stdio call.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/handles.h"

namespace platform {

namespace {

struct start_args {
    thread_entry entry;
    void* arg;
};

void* thread_trampoline(void* p) {
    start_args a = *static_cast<start_args*>(p);
    delete static_cast<start_args*>(p);
    a.entry(a.arg);
    return nullptr;
}

// One suspendable thread at a time: the runtime only ever suspends the worker.
std::atomic<int> suspend_count{0};
std::atomic<int> suspended_tid{0};
std::atomic<int> parked{0};  // 1 while the target sits in the handler

int suspend_signal() { return SIGRTMIN + 3; }

long futex(std::atomic<int>* word, int op, int val) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, val, nullptr, nullptr, 0);
}

void park_handler(int) {
    int saved_errno = errno;
    parked.store(1, std::memory_order_release);
    for (;;) {
        int c = suspend_count.load(std::memory_order_acquire);
        if (c <= 0) break;
        futex(&suspend_count, FUTEX_WAIT_PRIVATE, c);
    }
    parked.store(0, std::memory_order_release);
    errno = saved_errno;
}

int install_park_handler() {
    static std::atomic<bool> installed{false};
    if (installed.load(std::memory_order_acquire)) return 0;
    struct sigaction sa = {};
    sa.sa_handler = park_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(suspend_signal(), &sa, nullptr) != 0) return -errno;
    installed.store(true, std::memory_order_release);
    return 0;
}

int tgkill(int tid, int sig) { return static_cast<int>(syscall(SYS_tgkill, getpid(), tid, sig)); }

}  // namespace

int start_thread(thread_entry entry, void* arg, thread_handle& out) {
    // The handler is installed here, before any thread can be suspended, so that suspension
    // itself never has to set it up while the target might hold a lock.
    int rc = install_park_handler();
    if (rc != 0) return rc;
    auto* a = new start_args{entry, arg};
    pthread_t t;
    int err = pthread_create(&t, nullptr, thread_trampoline, a);
    if (err != 0) {
        delete a;
        return -err;
    }
    pthread_detach(t);
    out = thread_handle();
    handle_access::system(out) = static_cast<uintptr_t>(t);
    // The tid is known to the thread itself only; suspension uses current_thread() handles.
    return 0;
}

thread_handle current_thread() {
    thread_handle h;
    handle_access::system(h) = static_cast<uintptr_t>(pthread_self());
    handle_access::id(h) = current_thread_id();
    return h;
}

int current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

int set_idle_priority() {
    sched_param p = {};
    p.sched_priority = 0;
    // pid 0 is the calling thread: the other threads keep their class.
    if (sched_setscheduler(0, SCHED_IDLE, &p) != 0) return -errno;
    return 0;
}

int suspend_thread(const thread_handle& handle) {
    const int tid = handle_access::id(handle);
    if (tid <= 0) return -EINVAL;
    int rc = install_park_handler();
    if (rc != 0) return rc;
    int owner = suspended_tid.load(std::memory_order_relaxed);
    if (owner != 0 && owner != tid && suspend_count.load(std::memory_order_relaxed) > 0)
        return -EBUSY;
    suspended_tid.store(tid, std::memory_order_relaxed);
    int previous = suspend_count.fetch_add(1, std::memory_order_acq_rel);
    if (previous == 0) {
        if (tgkill(tid, suspend_signal()) != 0) {
            suspend_count.fetch_sub(1, std::memory_order_acq_rel);
            return -errno;
        }
        // Like the system call it replaces, return once the target has stopped; give up
        // waiting after a second so that a thread that never runs cannot hang the caller.
        for (int i = 0; i < 10000 && parked.load(std::memory_order_acquire) == 0; ++i) {
            timespec ts = {0, 100000};
            nanosleep(&ts, nullptr);
        }
    }
    return previous;
}

int resume_thread(const thread_handle& handle) {
    const int tid = handle_access::id(handle);
    if (tid <= 0 || tid != suspended_tid.load(std::memory_order_relaxed)) return -EINVAL;
    int previous = suspend_count.load(std::memory_order_relaxed);
    if (previous <= 0) return 0;
    if (suspend_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        futex(&suspend_count, FUTEX_WAKE_PRIVATE, INT_MAX);
    return previous;
}

double thread_cpu_time(const thread_handle& handle) {
    if (handle.empty()) return -1.0;
    clockid_t clock;
    if (pthread_getcpuclockid(static_cast<pthread_t>(handle_access::system(handle)), &clock) != 0)
        return -1.0;
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace platform
