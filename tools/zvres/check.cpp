// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/check.h"
#include "zvres/result_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

// Turns a truth file into injected records and finds which candidate holds each one. read_truth
// loads the text, parses it, checks every entry's required fields before converting them, and
// appends one record per signal; a parse failure has its byte offset turned into a line number for
// the message. match_injected then takes one record at a time and returns the first candidate that
// fits, so its answer depends on the order in which the candidates are passed.
int line_of(const std::string& text, size_t byte) {
    byte = std::min(byte, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(byte), '\n'));
}

bool known_kind(const std::string& kind) {
    for (const kind_measure& k : kind_measures)
        if (kind == k.kind) return true;
    return false;
}

}  // namespace

bool read_truth(const std::string& path, std::vector<injected>& out, std::string& why) {
    std::string text;
    if (!read_text_file(path, text, why)) return false;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The byte is one past the offending character; a text cut short points past its end.
        why = path + ":" + std::to_string(line_of(text, e.byte ? e.byte - 1 : 0)) + ": not a truth file: " + e.what();
        return false;
    }
    out.clear();
    if (!doc.is_object() || !doc.contains("signals") || !doc["signals"].is_array()) {
        why = path + ": not a truth file (no \"signals\" list)";
        return false;
    }
    // Counts from 1, so the first entry is named signal 1. A failure below leaves the earlier
    // entries in out, so out is complete only when the result is true.
    int n = 0;
    for (const nlohmann::json& s : doc["signals"]) {
        ++n;
        const std::string where = path + ": signal " + std::to_string(n);
        // The order of these tests matters: the string test must come before known_kind, because
        // converting another JSON type to a string throws, and only parse errors are caught above.
        if (!s.is_object() || !s.contains("kind") || !s["kind"].is_string() || !known_kind(s["kind"])) {
            why = where + ": no kind (spike, gaussian, pulse or triplet)";
            return false;
        }
        if (!s.contains("expected") || !s["expected"].is_object() || !s["expected"].contains("freq") ||
            !s["expected"]["freq"].is_number() || !s["expected"].contains("chirp_rate") ||
            !s["expected"]["chirp_rate"].is_number()) {
            why = where + ": no expected freq and chirp_rate";
            return false;
        }
        injected i;
        i.kind = s["kind"];
        i.freq = s["expected"]["freq"];
        i.chirp_rate = s["expected"]["chirp_rate"];
        if (s.contains("snr") && s["snr"].is_number()) i.snr = s["snr"];
        // These two are optional: a missing or non-numeric value leaves the field at nan instead
        // of failing the file.
        for (const auto& [name, value] : {std::pair<const char*, double*>{"t_offset", &i.t_offset},
                                          {"detection_freq", &i.detection_freq}})
            if (s["expected"].contains(name) && s["expected"][name].is_number()) *value = s["expected"][name];
        out.push_back(i);
    }
    return true;
}

const candidate* match_injected(const injected& s, const std::vector<candidate>& candidates, const resolution& res) {
    const double f_true = res.f_ref(s.freq, s.chirp_rate);
    for (const candidate& c : candidates) {  // strongest first
        for (const signal_row* m : c.members) {
            if (m->kind != s.kind) continue;
            const double chirp = m->element->get("chirp_rate");
            // An injected signal has no transform length of its own, so the member's length is
            // used for both sides of the comparison.
            const int len = static_cast<int>(m->element->get("fft_len"));
            if (same_source(res, f_true, s.chirp_rate, len, res.f_ref(m->element->get("freq"), chirp), chirp, len))
                return &c;
        }
    }
    return nullptr;
}
