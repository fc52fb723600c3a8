// SPDX-License-Identifier: GPL-3.0-or-later
// Crash handling: signal handlers on an alternate stack, register and stack snapshots of
// threads, and what the kernel tells about the threads and modules of the process.
//
// Everything that a crash report calls works in signal context or while other threads are
// stopped anywhere (inside the allocator, inside stdio): system calls on stack buffers only.
// The one exception is the stack walk, which loads the unwinder on first use; that first use
// happens in install_crash_handlers, so later walks do not allocate.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/handles.h"

namespace platform {

namespace {

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t ALT_STACK_SIZE = 256 * 1024;  // the unwinder needs a few pages of its own

std::atomic<crash_handler> installed_handler{nullptr};
long utc_offset = 0;
long clock_ticks = 100;  // per second, for /proc times

int freeze_signal() { return SIGRTMIN + 4; }

int gettid_now() { return current_thread_id(); }

#if defined(__x86_64__)
constexpr int NREGISTERS = 18;
const char* const REGISTER_NAMES[NREGISTERS] = {
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8",
    "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "eflags"};
const int REGISTER_INDEX[NREGISTERS] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
constexpr int PAGE_FAULT_TRAP = 14;
constexpr uintptr_t PAGE_FAULT_WRITE = 0x2;  // bit of the page-fault error code

uintptr_t register_of(const ucontext_t* uc, int i) {
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REGISTER_INDEX[i]]);
}
uintptr_t pc_of(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]); }
uintptr_t sp_of(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]); }

// 1 write, 0 read, -1 unknown: from the page fault's error code.
int write_access_of(int sig, const ucontext_t* uc) {
    if (sig != SIGSEGV || uc->uc_mcontext.gregs[REG_TRAPNO] != PAGE_FAULT_TRAP) return -1;
    return (uc->uc_mcontext.gregs[REG_ERR] & PAGE_FAULT_WRITE) ? 1 : 0;
}
#elif defined(__aarch64__)
constexpr int NREGISTERS = 34;
const char* const REGISTER_NAMES[NREGISTERS] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11",
    "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
    "x24", "x25", "x26", "x27", "x28", "fp",  "lr",  "sp",  "pc",  "pstate"};

uintptr_t register_of(const ucontext_t* uc, int i) {
    const mcontext_t& m = uc->uc_mcontext;
    return static_cast<uintptr_t>(i < 31 ? m.regs[i] : i == 31 ? m.sp : i == 32 ? m.pc : m.pstate);
}
uintptr_t pc_of(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.pc); }
uintptr_t sp_of(const ucontext_t* uc) { return static_cast<uintptr_t>(uc->uc_mcontext.sp); }

// 1 write, 0 read, -1 unknown: the kernel puts the fault's syndrome (ESR) among the records
// after the registers; a data abort's WnR bit tells a write.
int write_access_of(int sig, const ucontext_t* uc) {
    if (sig != SIGSEGV && sig != SIGBUS) return -1;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.__reserved);
    const unsigned char* end = at + sizeof(uc->uc_mcontext.__reserved);
    while (at + sizeof(_aarch64_ctx) <= end) {
        const _aarch64_ctx* head = reinterpret_cast<const _aarch64_ctx*>(at);
        if (head->magic == 0 || head->size < sizeof(_aarch64_ctx)) break;
        if (head->magic == ESR_MAGIC) {
            const uint64_t esr = reinterpret_cast<const esr_context*>(at)->esr;
            const uint64_t ec = esr >> 26;
            if (ec != 0x24 && ec != 0x25) return -1;  // data aborts, from user or kernel mode
            return (esr >> 6) & 1 ? 1 : 0;
        }
        at += head->size;
    }
    return -1;
}
#else
#error "crash snapshots of an unknown processor"
#endif

// Frames from start_pc on; with no such frame (a walk that lost the signal frame), all.
void take_stack(thread_snapshot& out, uintptr_t start_pc) {
    void* raw[thread_snapshot::max_frames + 16];
    int n = backtrace(raw, static_cast<int>(sizeof(raw) / sizeof(raw[0])));
    int first = 0;
    if (start_pc != 0) {
        for (int i = 0; i < n; ++i) {
            if (reinterpret_cast<uintptr_t>(raw[i]) == start_pc) {
                first = i;
                break;
            }
        }
    }
    out.nframes = 0;
    for (int i = first; i < n && out.nframes < thread_snapshot::max_frames; ++i)
        out.frames[out.nframes++] = reinterpret_cast<uintptr_t>(raw[i]);
}

