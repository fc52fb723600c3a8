// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvsplit/split.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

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

// A unit's packed samples of every sub-band as they are quantised, in a file beside the units
// (sub-band i's bytes at i times the unit's bytes), read back when the unit is whole: held in
// memory they would grow as sub-bands times unit length, a GiB for 4096 sub-bands of 2^20.
class unit_spill {
public:
    unit_spill(std::string path, size_t unit_bytes) : path_(std::move(path)), unit_bytes_(unit_bytes) {}
    ~unit_spill() {
        if (file_) std::fclose(file_);
        if (opened_) platform::delete_file(path_.c_str());
    }
    unit_spill(const unit_spill&) = delete;
    unit_spill& operator=(const unit_spill&) = delete;

    // A new file, in place of one a stopped split left.
    bool open(std::string& why) {
        file_ = platform::open_stream(path_.c_str(), "w+b");
        opened_ = file_ != nullptr;
        return file_ || failed("cannot write", why);
    }
    bool write(int subband, size_t at, const unsigned char* bytes, size_t n, std::string& why) {
        if (platform::seek_stream(file_, offset(subband, at)) != 0 || std::fwrite(bytes, 1, n, file_) != n)
            return failed("cannot write", why);
        return true;
    }
    bool read(int subband, std::vector<unsigned char>& out, std::string& why) {
        out.resize(unit_bytes_);
        if (platform::seek_stream(file_, offset(subband, 0)) != 0 ||
            std::fread(out.data(), 1, out.size(), file_) != out.size())
            return failed("cannot read back", why);
        return true;
    }

private:
    uint64_t offset(int subband, size_t at) const { return static_cast<uint64_t>(subband) * unit_bytes_ + at; }
    bool failed(const char* what, std::string& why) const {
        why = std::string(what) + " " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string path_;
    size_t unit_bytes_;
    FILE* file_ = nullptr;
    bool opened_ = false;
};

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

constexpr size_t BAND_BYTES = size_t(128) << 20;  // bank outputs held for the quantiser at most
constexpr size_t RUN_BYTES = size_t(8) << 20;     // input read for one run of the bank, about

// Bank blocks per run: a multiple of its batch of 64 (the bits then do not depend on the run),
// 256 for up to 4096 sub-bands, fewer for wider bands, whose buffers grow with the run.
size_t bank_run(int channels) {
    const size_t fit = RUN_BYTES / (static_cast<size_t>(channels) * sizeof(cfloat)) / 64 * 64;
    return std::max<size_t>(64, std::min<size_t>(256, fit));
}

// The sub-bands whose outputs of one quantiser block are held at once: all of them up to
// BAND_BYTES (4096 sub-bands), more in shares, the bank run again over the block for each.
size_t subbands_per_pass(int channels, int held) {
    const size_t most = held > 0 ? static_cast<size_t>(held) : BAND_BYTES / (QUANT_BLOCK * sizeof(cfloat));
    return std::min(static_cast<size_t>(channels), most);
}

std::string spill_name(const recording& r, const stream& s, const split_options& o, int index) {
    char tail[32];
    std::snprintf(tail, sizeof tail, ".u%04d.spill", index);
    return o.dir + "/" + r.stem + (s.label.empty() ? "" : "." + s.label) + tail;
}

// The filter bank over a stream, read a few blocks at a time, with a sub-band's outputs gathered.
class bank_pass {
public:
    bank_pass(stream_reader& reader, channeliser& bank, const stream_cut& c)
        : reader_(reader), bank_(bank), c_(c), M_(static_cast<uint64_t>(c.channels)), run_(bank_run(c.channels)),
          in_(run_ * M_), out_(run_ * M_) {}

