// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/recording.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace {

// Opens a recording and presents it as streams: runs of complex samples with a rate, a centre, a
// start time and a sky track. open_recording settles the format and calls open_sigmf, open_guppi
// or open_raw, which check the metadata and note where the samples lie without converting any;
// apply_options then lays the command line over the result. A stream_reader later fetches one
// stream's samples and converts them to cfloat, by byte_offset for a contiguous file or
// block_offsets for GUPPI blocks. Failures return false with why set, while a damaged tail that
// can be left out becomes a note.
constexpr double JD_UNIX_EPOCH = 2440587.5;
constexpr double JD_MJD = 2400000.5;
constexpr double SECONDS_PER_DAY = 86400.0;
constexpr double SIDEREAL_PER_SOLAR = 1.00273790935;  // sidereal days per solar day

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    // The year is made to begin in March, so that a leap day is its last day and the month lengths
    // follow one formula. January and February therefore count to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Integer division rounds towards zero, so a negative
    // year is first moved down by 399 to make the era round down and keep yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself y is 1969,
    // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, through the same eras and March-based years. Day 0 gives doe
// 135080, yoe 369, doy 306 and mp 10, which is January 1 of the year after 1969.
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: one in 1460 days, less the one skipped each
    // century, and the era's own last day, which would otherwise come out as year 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

// ---- raw and SigMF sample types -----------------------------------------------------------

struct type_name {
    const char* name;
    sample_type type;
};
const type_name sigmf_types[] = {{"cf32_le", sample_type::cf32_le}, {"cf32_be", sample_type::cf32_be},
                                 {"ci16_le", sample_type::ci16_le}, {"ci16_be", sample_type::ci16_be},
                                 {"ci8", sample_type::ci8},         {"cu8", sample_type::cu8}};
// The raw names carry no byte order, and the two types wider than a byte are taken as
// little-endian.
const type_name raw_types[] = {{"cf32", sample_type::cf32_le}, {"ci16", sample_type::ci16_le},
                               {"ci8", sample_type::ci8}, {"cu8", sample_type::cu8}};

// The raw format a file name suggests ("" when none).
std::string raw_format_of_name(const std::string& name) {
    static const std::pair<const char*, const char*> tails[] = {
        {".cf32", "cf32"}, {".fc32", "cf32"}, {".cfile", "cf32"}, {".ci16", "ci16"}, {".sc16", "ci16"},
        {".ci8", "ci8"},   {".sc8", "ci8"},   {".cu8", "cu8"}};
    for (const auto& [tail, format] : tails)
        if (ends_with(name, tail)) return format;
    return "";
}

bool looks_like_guppi(const std::string& path) {
    char head[81] = {0};
    if (platform::read_file_head(path.c_str(), head, sizeof head) < 80) return false;
    // A header card: a keyword of capitals, digits, '_' or '-' padded to eight columns, then "= ".
    for (int i = 0; i < 8; ++i) {
        const char c = head[i];
        if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
              c == '-' || c == ' '))
            return false;
    }
    // The keyword has to start in the first column and the value indicator has to fill columns
    // nine and ten, which is what keeps a raw file of arbitrary bytes from passing easily.
    return head[0] != ' ' && head[8] == '=' && head[9] == ' ';
}

// Applies what the command line says to every stream and the recording.
void apply_options(const recording_options& o, recording& r) {
    // The openers have already filled in what the file says, so an option that was not given
    // leaves the file's value in place. The order below matters: start times are settled first,
    // since track points and the drift are laid out from them.
    if (!o.source.empty()) r.source = o.source;
    if (!o.telescope.empty()) r.telescope = o.telescope;
    // --start moves the whole recording: a later capture keeps its distance from the first.
    // Without a time of its own, a capture starts as its first sample's place says.
    const double first = r.streams.empty() ? 0.0 : r.streams[0].start_jd;
    // The start of the first stream was copied before this loop, because the loop changes it. With
    // captures at JD 2459000.0 and 2459000.5 and a --start of 2459100.0, the shift is 100 days for
    // both and the second lands on 2459100.5.
    for (stream& s : r.streams) {
        if (o.has_start) {
            const double was = s.start_jd;
            if (first > 0 && was > 0)
                s.start_jd = was + (o.start_jd - first);
            else
                s.start_jd = o.start_jd + s.byte_offset / sample_bytes(s.type) / s.rate / SECONDS_PER_DAY;
            // The track moves by the same amount as its stream, so each position stays over the
            // same samples.
            for (track_point& p : s.track) p.jd += s.start_jd - was;
        }
        // A position given on the command line replaces only the coordinate it names. A stream
        // without a track first gets one point at its start, so that there is something to write
        // into.
        if (o.has_ra || o.has_dec) {
            if (s.track.empty()) s.track.push_back({s.start_jd, 0.0, 0.0});
            for (track_point& p : s.track) {
                if (o.has_ra) p.ra = o.ra;
                if (o.has_dec) p.dec = o.dec;
            }
        }
        // A list of positions replaces the track outright, after the shift above: its times are
        // absolute and are not moved by --start.
        if (!o.positions.empty()) s.track = o.positions;
        if (s.track.empty()) s.track.push_back({s.start_jd, 0.0, 0.0});
        if (o.drift) {
            // A telescope standing still on the sky's rotation: right ascension grows at the
            // sidereal rate from the first position, at its declination.
            const track_point p0 = s.track.front();
            // The stream's length in solar days. One hour of samples is 1/24 of a day and moves
            // the right ascension by about 1.00274 hours. The sum is not wrapped at 24 h, so the
            // track between its two points keeps running forwards.
            const double days = s.nsamples / s.rate / SECONDS_PER_DAY;
            s.track = {p0, {p0.jd + days, p0.ra + days * 24.0 * SIDEREAL_PER_SOLAR, p0.dec}};
        }
    }
}

