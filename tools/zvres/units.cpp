// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/units.h"

#include <nlohmann/json.hpp>

#include "zvres/result_file.h"

namespace {
constexpr double SECONDS_PER_DAY = 86400.0;
}

bool read_split_manifest(const std::string& path, std::vector<split_unit>& out, std::string& why) {
    std::string text;
    if (!read_text_file(path, text, why)) return false;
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

double truth_start(const std::string& path) {
    std::string text, why;
    if (!read_text_file(path, text, why)) return 0.0;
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
        const double f = s.freq + s.chirp_rate * t;
        if (f >= u.low && f < u.high) return &u;
    }
    return nullptr;
}
