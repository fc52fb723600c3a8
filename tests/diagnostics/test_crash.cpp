// SPDX-License-Identifier: GPL-3.0-or-later
// The crash path: the reason line and its parts, the report in "stderr.txt" of a real crash
// (prog_crash provokes it), how the process ends, and the abort by the client under zvhost.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/crash_report.h"
#include "diagnostics/debug_messages.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

using test_support::read_file;

// A crash ends the process by its signal on Linux, with its exception code on Windows.
testing::AssertionResult ended_by(const platform::program_end& end, int signal, uint32_t code) {
#ifdef _WIN32
    (void)signal;
    if (static_cast<uint32_t>(end.status) == code) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "status 0x" << std::hex << end.status << ", not 0x" << code;
#else
    (void)code;
    if (end.signal == signal) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "status " << end.status << ", signal " << end.signal << ", not " << signal;
#endif
}
// Wine cannot hand a stack overflow to the program: it stops at its own "stack overflow" error
// and the process hangs. Windows itself delivers the exception.
bool overflow_is_delivered() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

// A status as the system shows it: Linux keeps the low 8 bits.
int shown_status(uint32_t status) {
#ifdef _WIN32
    return static_cast<int>(status);
#else
    return static_cast<int>(status & 0xFF);
#endif
}
#ifdef _WIN32
const char* const PROGRAM_MODULE = "(prog_crash.exe)";
const char* const MODULE_LINE_END = "\\prog_crash.exe\n";
#else
const char* const PROGRAM_MODULE = "(prog_crash)";
const char* const MODULE_LINE_END = "/prog_crash\n";
#endif

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::string reason_line(uint32_t code, uintptr_t pc, int write_access, uintptr_t fault) {
    char buf[256];
    size_t n = format_reason_line(buf, sizeof(buf), code, pc, write_access, fault);
    return std::string(buf, n);
}

TEST(ReasonLine, Forms) {
    // The instruction's address has as many digits as a pointer.
    const std::string at = sizeof(void*) == 8 ? " at address 0x00000000" : " at address 0x";
    EXPECT_EQ(reason_line(0xC0000005, 0x401000, 0, 0),
              "Reason: Access Violation (0xc0000005)" + at + "00401000 read attempt to "
              "address 0x00000000\n\n");
    if (sizeof(void*) == 8) {
        EXPECT_EQ(reason_line(0xC0000005, 0x401000, 1, static_cast<uintptr_t>(UINT64_C(0x7ffe12345678))),
                  "Reason: Access Violation (0xc0000005)" + at + "00401000 write attempt to "
                  "address 0x7FFE12345678\n\n");
    }
    // A fault whose kind of access the processor did not say (a general protection fault).
    EXPECT_EQ(reason_line(0xC0000005, 0x10, -1, 0),
              "Reason: Access Violation (0xc0000005)" + at + "00000010\n\n");
    EXPECT_EQ(reason_line(0x80000003, 0xABC, 0, 0),
              "Reason: Breakpoint Encountered (0x80000003)" + at + "00000ABC\n\n");
    EXPECT_EQ(reason_line(0x12345678, 0, -1, 0),
              "Reason: Unknown exception (0x12345678)" + at + "00000000\n\n");
    // Cut to the buffer, terminated.
    char small[16];
    EXPECT_EQ(format_reason_line(small, sizeof(small), 0xC0000005, 0, 0, 0), 15u);
    EXPECT_STREQ(small, "Reason: Access ");
}

#ifndef _WIN32
TEST(ReasonLine, SignalsMapToTheirCodes) {
    struct row {
        int signal, code;
        bool language;
        uint32_t expected;
    };
    const row rows[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005},
        {SIGBUS, BUS_ADRALN, false, 0x80000002},
        {SIGBUS, BUS_ADRERR, false, 0xC0000006},
        {SIGILL, ILL_ILLOPC, false, 0xC000001D},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094},
        {SIGFPE, FPE_INTOVF, false, 0xC0000095},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008E},
        {SIGFPE, FPE_FLTOVF, false, 0xC0000091},
        {SIGFPE, FPE_FLTUND, false, 0xC0000093},
        {SIGFPE, FPE_FLTRES, false, 0xC000008F},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090},
        {SIGFPE, FPE_FLTSUB, false, 0xC000008C},
        {SIGABRT, 0, false, 0x40000015},
        {SIGABRT, 0, true, 0xE06D7363},
    };
    for (const row& r : rows) {
        platform::crash_info info;
        info.signal = r.signal;
        info.code = r.code;
        info.exception_code = platform::signal_exception_code(r.signal, r.code);
        EXPECT_EQ(exception_code(info, r.language), r.expected) << r.signal << "/" << r.code;
    }
    EXPECT_STREQ(exception_reason(0xE06D7363), "Out Of Memory (C++ Exception)");
}
#endif

