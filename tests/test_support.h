// SPDX-License-Identifier: GPL-3.0-or-later
// What the test programs share: scratch directories, whole files, child processes and
// waiting with a time limit. Header-only, so that every test directory can use it whatever
// library it links.
// On Windows the child processes are those of run_to_end alone.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace test_support {

// A fresh directory /tmp/<prefix>_XXXXXX (on Windows in its temporary directory), or "" when
// none can be made. Tests run in parallel, so every scratch path has a unique part.
inline std::string make_temp_dir(const std::string& prefix) {
#ifndef _WIN32
    std::string name = "/tmp/" + prefix + "_XXXXXX";
    return mkdtemp(&name[0]) ? name : "";
#else
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device seed;
    for (int attempt = 0; !ec && attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + "_" + std::to_string(seed()));
        if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
    }
    return "";
#endif
}

// Removes dir and everything in it; true when nothing is left.
inline bool remove_tree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec;
}

// The whole file, byte for byte; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(std::filesystem::u8path(path), std::ios::binary) << text;
}

// A work unit of a "name | zvgen options" list such as tests/fixtures/results/units.
struct kept_unit {
    std::string name;
    std::vector<std::string> options;
};

// Test names and messages show a unit by its name.
inline void PrintTo(const kept_unit& u, std::ostream* os) { *os << u.name; }

// The units of such a list; '#' starts a comment line.
inline std::vector<kept_unit> read_kept_units(const std::string& path) {
    std::vector<kept_unit> units;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        if (line.empty() || line[0] == '#' || bar == std::string::npos) continue;
        std::istringstream name(line.substr(0, bar)), words(line.substr(bar + 1));
        kept_unit u;
        name >> u.name;
        for (std::string w; words >> w;) u.options.push_back(w);
        units.push_back(u);
    }
    return units;
}

// The zvgen options of the unit name in the list at path; none when it is not there.
inline std::vector<std::string> kept_unit_options(const std::string& path, const std::string& name) {
    for (const kept_unit& u : read_kept_units(path))
        if (u.name == name) return u.options;
    return {};
}

// An open file holding text, positioned at its start, for reading and writing; the caller closes
// it. Each is a file of its own in a scratch directory that goes when the program ends: Windows'
// tmpfile() makes its files where a process may not write, and fails under Wine when many
// processes make them at once.
inline FILE* scratch_file(const std::string& text) {
    struct scratch_dir {
        std::string path = make_temp_dir("zv_scratch");
        ~scratch_dir() { remove_tree(path); }
    };
    static scratch_dir dir;
    static int count = 0;
    FILE* f = std::fopen((dir.path + "/" + std::to_string(count++)).c_str(), "w+b");
    if (!f) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

inline bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// The transform plan file in dir ("zelvane_fft_plans_<kind of build>.txt": the tests may run the
// programs of another build, see test_programs.h); "" when there is none.
inline std::string plan_file_in(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(dir), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zelvane_fft_plans_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            return dir + "/" + name;
    }
    return "";
}

