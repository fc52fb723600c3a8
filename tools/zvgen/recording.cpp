// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvgen/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/tool_output.h"
#include "zvgen/truth.h"

namespace {

// Builds a synthetic band in memory and writes it as a SigMF pair or as a GUPPI RAW file. Both
// writers take rate, length, noise and Gaussian width from stream_params, and the truth text uses
// the same settings, so the two descriptions of a recording agree. SigMF is a single stream with
// the signals at their offsets from the band's centre. GUPPI makes one stream per coarse channel
// and polarisation, keeps them all until the channel loop ends, and then cuts them into blocks
// that each carry a header.
constexpr double SECONDS_PER_DAY = 86400.0;
constexpr double SIDEREAL_PER_SOLAR = 1.00273790935;
constexpr double JD_MJD = 2400000.5;
constexpr int START_UP = 64;        // sub-band samples beyond the unit, for the bank's start-up
constexpr int GUPPI_NTIME = 8192;   // time samples per block and channel
constexpr size_t DIRECT_IO = 512;

// Shifts the bytes out lowest first, so the output is little-endian on any host: 0x0102 with bytes
// = 2 gives 02 01.
void put_le(std::string& out, uint32_t u, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

// Clamping comes before the cast so that strong samples saturate instead of wrapping. The range is
// symmetric: -128 is never produced.
int8_t to_int8(double v) { return static_cast<int8_t>(std::lround(std::clamp(v, -127.0, 127.0))); }

// 2440587.5 is the Julian date of 1970-01-01 00:00 UTC. A double near today's Julian dates
// resolves only about 40 microseconds, so a whole second can come out slightly short; the 1e-4
// keeps floor from dropping to the second before.
std::string iso_time(double jd) {
    const double unix_seconds = (jd - 2440587.5) * SECONDS_PER_DAY;
    const long long whole = static_cast<long long>(std::floor(unix_seconds + 1e-4));
    long long days = whole / 86400, secs = whole % 86400;
    // Civil date from days since 1970-01-01.
    long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
    // Years are counted from 1 March in eras of 400 years (146097 days), which puts the leap day
    // last. For day 19783, z is 739251, era 5, doe 8766, yoe 24 and doy 0, hence 2024-03-01.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1), m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so they get one year added.
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lldZ", y + (m <= 2), m, d, secs / 3600,
                  secs / 60 % 60, secs % 60);
    return text;
}

// The sign is read from the whole value, since the integer part alone would lose it: -0.5 with
// sign set gives -00:30:00.0000. Without sign no mark is printed, as for right ascension.
std::string sexagesimal(double value, bool sign) {
    const bool negative = value < 0;
    double v = std::fabs(value);
    int a = static_cast<int>(v);
    v = (v - a) * 60;
    int b = static_cast<int>(v);
    double c = (v - b) * 60;
    char text[32];
    std::snprintf(text, sizeof text, "%s%02d:%02d:%07.4f", sign ? (negative ? "-" : "+") : "", a, b, c);
    return text;
}

// Settings of one stream: the whole SigMF band, or one coarse channel of a GUPPI file. Four
// sub-bands at 9765.625 Hz make a stream of 39062.5 Hz.
synth_params stream_params(const recording_params& r, uint64_t seed) {
    synth_params p;
    p.nsamples = recording_samples(r);
    p.sample_rate = r.subbands * r.subband_rate;
    p.noise = r.noise;
    p.seed = seed;
    // A drift scan: the sky moves 15.04 degrees an hour times cos(dec) through the beam, and
    // the power halves half a beam width from the peak.
    const double degrees_per_second = 15.0 * SIDEREAL_PER_SOLAR / 3600.0 * std::cos(r.dec * M_PI / 180.0);
    // A beam of 0.099 degrees at declination 20 gives about 12.6 s. When the drift rate is not
    // positive, the default of synth_params stays.
    if (degrees_per_second > 0) p.gauss_sigma_t = 0.5 * r.beam_width / degrees_per_second;
    return p;
}

bool write_sigmf(const std::string& path, const recording_params& r, const std::vector<injected_signal>& signals) {
    const std::vector<std::complex<float>> x = synthesise_recording(stream_params(r, r.seed), signals);
    std::string data;
    for (const std::complex<float>& v : x) {
        if (r.datatype == "ci8") {
            // One unit of amplitude becomes 20 counts, so noise of 1 clips only beyond 6.35
            // standard deviations.
            data += static_cast<char>(to_int8(20.0 * v.real()));
            data += static_cast<char>(to_int8(20.0 * v.imag()));
        } else if (r.datatype == "ci16_le") {
            put_le(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(1000.0 * v.real()))), 2);
            put_le(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(1000.0 * v.imag()))), 2);
        } else {
            // Copying the bits with memcpy gives put_le an integer to shift without breaking the
            // aliasing rules.
            uint32_t u;
            float f = v.real();
            std::memcpy(&u, &f, 4);
            put_le(data, u, 4);
            f = v.imag();
            std::memcpy(&u, &f, 4);
            put_le(data, u, 4);
        }
    }
    // The ordered variant keeps the keys in the order they are inserted here.
    nlohmann::ordered_json meta;
    meta["global"] = {{"core:datatype", r.datatype},
                      {"core:sample_rate", r.subbands * r.subband_rate},
                      {"core:version", "1.0.0"},
                      {"core:description", "zvgen synthetic recording"},
                      {"core:hw", "zvgen"},
                      {"zelvane:ra", r.ra},
                      {"zelvane:dec", r.dec},
                      {"zelvane:source", "zvgen"}};
    meta["captures"] = nlohmann::ordered_json::array();
    meta["captures"].push_back(
        {{"core:sample_start", 0}, {"core:frequency", r.centre}, {"core:datetime", iso_time(r.start_jd)}});
    meta["annotations"] = nlohmann::ordered_json::array();
    // The metadata is written only after the data succeeded, so a failed data file gets no new
    // description.
    return write_whole_file("zvgen", path + ".sigmf-data", data) &&
           write_whole_file("zvgen", path + ".sigmf-meta", meta.dump(2) + "\n");
}

