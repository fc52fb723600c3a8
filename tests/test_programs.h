// SPDX-License-Identifier: GPL-3.0-or-later
// The paths of the programs the tests start (ZELVANE_BIN, ZVGEN_BIN, ...; CMake includes this
// header in every test program). Each is the program this build made, unless the environment
// names a directory of stand-ins in ZELV_TEST_PROGRAMS and it holds one of the same name:
// scripts/test-windows runs the whole-program tests that way against the Windows programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

inline const char* zelv_test_program(const char* built) {
    const char* dir = std::getenv("ZELV_TEST_PROGRAMS");
    if (!dir || !*dir) return built;
    static std::mutex lock;
    static std::map<std::string, std::string> chosen;  // never shrinks: its texts stay valid
    std::lock_guard<std::mutex> hold(lock);
    auto it = chosen.find(built);
    if (it == chosen.end()) {
        const std::string stand_in = std::string(dir) + "/" + std::filesystem::path(built).filename().string();
        it = chosen.emplace(built, std::filesystem::exists(stand_in) ? stand_in : built).first;
    }
    return it->second.c_str();
}