// A negative size from the platform layer is an errno value with its sign turned, hence the minus
// before strerror.
bool file_bytes(const std::string& path, uint64_t& bytes, std::string& why) {
    const int64_t size = platform::file_size(path.c_str());
    if (size < 0) {
        why = path + ": cannot read it: " + std::strerror(static_cast<int>(-size));
        return false;
    }
    bytes = static_cast<uint64_t>(size);
    return true;
}

bool open_raw(const std::string& path, const std::string& format, const recording_options& o, recording& r,
              std::string& why) {
    // A raw file holds samples and nothing else, so rate, frequency and start have to come from
    // the command line; without them no unit could be placed in time or frequency.
    if (!o.has_rate || !o.has_freq || !o.has_start) {
        why = path + ": a raw " + format + " file needs --rate, --freq and --start";
        return false;
    }
    stream s;
    for (const type_name& t : raw_types)
        if (format == t.name) s.type = t.type;
    if (!file_bytes(path, r.data_bytes, why)) return false;
    const uint64_t size = static_cast<uint64_t>(sample_bytes(s.type));
    // A partial sample at the end is reported and then dropped by the integer division below: 1001
    // bytes of ci16 give 250 samples and leave out 1 byte.
    if (r.data_bytes % size)
        r.notes.push_back(path + ": ends inside a sample; the last " + std::to_string(r.data_bytes % size) +
                          " bytes are left out");
    s.rate = o.rate;
    s.centre = o.freq;
    s.start_jd = o.start_jd;
    s.nsamples = r.data_bytes / size;
    r.format = format;
    r.data_path = path;
    r.recorder = "raw " + format;
    r.recorder_rate = o.rate;
    r.streams.push_back(s);
    return true;
}

// ---- SigMF ---------------------------------------------------------------------------------

bool json_number(const nlohmann::json& j, const char* key, double& out) {
    // Returns false without touching out when the key is absent or not a number, so callers can
    // preload a default. open_sigmf relies on this for the channel count and for positions a
    // capture takes over from the global object.
    if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return false;
    out = j[key].get<double>();
    return true;
}

