// Linux implementation of sleeping, clocks, process exit, process CPU time and child programs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/handles.h"

extern char** environ;

namespace platform {

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    // A signal handler (the counting suspension) may interrupt the sleep; sleep the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void exit_now(int status) { _exit(status); }

double process_cpu_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

pid_t pid_of(const child_process& c) { return static_cast<pid_t>(handle_access::system(c)); }

// 0..255 as Linux reports it, or 128 + the signal.
int status_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 255;
}

}  // namespace

// posix_spawn rather than fork: it copies no address space and reports a program that cannot
// be started (or a directory it cannot enter) as an error here instead of as a child that
// ends at once.
int start_program_in(const char* path, const char* const argv[], const char* directory,
                     child_process& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -rc;
    out = child_process();
    handle_access::system(out) = static_cast<uintptr_t>(pid);
    return 0;
}

int start_program(const char* path, const char* const argv[], child_process& out) {
    return start_program_in(path, argv, nullptr, out);
}

char* process_command_line() {
    static char empty[1];
    return empty;
}

int process_id() { return static_cast<int>(getpid()); }

// A child that has ended is reaped here, so it never lingers as a zombie.
bool program_running(child_process& c, int& exit_status) {
    if (c.empty()) return false;
    int status = 0;
    pid_t r = waitpid(pid_of(c), &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    exit_status = r > 0 ? status_code(status) : 255;
    c = child_process();
    return false;
}

bool program_running(child_process& c) {
    int ignored = 0;
    return program_running(c, ignored);
}

void terminate_program(child_process& c) {
    if (c.empty()) return;
    kill(pid_of(c), SIGKILL);
    int status;
    while (waitpid(pid_of(c), &status, 0) < 0 && errno == EINTR) {
    }
    c = child_process();
}

}  // namespace platform
