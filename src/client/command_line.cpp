// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Cuts the word that starts at p (just after an opening quote q) and returns where scanning
// goes on. The closing quote is looked for from the second character on, so a quoted word
// holds at least one character; without one the word runs to the end of the text.
char* cut_quoted(char* p, char q) {
    if (!*p) return p;
    char* close = std::strchr(p + 1, q);
    if (!close) return p + std::strlen(p);
    *close = 0;
    return close + 1;
}

char* cut_plain(char* p) {
    while (*p && !is_space(*p)) ++p;
    if (!*p) return p;
    *p = 0;
    return p + 1;
}

const char* const credits =
    "\n"
    "Thanks to the volunteers who lend their computers to the search, and to the donors and\n"
    "sponsors whose support keeps the telescope's data flowing. To contribute, join the project\n"
    "through the Zelvane web site and let your client fetch work.\n"
    "\n"
    "Developers:\n"
    "  the Zelvane Enhanced team: signal search, work unit tools, host runtime interface\n";

bool has_prefix(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int split_command_line(char* text, char** argv) {
    int n = 0;
    char* p = text;
    for (;;) {
        while (*p && is_space(*p)) ++p;
        if (!*p) break;
        if (n == ARGV_SIZE - 1) {
            std::fprintf(stderr, "command line has more than %d words; refused\n", ARGV_SIZE - 1);
            argv[0] = nullptr;
            return -1;
        }
        if (*p == '"' || *p == '\'') {
            char q = *p++;
            argv[n++] = p;
            p = cut_quoted(p, q);
        } else {
            argv[n++] = p;
            p = cut_plain(p);
        }
    }
    argv[n] = nullptr;
    return n;
}

void print_version() {
    std::printf("Zelvane client.\nVersion: %d.%02d\n", ZELVANE_MAJOR_VERSION, ZELVANE_MINOR_VERSION);
    std::printf("%s", credits);
}

void print_usage() {
    std::printf(
        "options:\n"
        " -nographics run without graphics\n"
        " -version  show version info\n"
        " -verbose  print running status\n"
        " -standalone \n");
}

int handle_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* opt = argv[i];
        while (*opt == '-') ++opt;
        if (has_prefix(opt, "vers")) {
            print_version();
            return 0;
        }
        if (has_prefix(opt, "verb") || has_prefix(opt, "st") || has_prefix(opt, "no")) continue;
        std::fprintf(stderr, "bad arg: %s\n", argv[i]);
        print_usage();
        return 1;
    }
    return -1;
}