    // The bank as it stands before output g: started again and fed the blocks before it.
    bool prime(uint64_t g, std::string& why) {
        const uint64_t block = g + c_.skip;
        const uint64_t lookback = static_cast<uint64_t>(c_.branches - 1);
        uint64_t b = block > lookback ? block - lookback : 0;
        bank_.reset(b);
        while (b < block) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(run_, block - b));
            if (!reader_.read(b * M_, count * M_, in_.data(), why)) return false;
            bank_.run(in_.data(), count, out_.data());
            b += count;
        }
        return true;
    }
    // Outputs [g, g + count) of sub-bands [i0, i1) into band, each sub-band's QUANT_BLOCK together.
    bool run(uint64_t g, size_t count, size_t i0, size_t i1, cfloat* band, std::string& why) {
        const int channels = c_.channels;
        for (size_t j0 = 0; j0 < count; j0 += run_) {
            const size_t k = std::min(run_, count - j0);
            if (!reader_.read((g + j0 + c_.skip) * M_, k * M_, in_.data(), why)) return false;
            bank_.run(in_.data(), k, out_.data());
            // In tiles of 16 outputs so that the rows read stay in cache.
            for (size_t t0 = 0; t0 < k; t0 += 16)
                for (size_t i = i0; i < i1; ++i) {
                    const size_t ch = static_cast<size_t>((static_cast<int>(i) - channels / 2 + channels) % channels);
                    cfloat* y = band + (i - i0) * QUANT_BLOCK + j0;
                    for (size_t t = t0; t < std::min(k, t0 + 16); ++t) y[t] = out_[t * M_ + ch];
                }
        }
        return true;
    }

private:
    stream_reader& reader_;
    channeliser& bank_;
    const stream_cut& c_;
    const uint64_t M_;
    const size_t run_;
    std::vector<cfloat> in_, out_;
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
    const uint64_t end = (c.units - 1) * c.step + n;  // outputs needed
    // Quantiser blocks start at multiples of QUANT_BLOCK: continue from the one holding the first
    // unit still to write, with the bank primed by the blocks before it.
    const uint64_t from = done * c.step / QUANT_BLOCK * QUANT_BLOCK;
    bank_pass pass(reader, bank, c);
    const size_t group = subbands_per_pass(channels, o.held_subbands);
    if (group == static_cast<size_t>(channels) && !pass.prime(from, why)) return false;

    const size_t unit_bytes = static_cast<size_t>(n / 4);
    std::vector<cfloat> band(QUANT_BLOCK * group);
    std::vector<unsigned char> packed(QUANT_BLOCK / 4);
    std::map<int, std::unique_ptr<unit_spill>> spills;  // the units under way
    int next_unit = done;
    for (uint64_t g = from; g < end;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(QUANT_BLOCK, end - g));
        // The units this block reaches into, a file each from their first block on.
        for (int u = next_unit; u < c.units && u * c.step < g + count; ++u)
            if (!spills.count(u)) {
                spills[u] = std::make_unique<unit_spill>(spill_name(r, s, o, u), unit_bytes);
                if (!spills[u]->open(why)) return false;
            }
        for (size_t i0 = 0; i0 < static_cast<size_t>(channels); i0 += group) {
            const size_t i1 = std::min(static_cast<size_t>(channels), i0 + group);
            // More sub-bands than one pass holds: the bank again over the block for each share.
            if (group < static_cast<size_t>(channels) && !pass.prime(g, why)) return false;
            if (!pass.run(g, count, i0, i1, band.data(), why)) return false;
            for (size_t i = i0; i < i1; ++i) {
                cfloat* y = band.data() + (i - i0) * QUANT_BLOCK;
                quantise_block(y, count, measure_block(y, count), turn, g, packed.data());
                for (auto& [u, spill] : spills) {
                    const uint64_t first = std::max<uint64_t>(g, u * c.step);
                    const uint64_t last = std::min<uint64_t>(g + count, u * c.step + n);
                    if (first < last &&
                        !spill->write(static_cast<int>(i), static_cast<size_t>((first - u * c.step) / 4),
                                      packed.data() + (first - g) / 4, static_cast<size_t>((last - first) / 4), why))
                        return false;
                }
            }
        }
        g += count;
        progress.show(static_cast<size_t>(stream_index), r.streams.size(), static_cast<double>(g) / end);
        while (next_unit < c.units && next_unit * c.step + n <= g) {
            std::vector<unit_info> written;
            unit_spill& spill = *spills[next_unit];
            for (int i = 0; i < channels; ++i) {
                const unit_info info = describe_unit(r, s, stream_index, c, o, turn, i, next_unit);
                std::vector<unsigned char> data;
                if (!spill.read(i, data, why)) return false;
                const workunit_header h = unit_header(preset_header, r, s, info, o.samples, facts);
                // To a temporary name, renamed when whole: a stopped split leaves no half unit.
                if (!write_whole_file("zvsplit", o.dir + "/" + info.file, unit_text(h, std::move(data)))) {
                    why.clear();  // said
                    return false;
                }
                written.push_back(info);
                ++counts.written;
            }
            spills.erase(next_unit);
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