std::string json_text(const nlohmann::json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

bool open_sigmf(const std::string& input, const recording_options& o, recording& r, std::string& why) {
    // The input may name either file of the pair, the .sigmf name or the bare base; all lead to
    // the same two paths. One suffix at most is removed.
    std::string base = input;
    for (const char* tail : {".sigmf-meta", ".sigmf-data", ".sigmf"})
        if (ends_with(base, tail)) {
            base.resize(base.size() - std::strlen(tail));
            break;
        }
    const std::string meta_path = base + ".sigmf-meta";
    const std::string data_path = base + ".sigmf-data";
    std::ifstream in(meta_path, std::ios::binary);
    if (!in) {
        why = meta_path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json meta;
    try {
        meta = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error& e) {
        why = meta_path + ": not JSON: " + e.what();
        return false;
    }
    if (!meta.is_object() || !meta.contains("global") || !meta["global"].is_object()) {
        why = meta_path + ": no \"global\" object";
        return false;
    }
    const nlohmann::json& global = meta["global"];
    const std::string datatype = json_text(global, "core:datatype");
    bool known = false;
    sample_type type = sample_type::cf32_le;
    for (const type_name& t : sigmf_types)
        if (datatype == t.name) {
            known = true;
            type = t.type;
        }
    if (!known) {
        why = meta_path + ": core:datatype \"" + datatype +
              "\" is not split: zvsplit takes the complex types ci8, cu8, ci16_le, ci16_be, cf32_le and cf32_be";
        return false;
    }
    double channels = 1;
    // An absent core:num_channels leaves the preset 1. More channels are refused because the
    // reader steps through the data file one complex sample at a time.
    if (json_number(global, "core:num_channels", channels) && channels != 1) {
        why = meta_path + ": core:num_channels is " + std::to_string(static_cast<long>(channels)) +
              "; zvsplit takes one channel";
        return false;
    }
    double rate = 0;
    // The file's rate may be missing or unusable only when --rate is given, and --rate wins even
    // over a good one. The test is written as !(rate > 0) so that a NaN fails it too.
    if (!json_number(global, "core:sample_rate", rate) || !(rate > 0)) {
        if (!o.has_rate) {
            why = meta_path + ": no positive core:sample_rate (or give --rate)";
            return false;
        }
    }
    if (o.has_rate) rate = o.rate;
    if (!file_bytes(data_path, r.data_bytes, why)) return false;
    const uint64_t size = static_cast<uint64_t>(sample_bytes(type));
    const uint64_t total = r.data_bytes / size;
    if (r.data_bytes % size)
        r.notes.push_back(data_path + ": ends inside a sample; the last " + std::to_string(r.data_bytes % size) +
                          " bytes are left out");

    // The sky position and names: the zelvane extension's keys, in the global object or a capture.
    double ra = 0, dec = 0;
    const bool has_ra = json_number(global, "zelvane:ra", ra);
    const bool has_dec = json_number(global, "zelvane:dec", dec);
    r.source = json_text(global, "zelvane:source");
    r.telescope = json_text(global, "zelvane:telescope");
    if (r.telescope.empty()) r.telescope = json_text(global, "core:hw");

    // Each capture becomes a stream of its own, since the frequency and the time may change from
    // one to the next.
    const nlohmann::json captures = meta.contains("captures") ? meta["captures"] : nlohmann::json::array();
    if (!captures.is_array() || captures.empty()) {
        why = meta_path + ": no captures";
        return false;
    }
    uint64_t previous = 0;
    for (size_t i = 0; i < captures.size(); ++i) {
        const nlohmann::json& c = captures[i];
        const std::string where = meta_path + ": capture " + std::to_string(i);
        double start = 0;
        // JSON numbers are read as double here, so a fraction or a negative value has to be
        // refused before the cast to an unsigned sample index.
        if (!c.is_object() || !json_number(c, "core:sample_start", start) || start < 0 || start != std::floor(start)) {
            why = where + ": no core:sample_start";
            return false;
        }
        const uint64_t first = static_cast<uint64_t>(start);
        // Captures must be in strictly rising order: their lengths are worked out below as the
        // distance to the next start, and an equal or earlier start would give an empty stream or
        // wrap the unsigned subtraction.
        if (i > 0 && first <= previous) {
            why = where + ": core:sample_start " + std::to_string(first) + " does not follow the capture before";
            return false;
        }
        // Together with the rising order, this makes every capture hold at least one sample.
        if (first >= total) {
            why = data_path + ": holds " + std::to_string(total) + " samples, but capture " + std::to_string(i) +
                  " of " + meta_path + " starts at sample " + std::to_string(first);
            return false;
        }
        previous = first;
        stream s;
        s.type = type;
        s.rate = rate;
        s.byte_offset = first * size;
        if (!json_number(c, "core:frequency", s.centre) && !o.has_freq) {
            why = where + ": no core:frequency (or give --freq)";
            return false;
        }
        if (o.has_freq) s.centre = o.freq;
        const std::string when = json_text(c, "core:datetime");
        // A time that is present has to parse even if --start is given, because apply_options uses
        // it to keep the distance between captures.
        if (!when.empty() && !parse_time(when, s.start_jd)) {
            why = where + ": core:datetime \"" + when + "\" is not an ISO 8601 time";
            return false;
        }
        if (when.empty() && !o.has_start) {
            why = where + ": no core:datetime (or give --start)";
            return false;
        }
        // Start from the global position, which a capture may override one coordinate at a time. A
        // track point is added only if at least one coordinate was found somewhere; otherwise the
        // track stays empty for apply_options to fill.
        double cra = ra, cdec = dec;
        const bool c_ra = json_number(c, "zelvane:ra", cra), c_dec = json_number(c, "zelvane:dec", cdec);
        if (has_ra || has_dec || c_ra || c_dec) s.track.push_back({s.start_jd, cra, cdec});
        if (captures.size() > 1) s.label = "c" + std::to_string(i);
        r.streams.push_back(s);
    }
    // A capture runs to the start of the next one, the last to the end of the data. With 1000
    // samples and captures at 0 and 400, the lengths are 400 and 600. This needs a second pass
    // because the next start is not known while a capture is being read.
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const uint64_t first = r.streams[i].byte_offset / size;
        const uint64_t end = i + 1 < r.streams.size() ? r.streams[i + 1].byte_offset / size : total;
        r.streams[i].nsamples = end - first;
    }
    r.format = "sigmf";
    r.data_path = data_path;
    r.recorder = "SigMF " + datatype;
    r.recorder_rate = rate;
    return true;
}

// ---- GUPPI RAW -----------------------------------------------------------------------------

constexpr size_t CARD = 80;
constexpr uint64_t DIRECT_IO = 512;
// Bounds the search for END, so that a file which is not GUPPI RAW is given up after 2048 cards
// instead of being read through.
constexpr size_t MAX_CARDS = 2048;

using cards = std::vector<std::pair<std::string, std::string>>;

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Reads one header from offset: its cards and the offset just after its END card. False with
// why set when the file ends first or no END comes within MAX_CARDS.
bool read_header(FILE* f, const std::string& path, uint64_t offset, cards& out, uint64_t& end, std::string& why) {
    out.clear();
    if (platform::seek_stream(f, offset) != 0) {
        why = path + ": cannot seek to byte " + std::to_string(offset);
        return false;
    }
    char card[CARD];
    for (size_t n = 0; n < MAX_CARDS; ++n) {
        if (std::fread(card, 1, CARD, f) != CARD) {
            why = path + ": the header at byte " + std::to_string(offset) + " has no END card";
            return false;
        }
        const std::string text(card, CARD);
        // The rest of the card must be blank, or a keyword that merely begins with END would close
        // the header early.
        if (text.compare(0, 3, "END") == 0 && trim(text.substr(3)).empty()) {
            end = offset + (n + 1) * CARD;
            return true;
        }
        // The column after the eight of the keyword must hold the equals sign. A card without it
        // means that the reading position has left the header, and the message gives that card's
        // own offset.
        if (text[8] != '=') {
            why = path + ": the header at byte " + std::to_string(offset) + " has no END card before byte " +
                  std::to_string(offset + n * CARD) + ", which is not a KEYWORD = value card";
            return false;
        }
        std::string value = trim(text.substr(9));
        // A quoted value runs to its closing quote, so a slash inside it is kept; without a
        // closing quote the rest of the card is taken. An unquoted value ends at the slash that
        // opens a comment: "1.5 / seconds" gives "1.5".
        if (!value.empty() && value[0] == '\'') {
            size_t close = value.find('\'', 1);
            value = trim(value.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        } else {
            size_t slash = value.find('/');
            if (slash != std::string::npos) value = trim(value.substr(0, slash));
        }
        out.emplace_back(trim(text.substr(0, 8)), value);
    }
    why = path + ": the header at byte " + std::to_string(offset) + " has no END card";
    return false;
}

// The first card of that name wins. The pointer leads into the caller's cards and is valid only as
// long as they are, which is why open_guppi keeps a copy of the first header for the names it
// needs after its loop.
const std::string* card_value(const cards& c, const char* key) {
    for (const auto& [k, v] : c)
        if (k == key) return &v;
    return nullptr;
}

bool card_number(const cards& c, const char* key, double& out) {
    const std::string* v = card_value(c, key);
    if (!v) return false;
    char* end = nullptr;
    out = std::strtod(v->c_str(), &end);
    // The whole value has to be one finite number: strtod stops at the first character it cannot
    // use, and anything left there makes the card fail.
    return !v->empty() && *end == 0 && std::isfinite(out);
}

// "hh:mm:ss.s" or "+dd:mm:ss.s" as a number of hours or degrees.
bool sexagesimal(const std::string& text, double& out) {
    double parts[3] = {0, 0, 0};
    std::string t = trim(text);
    // The sign is taken off first and applied to the finished sum. Otherwise "-00:30:00" would
    // lose it, as the leading field is zero; this way it gives -0.5. Minutes and seconds may be
    // absent and count as 0.
    bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t = t.substr(1);
    std::stringstream in(t);
    std::string item;
    int n = 0;
    while (std::getline(in, item, ':') && n < 3) {
        char* end = nullptr;
        parts[n++] = std::strtod(item.c_str(), &end);
        if (item.empty() || *end) return false;
    }
    if (n == 0) return false;
    out = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (negative) out = -out;
    return true;
}

struct guppi_block {
    uint64_t data = 0;  // offset of the block's data
    double ra = 0, dec = 0;
    bool has_position = false;
    double pktidx = -1;
};

// Blocks recorded one after another, without a gap: offset is the first one's time in blocks
// from the recording's first block, as its PKTIDX tells.
struct block_run {
    size_t first = 0, count = 0;
    double offset = 0.0;
};

// The runs of blocks between the gaps that dropped blocks leave: a block whose PKTIDX is not one
// block's packets after the one before starts a run of its own, at the time its PKTIDX gives, so
// that no unit spans a gap and every unit's time is right. One block's packets is the smallest
// step of PKTIDX from a block to the next (a gap only makes steps larger).
std::vector<block_run> block_runs(const std::vector<guppi_block>& blocks, const std::string& path,
                                  std::vector<std::string>& notes) {
    // Only pairs of neighbours that both have a PKTIDX count, and only rising ones. A step of 0 at
    // the end means that there is nothing to compare, and all blocks stay in one run.
    double step = 0;
    for (size_t b = 1; b < blocks.size(); ++b) {
        const double d = blocks[b].pktidx - blocks[b - 1].pktidx;
        if (blocks[b - 1].pktidx >= 0 && blocks[b].pktidx >= 0 && d > 0 && (step == 0 || d < step)) step = d;
    }
    // The run begun last reaches to the final block until a gap cuts it. For PKTIDX 0, 100, 200,
    // 500, 600 the step is 100, and the jump of 300 at block 3 cuts the first run to 3 blocks and
    // starts one of 2 blocks at offset 5, with the time of 2 blocks missing.
    std::vector<block_run> runs = {{0, blocks.size(), 0.0}};
    if (step == 0) return runs;
    for (size_t b = 1; b < blocks.size(); ++b) {
        const double d = blocks[b].pktidx - blocks[b - 1].pktidx;
        if (blocks[b - 1].pktidx < 0 || blocks[b].pktidx < 0 || d == step) continue;
        char text[200];
        std::snprintf(text, sizeof text,
                      ": PKTIDX jumps from %.0f to %.0f at block %zu, the time of %.6g block%s missing: the units "
                      "end before the gap, and those after it (labels .r%zu) start at its end",
                      blocks[b - 1].pktidx, blocks[b].pktidx, b, d / step - 1, d == 2 * step ? "" : "s", runs.size());
        // The label number in the note is the size of runs before the push, which is the index the
        // new run gets and the k that open_guppi puts in its stream labels.
        notes.push_back(path + text);
        runs.back().count = b - runs.back().first;
        runs.push_back({b, blocks.size() - b, (blocks[b].pktidx - blocks[0].pktidx) / step});
    }
    return runs;
}

bool open_guppi(const std::string& path, const recording_options& o, recording& r, std::string& why) {
    if (!file_bytes(path, r.data_bytes, why)) return false;
    FILE* f = platform::open_stream(path.c_str(), "rb");
    if (!f) {
        why = path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    // Closes the file on every way out of the function, including the many early returns below.
    struct closer {
        FILE* f;
        ~closer() { std::fclose(f); }
    } close_it{f};

    std::vector<guppi_block> blocks;
    cards first;
    double blocsize = 0, nchan = 0, npol = 0, nbits = 0, obsfreq = 0, obsbw = 0, tbin = 0, imjd = 0, smjd = 0;
    bool directio = false;
    uint64_t offset = 0;
    while (offset < r.data_bytes) {
        cards c;
        uint64_t end = 0;
        if (!read_header(f, path, offset, c, end, why)) {
            // A bad header is fatal only in the first block. Later on, the blocks already read are
            // kept and the failure becomes a note, with why cleared because the open still
            // succeeds.
            if (blocks.empty()) return false;
            // The messages of read_header begin with the path and ": ", which are cut off here so
            // that the note does not carry them twice.
            r.notes.push_back(path + ": " + why.substr(path.size() + 2) + "; split to the block before it");
            why.clear();
            break;
        }
        const std::string where = path + ": block " + std::to_string(blocks.size());
        // The first block settles the layout for the whole file.
        if (blocks.empty()) {
            first = c;
            const char* needed[] = {"BLOCSIZE", "OBSNCHAN", "NPOL", "NBITS", "OBSFREQ", "OBSBW", "TBIN"};
            double* values[] = {&blocsize, &nchan, &npol, &nbits, &obsfreq, &obsbw, &tbin};
            for (int i = 0; i < 7; ++i)
                if (!card_number(c, needed[i], *values[i])) {
                    why = where + ": no number for " + needed[i];
                    return false;
                }
            double dio = 0;
            directio = card_number(c, "DIRECTIO", dio) && dio != 0;
            if (!card_number(c, "STT_IMJD", imjd) || !card_number(c, "STT_SMJD", smjd)) {
                if (!o.has_start) {
                    why = where + ": no STT_IMJD and STT_SMJD (or give --start)";
                    return false;
                }
            }
            double offs = 0;
            if (card_number(c, "STT_OFFS", offs)) smjd += offs;
            if (nbits != 8) {
                why = where + ": NBITS is " + std::to_string(static_cast<int>(nbits)) + "; zvsplit takes 8-bit samples";
                return false;
            }
            if (!(nchan >= 1) || nchan != std::floor(nchan) || !(tbin > 0) || obsbw == 0) {
                why = where + ": OBSNCHAN, TBIN and OBSBW must be positive (OBSBW may be negative, not 0)";
                return false;
            }
            if (npol != 1 && npol != 2 && npol != 4) {
                why = where + ": NPOL is " + std::to_string(static_cast<int>(npol)) + "; zvsplit takes 1, 2 or 4";
                return false;
            }
        } else {
            // The units assume one time step per sample throughout: every block the same size.
            double b = 0;
            // A later header without a readable BLOCSIZE is taken to have the first block's size.
            if (card_number(c, "BLOCSIZE", b) && b != blocsize) {
                why = where + ": BLOCSIZE changes from " + std::to_string(static_cast<long long>(blocsize)) + " to " +
                      std::to_string(static_cast<long long>(b));
                return false;
            }
        }
        const int pols = npol == 4 ? 2 : 1;
        // Bytes for one time sample over all channels: two per complex 8-bit value. With 64
        // channels and NPOL 4, counted as two polarisations, that is 64 * 2 * 2 = 256, and
        // BLOCSIZE must be a multiple of it for every channel to have the same number of samples.
        const uint64_t per_time = static_cast<uint64_t>(nchan) * pols * 2;
        if (!(blocsize > 0) || blocsize != std::floor(blocsize) || static_cast<uint64_t>(blocsize) % per_time) {
            why = where + ": BLOCSIZE " + std::to_string(static_cast<long long>(blocsize)) +
                  " is not a whole number of time samples of " + std::to_string(static_cast<long long>(nchan)) +
                  " channels of " + std::to_string(pols) + " polarisation" + (pols > 1 ? "s" : "");
            return false;
        }
        uint64_t data = end;
        // With DIRECTIO set, the header is padded to a multiple of 512 bytes: one ending at byte
        // 8000 has its data at 8192. The padding after the data is skipped in the same way below,
        // so offset lands on the next header.
        if (directio) data = (data + DIRECT_IO - 1) / DIRECT_IO * DIRECT_IO;
        const uint64_t size = static_cast<uint64_t>(blocsize);
        if (data + size > r.data_bytes) {
            if (blocks.empty()) {
                // The data offset may lie past the end of the file once it is rounded up; taking
                // the smaller value keeps the unsigned difference from wrapping and reports 0
                // bytes.
                why = where + ": BLOCSIZE " + std::to_string(size) + " does not fit in the file (" +
                      std::to_string(r.data_bytes - std::min(data, r.data_bytes)) + " bytes after the header)";
                return false;
            }
            r.notes.push_back(path + ": the file ends inside block " + std::to_string(blocks.size()) +
                              "; split to the block before it");
            break;
        }
        guppi_block b;
        b.data = data;
        const std::string* ra = card_value(c, "RA_STR");
        const std::string* dec = card_value(c, "DEC_STR");
        b.has_position = ra && dec && sexagesimal(*ra, b.ra) && sexagesimal(*dec, b.dec);
        // A block without the card keeps the preset -1, which block_runs reads as unknown.
        card_number(c, "PKTIDX", b.pktidx);
        blocks.push_back(b);
        offset = data + size;
        if (directio) offset = (offset + DIRECT_IO - 1) / DIRECT_IO * DIRECT_IO;
    }
    if (blocks.empty()) {
        why = path + ": no block";
        return false;
    }
    const int pols = npol == 4 ? 2 : 1;
    const uint64_t ntime = static_cast<uint64_t>(blocsize) / (static_cast<uint64_t>(nchan) * pols * 2);
    // Modified Julian day plus the seconds into it: STT_IMJD 58000 with STT_SMJD 43200 gives
    // 2458001.0. With neither card, --start later shifts the streams so that the first begins at
    // the given time and the runs after gaps keep their offsets.
    const double start_jd = imjd + smjd / SECONDS_PER_DAY + JD_MJD;
    const int channels = static_cast<int>(nchan);
    const double chan_bw = obsbw * 1e6 / channels;  // negative for a reversed band
    const std::string* src = card_value(first, "SRC_NAME");
    const std::string* tel = card_value(first, "TELESCOP");
    r.source = src ? *src : "";
    r.telescope = tel ? *tel : "";
    // Both polarisations are taken unless the option names one, so the loop below makes a stream
    // for each.
    int pol_first = 0, pol_last = pols - 1;
    if (o.polarisation == "0") pol_last = 0;
    else if (o.polarisation == "1") {
        if (pols < 2) {
            why = path + ": has one polarisation; --pol 1 asks for a second";
            return false;
        }
        pol_first = 1;
    }
    const std::vector<block_run> runs = block_runs(blocks, path, r.notes);
    // The lowest channel first, whichever way the band runs.
    for (int n = 0; n < channels; ++n) {
        // c is the channel's place in the file and n its rank by frequency. With OBSFREQ 1400,
        // OBSBW -200 and 4 channels, n = 0 is c = 3, centred at 1400 + 100 - 3.5 * 50 = 1325 MHz.
        const int c = obsbw < 0 ? channels - 1 - n : n;
        for (int p = pol_first; p <= pol_last; ++p) {
            stream s;
            s.type = sample_type::ci8;
            s.rate = 1.0 / tbin;
            s.centre = obsfreq * 1e6 - obsbw * 1e6 / 2 + (c + 0.5) * chan_bw;
            s.start_jd = start_jd;
            // In a reversed band the frequencies inside each channel run backwards as well; the
            // reader undoes that by conjugating.
            s.mirrored = obsbw < 0;
            s.channel = c;
            s.band_index = n;
            s.polarisation = p;
            s.block_samples = ntime;
            // Polarisations alternate within a channel, so the next time sample of the same one is
            // 2 or 4 bytes further on.
            s.sample_stride = pols * 2;
            for (size_t k = 0; k < runs.size(); ++k) {
                const block_run& run = runs[k];
                stream t = s;
                t.start_jd = start_jd + run.offset * ntime * tbin / SECONDS_PER_DAY;
                t.nsamples = ntime * run.count;
                char label[48];
                // The format for the first run has no place for k; printf functions evaluate a
                // surplus argument and ignore it.
                std::snprintf(label, sizeof label, k ? "ch%03d.p%d.r%zu" : "ch%03d.p%d", c, p, k);
                t.label = label;
                for (size_t b = run.first; b < run.first + run.count; ++b) {
                    // A block holds one channel after another, each with all its time samples.
                    // With 1000 samples and a stride of 4, channel 2 of polarisation 1 begins 8002
                    // bytes into the data.
                    t.block_offsets.push_back(blocks[b].data + static_cast<uint64_t>(c) * ntime * t.sample_stride +
                                              static_cast<uint64_t>(p) * 2);
                    if (blocks[b].has_position)
                        t.track.push_back({t.start_jd + (b - run.first) * ntime * tbin / SECONDS_PER_DAY,
                                           blocks[b].ra, blocks[b].dec});
                }
                r.streams.push_back(t);
            }
        }
    }
    r.format = "guppi";
    r.data_path = path;
    r.recorder = "GUPPI RAW 8-bit";
    r.recorder_rate = std::fabs(obsbw) * 1e6;
    return true;
}

}  // namespace

int sample_bytes(sample_type t) {
    switch (t) {
        case sample_type::cf32_le:
        case sample_type::cf32_be:
            return 8;
        case sample_type::ci16_le:
        case sample_type::ci16_be:
            return 4;
        case sample_type::ci8:
        case sample_type::cu8:
            return 2;
    }
    return 8;
}

bool read_positions(const std::string& path, std::vector<track_point>& out, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    out.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // When there is no '#', find returns npos and substr keeps the whole line. Commas count as
        // blanks, and a line with nothing left is skipped but still numbered.
        line = line.substr(0, line.find('#'));
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        std::string time, ra, dec, more;
        if (!(words >> time)) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        track_point p;
        char* end_ra = nullptr;
        char* end_dec = nullptr;
        const bool read = (words >> ra >> dec) && !(words >> more) && parse_time(time, p.jd);
        if (read) {
            p.ra = std::strtod(ra.c_str(), &end_ra);
            p.dec = std::strtod(dec.c_str(), &end_dec);
        }
        // The order of these tests matters: the end pointers are still null when the words or the
        // time could not be read, and !read stops the evaluation before they are followed.
        if (!read || *end_ra || *end_dec || !std::isfinite(p.ra) || !std::isfinite(p.dec)) {
            why = where + "wants TIME RA DEC (an ISO 8601 UTC time or a Julian date, hours, degrees)";
            return false;
        }
        if (p.ra < 0 || p.ra >= 24 || std::fabs(p.dec) > 90) {
            why = where + "RA wants hours from 0 to 24 and DEC degrees from -90 to 90";
            return false;
        }
        if (!out.empty() && p.jd <= out.back().jd) {
            why = where + "its time is not after the line before";
            return false;
        }
        // Through 24 h the shorter way, so that the track between two lines does not turn back
        // round the sky (a unit's positions are taken modulo 24 h).
        if (!out.empty()) p.ra += 24.0 * std::round((out.back().ra - p.ra) / 24.0);
        out.push_back(p);
    }
    if (out.empty()) {
        why = path + ": no position in it";
        return false;
    }
    return true;
}

bool parse_time(const std::string& text, double& jd) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    int used = 0;
    // %n does not count towards sscanf's result, so six fields mean a full date and time, and used
    // tells where the zone begins. Only UTC is accepted there. Anything that does not match falls
    // through and is tried as a Julian date.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf%n", &y, &mo, &d, &h, &mi, &s, &used) == 6) {
        std::string rest = text.substr(static_cast<size_t>(used));
        if (!(rest.empty() || rest == "Z" || rest == "+00:00") || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
            mi > 59 || s < 0 || s >= 61)
            return false;
        // Noon of 1970-01-01 is 2440587.5 + 0 + 0.5 = 2440588.0. Seconds up to, but not including,
        // 61 are let through above, which leaves room for a leap second.
        jd = JD_UNIX_EPOCH + days_from_civil(y, mo, d) + (h * 3600.0 + mi * 60.0 + s) / SECONDS_PER_DAY;
        return true;
    }
    char* end = nullptr;
    jd = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && std::isfinite(jd) && jd > 0;
}

