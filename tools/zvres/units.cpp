// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/units.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "zvres/result_file.h"

namespace {
// Ties the results of a split recording to the units listed in a JSON manifest, and places
// injected signals in the unit whose band holds them. A manifest is read into a vector of
// split_unit; lookups by name or by frequency return pointers into that vector, so it must outlive
// them unchanged. Times are Julian dates in days, which SECONDS_PER_DAY turns into seconds for the
// drift in unit_of.
constexpr double SECONDS_PER_DAY = 86400.0;
}

bool read_split_manifest(const std::string& path, std::vector<split_unit>& out, std::string& why) {
    std::string text;
    if (!read_text_file(path, text, why)) return false;
    // Cleared once the file has been read, so an unreadable file leaves out as it was; a parse
    // error further on can leave the units before it.
    out.clear();
    try {
        const nlohmann::json doc = nlohmann::json::parse(text);
        for (const nlohmann::json& u : doc.at("units")) {
            split_unit s;
            s.name = u.at("name").get<std::string>();
            s.file = u.at("file").get<std::string>();
            s.subband = u.at("subband").get<int>();
            s.low = u.at("sky_frequency_low").get<double>();
            s.high = u.at("sky_frequency_high").get<double>();
            s.start = u.at("start").get<double>();
            s.duration = u.at("duration").get<double>();
            out.push_back(s);
        }
    } catch (const nlohmann::json::exception& e) {
        why = path + ": not a manifest of zvsplit: " + e.what();
        return false;
    }
    return true;
}

const split_unit* unit_named(const std::vector<split_unit>& units, const std::string& name) {
    for (const split_unit& u : units)
        if (u.name == name) return &u;
    return nullptr;
}

bool manifest_beside(const std::string& result_path, const std::string& header_name, std::string& manifest_path,
                     split_unit& unit) {
    const std::filesystem::path result(result_path);
    const std::string base = result.filename().string();
    // Only a result named after the unit of its own header: a result.zvn in a manifest's
    // directory tells nothing of which unit it came from.
    const bool named = base.size() > header_name.size() && base.compare(0, header_name.size(), header_name) == 0 &&
                       std::string("._-").find(base[header_name.size()]) != std::string::npos;
    // For the header name u1, u1.result.zvn passes and u10.zvn does not, as 0 is no separator.
    if (header_name.empty() || !named) return false;
    const std::filesystem::path beside = result.parent_path() / "manifest.json";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(beside, ec)) return false;
    std::vector<split_unit> units;
    std::string why;
    if (!read_split_manifest(beside.string(), units, why)) return false;
    const split_unit* u = unit_named(units, header_name);
    if (!u) return false;
    manifest_path = beside.string();
    unit = *u;
    return true;
}

double truth_start(const std::string& path) {
    std::string text, why;
    if (!read_text_file(path, text, why)) return 0.0;
    // With exceptions off, bad JSON gives a discarded value, which is no object, so the result is
    // 0.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    for (const char* part : {"recording", "work_unit"})
        if (doc.is_object() && doc.contains(part) && doc[part].is_object() && doc[part].contains("time_recorded_jd") &&
            doc[part]["time_recorded_jd"].is_number())
            return doc[part]["time_recorded_jd"].get<double>();
    return 0.0;
}

const split_unit* unit_of(const injected& s, double recording_start, const std::vector<split_unit>& units) {
    for (const split_unit& u : units) {
        const double t = recording_start > 0 ? (u.start - recording_start) * SECONDS_PER_DAY : 0.0;
        // At 2 Hz/s, a unit starting 0.001 day later sees the signal 86.4 s * 2 = 172.8 Hz higher.
        const double f = s.freq + s.chirp_rate * t;
        // high is excluded so that an edge shared by two bands belongs to one unit.
        if (f >= u.low && f < u.high) return &u;
    }
    return nullptr;
}