TEST(Timestamp, CivilDateAndLocalOffset) {
    char buf[32];
    format_timestamp(buf, sizeof(buf), 0, 0);
    EXPECT_STREQ(buf, "1970-01-01 00:00:00");
    format_timestamp(buf, sizeof(buf), 951825599, 0);  // the last second of a leap day
    EXPECT_STREQ(buf, "2000-02-29 11:59:59");
    format_timestamp(buf, sizeof(buf), 1798761599, 3600);  // 2026-12-31 23:59:59 UTC, one hour east
    EXPECT_STREQ(buf, "2027-01-01 00:59:59");
    format_timestamp(buf, sizeof(buf), 0, -1);
    EXPECT_STREQ(buf, "1969-12-31 23:59:59");
    // The times of the captured debugger messages.
    format_message_time(buf, sizeof(buf), 951825599, 0);
    EXPECT_STREQ(buf, "29-Feb-2000 11:59:59");
    format_message_time(buf, sizeof(buf), 1798761599, 3600);
    EXPECT_STREQ(buf, "01-Jan-2027 00:59:59");
    format_message_time(buf, sizeof(buf), 1789000000, 0);
    EXPECT_STREQ(buf, "10-Sep-2026 00:26:40");
}

// The kept debugger messages as the report's dump writes them: the newest 50, oldest first.
// (No crash handlers in this process: local time is UTC here.)
TEST(DebugMessages, TheNewestFiftyOldestFirst) {
    const std::string dir = test_support::make_temp_dir("zv_messages");
    const std::string path = dir + "/dump.txt";
    for (int i = 1; i <= 55; ++i)
        debug_message_keep(("message " + std::to_string(i) + "\n").c_str(), 1789000000);
    debug_message_keep("no newline of its own", 1789000100);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    write_debug_messages(fileno(f));
    fclose(f);
    std::string expected;
    for (int i = 7; i <= 55; ++i)
        expected += "[10-Sep-2026 00:26:40] message " + std::to_string(i) + "\n";
    expected += "[10-Sep-2026 00:28:20] no newline of its own";
    EXPECT_EQ(read_file(path), expected);
    test_support::remove_tree(dir);
}

class CrashReport : public testing::Test {
protected:
    std::string slot;

    void SetUp() override {
        slot = test_support::make_temp_dir("zv_crash");
        ASSERT_FALSE(slot.empty());
    }
    void TearDown() override { test_support::remove_tree(slot); }

    // Runs prog_crash in the slot; how it ended, with status -1 when it was still running
    // after 60 seconds (then killed) or could not start.
    platform::program_end run(const std::string& mode, const char* flags = nullptr) {
        const char* const argv[] = {PROG_CRASH_BIN, mode.c_str(), flags, nullptr};
        platform::program_end end;
        end.status = -1;
        platform::child_process c;
        if (platform::start_program_in(argv[0], argv, slot.c_str(), c) != 0) return end;
        if (!test_support::wait_until([&] { return !platform::program_running(c, end); }, 60)) {
            platform::terminate_program(c);
            end = platform::program_end();
            end.status = -1;
        }
        return end;
    }
    std::string report() { return read_file(slot + "/stderr.txt"); }
};

// The lines every report has, in their order.
void expect_report_order(const std::string& r, const std::string& reason) {
    const std::vector<std::string> lines = {
        "\n\nUnhandled Exception Detected...\n\n- Unhandled Exception Record -\n" + reason,
        "Engaging GRELT Windows Runtime Debugger...\n\n",
        "\n\n********************\n\n\nGRELT Windows Runtime Debugger Version 6.1.6\n\n\nDump "
        "Timestamp    : ",
        "- Loaded Modules -\n",
        "- Thread ID: ",
        "\n*** Debug Message Dump ****\n",
        "Exiting...\n",
    };
    size_t at = 0;
    for (const auto& l : lines) {
        size_t found = r.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << r;
        at = found + l.size();
    }
    EXPECT_EQ(r.substr(r.size() - 11), "Exiting...\n");
}

