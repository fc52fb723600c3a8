// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/split.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/platform.h"
#include "support/tool_output.h"
#include "zvsplit/channeliser.h"
#include "zvsplit/quantiser.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
constexpr size_t MAX_NAME = 63;
constexpr double MANIFEST_PERIOD = 2.0;  // [s] between rewrites of the manifest in a long split

std::string unit_name(const recording& r, const stream& s, int subband, int index) {
    char tail[48];
    std::snprintf(tail, sizeof tail, ".sb%04d.u%04d", subband, index);
    std::string label = s.label.empty() ? "" : "." + s.label;
    std::string stem = r.stem;
    const size_t room = MAX_NAME - std::min(MAX_NAME, label.size() + std::strlen(tail));
    if (stem.size() > room) stem.resize(room);
    return stem + label + tail;
}

// Everything about one stream's cut: its sub-bands, the channeliser's delay, its units.
struct stream_cut {
    int channels = 1;
    int branches = 1;
    uint64_t skip = 0;    // outputs of the bank before the first whole one (its start-up)
    double delay = 0.0;   // input samples
    uint64_t outputs = 0; // whole outputs per sub-band after the start-up
    uint64_t step = 0;    // samples from one unit's start to the next
    int units = 0;        // whole units per sub-band
};

stream_cut cut_of(const stream& s, const split_options& o, const channeliser& bank) {
    stream_cut c;
    c.channels = bank.channels();
    c.branches = bank.branches();
    c.delay = bank.delay();
    c.skip = c.delay > 0 ? static_cast<uint64_t>(std::ceil(c.delay / c.channels)) : 0;
    const uint64_t blocks = s.nsamples / static_cast<uint64_t>(c.channels);
    c.outputs = blocks > c.skip ? blocks - c.skip : 0;
    c.step = static_cast<uint64_t>(o.samples - o.overlap);
    const uint64_t n = static_cast<uint64_t>(o.samples);
    c.units = c.outputs >= n ? static_cast<int>((c.outputs - n) / c.step + 1) : 0;
    return c;
}

unit_info describe_unit(const recording& r, const stream& s, int stream_index, const stream_cut& c,
                        const split_options& o, const band_turn& turn, int i, int u) {
    unit_info info;
    info.subband = s.band_index * c.channels + i;
    info.name = unit_name(r, s, info.subband, u);
    info.file = info.name + ".zvn";
    info.stream = s.label;
    info.stream_index = stream_index;
    info.time_index = u;
    info.rate = o.subband_rate;
    info.centre = s.centre + (i - (c.channels - 1) / 2.0) * o.subband_rate;
    info.base = info.centre + turn.base_offset() * o.subband_rate;
    // Output g of a sub-band stands for input sample (g + skip) M - delay.
    const double first = static_cast<double>((u * c.step + c.skip) * static_cast<uint64_t>(c.channels)) - c.delay;
    info.start_jd = s.start_jd + first / s.rate / SECONDS_PER_DAY;
    info.duration = o.samples / o.subband_rate;
    const track_point p = position_at(s.track, info.start_jd);
    info.ra = std::fmod(p.ra, 24.0);
    info.dec = p.dec;
    info.channel = s.channel;
    info.polarisation = s.polarisation;
    return info;
}

// The units of a stream that the manifest lists for every sub-band, counted from the first.
int units_done(const manifest& m, const std::string& dir, const stream& s, int stream_index, int channels) {
    std::map<int, int> per_index;
    for (const unit_info& u : m.units)
        if (u.stream_index == stream_index && u.stream == s.label &&
            platform::path_exists((dir + "/" + u.file).c_str()))
            ++per_index[u.time_index];
    int done = 0;
    while (per_index.count(done) && per_index[done] == channels) ++done;
    return done;
}