void take_snapshot(thread_snapshot& out, const ucontext_t* uc) {
    out.tid = gettid_now();
    out.nregisters = NREGISTERS;
    for (int i = 0; i < NREGISTERS; ++i) {
        out.register_names[i] = REGISTER_NAMES[i];
        out.registers[i] = register_of(uc, i);
    }
    take_stack(out, pc_of(uc));
}

void crash_signal_handler(int sig, siginfo_t* si, void* context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    crash_info info;
    info.signal = sig;
    info.code = si->si_code;
    info.pc = pc_of(uc);
    if (sig == SIGSEGV || sig == SIGBUS) info.address = reinterpret_cast<uintptr_t>(si->si_addr);
    info.write_access = write_access_of(sig, uc);
    info.sp = sp_of(uc);
    info.tid = gettid_now();
    info.context = uc;
    info.exception_code = signal_exception_code(sig, info.code);
    crash_handler h = installed_handler.load();
    if (h) h(info);
    reraise_default(sig, info.exception_code);
}

// The freeze hand-shake: the requester sets target and tid; the thread claims the request by
// turning tid into -tid, fills the snapshot, then reports done. A request that timed out is
// withdrawn by setting tid back to 0, which a late handler sees and leaves alone.
std::atomic<thread_snapshot*> freeze_target{nullptr};
std::atomic<int> freeze_tid{0};
std::atomic<int> freeze_done{0};

void freeze_handler(int, siginfo_t*, void* context) {
    int me = gettid_now();
    int expected = me;
    if (!freeze_tid.compare_exchange_strong(expected, -me)) return;
    take_snapshot(*freeze_target.load(), static_cast<const ucontext_t*>(context));
    freeze_done.store(me);
    wake_word(freeze_done);
    // The report ends the process; this thread must not run on in the meantime.
    for (;;) pause();
}

int install_action(int sig, void (*fn)(int, siginfo_t*, void*)) {
    struct sigaction sa = {};
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    // Everything else waits while a report is taken. The crash signals stay open, so that a
    // second fault of another kind inside the handler reaches it again and ends the process
    // by that signal at once (the handler's own kind is held by the kernel, which then ends
    // the process by it as well).
    sigfillset(&sa.sa_mask);
    for (int s : CRASH_SIGNALS) sigdelset(&sa.sa_mask, s);
    if (sigaction(sig, &sa, nullptr) != 0) return -errno;
    return 0;
}

// Parses the fields after "pid (name) " of a /proc stat line; the name may hold blanks and
// parentheses, so it runs to the last ')'.
void parse_stat_line(const char* line, task_stats& out) {
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (!open || !close || close < open) return;
    size_t n = static_cast<size_t>(close - open - 1);
    if (n >= sizeof(out.name)) n = sizeof(out.name) - 1;
    memcpy(out.name, open + 1, n);
    out.name[n] = 0;
    // Field 3 is the state; the ones read below are counted from there.
    const char* p = close + 1;
    long long field[24] = {};
    int index = 3;
    while (*p && index < 3 + 22) {
        while (*p == ' ') ++p;
        if (!*p) break;
        if (index == 3) {
            out.state = *p;
        } else {
            bool negative = *p == '-';
            if (negative) ++p;
            long long v = 0;
            while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
            field[index - 3] = negative ? -v : v;
        }
        while (*p && *p != ' ') ++p;
        ++index;
    }
    out.user_seconds = static_cast<double>(field[14 - 3]) / static_cast<double>(clock_ticks);
    out.kernel_seconds = static_cast<double>(field[15 - 3]) / static_cast<double>(clock_ticks);
    out.priority = static_cast<long>(field[18 - 3]);
    out.nice = static_cast<long>(field[19 - 3]);
    out.threads = static_cast<long>(field[20 - 3]);
    out.virtual_bytes = static_cast<uint64_t>(field[23 - 3]);
    out.resident_bytes =
        static_cast<uint64_t>(field[24 - 3]) * static_cast<uint64_t>(getpagesize());
}

void decimal(char* p, int value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *p++ = digits[--n];
    *p = 0;
}