TEST_F(CrashReport, ReadOfAddressZero) {
    EXPECT_TRUE(ended_by(run("read0"), SIGSEGV, 0xC0000005));
    std::string r = report();
    expect_report_order(r, "Reason: Access Violation (0xc0000005) at address 0x");
    EXPECT_NE(r.find(" read attempt to address 0x00000000\n\n"), std::string::npos) << r;
    // Flag 0x1 (in 0x223): registers and a call stack with the program's own function names.
    // The first line of registers, each as wide as the machine's: 16 hex digits, or 8 on 32-bit
    // Windows, whose registers are eax and the others; arm64's are x0 to x30 and the rest.
#if defined(__aarch64__)
    const std::regex first_line("- Registers -\nx0=[0-9A-F]{16}  x1=[0-9A-F]{16}  x2=[0-9A-F]{16}\n");
#else
    const std::regex first_line(sizeof(void*) == 8
                                    ? "- Registers -\nrax=[0-9A-F]{16}  rbx=[0-9A-F]{16}  rcx=[0-9A-F]{16}\n"
                                    : "- Registers -\neax=[0-9A-F]{8}  ebx=[0-9A-F]{8}  ecx=[0-9A-F]{8}\n");
#endif
    EXPECT_TRUE(std::regex_search(r, first_line)) << r;
    EXPECT_NE(r.find(" main+0x"), std::string::npos) << r;
    EXPECT_NE(r.find(PROGRAM_MODULE), std::string::npos) << r;
}

TEST_F(CrashReport, ReasonAndEndingOfEachKindOfCrash) {
    struct row {
        const char* mode;
        int signal;
        uint32_t code;  // the status on Windows
        const char* reason;
        const char* also;  // more text the report holds
    };
    const row rows[] = {
        {"write", SIGSEGV, 0xC0000005, "Access Violation (0xc0000005) at address 0x",
         " write attempt to address 0x00001234\n\n"},
        {"divide", SIGFPE, 0xC0000094, "Integer Divide by Zero (0xc0000094) at address 0x", ""},
        {"illegal", SIGILL, 0xC000001D, "Illegal Instruction (0xc000001d) at address 0x", ""},
        {"abort", SIGABRT, 0x40000015, "Unknown exception (0x40000015) at address 0x", ""},
        // The language runtime's own message comes first.
        {"throw", SIGABRT, 0xE06D7363, "Out Of Memory (C++ Exception) (0xe06d7363) at address 0x",
         "terminate called after throwing an instance of 'std::bad_alloc'"},
        {"overflow", SIGSEGV, 0xC00000FD, "Stack Overflow (0xc00000fd) at address 0x", ""},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.mode);
        if (c.code == 0xC00000FD && !overflow_is_delivered()) continue;
        std::filesystem::remove(slot + "/stderr.txt");
        EXPECT_TRUE(ended_by(run(c.mode), c.signal, c.code));
        expect_report_order(report(), std::string("Reason: ") + c.reason);
        EXPECT_NE(report().find(c.also), std::string::npos) << report();
    }
}

TEST_F(CrashReport, EveryThreadIsListedAndTheOthersShowTheirStacks) {
    EXPECT_TRUE(ended_by(run("thread"), SIGSEGV, 0xC0000005));
    std::string r = report();
    expect_report_order(r, "Reason: Access Violation (0xc0000005)");
    // The waiting main thread, the crashed one, and the one writing the report (Windows may
    // keep threads of its own in the process).
    EXPECT_EQ(count(r, " (crashed) -\n"), 1u) << r;
    EXPECT_EQ(count(r, " (writing this report) -\n"), 1u) << r;
    EXPECT_NE(r.find("main_thread_waits"), std::string::npos) << r;
#ifdef _WIN32
    EXPECT_GE(count(r, "- Thread ID: "), 3u) << r;
#else
    EXPECT_EQ(count(r, "- Thread ID: "), 3u) << r;
    EXPECT_NE(r.find("\n- Process Statistics -\nThreads          : 3\n"), std::string::npos) << r;
#endif
    EXPECT_NE(r.find(MODULE_LINE_END), std::string::npos) << "module list\n" << r;
    EXPECT_NE(r.find("crash_in_thread"), std::string::npos) << r;
}