std::string time_text(double jd) {
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The second the time falls in; the margin keeps a whole second that a Julian date cannot
    // hold exactly from showing as the one before.
    const double unix_seconds = std::floor((jd - JD_UNIX_EPOCH) * SECONDS_PER_DAY + 1e-4);
    const int64_t day = static_cast<int64_t>(std::floor(unix_seconds / SECONDS_PER_DAY));
    const int64_t secs = static_cast<int64_t>(unix_seconds) - day * 86400;
    int64_t y = 0;
    int m = 0, d = 0;
    civil_from_days(day, y, m, d);
    char text[64];
    // Day 0 was a Thursday, the first name in the table. The double remainder brings days before
    // 1970, whose % result is negative, into 0 to 6: day -1 gives 6, Wednesday.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %lld", days[((day % 7) + 7) % 7], months[m - 1], d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                  static_cast<long long>(y));
    return text;
}

bool open_recording(const std::string& input, const recording_options& o, recording& out, std::string& why) {
    out = recording{};
    std::string format = o.format;
    const std::string name = base_name(input);
    // A format given by option is taken as it is. Otherwise the name decides before the content,
    // and a .sigmf-meta file beside the input is tried last, which lets a bare base name work.
    if (format.empty()) {
        if (ends_with(name, ".sigmf-meta") || ends_with(name, ".sigmf-data") || ends_with(name, ".sigmf"))
            format = "sigmf";
        else if (!raw_format_of_name(name).empty())
            format = raw_format_of_name(name);
        else if (looks_like_guppi(input))
            format = "guppi";
        else if (platform::path_exists((input + ".sigmf-meta").c_str()))
            format = "sigmf";
    }
    // The stem loses one known suffix, whatever the format turned out to be; a name that is
    // nothing but a suffix falls back to "recording".
    std::string stem = name;
    for (const char* tail : {".sigmf-meta", ".sigmf-data", ".sigmf", ".raw", ".cf32", ".fc32", ".cfile", ".ci16",
                             ".sc16", ".ci8", ".sc8", ".cu8"})
        if (ends_with(stem, tail)) {
            stem.resize(stem.size() - std::strlen(tail));
            break;
        }
    out.stem = stem.empty() ? "recording" : stem;
    bool ok = false;
    if (format == "sigmf")
        ok = open_sigmf(input, o, out, why);
    else if (format == "guppi")
        ok = open_guppi(input, o, out, why);
    else if (format == "cf32" || format == "ci16" || format == "ci8" || format == "cu8")
        ok = open_raw(input, format, o, out, why);
    else if (format.empty()) {
        why = input + ": cannot tell its format from its name or content; give --format";
        return false;
    } else {
        why = "unknown format \"" + format + "\" (sigmf, guppi, cf32, ci16, ci8, cu8)";
        return false;
    }
    if (!ok) return false;
    // Runs only after an opener has succeeded, because it needs the finished streams: their
    // starts, lengths and tracks.
    apply_options(o, out);
    return true;
}

