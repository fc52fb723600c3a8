// SPDX-License-Identifier: GPL-3.0-or-later
// Linux implementation of sleeping, clocks, process exit, process CPU time and child programs.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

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

// posix_spawn rather than fork: it copies no address space and reports a program that cannot
// be started (or a directory it cannot enter) as an error here instead of as a child that
// ends at once. log: null, or the file for the program's output in a process group of its own.
int spawn(const char* path, const char* const argv[], const char* directory, const char* log,
          child_process& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
    if (log) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // A signal the caller ignores (SIGPIPE in a tool) would stay ignored in the program.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (log) posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | (log ? POSIX_SPAWN_SETPGROUP : 0));
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path, &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -rc;
    out = child_process();
    handle_access::system(out) = static_cast<uintptr_t>(pid);
    return 0;
}

}  // namespace

int start_program_in(const char* path, const char* const argv[], const char* directory,
                     child_process& out) {
    return spawn(path, argv, directory, nullptr, out);
}

int start_program_logged(const char* path, const char* const argv[], const char* directory,
                         const char* log, child_process& out) {
    return spawn(path, argv, directory, log, out);
}

void ask_program_to_stop(child_process& c) {
    if (!c.empty()) kill(pid_of(c), SIGTERM);
}

bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

int start_program(const char* path, const char* const argv[], child_process& out) {
    return start_program_in(path, argv, nullptr, out);
}

char* process_command_line() {
    static char empty[1];
    return empty;
}

void utf8_arguments(int&, char**&) {}

int process_id() { return static_cast<int>(getpid()); }

namespace {

stop_handler stop_to = nullptr;

void on_stop_signal(int sig) {
    if (!stop_to) return;
    stop_to(sig == SIGINT ? stop_request::interrupt
            : sig == SIGHUP ? stop_request::hangup
                            : stop_request::terminate);
}

}  // namespace

void catch_stop_requests(stop_handler handler) {
    stop_to = handler;
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A closed output is noticed by stdout_reader_gone(); writing to it must not end the tool
    // before it has cleaned up. Programs it starts get the default back (posix_spawn keeps an
    // ignored signal ignored, so they are started with it reset).
    signal(SIGPIPE, SIG_IGN);
}

bool stdout_reader_gone() {
    pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

int executable_path(std::string& out) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -errno;
    out.assign(self, static_cast<size_t>(n));
    return 0;
}

bool get_environment(const char* name, std::string& out) {
    const char* value = getenv(name);
    if (!value) return false;
    out = value;
    return true;
}

int set_environment(const char* name, const char* value) { return setenv(name, value, 1) == 0 ? 0 : -errno; }

int make_directory(const char* path) { return mkdir(path, 0755) == 0 ? 0 : -errno; }

int make_temp_directory(const char* prefix, std::string& out) {
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(&name[0])) return -errno;
    out = name;
    return 0;
}

host_facts describe_host() {
    host_facts h;
    char name[256] = "";
    if (gethostname(name, sizeof(name) - 1) == 0) h.host_name = name;
    long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    h.processors = ncpus > 0 ? static_cast<int>(ncpus) : 1;
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    h.memory_bytes = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
    struct utsname u;
    if (uname(&u) == 0) {
        h.os_name = u.sysname;
        h.os_version = u.release;
    }
    return h;
}

// A child that has ended is reaped here, so it never lingers as a zombie.
bool program_running(child_process& c, program_end& end) {
    if (c.empty()) return false;
    int status = 0;
    pid_t r = waitpid(pid_of(c), &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    end.status = r > 0 ? status_code(status) : 255;
    end.signal = r > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    c = child_process();
    return false;
}

bool program_running(child_process& c) {
    program_end ignored;
    return program_running(c, ignored);
}

void kill_program(child_process& c) {
    if (!c.empty()) kill(pid_of(c), SIGKILL);
}

std::string signal_text(int signal) {
    const char* text = strsignal(signal);
    return text ? text : "";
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