// Polls done() every 5 ms until it holds (true) or seconds have passed (false). It is asked
// once more when the time is up, so an answer that came during the last pause is not lost.
template <class Done>
bool wait_until(Done done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs argv (argv[0] the program's path) to its end in dir (null: here), on both systems, its
// output where the caller's goes. Its status as the system reports it (platform::program_end:
// the low 8 bits on Linux, the whole code on Windows); -1000 when it cannot start, -1001 when
// it ran longer than limit seconds (it is ended then).
inline int run_to_end(const std::vector<std::string>& argv, const char* dir = nullptr, double limit = 300) {
    std::vector<const char*> words;
    for (const std::string& a : argv) words.push_back(a.c_str());
    words.push_back(nullptr);
    platform::child_process c;
    if (argv.empty() || platform::start_program_in(words[0], words.data(), dir, c) != 0) return -1000;
    platform::program_end end;
    if (!wait_until([&] { return !platform::program_running(c, end); }, limit)) {
        platform::terminate_program(c);
        return -1001;
    }
    return end.status;
}

#ifndef _WIN32
// A wait status as an exit status as Linux reports it (its low 8 bits: -5 is 251); an end by
// a signal is 1000 + the signal, which no exit status can be mistaken for.
inline int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
}

// Runs body() in a forked child that ends with its result; the child's exit status.
template <class Body>
int run_in_child(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return exit_status(status);
}

struct run_result {
    int status = -1;  // exit_status(), or -1 when the program could not be started
    std::string out, err;
};

namespace detail {

// A file without a name for a child's output: nothing is left behind, whatever the end.
inline int unnamed_file() {
    char name[] = "/tmp/zv_output_XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0) unlink(name);
    return fd;
}

inline std::string read_back(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Waits at most limit seconds for pid to end, kills it after that; its exit_status().
inline int wait_or_kill(pid_t pid, double limit) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return exit_status(status);
}

}  // namespace detail

// Runs argv (argv[0] the program's path) in dir with empty standard input and collects its
// exit status and output. A program still running after limit seconds is killed (1009).
inline run_result run_program(const std::string& dir, const std::vector<std::string>& argv,
                              double limit = 300) {
    run_result r;
    int out = detail::unnamed_file(), err = detail::unnamed_file();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (out >= 0 && err >= 0 && !argv.empty()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        pid_t pid = 0;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
            r.status = detail::wait_or_kill(pid, limit);
        posix_spawn_file_actions_destroy(&actions);
    }
    r.out = detail::read_back(out);
    r.err = detail::read_back(err);
    return r;
}

// Starts argv in the background with standard input from /dev/null and standard output and
// error appended to log; with own_group, in a process group of its own (as a shell's job is).
// Returns the pid, or -1 when it cannot start.
inline pid_t start_logged(const std::vector<std::string>& args, const std::string& log, bool own_group = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a child started by start_logged; its exit_status, or -1 when it is not ours.
inline int wait_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return exit_status(status);
}

// The application that a zvhost started in slot: the live process named zelvane that works in
// slot, where nothing else runs; 0 when there is none (yet). Not zvhost's child: the programs
// of a Windows zvhost under Wine are no children of it in Linux's eyes, and its children are
// Wine's own, which end at once.
inline pid_t application_in(const std::string& slot) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::canonical(slot, ec);
    if (ec) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path() / "cwd", gone) != where) continue;
        // argv[0], a Linux or a Windows path; Wine writes the program's own there once it runs.
        const std::string argv0 = read_file((entry.path() / "cmdline").string()).c_str();
        const std::string name = argv0.substr(argv0.find_last_of("/\\") + 1);
        // A zombie's id can still be "killed": it is no application.
        const std::string stat = read_file((entry.path() / "stat").string());
        const size_t state = stat.rfind(')');
        if (name.rfind("zelvane", 0) == 0 && state != std::string::npos && stat.compare(state, 3, ") Z") != 0)
            return static_cast<pid_t>(std::stol(id));
    }
    return 0;
}

#endif  // _WIN32

// One progress line of zvhost's plain output.
struct progress_line {
    double at;       // [s]
    double percent;  // [%]
};

// The progress lines ("zvhost: <s> s <percent>% done") in zvhost's plain output, in order.
inline std::vector<progress_line> zvhost_progress(const std::string& output) {
    std::vector<progress_line> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        progress_line p;
        if (std::sscanf(line.c_str(), "zvhost: %lf s %lf%% done", &p.at, &p.percent) == 2) lines.push_back(p);
    }
    return lines;
}

// The operation count the last run in a slot printed at its end ("Flopcounter: ..." in the
// slot's stderr.txt), the volunteer's credit claim; empty when there is none.
inline std::string last_flopcounter(const std::string& slot) {
    const std::string err = read_file(slot + "/stderr.txt");
    const size_t at = err.rfind("Flopcounter: ");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

}  // namespace test_support