TEST_F(CrashReport, WithoutFlag1NoRegistersOrStacks) {
    EXPECT_TRUE(ended_by(run("read0", "0x220"), SIGSEGV, 0xC0000005));
    std::string r = report();
    expect_report_order(r, "Reason: Access Violation (0xc0000005)");
    EXPECT_EQ(r.find("- Registers -"), std::string::npos) << r;
    EXPECT_EQ(r.find("- Callstack -"), std::string::npos) << r;
}

TEST_F(CrashReport, FaultInsideTheCrashPathEndsWithoutLooping) {
    // The stack pointer is wrecked, so walking the stack for the report faults again.
    const platform::program_end end = run("smash");
    ASSERT_NE(end.status, -1) << "still running";
    std::string r = report();
#ifdef _WIN32
    // With no stack the system ends the process before any handler of its own can run.
    EXPECT_LE(count(r, "Unhandled Exception Detected..."), 1u) << r;
#else
    EXPECT_TRUE(ended_by(end, SIGSEGV, 0xC0000005));
    EXPECT_EQ(count(r, "Unhandled Exception Detected..."), 1u) << r;
    EXPECT_NE(r.find("Reason: Access Violation (0xc0000005)"), std::string::npos) << r;
#endif
}

TEST_F(CrashReport, BreakpointStopEndsWithItsCodeAndAbortByClientWithMinus197) {
    platform::program_end end = run("breakpoint");
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, shown_status(0x80000003));
    expect_report_order(report(), "Reason: Breakpoint Encountered (0x80000003) at address 0x");

    std::filesystem::remove(slot + "/stderr.txt");
    end = run("client-abort");
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, shown_status(static_cast<uint32_t>(-197)));  // 59 on Linux
    expect_report_order(report(), "Reason: Breakpoint Encountered (0x80000003) at address 0x");
}

#ifdef _WIN32
// The current user's diagnostics settings, set for one test and removed after it. These tests
// run alone (RUN_SERIAL in CMakeLists.txt): every program that starts diagnostics reads the
// settings, and message monitors of two processes would share the one debugger output.
class DiagnosticsSettings : public CrashReport {
protected:
    std::vector<std::wstring> names;

    void set(const wchar_t* name, DWORD value) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Morvath\\GRELT Diagnostics", 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        names.push_back(name);
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override {
        for (const auto& name : names)
            RegDeleteKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Morvath\\GRELT Diagnostics", name.c_str());
        CrashReport::TearDown();
    }
};

const char* const EMPTY_DUMP_AT_END = "\n*** Debug Message Dump ****\nExiting...\n";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Checks the captured messages of prog_crash "messages": "message 6\n" to "message 55\n", each
// after its time, and nothing of the other process. Returns the report after them.
std::string after_the_messages(const std::string& r) {
    const std::string dump_head = "\n*** Debug Message Dump ****\n";
    size_t at = r.find(dump_head);
    EXPECT_NE(at, std::string::npos) << r;
    if (at == std::string::npos) return "";
    at += dump_head.size();
    const std::regex stamp(
        R"(\[\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d\] )");
    for (int i = 6; i <= 55; ++i) {
        std::smatch m;
        const std::string text = "message " + std::to_string(i) + "\n";
        const bool found = std::regex_search(r.cbegin() + at, r.cend(), m, stamp,
                                             std::regex_constants::match_continuous) &&
                           r.compare(at + m.length(), text.size(), text) == 0;
        EXPECT_TRUE(found) << "message " << i << " expected at\n" << r.substr(at);
        if (!found) return "";
        at += m.length() + text.size();
    }
    EXPECT_EQ(r.find("from another process"), std::string::npos) << r;
    return r.substr(at);
}

// prog_crash "messages": a debugger message of another process, 55 of its own, then a crash.
TEST_F(DiagnosticsSettings, TheReportHasTheNewestMessagesOfThisProcessAndTheForegroundWindow) {
    set(L"CaptureMessages", 1);
    set(L"CaptureForegroundWindow", 1);
    EXPECT_TRUE(ended_by(run("messages"), SIGSEGV, 0xC0000005));
    const std::string r = report();
    expect_report_order(r, "Reason: Access Violation (0xc0000005)");
    // Wine without a display has no foreground window; Windows has one of some program.
    const std::regex window(
        "\n- Foreground Window -\n(\\(none\\)\n|Window Name      : .*\nWindow Class     : .*\n"
        "Window Process ID: [0-9]+\nWindow Thread ID : [0-9]+\n)Exiting...\n");
    const std::string rest = after_the_messages(r);
    EXPECT_TRUE(std::regex_match(rest, window)) << rest;
}

