// SPDX-License-Identifier: GPL-3.0-or-later
// DIR/manifest.json: what a split was asked to do and every unit it has written, rewritten (to
// a temporary name, then renamed) as units are added, so that it always lists whole units only
// and a split started again on the same input with the same options continues from it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zvsplit/unit.h"

struct manifest {
    nlohmann::ordered_json split;  // the input and the options that shape the units
    std::string source;
    std::vector<unit_info> units;
};

constexpr const char* MANIFEST_NAME = "manifest.json";

nlohmann::ordered_json unit_json(const unit_info& u, const std::string& source);
bool unit_from_json(const nlohmann::ordered_json& j, unit_info& u);

// Reads DIR/manifest.json. False with why set when it does not parse as a manifest.
bool read_manifest(const std::string& path, manifest& m, std::string& why);
// False, after its message, when it could not be written (why then empty).
bool write_manifest(const std::string& dir, const manifest& m, std::string& why);
