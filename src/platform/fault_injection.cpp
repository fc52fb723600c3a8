// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fault_injection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

const char* const names[file_call_kinds] = {"open", "write", "flush", "sync", "rename"};

// The fault to come: its kind, the call count at which it fires, its errno, and whether every
// later call of the kind fails too. target 0: none.
struct planned_fault {
    std::atomic<int> kind{0};
    std::atomic<int> target{0};
    std::atomic<int> err{0};
    std::atomic<bool> lasting{false};
    std::atomic<int> calls[file_call_kinds] = {};
};

planned_fault plan;
std::atomic<bool> armed{false};

void arm(int kind, int k, int err, bool lasting) {
    armed.store(false, relaxed);
    for (auto& c : plan.calls) c.store(0, relaxed);
    plan.kind.store(kind, relaxed);
    plan.target.store(k, relaxed);
    plan.err.store(err, relaxed);
    plan.lasting.store(lasting, relaxed);
    armed.store(k > 0, relaxed);
}

// "kind:k:errno" or "kind:k+:errno"; anything else leaves no fault.
void take_from_environment() {
    const char* text = std::getenv("ZELVANE_FAULT");
    if (!text) return;
    for (int kind = 0; kind < file_call_kinds; ++kind) {
        const size_t n = std::strlen(names[kind]);
        if (std::strncmp(text, names[kind], n) != 0 || text[n] != ':') continue;
        char* end = nullptr;
        const long k = std::strtol(text + n + 1, &end, 10);
        const bool lasting = *end == '+';
        if (lasting) ++end;
        if (*end != ':' || k <= 0) return;
        const long err = std::strtol(end + 1, &end, 10);
        if (*end != '\0' || err <= 0) return;
        arm(kind, static_cast<int>(k), static_cast<int>(err), lasting);
        return;
    }
}

// The environment is read once, on the first file call (thread-safe static initialisation).
void read_environment_once() {
    static const bool done = (take_from_environment(), true);
    (void)done;
}

}  // namespace

const char* file_call_name(file_call call) { return names[static_cast<int>(call)]; }

void inject_fault(file_call call, int k, int err, bool lasting) {
    read_environment_once();  // so that it cannot replace this fault later
    arm(static_cast<int>(call), k, err, lasting);
}

int injected_fault(file_call call) {
    read_environment_once();
    if (!armed.load(relaxed)) return 0;
    const int kind = static_cast<int>(call);
    const int count = plan.calls[kind].fetch_add(1, relaxed) + 1;
    const int target = plan.target.load(relaxed);
    if (kind != plan.kind.load(relaxed) || count < target) return 0;
    const bool lasting = plan.lasting.load(relaxed);
    if (count > target && !lasting) return 0;
    if (!lasting) armed.store(false, relaxed);
    const int err = plan.err.load(relaxed);
    if (count == target) {
        std::fprintf(stderr, "Injected fault: %s call %d%s fails with errno %d\n", names[kind], count,
                     lasting ? " and every later one" : "", err);
        std::fflush(stderr);
    }
    return err;
}

namespace {

// The record of the file operations: its stream (null when not asked for) and the files the run
// has opened for writing, under their present names.
struct file_record {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;  // a spin lock: records are rare and short
    FILE* out = nullptr;
    std::vector<std::string> written;
};

file_record* open_record() {
    static file_record* const record = [] {
        const char* path = std::getenv("ZELVANE_FILE_LOG");
        if (!path || !*path) return static_cast<file_record*>(nullptr);
        file_record* r = new file_record;  // lives as long as the process
        r->out = std::fopen(path, "ab");
        return r->out ? r : nullptr;
    }();
    return record;
}

void put_entry(FILE* out, const char* head, const char* path, const char* to = nullptr) {
    std::fprintf(out, "%s\n%s\n", head, path);
    if (to) std::fprintf(out, "%s\n", to);
}

void put_snapshot(FILE* out, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;  // gone: nothing on the disk to lose
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    std::fprintf(out, "file %zu\n%s\n", bytes.size(), path.c_str());
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fputc('\n', out);
}

void forget(std::vector<std::string>& names, const char* path) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == path) {
            names.erase(names.begin() + static_cast<long>(i));
            return;
        }
}

void record_one(file_record* r, file_event what, const char* path, const char* to, const char* mode) {
    switch (what) {
        case file_event::open:
            if (!mode || !std::strpbrk(mode, "wa+")) return;
            put_entry(r->out, (std::string("open ") + mode).c_str(), path);
            forget(r->written, path);
            r->written.push_back(path);
            break;
        case file_event::sync:
        case file_event::rename:
            for (const std::string& name : r->written) put_snapshot(r->out, name);
            if (what == file_event::sync) {
                put_entry(r->out, "sync", path);
            } else if (to) {
                put_entry(r->out, "rename", path, to);
                forget(r->written, to);
                for (std::string& name : r->written)
                    if (name == path) name = to;
            }
            break;
        case file_event::remove:
            put_entry(r->out, "delete", path);
            forget(r->written, path);
            break;
    }
    std::fflush(r->out);
}

}  // namespace

void record_file_event(file_event what, const char* path, const char* to, const char* mode) {
    file_record* r = open_record();
    if (!r || !path) return;
    while (r->busy.test_and_set(std::memory_order_acquire)) {
    }
    record_one(r, what, path, to, mode);
    r->busy.clear(std::memory_order_release);
}

}  // namespace platform