// The same with a window of another process in the foreground (under Wine its null graphics
// driver, which scripts/test-windows sets up).
TEST_F(DiagnosticsSettings, TheForegroundWindowIsNamedInTheReport) {
    set(L"CaptureMessages", 1);
    set(L"CaptureForegroundWindow", 1);
    EXPECT_TRUE(ended_by(run("window-messages"), SIGSEGV, 0xC0000005));
    unsigned long tid = 0, pid = 0;
    ASSERT_EQ(sscanf(read_file(slot + "/window.txt").c_str(), "thread %lu process %lu", &tid, &pid), 2)
        << "no window could be shown";
    EXPECT_EQ(after_the_messages(report()), "\n- Foreground Window -\n"
                                            "Window Name      : Zelvane crash test\n"
                                            "Window Class     : ZelvaneCrashTest\n"
                                            "Window Process ID: " + std::to_string(pid) + "\n"
                                            "Window Thread ID : " + std::to_string(tid) + "\n"
                                            "Exiting...\n");
}

TEST_F(DiagnosticsSettings, ShutDownDropsTheMessagesAndAStartUpCapturesAgain) {
    set(L"CaptureMessages", 1);
    EXPECT_TRUE(ended_by(run("restart"), SIGSEGV, 0xC0000005));
    const std::string r = report();
    const std::regex dump(
        "\n\\*\\*\\* Debug Message Dump \\*\\*\\*\\*\n\\[[^\n]*\\] after the start-up\nExiting...\n$");
    EXPECT_TRUE(std::regex_search(r, dump)) << r;
}

TEST_F(DiagnosticsSettings, ZeroValuesCaptureNothing) {
    set(L"CaptureMessages", 0);
    set(L"CaptureForegroundWindow", 0);
    EXPECT_TRUE(ended_by(run("messages"), SIGSEGV, 0xC0000005));
    EXPECT_TRUE(ends_with(report(), EMPTY_DUMP_AT_END)) << report();
}

// A name of the debugger output taken by an object of another kind: start-up says which part
// failed and goes on without capturing.
TEST_F(DiagnosticsSettings, AMonitorThatCannotStartLeavesCapturingOff) {
    set(L"CaptureMessages", 1);
    const struct {
        const wchar_t* taken;
        const char* message;
    } rows[] = {
        {L"DBWIN_BUFFER_READY", "Creating hMessageAckEvent failed, GLE 6\n"},
        {L"DBWIN_DATA_READY", "Creating hMessageReadyEvent failed, GLE 6\n"},
        {L"DBWIN_BUFFER", "CreateFileMapping hMessageSharedMap failed, GLE 6\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        HANDLE taken = CreateMutexW(nullptr, FALSE, row.taken);
        ASSERT_NE(taken, nullptr);
        std::filesystem::remove(slot + "/stderr.txt");
        EXPECT_TRUE(ended_by(run("messages"), SIGSEGV, 0xC0000005));
        CloseHandle(taken);
        const std::string r = report();
        EXPECT_EQ(r.find(std::string("diagnostics_init_message_monitor(): ") + row.message), 0u) << r;
        EXPECT_TRUE(ends_with(r, EMPTY_DUMP_AT_END)) << r;
    }
}
#endif

#ifndef _WIN32
int shell(const std::string& command) { return test_support::run_program(".", {"/bin/sh", "-c", command}).status; }

TEST_F(CrashReport, AbortFromTheClientUnderZvhost) {
    std::string wu = slot + "/bench.zvn";
    ASSERT_EQ(shell(std::string(ZVGEN_BIN) + " --preset bench -o " + wu + " >/dev/null"), 0);
    std::string out = slot + "/out.txt";
    int rc = shell(std::string(ZVHOST_BIN) + " run " + wu + " --plain --slot " + slot +
                   "/s --program " + ZELVANE_BIN + " --at 2:abort >" + out + " 2>&1");
    EXPECT_EQ(rc, 59) << read_file(out);
    std::string r = read_file(slot + "/s/stderr.txt");
    expect_report_order(r, "Reason: Breakpoint Encountered (0x80000003) at address 0x");
    // The timer thread asked for the report; the worker was stopped and shows its stack.
    EXPECT_GE(count(r, "- Thread ID: "), 3u) << r;
}
#endif

}  // namespace