// Copies n bytes between flat and a ring of size bytes at position at: into the ring, or out of it.
void ring_copy(unsigned char* flat, size_t n, unsigned char* ring, size_t size, size_t at, bool into) {
    const size_t first = std::min(n, size - at);
    if (into) {
        std::memcpy(ring + at, flat, first);
        std::memcpy(ring, flat + first, n - first);
    } else {
        std::memcpy(flat, ring + at, first);
        std::memcpy(flat + first, ring, n - first);
    }
}

class progress_line {
public:
    explicit progress_line(bool on) : on_(on), last_(platform::wall_seconds()) {}
    void show(size_t stream, size_t streams, double fraction) {
        if (!on_) return;
        const double now = platform::wall_seconds();
        if (now - last_ < 0.25) return;
        last_ = now;
        std::fprintf(stderr, "\rzvsplit: stream %zu of %zu, %5.1f %%", stream + 1, streams, 100.0 * fraction);
        shown_ = true;
    }
    void done() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", 40, "");
        shown_ = false;
    }

private:
    bool on_;
    double last_;
    bool shown_ = false;
};

class manifest_keeper {
public:
    manifest_keeper(const std::string& dir, manifest& m) : dir_(dir), m_(m), last_(platform::wall_seconds()) {}
    bool add(const std::vector<unit_info>& units, std::string& why) {
        m_.units.insert(m_.units.end(), units.begin(), units.end());
        const double now = platform::wall_seconds();
        // A rewrite at most every MANIFEST_PERIOD: units written after it are written again
        // by a split started again, with the same bits.
        if (now - last_ < MANIFEST_PERIOD) return true;
        last_ = now;
        return write_manifest(dir_, m_, why);
    }
    bool flush(std::string& why) { return write_manifest(dir_, m_, why); }

private:
    const std::string& dir_;
    manifest& m_;
    double last_;
};