int read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    size_t len = 0;
    while (len + 1 < size) {
        ssize_t r = read(fd, buf + len, size - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    buf[len] = 0;
    return static_cast<int>(len);
}

uintptr_t parse_hex(const char*& p) {
    uintptr_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else
            break;
    }
    return v;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool parse_maps_line(const char* line, module_range& out, bool& executable) {
    const char* p = line;
    out.start = parse_hex(p);
    if (*p++ != '-') return false;
    out.end = parse_hex(p);
    if (*p++ != ' ') return false;
    executable = p[0] && p[1] && p[2] == 'x';
    for (int blanks = 0; *p && blanks < 5; ++p)
        if (*p == ' ') ++blanks;
    while (*p == ' ') ++p;
    if (*p != '/') return false;
    size_t n = 0;
    while (p[n] && p[n] != '\n' && n + 1 < sizeof(out.path)) ++n;
    memcpy(out.path, p, n);
    out.path[n] = 0;
    return true;
}

bool read_at(int fd, void* buf, size_t size, uint64_t offset) {
    return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The function of the file's own symbol table (.symtab) that holds file_addr; the dynamic
// table that dladdr reads lacks every function with internal linkage. Reads the file in
// pieces through a stack buffer.
bool symtab_lookup(const char* path, uintptr_t addr, uintptr_t base, char* name, size_t name_size,
                   uintptr_t& offset) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // The program itself may be known by the bare name it was started with.
    if (fd < 0 && !strchr(path, '/')) fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    Elf64_Ehdr eh = {};
    Elf64_Shdr symtab = {}, strtab = {};
    if (read_at(fd, &eh, sizeof(eh), 0) && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr)) {
        for (int i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            if (!read_at(fd, &sh, sizeof(sh), eh.e_shoff + static_cast<uint64_t>(i) * sizeof(sh)))
                break;
            if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
            symtab = sh;
            read_at(fd, &strtab, sizeof(strtab), eh.e_shoff + uint64_t{sh.sh_link} * sizeof(sh));
            break;
        }
    }
    // Shared objects and position-independent programs are linked at address 0, so their
    // addresses are offsets from the load base; a fixed-address program's are absolute.
    const uintptr_t file_addr = eh.e_type == ET_DYN ? addr - base : addr;
    Elf64_Sym best = {};
    Elf64_Sym chunk[256];
    const uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; i += 256) {
        uint64_t n = count - i < 256 ? count - i : 256;
        if (!read_at(fd, chunk, n * sizeof(Elf64_Sym), symtab.sh_offset + i * sizeof(Elf64_Sym)))
            break;
        for (uint64_t j = 0; j < n; ++j) {
            const Elf64_Sym& sym = chunk[j];
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
            if (file_addr < sym.st_value ||
                file_addr >= sym.st_value + (sym.st_size ? sym.st_size : 1))
                continue;
            best = sym;
            found = true;
        }
    }
    if (found && best.st_name < strtab.sh_size) {
        size_t len = 0;
        uint64_t left = strtab.sh_size - best.st_name;
        size_t want = name_size - 1 < left ? name_size - 1 : static_cast<size_t>(left);
        ssize_t r = pread(fd, name, want, static_cast<off_t>(strtab.sh_offset + best.st_name));
        if (r > 0) len = static_cast<size_t>(r);
        name[len] = 0;
        name[strnlen(name, len)] = 0;
        offset = file_addr - best.st_value;
    } else {
        found = false;
    }
    close(fd);
    return found && name[0] != 0;
}

}  // namespace

int use_alternate_signal_stack() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
    stack_t ss = {};
    ss.ss_sp = new (std::nothrow) char[ALT_STACK_SIZE];
    if (!ss.ss_sp) return -ENOMEM;
    ss.ss_size = ALT_STACK_SIZE;
    if (sigaltstack(&ss, nullptr) != 0) {
        int e = errno;
        delete[] static_cast<char*>(ss.ss_sp);
        return -e;
    }
    return 0;
}

int install_crash_handlers(crash_handler handler) {
    installed_handler.store(handler);
    // The first walk loads the unwinder, which allocates: do it now, not in the handler.
    void* warm[4];
    backtrace(warm, 4);
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) utc_offset = local.tm_gmtoff;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) clock_ticks = ticks;
    int rc = use_alternate_signal_stack();
    if (rc != 0) return rc;
    rc = install_action(freeze_signal(), freeze_handler);
    if (rc != 0) return rc;
    for (int s : CRASH_SIGNALS) {
        rc = install_action(s, crash_signal_handler);
        if (rc != 0) return rc;
    }
    return 0;
}

