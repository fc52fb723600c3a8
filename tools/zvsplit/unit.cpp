// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/unit.h"

#include <cmath>
#include <cstring>

#include "records/encodings.h"
#include "records/record.h"
#include "zelvane_version.h"

namespace {

// Builds the text of one work unit file from facts worked out beforehand. The header starts as a
// copy of the preset, then takes on the recording, stream and unit values, with sky positions
// sampled from the stream's track across the unit's duration. The text step prints that finished
// header and appends the encoded samples. Nothing is kept between calls, so units can be built in
// any order.
constexpr double SECONDS_PER_DAY = 86400.0;
constexpr int TRACK_POINTS = 11;
constexpr double DEGREES = 180.0 / M_PI;

// Text longer than N - 1 bytes is cut silently. strncpy adds no terminator when it fills its
// limit, hence the explicit zero.
template <size_t N>
void set_text(char (&field)[N], const std::string& text) {
    std::strncpy(field, text.c_str(), N - 1);
    field[N - 1] = 0;
}

// Angle between two sky positions [degrees].
double separation(const coordinate_t& a, const coordinate_t& b) {
    // Right ascension is in hours, 15 degrees each; declination is already in degrees.
    const double ra1 = a.ra * 15 / DEGREES, ra2 = b.ra * 15 / DEGREES;
    const double d1 = a.dec / DEGREES, d2 = b.dec / DEGREES;
    const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(ra1 - ra2);
    // Rounding can push the cosine just past 1 for near-identical points, where acos would give
    // NaN and spoil the summed range.
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * DEGREES;
}

}  // namespace

track_point position_at(const std::vector<track_point>& track, double jd) {
    if (track.empty()) return {jd, 0.0, 0.0};
    if (jd <= track.front().jd || track.size() == 1) return {jd, track.front().ra, track.front().dec};
    // Relies on the track being in ascending time order.
    for (size_t i = 1; i < track.size(); ++i)
        if (jd <= track[i].jd) {
            const track_point& a = track[i - 1];
            const track_point& b = track[i];
            const double u = b.jd > a.jd ? (jd - a.jd) / (b.jd - a.jd) : 1.0;
            // Right ascension is interpolated as a plain number, so a track crossing 24 h must run
            // on past it: 23.9 to 24.1 gives 24.0 halfway, which unit_header folds to 0.
            return {jd, a.ra + u * (b.ra - a.ra), a.dec + u * (b.dec - a.dec)};
        }
    return {jd, track.back().ra, track.back().dec};
}

workunit_header unit_header(const workunit_header& preset_header, const recording& r, const stream& s,
                            const unit_info& u, int nsamples, const split_facts& f) {
    workunit_header h = preset_header;
    set_text(h.name, u.name);
    workunit_grp& g = h.group_info;
    set_text(g.name, r.source.empty() ? r.stem : r.source);
    set_text(g.tape_info.name, r.stem);
    g.tape_info.start_time = s.start_jd;
    // The end of the whole stream, so the same in each of its units.
    g.tape_info.last_block_time = s.start_jd + s.nsamples / s.rate / SECONDS_PER_DAY;

    data_description_t& d = g.data_desc;
    d.nsamples = nsamples;
    d.time_recorded_jd = u.start_jd;
    set_text(d.time_recorded, time_text(u.start_jd));
    d.coords.clear();
    for (int i = 0; i < TRACK_POINTS; ++i) {
        // Eleven points span ten intervals, both ends included: a 100 s unit is sampled every 10
        // s.
        const double jd = u.start_jd + i * u.duration / (TRACK_POINTS - 1) / SECONDS_PER_DAY;
        const track_point p = position_at(s.track, jd);
        d.coords.push_back({jd, std::fmod(p.ra, 24.0), p.dec});
    }
    d.start_ra = d.coords.front().ra;
    d.start_dec = d.coords.front().dec;
    d.end_ra = d.coords.back().ra;
    d.end_dec = d.coords.back().dec;
    double moved = 0;
    // Sums the steps along the path, so a curved track counts in full.
    for (size_t i = 1; i < d.coords.size(); ++i) moved += separation(d.coords[i - 1], d.coords[i]);
    // The program needs the sky to move through the beam. A pointing that moves less than one
    // beam width (a tracking telescope) is written as moving one: the least the plan takes
    // (beams = angle / beam_width is held at 1 from below), and no room for a Gaussian's rise
    // and fall, which such a recording does not show.
    d.true_angle_range = std::fmax(moved, g.receiver_cfg.beam_width);

    receiver_config& rc = g.receiver_cfg;
    set_text(rc.name, r.telescope.empty() ? "unknown" : r.telescope);
    rc.center_freq = s.centre;
    // Cleared so the preset's site values don't pass for this telescope's; beam_width stays the
    // preset's.
    rc.latitude = rc.longitude = rc.elevation = rc.diameter = rc.az_orientation = 0;
    rc.az_corr_coeff.clear();
    rc.zen_corr_coeff.clear();

    recorder_config& rec = g.recorder_cfg;
    set_text(rec.name, r.recorder);
    rec.bits_per_sample = 2;
    rec.sample_rate = s.rate;
    rec.beams = 1;

    splitter_config& sp = g.splitter_cfg;
    // atof stops at a second dot: "1.2.3" would give 1.2.
    sp.version = std::atof(ZELVANE_VERSION);
    set_text(sp.data_type, "encoded");
    sp.fft_len = f.channels;
    sp.ifft_len = f.ifft_len;
    char text[64];
    std::snprintf(text, sizeof text, "zvsplit polyphase, %d taps per branch, cutoff %.2f", TAPS_PER_BRANCH,
                  PROTOTYPE_CUTOFF);
    set_text(sp.filter, text);
    std::snprintf(text, sizeof text, "kaiser, beta %.1f", KAISER_BETA);
    set_text(sp.window, text);

    h.subband_desc.number = u.subband;
    h.subband_desc.center = u.centre;
    h.subband_desc.base = u.base;
    h.subband_desc.sample_rate = u.rate;
    return h;
}

std::string unit_text(const workunit_header& h, std::vector<unsigned char> packed) {
    // Without the pad an odd last byte would have no partner in the swap: bytes 0 1 2 become 1 0
    // pad 2.
    if (packed.size() % 2) packed.push_back(0);  // the last pair whole
    for (size_t i = 0; i + 1 < packed.size(); i += 2) std::swap(packed[i], packed[i + 1]);
    // Stays 0, the table's first encoding, if the name isn't found.
    int enc = 0;
    for (int i = 0; i < NUM_XML_ENCODINGS; ++i)
        if (!std::strcmp(xml_encoding_names[i], "x-zelvane")) enc = i;
    std::string text = print(h, true, true, false, "workunit_header");
    text += xml_encoded_element("data", xml_encode(packed.data(), packed.size(), enc), enc);
    return text;
}
