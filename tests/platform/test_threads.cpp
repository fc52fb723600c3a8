// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

namespace {

// A thread that counts as fast as it can, so that a pause in its count shows a suspension.
struct counting_thread {
    std::atomic<long> count{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    platform::thread_handle handle;
    // Must stay the last member: members are initialised in this order, and the thread uses the
    // others as soon as it starts.
    std::thread t;

    counting_thread()
        : t([this] {
              handle = platform::current_thread();
              // Publishes handle: the constructor returns only after seeing started, so a test can
              // read the handle without a lock.
              started.store(true);
              while (!stop.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
          }) {
        while (!started.load()) std::this_thread::yield();
    }
    // The thread must not be suspended here, as the join would then never return; a test has to
    // resume as often as it suspends.
    ~counting_thread() {
        stop.store(true);
        t.join();
    }
    // True when the count moves within two seconds (a loaded machine may run it late).
    bool runs() {
        long before = count.load();
        return test_support::wait_until([&] { return count.load() != before; }, 2);
    }
    // True when the count stays put for a quarter of a second.
    bool stays_still() {
        long before = count.load();
        platform::sleep_seconds(0.25);
        return count.load() == before;
    }
};

TEST(ThreadSuspension, CountsSuspendsAndResumes) {
    counting_thread worker;
    ASSERT_TRUE(worker.runs());
    // Both calls return the count as it was before them: the suspends give 0 and 1, the resumes 2
    // and 1. The thread runs again once the count is back at 0.
    EXPECT_EQ(platform::suspend_thread(worker.handle), 0);
    EXPECT_EQ(platform::suspend_thread(worker.handle), 1);
    EXPECT_TRUE(worker.stays_still());
    EXPECT_EQ(platform::resume_thread(worker.handle), 2);
    EXPECT_TRUE(worker.stays_still()) << "one resume must not undo two suspends";
    EXPECT_EQ(platform::resume_thread(worker.handle), 1);
    EXPECT_TRUE(worker.runs());
    EXPECT_EQ(platform::resume_thread(worker.handle), 0) << "resuming a running thread changes nothing";
    EXPECT_TRUE(worker.runs());
}

TEST(ThreadSuspension, RepeatedCyclesNeverLoseAResume) {
    counting_thread worker;
    for (int i = 0; i < 200; ++i) {
        // A resume that got lost would leave the count at 1, and the next suspend would return 1
        // instead of 0.
        ASSERT_EQ(platform::suspend_thread(worker.handle), 0);
        ASSERT_EQ(platform::resume_thread(worker.handle), 1);
    }
    EXPECT_TRUE(worker.runs());
}

TEST(ThreadSuspension, SuspendedThreadUsesNoCpu) {
    counting_thread worker;
    // Some time must have been counted first, or a clock stuck at 0 would pass the check of the
    // difference below.
    test_support::wait_until([&] { return platform::thread_cpu_time(worker.handle) >= 0.05; }, 5);
    EXPECT_GE(platform::thread_cpu_time(worker.handle), 0.05);
    platform::suspend_thread(worker.handle);
    // Read after the suspend, so the difference covers the pause alone: a running thread could add
    // up to 0.3, a suspended one stays under 0.02.
    double at_suspend = platform::thread_cpu_time(worker.handle);
    platform::sleep_seconds(0.3);
    EXPECT_LT(platform::thread_cpu_time(worker.handle) - at_suspend, 0.02);
    platform::resume_thread(worker.handle);
    EXPECT_LT(platform::thread_cpu_time(platform::thread_handle{}), 0) << "no thread, no time";
}

TEST(ThreadSuspension, RefusesAHandleWithoutThreadId) {
    // Refusals are negative because 0 and above are counts.
    EXPECT_LT(platform::suspend_thread(platform::thread_handle{}), 0);
    EXPECT_LT(platform::resume_thread(platform::thread_handle{}), 0);
}

// Whether the calling thread runs in the system's idle class.
bool runs_idle() {
#ifdef _WIN32
    return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
#else
    // On Linux, 0 stands for the calling thread, not for the whole process.
    return sched_getscheduler(0) == SCHED_IDLE;
#endif
}

TEST(IdlePriority, LowersOnlyTheCallingThread) {
    std::atomic<bool> idle{false};
    std::thread t([&] {
        // A failed ASSERT leaves only the lambda; idle then stays false and the check after the
        // join fails too.
        ASSERT_EQ(platform::set_idle_priority(), 0);
        idle.store(runs_idle());
    });
    t.join();
    EXPECT_TRUE(idle.load());
    EXPECT_FALSE(runs_idle());
}

TEST(ThreadId, DiffersBetweenThreadsAndStaysPut) {
    const int mine = platform::current_thread_id();
    EXPECT_GT(mine, 0);
    EXPECT_EQ(platform::current_thread_id(), mine);
    int other = 0;
    std::thread t([&] { other = platform::current_thread_id(); });
    // After the join the plain int can be read without an atomic.
    t.join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, mine);
}

// An entry for start_thread; arg must point to a std::atomic<int> that outlives the store.
void record_run(void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }

TEST(StartThread, RunsTheEntryWithItsArgument) {
    std::atomic<int> ran{0};
    platform::thread_handle h;
    ASSERT_EQ(platform::start_thread(record_run, &ran, h), 0);
    // There is no join here, so the test polls the flag the thread sets.
    test_support::wait_until([&] { return ran.load() != 0; }, 5);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(h.empty());
}

}  // namespace
