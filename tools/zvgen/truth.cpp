// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvgen/truth.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
// Indexed by the numeric value of signal_kind, so the order here must follow the enum's in
// synth.h; a kind added there needs its name at the same position.
const char* const kind_names[] = {"spike", "gaussian", "pulse", "triplet"};

// The time [s] at which a signal is strongest or centred: where its record's time should lie.
double centre_time(const injected_signal& s, double seconds) {
    // A spike has no centre of its own, so the middle of the recording stands in for t0.
    return s.kind == signal_kind::spike ? seconds / 2 : s.t0;
}

}  // namespace

nlohmann::ordered_json truth_signals(const synth_params& p, const std::vector<injected_signal>& signals, double base,
                                     double jd0, double seconds) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const injected_signal& s : signals) {
        const double t = centre_time(s, seconds);
        nlohmann::ordered_json item;
        item["kind"] = kind_names[static_cast<int>(s.kind)];
        item["freq_offset"] = s.freq;
        item["chirp"] = s.chirp;
        item["amplitude"] = s.amplitude;
        // Fields a kind does not use are left out rather than written as zero, so a reader must
        // test for the key.
        if (s.kind != signal_kind::spike) item["t0"] = s.t0;
        if (s.kind == signal_kind::pulse || s.kind == signal_kind::triplet) {
            item["period"] = s.period;
            item["width"] = s.width;
        }
        if (s.kind == signal_kind::gaussian) item["beam_sigma_t"] = p.gauss_sigma_t;
        // Without noise there is no ratio to give.
        if (p.noise > 0) item["snr"] = signal_energy(p, s) / (2 * p.noise * p.noise);
        else item["snr"] = nullptr;
        // freq is the frequency at t = 0, while detection_freq follows the drift to the centre
        // time: offset 100 Hz, chirp 2 Hz/s and t = 50 s give base + 200.
        item["expected"] = {{"freq", base + s.freq},
                            {"chirp_rate", s.chirp},
                            {"time", jd0 + t / SECONDS_PER_DAY},
                            {"t_offset", t},
                            {"detection_freq", base + s.freq + s.chirp * t}};
        list.push_back(std::move(item));
    }
    return list;
}

std::string truth_text(const workunit_header& h, const synth_params& p, const std::vector<injected_signal>& signals) {
    const double base = h.subband_desc.base;
    // The double divisor keeps fractions of a second; sample_rate must be set, since its default
    // is 0.
    const double seconds = p.nsamples / p.sample_rate;
    const double jd0 = h.group_info.data_desc.time_recorded_jd;
    nlohmann::ordered_json doc;
    doc["work_unit"] = {{"name", h.name},
                        {"nsamples", p.nsamples},
                        {"sample_rate", p.sample_rate},
                        {"base", base},
                        {"seconds", seconds},
                        {"time_recorded_jd", jd0},
                        {"noise", p.noise},
                        {"seed", p.seed}};
    doc["signals"] = truth_signals(p, signals, base, jd0, seconds);
    return doc.dump(2) + "\n";
}