bool split_stream(const recording& r, int stream_index, const workunit_header& preset_header,
                  const split_options& o, manifest& m, manifest_keeper& keeper, progress_line& progress,
                  split_counts& counts, std::string& why) {
    const stream& s = r.streams[static_cast<size_t>(stream_index)];
    const int channels = subbands_of(s.rate, o.subband_rate);
    channeliser bank(channels);
    const stream_cut c = cut_of(s, o, bank);
    const band_turn turn(preset_header.group_info.splitter_cfg.ifft_len);
    split_facts facts;
    facts.channels = channels;
    facts.ifft_len = preset_header.group_info.splitter_cfg.ifft_len;
    const uint64_t n = static_cast<uint64_t>(o.samples);
    const double tail = c.units > 0 ? (c.outputs - ((c.units - 1) * c.step + n)) / o.subband_rate
                                    : c.outputs / o.subband_rate;
    counts.left_out = std::max(counts.left_out, tail);

    const int done = units_done(m, o.dir, s, stream_index, channels);
    counts.kept += done * channels;
    if (done >= c.units) return true;
    // Units are kept drop by drop: what the manifest lists beyond the whole ones is written again.
    m.units.erase(std::remove_if(m.units.begin(), m.units.end(),
                                 [&](const unit_info& u) {
                                     return u.stream_index == stream_index && u.stream == s.label &&
                                            u.time_index >= done;
                                 }),
                  m.units.end());

    stream_reader reader(r, s);
    if (!reader.ok()) {
        why = r.data_path + ": cannot read it: " + std::strerror(errno);
        return false;
    }
    const uint64_t M = static_cast<uint64_t>(channels);
    const uint64_t end = (c.units - 1) * c.step + n;  // outputs needed
    // Quantiser blocks start at multiples of QUANT_BLOCK: continue from the one holding the first
    // unit still to write, with the bank primed by the blocks before it.
    const uint64_t from = done * c.step / QUANT_BLOCK * QUANT_BLOCK;
    const uint64_t prime_end = from + c.skip;  // bank block of output `from`
    const uint64_t prime_start = prime_end > static_cast<uint64_t>(c.branches - 1) ? prime_end - (c.branches - 1) : 0;

    std::vector<cfloat> in(QUANT_BLOCK * M), out(QUANT_BLOCK * M), band(QUANT_BLOCK * M);
    bank.reset(prime_start);
    for (uint64_t b = prime_start; b < prime_end;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(QUANT_BLOCK, prime_end - b));
        if (!reader.read(b * M, count * M, in.data(), why)) return false;
        bank.run(in.data(), count, out.data());
        b += count;
    }

    const size_t ring_bytes = static_cast<size_t>((n + QUANT_BLOCK) / 4);
    std::vector<unsigned char> rings(ring_bytes * M);
    std::vector<unsigned char> packed(QUANT_BLOCK / 4);
    int next_unit = done;
    for (uint64_t g = from; g < end;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(QUANT_BLOCK, end - g));
        if (!reader.read((g + c.skip) * M, count * M, in.data(), why)) return false;
        bank.run(in.data(), count, out.data());
        // Each sub-band's samples together, in tiles of 16 outputs so that the rows read stay in cache.
        for (size_t j0 = 0; j0 < count; j0 += 16)
            for (int i = 0; i < channels; ++i) {
                const size_t k = static_cast<size_t>((i - channels / 2 + channels) % channels);
                cfloat* y = band.data() + static_cast<size_t>(i) * QUANT_BLOCK;
                for (size_t j = j0; j < std::min(count, j0 + 16); ++j) y[j] = out[j * M + k];
            }
        for (int i = 0; i < channels; ++i) {
            cfloat* y = band.data() + static_cast<size_t>(i) * QUANT_BLOCK;
            quantise_block(y, count, measure_block(y, count), turn, g, packed.data());
            ring_copy(packed.data(), count / 4, rings.data() + static_cast<size_t>(i) * ring_bytes, ring_bytes,
                      static_cast<size_t>(g / 4 % ring_bytes), true);
        }
        g += count;
        progress.show(static_cast<size_t>(stream_index), r.streams.size(), static_cast<double>(g) / end);
        while (next_unit < c.units && next_unit * c.step + n <= g) {
            std::vector<unit_info> written;
            const uint64_t first_byte = next_unit * c.step / 4;
            for (int i = 0; i < channels; ++i) {
                const unit_info info = describe_unit(r, s, stream_index, c, o, turn, i, next_unit);
                unsigned char* ring = rings.data() + static_cast<size_t>(i) * ring_bytes;
                std::vector<unsigned char> data(static_cast<size_t>(n / 4));
                ring_copy(data.data(), data.size(), ring, ring_bytes,
                          static_cast<size_t>(first_byte % ring_bytes), false);
                const workunit_header h = unit_header(preset_header, r, s, info, o.samples, facts);
                // To a temporary name, renamed when whole: a stopped split leaves no half unit.
                if (!write_whole_file("zvsplit", o.dir + "/" + info.file, unit_text(h, std::move(data)))) {
                    why.clear();  // said
                    return false;
                }
                written.push_back(info);
                ++counts.written;
            }
            if (!keeper.add(written, why)) return false;
            ++next_unit;
        }
    }
    return true;
}

}  // namespace

int subbands_of(double rate, double subband_rate) {
    if (!(rate > 0) || !(subband_rate > 0)) return 0;
    const double ratio = rate / subband_rate;
    const double whole = std::round(ratio);
    if (whole < 1 || std::fabs(ratio - whole) > 1e-9 * whole || whole > 1 << 20) return 0;
    return static_cast<int>(whole);
}

bool split_recording(const recording& r, const workunit_header& preset_header, const split_options& o, manifest& m,
                     split_counts& counts, std::string& why) {
    manifest_keeper keeper(o.dir, m);
    progress_line progress(o.progress);
    for (size_t i = 0; i < r.streams.size(); ++i)
        if (!split_stream(r, static_cast<int>(i), preset_header, o, m, keeper, progress, counts, why)) {
            progress.done();
            std::string ignored;
            keeper.flush(ignored);
            return false;
        }
    progress.done();
    return keeper.flush(why);
}