uint32_t signal_exception_code(int signal, int code) {
    switch (signal) {
        case SIGSEGV: return 0xC0000005;
        case SIGBUS: return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL: return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV: return 0xC0000094;
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                case FPE_FLTRES: return 0xC000008F;
                case FPE_FLTSUB: return 0xC000008C;
                default: return 0xC0000090;
            }
        case SIGABRT: return 0x40000015;
        default: return 0;
    }
}

void reraise_default(int sig, uint32_t) {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), gettid_now(), sig);
    // A signal whose default action does not end the process.
    _exit(128 + sig);
}

void snapshot_context(const void* context, thread_snapshot& out) {
    take_snapshot(out, static_cast<const ucontext_t*>(context));
}

__attribute__((noinline)) void snapshot_self(thread_snapshot& out) {
    out.tid = gettid_now();
    out.nregisters = 0;
    // From the caller's frame on: the walk's own frames say nothing about the thread.
    take_stack(out, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

int freeze_thread(int tid, thread_snapshot& out, double timeout) {
    out = thread_snapshot();
    freeze_target.store(&out);
    freeze_done.store(0);
    freeze_tid.store(tid);
    if (syscall(SYS_tgkill, getpid(), tid, freeze_signal()) != 0) {
        freeze_tid.store(0);
        return -errno;
    }
    const double deadline = wall_seconds() + timeout;
    for (;;) {
        if (freeze_done.load() == tid) return 0;
        double left = deadline - wall_seconds();
        if (left <= 0) {
            int expected = tid;
            if (freeze_tid.compare_exchange_strong(expected, 0)) return -ETIMEDOUT;
            // Claimed just now: the snapshot is being written, give it a moment more.
            wait_word(freeze_done, 0, timeout);
            return freeze_done.load() == tid ? 0 : -ETIMEDOUT;
        }
        wait_word(freeze_done, 0, left);
    }
}

namespace {

struct thread_list {
    int* tids;
    int max;
    int count;
};

bool add_thread(const char* name, void* context) {
    auto* list = static_cast<thread_list*>(context);
    if (name[0] < '0' || name[0] > '9') return true;
    if (list->count >= list->max) return false;
    int v = 0;
    for (const char* p = name; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    list->tids[list->count++] = v;
    return true;
}

}  // namespace

int list_threads(int* tids, int max) {
    thread_list list{tids, max, 0};
    int rc = scan_directory("/proc/self/task", add_thread, &list);
    return rc < 0 ? rc : list.count;
}

bool describe_address(uintptr_t addr, char* func, size_t func_size, uintptr_t& offset, char* module,
                      size_t module_size) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_fname) return false;
    copy_text(module, module_size, info.dli_fname);
    if (info.dli_sname && info.dli_saddr) {
        copy_text(func, func_size, info.dli_sname);
        offset = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
        return true;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (!symtab_lookup(info.dli_fname, addr, base, func, func_size, offset)) {
        copy_text(func, func_size, "");
        offset = addr - base;
    }
    return true;
}

int read_task_stats(int tid, task_stats& out) {
    char path[64] = "/proc/self/stat";
    if (tid > 0) {
        strcpy(path, "/proc/self/task/");
        decimal(path + strlen(path), tid);
        strcat(path, "/stat");
    }
    char line[1024];
    int n = read_small_file(path, line, sizeof(line));
    if (n < 0) return n;
    out = task_stats();
    parse_stat_line(line, out);
    return 0;
}

int list_modules(module_range* out, int max) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char buf[8192];
    char line[512];
    size_t line_len = 0;
    int count = 0;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (buf[i] != '\n') {
                if (line_len + 1 < sizeof(line)) line[line_len++] = buf[i];
                continue;
            }
            line[line_len] = 0;
            line_len = 0;
            module_range m;
            bool executable = false;
            if (!parse_maps_line(line, m, executable) || !executable) continue;
            if (count > 0 && strcmp(out[count - 1].path, m.path) == 0) {
                out[count - 1].end = m.end;
            } else if (count < max) {
                out[count++] = m;
            }
        }
    }
    close(fd);
    return count;
}

void write_raw(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t w = write(fd, text, length);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        length -= static_cast<size_t>(w);
    }
}

void wait_word(const std::atomic<int>& word, int value, double timeout) {
    timespec ts = {};
    timespec* limit = nullptr;
    if (timeout >= 0) {
        ts.tv_sec = static_cast<time_t>(timeout);
        ts.tv_nsec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1e9);
        limit = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAIT_PRIVATE, value, limit,
            nullptr, 0);
}

void wake_word(std::atomic<int>& word) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

long local_utc_offset() { return utc_offset; }

}  // namespace platform
