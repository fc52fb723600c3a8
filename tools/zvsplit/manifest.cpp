// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/manifest.h"

#include <fstream>
#include <sstream>

#include "support/tool_output.h"

// Turns a split's state into JSON and back. write_manifest builds the document with unit_json for
// every unit and hands the text to write_whole_file; read_manifest parses such a file and rebuilds
// the units with unit_from_json, so the keys and types of those two functions must change
// together. The writer takes the directory and adds MANIFEST_NAME itself, while the reader wants
// the full path.
nlohmann::ordered_json unit_json(const unit_info& u, const std::string& source) {
    nlohmann::ordered_json j;
    j["file"] = u.file;
    j["name"] = u.name;
    j["stream"] = u.stream;
    j["stream_index"] = u.stream_index;
    j["unit"] = u.time_index;
    j["subband"] = u.subband;
    // Both edges are derived from centre and rate: a centre of 1420000000 and a rate of 10000 give
    // 1419995000 and 1420005000. unit_from_json does not read them back.
    j["sky_frequency_low"] = u.centre - u.rate / 2;
    j["sky_frequency_high"] = u.centre + u.rate / 2;
    j["centre"] = u.centre;
    j["base"] = u.base;
    j["sample_rate"] = u.rate;
    j["start"] = u.start_jd;
    j["duration"] = u.duration;
    j["source"] = source;
    j["ra"] = u.ra;
    j["dec"] = u.dec;
    // A negative channel or polarisation means none and its key is left out; unit_from_json turns
    // the absent key back into -1, so 0 stays a real index.
    if (u.channel >= 0) j["coarse_channel"] = u.channel;
    if (u.polarisation >= 0) j["polarisation"] = u.polarisation;
    return j;
}

bool unit_from_json(const nlohmann::ordered_json& j, unit_info& u) {
    try {
        u.file = j.at("file").get<std::string>();
        u.name = j.at("name").get<std::string>();
        u.stream = j.at("stream").get<std::string>();
        u.stream_index = j.at("stream_index").get<int>();
        u.time_index = j.at("unit").get<int>();
        u.subband = j.at("subband").get<int>();
        u.centre = j.at("centre").get<double>();
        u.base = j.at("base").get<double>();
        u.rate = j.at("sample_rate").get<double>();
        u.start_jd = j.at("start").get<double>();
        u.duration = j.at("duration").get<double>();
        u.ra = j.at("ra").get<double>();
        u.dec = j.at("dec").get<double>();
        u.channel = j.contains("coarse_channel") ? j["coarse_channel"].get<int>() : -1;
        u.polarisation = j.contains("polarisation") ? j["polarisation"].get<int>() : -1;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

bool read_manifest(const std::string& path, manifest& m, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + ": cannot read it";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
        why = path + ": not JSON: " + e.what();
        return false;
    }
    if (!doc.is_object() || !doc.contains("split") || !doc.contains("units") || !doc["units"].is_array()) {
        why = path + ": not a manifest of zvsplit (no \"split\" and \"units\")";
        return false;
    }
    // From here on m is being replaced, so after a false return below it holds the new split and
    // only the units before the bad one.
    m.split = doc["split"];
    m.units.clear();
    for (const nlohmann::ordered_json& j : doc["units"]) {
        unit_info u;
        if (!unit_from_json(j, u)) {
            // A unit is pushed only once it has been read, so the size is also the index of the
            // one that failed.
            why = path + ": unit " + std::to_string(m.units.size()) + " lacks a field";
            return false;
        }
        if (j.contains("source") && j["source"].is_string()) m.source = j["source"];
        m.units.push_back(u);
    }
    return true;
}

bool write_manifest(const std::string& dir, const manifest& m, std::string& why) {
    nlohmann::ordered_json doc;
    doc["split"] = m.split;
    doc["units"] = nlohmann::ordered_json::array();
    for (const unit_info& u : m.units) doc["units"].push_back(unit_json(u, m.source));
    // Like the units, whole or not at all (the message printed).
    why.clear();
    return write_whole_file("zvsplit", dir + "/" + MANIFEST_NAME, doc.dump(2) + "\n");
}