// resize both pads and cuts, so a card is 80 characters whatever the value's length.
std::string card(const std::string& key, const std::string& value) {
    std::string c = key;
    c.resize(8, ' ');
    c += "= " + value;
    c.resize(80, ' ');
    return c;
}

// Pads the text to at least 8 characters inside the quotes; the 9 includes the opening quote. The
// closing quote of a short string thus lands in column 20 of its card.
std::string text_value(const std::string& s) {
    std::string v = "'" + s;
    if (v.size() < 9) v.resize(9, ' ');
    return v + "'";
}

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.12g", v);
    return text;
}

bool write_guppi(const std::string& path, const recording_params& r, const std::vector<injected_signal>& signals) {
    const int C = r.channels;
    const double chan_rate = r.subbands * r.subband_rate;
    const int total = recording_samples(r);
    // Rounded up, as blocks are written whole: 1048832 samples need 129 blocks, one more than
    // 1048576 would.
    const int blocks = (total + GUPPI_NTIME - 1) / GUPPI_NTIME;
    // Channel n in sky order holds the signals within its band, shifted to its centre; both
    // polarisations see them, each with noise of its own.
    std::vector<std::vector<std::complex<float>>> pols(static_cast<size_t>(2 * C));
    for (int n = 0; n < C; ++n) {
        // With four channels of rate R the centres are -1.5 R, -0.5 R, 0.5 R and 1.5 R.
        const double centre = -C * chan_rate / 2 + (n + 0.5) * chan_rate;  // from the band's centre
        std::vector<injected_signal> own;
        // Each signal is copied, so the shift below leaves the caller's list alone. The half-open
        // band gives a signal on a channel edge to one channel only, and one outside the whole
        // band to none. The starting frequency decides; drift does not move a signal to the next
        // channel.
        for (injected_signal s : signals)
            if (s.freq >= centre - chan_rate / 2 && s.freq < centre + chan_rate / 2) {
                s.freq -= centre;
                own.push_back(s);
            }
        const int c = r.reversed ? C - 1 - n : n;  // its place in the file
        for (int p = 0; p < 2; ++p) {
            // p is 0 or 1 and c is scaled by 1000, so each stream has a seed of its own and a
            // rerun repeats the file.
            synth_params sp = stream_params(r, r.seed + 1000u * static_cast<uint64_t>(c) + static_cast<uint64_t>(p));
            // Overrides the length from stream_params, because the block loop below reads every
            // block to its end.
            sp.nsamples = blocks * GUPPI_NTIME;
            std::vector<std::complex<float>> x = synthesise_recording(sp, own);
            // Conjugation turns a frequency f into -f. Together with the reversed channel order
            // and the negative bandwidth it mirrors the whole band consistently.
            if (r.reversed)
                for (std::complex<float>& v : x) v = std::conj(v);
            pols[static_cast<size_t>(2 * c + p)] = std::move(x);
        }
    }
    const double mjd = r.start_jd - JD_MJD;
    const double imjd = std::floor(mjd);
    // A start_jd of 2460371.0 gives day 60370 and second 43200. Rounded to microseconds, the
    // seconds have at most 11 digits and fit the 12 that number prints.
    const double smjd = std::round((mjd - imjd) * SECONDS_PER_DAY * 1e6) / 1e6;
    const double bw = (r.reversed ? -1 : 1) * C * chan_rate / 1e6;
    std::string file;
    for (int b = 0; b < blocks; ++b) {
        std::string header;
        header += card("BACKEND", text_value("GUPPI"));
        header += card("TELESCOP", text_value("ZVGEN"));
        header += card("SRC_NAME", text_value("zvgen"));
        header += card("OBSFREQ", number(r.centre / 1e6));
        header += card("OBSBW", number(bw));
        header += card("OBSNCHAN", std::to_string(C));
        header += card("NPOL", "4");
        header += card("NBITS", "8");
        header += card("TBIN", number(1.0 / chan_rate));
        // Four bytes per channel and time sample: real and imaginary parts of two polarisations.
        header += card("BLOCSIZE", std::to_string(C * GUPPI_NTIME * 4));
        header += card("DIRECTIO", "1");
        header += card("STT_IMJD", number(imjd));
        header += card("STT_SMJD", number(smjd));
        header += card("PKTIDX", std::to_string(b * 1024));
        header += card("RA_STR", text_value(sexagesimal(r.ra, false)));
        header += card("DEC_STR", text_value(sexagesimal(r.dec, true)));
        header += std::string("END") + std::string(77, ' ');
        // Fills up to a multiple of 512 bytes, as DIRECTIO = 1 announces. The 17 cards take 1360
        // bytes and grow to 1536.
        header.resize((header.size() + DIRECT_IO - 1) / DIRECT_IO * DIRECT_IO, ' ');
        file += header;
        // The channel varies slowest, then time, then polarisation. The index 2 * c + p must match
        // the one used when the streams were stored.
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < GUPPI_NTIME; ++t)
                for (int p = 0; p < 2; ++p) {
                    const std::complex<float> v = pols[static_cast<size_t>(2 * c + p)][static_cast<size_t>(b * GUPPI_NTIME + t)];
                    file += static_cast<char>(to_int8(20.0 * v.real()));
                    file += static_cast<char>(to_int8(20.0 * v.imag()));
                }
    }
    return write_whole_file("zvgen", path, file);
}

}  // namespace