// ---- reading -------------------------------------------------------------------------------

stream_reader::stream_reader(const recording& r, const stream& s) : rec_(r), s_(s) {
    file_ = platform::open_stream(r.data_path.c_str(), "rb");
}

stream_reader::~stream_reader() {
    if (file_) std::fclose(file_);
}

bool stream_reader::read_bytes(uint64_t offset, size_t bytes, std::string& why) {
    bytes_.resize(bytes);
    // A short read counts as a failure, so convert is not given bytes left over from an earlier
    // call in the reused buffer.
    if (platform::seek_stream(file_, offset) != 0 || std::fread(bytes_.data(), 1, bytes, file_) != bytes) {
        why = rec_.data_path + ": cannot read " + std::to_string(bytes) + " bytes at byte " + std::to_string(offset);
        return false;
    }
    return true;
}

namespace {

float be_float(const unsigned char* p) {
    // Putting the bits together by shifts gives the same value on a host of either byte order, and
    // memcpy moves them into the float without breaking the aliasing rules or needing an aligned
    // p.
    uint32_t u = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

float le_float(const unsigned char* p) {
    uint32_t u = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

}  // namespace

// The stride is the distance between samples in bytes, not the size of one: they are equal for a
// contiguous file, while a GUPPI stream steps over the other polarisation.
void stream_reader::convert(const unsigned char* in, size_t count, int stride, cfloat* out) const {
    switch (s_.type) {
        case sample_type::cf32_le:
            for (size_t i = 0; i < count; ++i, in += stride) out[i] = cfloat(le_float(in), le_float(in + 4));
            break;
        case sample_type::cf32_be:
            for (size_t i = 0; i < count; ++i, in += stride) out[i] = cfloat(be_float(in), be_float(in + 4));
            break;
        case sample_type::ci16_le:
            for (size_t i = 0; i < count; ++i, in += stride)
                out[i] = cfloat(static_cast<int16_t>(in[0] | (in[1] << 8)), static_cast<int16_t>(in[2] | (in[3] << 8)));
            break;
        case sample_type::ci16_be:
            for (size_t i = 0; i < count; ++i, in += stride)
                out[i] = cfloat(static_cast<int16_t>((in[0] << 8) | in[1]), static_cast<int16_t>((in[2] << 8) | in[3]));
            break;
        case sample_type::ci8:
            for (size_t i = 0; i < count; ++i, in += stride)
                out[i] = cfloat(static_cast<int8_t>(in[0]), static_cast<int8_t>(in[1]));
            break;
        case sample_type::cu8:
            // The middle of 0 to 255 is 127.5, so the range becomes -127.5 to 127.5 with no offset
            // of its own.
            for (size_t i = 0; i < count; ++i, in += stride) out[i] = cfloat(in[0] - 127.5f, in[1] - 127.5f);
            break;
    }
    // Conjugating turns the frequency axis around, so a reversed channel comes out with its
    // frequencies rising like the others.
    if (s_.mirrored)
        for (size_t i = 0; i < count; ++i) out[i] = std::conj(out[i]);
}

// Sample numbers count from the start of the stream. The caller must keep first + count within
// nsamples, as the block index below is not checked against the list.
bool stream_reader::read(uint64_t first, size_t count, cfloat* out, std::string& why) {
    if (s_.block_offsets.empty()) {
        const size_t size = static_cast<size_t>(sample_bytes(s_.type));
        if (!read_bytes(s_.byte_offset + first * size, count * size, why)) return false;
        convert(bytes_.data(), count, static_cast<int>(size), out);
        return true;
    }
    // A GUPPI stream: its samples of each block lie together, one time sample per stride.
    size_t done = 0;
    while (done < count) {
        const uint64_t at = first + done;
        const uint64_t b = at / s_.block_samples, t = at % s_.block_samples;
        // Takes what is left of the request or of the block, whichever is less. With blocks of
        // 1000 samples, a read of 300 from sample 900 takes 100 from block 0 and then 200 from
        // block 1.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, s_.block_samples - t));
        const uint64_t offset = s_.block_offsets[static_cast<size_t>(b)] + t * static_cast<uint64_t>(s_.sample_stride);
        // The last sample needs only its own 2 bytes, not a full stride. For the second
        // polarisation, a full stride would reach 2 bytes past the channel and, at the end of the
        // file, fail the read.
        if (!read_bytes(offset, (n - 1) * static_cast<size_t>(s_.sample_stride) + 2, why)) return false;
        convert(bytes_.data(), n, s_.sample_stride, out + done);
        done += n;
    }
    return true;
}