int recording_samples(const recording_params& r) { return r.subbands * (r.unit_samples + START_UP); }

bool write_recording(const std::string& path, const recording_params& r, const std::vector<injected_signal>& signals) {
    if (r.format == "guppi") return write_guppi(path, r, signals);
    return write_sigmf(path, r, signals);
}

std::string recording_truth_text(const recording_params& r, const std::vector<injected_signal>& signals) {
    const synth_params p = stream_params(r, r.seed);
    // Only the unit counts here, without the start-up samples: 262144 samples at 9765.625 Hz last
    // 26.84 s.
    const double seconds = r.unit_samples / r.subband_rate;
    nlohmann::ordered_json doc;
    doc["recording"] = {{"format", r.format},
                        {"centre", r.centre},
                        {"sample_rate", p.sample_rate * (r.format == "guppi" ? r.channels : 1)},
                        {"subband_rate", r.subband_rate},
                        {"time_recorded_jd", r.start_jd},
                        {"noise", r.noise},
                        {"seed", r.seed}};
    // The energy over the noise's power per complex sample of one sub-band: the band's noise is
    // spread over its sub-bands and the signal is not, so the whole band's samples give it.
    doc["signals"] = truth_signals(p, signals, r.centre, r.start_jd, seconds);
    return doc.dump(2) + "\n";
}
