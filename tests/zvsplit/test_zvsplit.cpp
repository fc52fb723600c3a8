// SPDX-License-Identifier: GPL-3.0-or-later
// zvsplit as its users run it: every input type and byte order to the same units, SigMF
// captures each on its own, headers and manifest, refusals of bad input with nothing left
// behind, and a split started again that continues where the last one stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/header_records.h"
#include "records/record.h"
#include "platform/platform.h"
#include "test_support.h"
#include "zvgen/presets.h"
#include "zvsplit/split.h"

namespace {

// M sub-bands of this width make the 39062.5 Hz that the tests give as the recording's rate. Most
// runs name no --subband-rate, so the value has to equal the program's default, the 9765.625 Hz
// that its message about a rate of 30000 Hz quotes.
constexpr double SUBBAND = 9765.625;
constexpr int M = 4;
// Output samples per unit and sub-band. Two bits hold one complex sample, so a unit's data takes
// 8192 / 4 = 2048 bytes, and one unit uses up M * 8192 = 32768 input samples.
constexpr int UNIT = 8192;

// Owns a temporary directory for the length of a test and removes the whole tree at the end, also
// when an ASSERT leaves the test early. The program runs with this directory as its current one,
// so the tests pass bare file names and the messages they compare hold no temporary path.
class scratch {
public:
    scratch() : dir(test_support::make_temp_dir("zvsplit_test")) {}
    ~scratch() {
        if (!dir.empty()) test_support::remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string read(const std::string& name) const { return test_support::read_file(path(name)); }
    void write(const std::string& name, const std::string& text) const { test_support::write_file(path(name), text); }
    // The arguments go through the shell as one string, so spaces separate them and quoting
    // follows the shell's rules. The result is the program's exit status: the tests expect 0 for
    // success, 1 for bad input and 2 for a bad command line.
    int zvsplit(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) const {
        test_support::run_result r =
            test_support::run_program(dir, {"/bin/sh", "-c", std::string(ZVSPLIT_BIN) + " " + args});
        if (out) *out = r.out;
        if (err) *err = r.err;
        return r.status;
    }
    // Throws when the text is not JSON, so the callers check the exit status of the split first.
    nlohmann::json manifest(const std::string& sub) const { return nlohmann::json::parse(read(sub + "/manifest.json")); }
    std::string dir;
};

// Integer-valued noise with a tone, small enough for every type to hold exactly.
std::vector<int> sample_values(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g(0.0, 20.0);
    // Two values per complex sample, real part first. Noise of sigma 20 plus an amplitude of 10
    // stays within the range of int8 up to nearly six sigma, and with 128 added within that of
    // uint8.
    std::vector<int> v(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // At 0.3 of the input rate the tone lies in the highest of four sub-bands, which spans
        // 0.25 to 0.5.
        const double ph = 2 * M_PI * 0.3 * static_cast<double>(i);
        v[2 * i] = static_cast<int>(std::lround(g(gen) + 10 * std::cos(ph)));
        v[2 * i + 1] = static_cast<int>(std::lround(g(gen) + 10 * std::sin(ph)));
    }
    return v;
}

// Writes the same numbers, unscaled, in each sample type, so that a difference between two splits
// can come only from how the input was read. The bytes are made with shifts, which keeps the files
// the same on a host of either byte order. A type not named in the branches comes out as cf32_le.
std::string encode(const std::vector<int>& v, const std::string& type) {
    std::string out;
    for (int x : v) {
        if (type == "ci8") {
            out += static_cast<char>(static_cast<int8_t>(x));
        } else if (type == "cu8") {
            // Unsigned samples have their zero at 128: -3 is stored as 125.
            out += static_cast<char>(static_cast<uint8_t>(x + 128));
        } else if (type == "ci16_le" || type == "ci16_be") {
            const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(x));
            const char b[2] = {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
            if (type == "ci16_le") out.append({b[0], b[1]});
            else out.append({b[1], b[0]});
        } else {
            const float f = static_cast<float>(x);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            for (int i = 0; i < 4; ++i) {
                // Big-endian takes the top byte first (shifts 24, 16, 8, 0), little-endian the
                // lowest (0, 8, 16, 24). 1.0f is 0x3f800000 and so becomes 3f 80 00 00 or 00 00 80
                // 3f.
                const int shift = type == "cf32_be" ? 24 - 8 * i : 8 * i;
                out += static_cast<char>((u >> shift) & 0xff);
            }
        }
    }
    return out;
}

// The captures go between the brackets as they are: one JSON object, or several joined by commas.
// The rate is fixed at M * SUBBAND.
std::string sigmf_meta(const std::string& type, const std::string& captures) {
    return R"({"global": {"core:datatype": ")" + type + R"(", "core:sample_rate": 39062.5, "core:version": "1.0.0",
  "core:hw": "test dish", "zelvane:ra": 5.5, "zelvane:dec": -30.25, "zelvane:source": "test source"},
 "captures": [)" + captures + "], \"annotations\": []}";
}

const char* const ONE_CAPTURE = R"({"core:sample_start": 0, "core:frequency": 1.42e9, "core:datetime": "2024-03-01T12:00:00Z"})";

// The data section of a unit: everything after its header.
std::string data_of(const std::string& unit) {
    // The closing tag stays in the result, which therefore exceeds the packed samples in size.
    // Headers differ between runs, in the unit's name for one, so only this part can be compared.
    // A unit without the tag gives an empty string, which the size check on the reference catches.
    const size_t at = unit.find("</workunit_header>");
    return at == std::string::npos ? "" : unit.substr(at);
}

workunit_header header_of(const std::string& unit) {
    workunit_header h;
    parse(h, unit, "workunit_header");
    return h;
}

TEST(Zvsplit, EveryTypeAndByteOrderGivesTheSameUnits) {
    scratch s;
    // Two units per sub-band and 4096 input samples more, that is 1024 outputs to spare for the
    // start of the filter bank.
    const std::vector<int> v = sample_values(M * UNIT * 2 + 4096, 1);
    const std::string common = " --preset tiny --samples 8192";
    // The same rate, frequency, start and pointing as sigmf_meta and ONE_CAPTURE hold, so the raw
    // and the SigMF runs describe one recording.
    const std::string raw = " --rate 39062.5 --freq 1.42e9 --start 2024-03-01T12:00:00Z --ra 5.5 --dec -30.25";
    s.write("rec.cf32", encode(v, "cf32_le"));
    ASSERT_EQ(s.zvsplit("rec.cf32 -o raw_cf32" + common + raw), 0);
    s.write("rec.ci8", encode(v, "ci8"));
    ASSERT_EQ(s.zvsplit("rec.ci8 -o raw_ci8" + common + raw), 0);
    ASSERT_EQ(mkdir(s.path("in").c_str(), 0755), 0);
    s.write("in/rec", encode(v, "ci16_le"));  // a name that says nothing
    ASSERT_EQ(s.zvsplit("in/rec --format ci16 -o raw_ci16" + common + raw), 0);
    for (const char* type : {"cf32_le", "cf32_be", "ci16_le", "ci16_be", "ci8"}) {
        const std::string name = std::string("s_") + type;
        s.write(name + ".sigmf-meta", sigmf_meta(type, ONE_CAPTURE));
        s.write(name + ".sigmf-data", encode(v, type));
        ASSERT_EQ(s.zvsplit(name + ".sigmf-meta -o " + name + common), 0) << type;
    }
    // The raw cf32 split is the reference that the others are compared with, unit by unit.
    const nlohmann::json m = s.manifest("raw_cf32");
    ASSERT_EQ(m["units"].size(), static_cast<size_t>(2 * M));
    for (const nlohmann::json& u : m["units"]) {
        const std::string file = u["file"];
        const std::string reference = data_of(s.read("raw_cf32/" + file));
        ASSERT_GT(reference.size(), static_cast<size_t>(UNIT / 4));
        // The raw inputs all have the stem "rec", for in/rec too since its directory is no part of
        // the unit's name, so the files are called the same in each directory.
        for (const char* other : {"raw_ci8", "raw_ci16"})
            EXPECT_TRUE(data_of(s.read(std::string(other) + "/" + file)) == reference) << other << " " << file;
        for (const char* other : {"s_cf32_le", "s_cf32_be", "s_ci16_le", "s_ci16_be", "s_ci8"}) {
            const std::string renamed = std::string(other) + file.substr(3);  // rec.sb... as s_TYPE.sb...
            EXPECT_TRUE(data_of(s.read(std::string(other) + "/" + renamed)) == reference) << other << " " << file;
        }
    }
    // cu8 differs by its half-step offset, which the quantiser's mean removes.
    s.write("rec.cu8", encode(v, "cu8"));
    ASSERT_EQ(s.zvsplit("rec.cu8 -o raw_cu8" + common + raw), 0);
    // For cu8 the test compares the number of units, not their bits.
    EXPECT_EQ(s.manifest("raw_cu8")["units"].size(), static_cast<size_t>(2 * M));
}

TEST(Zvsplit, HeadersAndManifestDescribeEachUnit) {
    scratch s;
    // Capture 0 has 40000 samples, or 10000 outputs per sub-band: one unit of 8192. Capture 1 has
    // the other 70000, or 17500 outputs: two units. Over four sub-bands that makes 4 + 8 = 12.
    const std::vector<int> v = sample_values(110000, 2);
    // Two captures: the second 40 kHz higher and an hour later, at sample 40000.
    const std::string captures = std::string(ONE_CAPTURE) +
                                 R"(, {"core:sample_start": 40000, "core:frequency": 1.42004e9, "core:datetime": "2024-03-01T13:00:00.5Z"})";
    s.write("two.sigmf-meta", sigmf_meta("ci16_le", captures));
    s.write("two.sigmf-data", encode(v, "ci16_le"));
    std::string out, err;
    // The input is named by its stem alone, and the program finds the .sigmf-meta and .sigmf-data
    // files itself.
    ASSERT_EQ(s.zvsplit("two -o units --preset tiny --samples 8192", &out, &err), 0) << err;
    EXPECT_EQ(out, "zvsplit: 12 units written (2 streams) in units\n");
    const nlohmann::json m = s.manifest("units");
    ASSERT_EQ(m["units"].size(), 12u);  // capture 0: 4 sub-bands x 1 unit; capture 1: x 2
    // The manifest runs through the sub-bands of one unit before it goes on to the next. Entries 0
    // to 3 are capture 0, entry 4 is sub-band 0 of capture 1's first unit, and entry 5 its
    // sub-band 1.
    const nlohmann::json& u = m["units"][5];
    EXPECT_EQ(u["file"], "two.c1.sb0001.u0000.zvn");
    EXPECT_EQ(u["stream"], "c1");
    EXPECT_EQ(u["subband"], 1);
    EXPECT_EQ(u["source"], "test source");
    // Four sub-bands tile the capture's band: the second from the bottom ends at its centre.
    EXPECT_DOUBLE_EQ(u["centre"].get<double>(), 1.42004e9 - 0.5 * SUBBAND);
    // Sub-band n starts at the capture's centre + (n - 2) * SUBBAND, which for n = 1 is one
    // sub-band below the centre.
    EXPECT_DOUBLE_EQ(u["sky_frequency_low"].get<double>(), 1.42004e9 - SUBBAND);
    EXPECT_DOUBLE_EQ(u["sky_frequency_high"].get<double>(), 1.42004e9);
    EXPECT_DOUBLE_EQ(u["duration"].get<double>(), UNIT / SUBBAND);
    // The first output stands for an input sample within one block of the capture's start.
    const double jd = 2460371.0 + (3600.5) / 86400.0;
    // Julian days begin at noon, so 2460371.0 is 12:00 on 2024-03-01 and the capture starts 3600.5
    // s later. The tolerance is one block of four input samples, 102.4 microseconds, in days.
    EXPECT_NEAR(u["start"].get<double>(), jd, 4.0 / 39062.5 / 86400.0);

    const workunit_header h = header_of(s.read("units/two.c1.sb0001.u0000.zvn"));
    EXPECT_STREQ(h.name, "two.c1.sb0001.u0000");
    EXPECT_EQ(h.subband_desc.number, 1);
    EXPECT_DOUBLE_EQ(h.subband_desc.center, 1.42004e9 - 0.5 * SUBBAND);
    // The base is the centre of the lowest of the eight ifft_len channels: (L - 1) / (2 L) = 7/16
    // of the sub-band below its centre for L = 8.
    EXPECT_NEAR(h.subband_desc.base, 1.42004e9 - 0.5 * SUBBAND - 7.0 / 16 * SUBBAND, 1e-3);
    EXPECT_DOUBLE_EQ(h.subband_desc.sample_rate, SUBBAND);
    const workunit_grp& g = h.group_info;
    EXPECT_EQ(g.data_desc.nsamples, UNIT);
    EXPECT_NEAR(g.data_desc.time_recorded_jd, u["start"].get<double>(), 1e-7);  // as the header prints it
    // The text form has whole seconds, so the capture's half second does not show in it.
    EXPECT_STREQ(g.data_desc.time_recorded, "Fri Mar  1 13:00:00 2024");
    ASSERT_EQ(g.data_desc.coords.size(), 11u);
    EXPECT_DOUBLE_EQ(g.data_desc.coords[0].ra, 5.5);
    EXPECT_DOUBLE_EQ(g.data_desc.coords[10].dec, -30.25);
    // A pointing that stays put moves one beam width, the least the program plans for.
    EXPECT_DOUBLE_EQ(g.data_desc.true_angle_range, g.receiver_cfg.beam_width);
    // The group's name is the source's (a reader of the record finds the tape's name first).
    EXPECT_NE(s.read("units/two.c1.sb0001.u0000.zvn").find("<name>test source</name>"), std::string::npos);
    EXPECT_STREQ(g.receiver_cfg.name, "test dish");
    // The receiver's frequency is the centre of the capture's whole band, while subband_desc has
    // that of the sub-band.
    EXPECT_DOUBLE_EQ(g.receiver_cfg.center_freq, 1.42004e9);
    EXPECT_STREQ(g.recorder_cfg.name, "SigMF ci16_le");
    // The samples as the unit holds them, one bit for each of the real and imaginary parts,
    // although the recording had 16 for each.
    EXPECT_EQ(g.recorder_cfg.bits_per_sample, 2);
    EXPECT_DOUBLE_EQ(g.recorder_cfg.sample_rate, 39062.5);
    EXPECT_STREQ(g.splitter_cfg.data_type, "encoded");
    EXPECT_EQ(g.splitter_cfg.fft_len, M);
    EXPECT_EQ(g.splitter_cfg.ifft_len, 8);
    EXPECT_EQ(g.analysis_cfg.chirps.size(), 2u);  // the tiny preset's
}

// A GUPPI RAW header of two channels of two polarisations, with or without its END card (and
// with a PKTIDX when one is given).
std::string guppi_header(long blocsize, bool end, long pktidx = -1) {
    // A header is a run of 80-character cards with nothing between them: the key padded to eight,
    // "= ", the value, then blanks. Without PKTIDX and END there are nine cards, so the header
    // ends at byte 720, the position that the missing END test expects in its message.
    std::string h;
    auto card = [&](const std::string& key, const std::string& value) {
        std::string c = key;
        c.resize(8, ' ');
        c += "= " + value;
        c.resize(80, ' ');
        h += c;
    };
    card("OBSNCHAN", "2");
    card("NPOL", "4");
    card("NBITS", "8");
    card("OBSFREQ", "1420.0");
    card("OBSBW", "0.0390625");
    // The time sample of one channel: 39062.5 Hz over two channels is 19531.25 Hz, whose inverse
    // is 5.12E-05 s. The three values have to be changed together.
    card("TBIN", "5.12E-05");
    card("BLOCSIZE", std::to_string(blocsize));
    // MJD 60370 and 43200 s are noon on 2024-03-01, Julian date 2460371.0.
    card("STT_IMJD", "60370");
    card("STT_SMJD", "43200");
    if (pktidx >= 0) card("PKTIDX", std::to_string(pktidx));
    if (end) h += "END" + std::string(77, ' ');
    return h;
}

// Blocks the recorder dropped: the units end before the gap and those after it start at its
// end, as PKTIDX tells, with no unit across it.
TEST(Zvsplit, AGuppiGapEndsTheUnitsAndTheNextStartAfterIt) {
    scratch s;
    // Time samples per block. Each takes 2 channels * 2 polarisations * 2 bytes = 8 bytes, hence
    // the BLOCSIZE of ntime * 8 and the 4 * ntime complex values below.
    const long ntime = 16384;
    std::string file;
    unsigned seed = 10;
    // PKTIDX grows by 10 per block, so 130 where 120 was due means one block missing. Each block
    // has its own seed and thus its own noise.
    for (long pktidx : {100, 110, 130, 140})
        file += guppi_header(ntime * 8, true, pktidx) + encode(sample_values(4 * ntime, seed++), "ci8");
    s.write("g.raw", file);
    std::string out, err;
    ASSERT_EQ(s.zvsplit("g.raw --preset tiny --samples 4096 --pol 0 -o units", &out, &err), 0) << err;
    // Compares the first line of the error output alone; more may follow it.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "zvsplit: g.raw: PKTIDX jumps from 110 to 130 at block 2, the time of 1 block missing: the units end "
              "before the gap, and those after it (labels .r1) start at its end\n");
    const nlohmann::json m = s.manifest("units");
    // Per channel and run two blocks: 32768 samples, 16384 outputs less the bank's start, 3 units.
    std::map<std::string, std::vector<nlohmann::json>> by_stream;
    // Units keep the manifest's order within a stream, so the first entry is the earliest and the
    // last one belongs to the latest unit.
    for (const nlohmann::json& u : m["units"]) by_stream[u["stream"]].push_back(u);
    // Two channels, each with a run before and a run after the gap; --pol 0 leaves out the second
    // polarisation.
    ASSERT_EQ(by_stream.size(), 4u);
    for (const char* ch : {"ch000.p0", "ch001.p0"}) {
        const std::vector<nlohmann::json>& before = by_stream[ch];
        const std::vector<nlohmann::json>& after = by_stream[std::string(ch) + ".r1"];
        // A channel of 19531.25 Hz holds two sub-bands, each with three units.
        ASSERT_EQ(before.size(), 2u * 3) << ch;
        ASSERT_EQ(after.size(), 2u * 3) << ch;
        const double gap = (after[0]["start"].get<double>() - before[0]["start"].get<double>()) * 86400;
        // Both runs lose the same time to the start of the bank, so their first units are apart by
        // two recorded blocks and the missing one: 3 * 16384 * 5.12e-5 = 2.517 s.
        EXPECT_NEAR(gap, 3 * ntime * 5.12e-5, 1e-4) << ch;
        // The last unit before the gap ends inside the blocks before it.
        const double end = (before.back()["start"].get<double>() - before[0]["start"].get<double>()) * 86400 +
                           before.back()["duration"].get<double>();
        EXPECT_LE(end, 2 * ntime * 5.12e-5) << ch;
        const workunit_header h = header_of(s.read("units/" + after[0]["file"].get<std::string>()));
        EXPECT_NEAR(h.group_info.data_desc.time_recorded_jd, after[0]["start"].get<double>(), 1e-7);  // as the header holds it
    }
}

// A track from the command line: each unit lists eleven positions over its span, interpolated
// between the file's lines (through 0 h the shorter way); bad files are refused before anything
// is written.
TEST(Zvsplit, APositionsFileGivesEachUnitItsTrack) {
    scratch s;
    s.write("rec.ci8", encode(sample_values(M * (2 * UNIT + 64), 6), "ci8"));
    const double jd0 = 2460371.0, day = 86400;
    // The lines mix Julian dates with an ISO time, commas with blanks, and comments with an empty
    // line, so one good file covers the accepted forms. Their times are -10, 1 and 100 s from the
    // start.
    s.write("pos.txt", "# time, ra, dec\n"
                       "2460370.9998842593 23.999 10  # 10 s before the start\n"
                       "\n"
                       "2024-03-01T12:00:01Z, 0.001, 11\n"
                       "2460371.0011574074 0.002 20\n");
    // The track as the test expects it, in seconds from the start, with the right ascension
    // carried on past 24 h so that plain linear interpolation takes the shorter way. At 0 s it
    // gives 23.999 + 10/11 * 0.002 = 24.0008, or 0.0008 h; the longer way would give about 2.2 h.
    const double t[] = {-10, 1, 100}, ra[] = {23.999, 24.001, 24.002}, dec[] = {10, 11, 20};
    const std::string raw = "rec.ci8 --rate 39062.5 --freq 1.42e9 --start 2460371 --preset tiny --samples 8192 ";
    std::string out, err;
    ASSERT_EQ(s.zvsplit(raw + "--positions pos.txt -o units", &out, &err), 0) << err;
    const nlohmann::json m = s.manifest("units");
    ASSERT_EQ(m["units"].size(), 2u * M);
    for (const nlohmann::json& u : m["units"]) {
        const data_description_t d = header_of(s.read("units/" + u["file"].get<std::string>())).group_info.data_desc;
        ASSERT_EQ(d.coords.size(), 11u);
        for (size_t k = 0; k < d.coords.size(); ++k) {
            // Eleven positions make ten equal steps, so the last one lies at the unit's end.
            const double jd = u["start"].get<double>() + k * u["duration"].get<double>() / 10 / day;
            const double at = (jd - jd0) * day;
            // A unit lasts 0.84 s, so the second runs from about 0.84 to 1.68 s and has positions
            // on both sides of the file's line at 1 s, where the slope changes.
            const int i = at < t[1] ? 0 : 1;
            const double f = (at - t[i]) / (t[i + 1] - t[i]);
            EXPECT_NEAR(d.coords[k].time, jd, 1e-7) << k;
            EXPECT_NEAR(d.coords[k].ra, std::fmod(ra[i] + f * (ra[i + 1] - ra[i]), 24.0), 1e-6) << u["file"] << k;
            EXPECT_NEAR(d.coords[k].dec, dec[i] + f * (dec[i + 1] - dec[i]), 1e-6) << u["file"] << k;
        }
        EXPECT_NEAR(u["ra"].get<double>(), d.coords[0].ra, 1e-6);
    }
    struct row {
        std::string text, args, message;
        int status;
    };
    // The line numbers in the messages count from 1. The last row has a good file but clashing
    // options, which is a usage error and so has status 2.
    const std::vector<row> rows = {
        {"2460371 5.5\n", "", "zvsplit: p.txt:1: wants TIME RA DEC (an ISO 8601 UTC time or a Julian date, hours, "
                              "degrees)\n", 1},
        {"2460371 5.5 10\nnoon 5.5 10\n", "", "zvsplit: p.txt:2: wants TIME RA DEC (an ISO 8601 UTC time or a "
                                              "Julian date, hours, degrees)\n", 1},
        {"2460371 5.5 10\n2460370 5.5 10\n", "", "zvsplit: p.txt:2: its time is not after the line before\n", 1},
        {"2460371 24 10\n", "", "zvsplit: p.txt:1: RA wants hours from 0 to 24 and DEC degrees from -90 to 90\n", 1},
        {"# none\n\n", "", "zvsplit: p.txt: no position in it\n", 1},
        {"2460371 5.5 10\n", "--dec 3 ", "zvsplit: --positions gives the whole track: not with --ra, --dec or "
                                         "--drift (see zvsplit --help)\n", 2},
    };
    for (const row& r : rows) {
        s.write("p.txt", r.text);
        EXPECT_EQ(s.zvsplit(raw + r.args + "--positions p.txt -o refused", &out, &err), r.status) << r.text;
        EXPECT_EQ(err, r.message) << r.text;
        // The output directory must not even have been created.
        EXPECT_FALSE(test_support::file_exists(s.path("refused"))) << r.text;
    }
    EXPECT_EQ(s.zvsplit(raw + "--positions none.txt -o refused", &out, &err), 1);
    EXPECT_EQ(err, "zvsplit: none.txt: cannot read it: No such file or directory\n");
}

TEST(Zvsplit, ADriftScanMovesAtTheSiderealRate) {
    scratch s;
    // One unit of 262144 outputs per sub-band, 26.8 s, long enough for the drift to stand well
    // clear of the tolerances.
    s.write("rec.ci8", encode(sample_values(M * (262144 + 64), 4), "ci8"));
    ASSERT_EQ(s.zvsplit("rec.ci8 --rate 39062.5 --freq 1.42e9 --start 2460371 --ra 23.9999 --dec 0 --drift "
                        "--preset tiny --samples 262144 -o units"),
              0);
    const workunit_header h = header_of(s.read("units/rec.sb0002.u0000.zvn"));
    const data_description_t& d = h.group_info.data_desc;
    const double seconds = 262144 / SUBBAND;
    // 15.04 degrees an hour at the equator, past 24 h of right ascension into the next day's.
    EXPECT_NEAR(d.true_angle_range, seconds * 15.0 * 1.00273790935 / 3600, 1e-5);
    EXPECT_NEAR(d.coords.front().ra, 23.9999, 1e-5);
    // The start lies 0.0001 h below 24 h and the unit drifts 0.0075 h, so the right ascension
    // wraps within it and ends near 0.0074 h.
    EXPECT_NEAR(d.coords.back().ra, 23.9999 + seconds * 1.00273790935 / 3600 - 24, 1e-5);
    EXPECT_DOUBLE_EQ(d.coords.back().dec, 0.0);
}

TEST(Zvsplit, BadInputGetsOneMessageAndLeavesNothing) {
    struct row {
        const char* what;
        std::string meta, data, args, message;
    };
    // 4000 bytes are 2000 samples of ci8, the count that the message about short data gives. Zero
    // bytes also look like no known format, which the unknown kind needs.
    const std::string data(4 * 1000, '\0');
    const std::vector<row> rows = {
        {"meta not JSON", "{\"global\": ", data, "r.sigmf-meta",
         "zvsplit: r.sigmf-meta: not JSON: [json.exception.parse_error.101] parse error at line 1, column 12: "
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\n"},
        {"real datatype", sigmf_meta("rf32_le", ONE_CAPTURE), data, "r.sigmf-meta",
         "zvsplit: r.sigmf-meta: core:datatype \"rf32_le\" is not split: zvsplit takes the complex types ci8, cu8, "
         "ci16_le, ci16_be, cf32_le and cf32_be\n"},
        {"data shorter than its captures", sigmf_meta("ci8", std::string(ONE_CAPTURE) + R"(, {"core:sample_start": 5000})"),
         data, "r.sigmf-meta",
         "zvsplit: r.sigmf-data: holds 2000 samples, but capture 1 of r.sigmf-meta starts at sample 5000\n"},
        {"no data file", sigmf_meta("ci8", ONE_CAPTURE), "", "r.sigmf-meta",
         "zvsplit: r.sigmf-data: cannot read it: No such file or directory\n"},
        {"bad datetime", sigmf_meta("ci8", R"({"core:sample_start": 0, "core:frequency": 1e9, "core:datetime": "noon"})"),
         data, "r.sigmf-meta", "zvsplit: r.sigmf-meta: capture 0: core:datetime \"noon\" is not an ISO 8601 time\n"},
        {"raw without its rate", "", data, "r.ci8 --freq 1e9 --start 2460000.5",
         "zvsplit: r.ci8: a raw ci8 file needs --rate, --freq and --start\n"},
        {"rate not a multiple", "", data, "r.ci8 --rate 30000 --freq 1e9 --start 2460000.5",
         "zvsplit: r.ci8: its sample rate 30000 Hz is no whole multiple of the sub-band rate 9765.625 Hz (see "
         "--subband-rate)\n"},
        {"unknown kind", "", data, "r.xyz", "zvsplit: r.xyz: cannot tell its format from its name or content; give --format\n"},
        {"GUPPI header without END", "", guppi_header(4096, false) + data, "r.xyz",
         "zvsplit: r.xyz: the header at byte 0 has no END card before byte 720, which is not a KEYWORD = value card\n"},
        {"GUPPI block larger than the file", "", guppi_header(1 << 20, true) + data, "r.xyz",
         "zvsplit: r.xyz: block 0: BLOCSIZE 1048576 does not fit in the file (4000 bytes after the header)\n"},
        {"GUPPI block of no whole time samples", "", guppi_header(4098, true) + data, "r.xyz",
         "zvsplit: r.xyz: block 0: BLOCSIZE 4098 is not a whole number of time samples of 2 channels of 2 "
         "polarisations\n"},
    };
    // Each row gets a directory of its own, so no file of an earlier row can be found by a later
    // one. The data is stored under three names, and the row's arguments choose which of them is
    // read.
    for (const row& r : rows) {
        scratch s;
        if (!r.meta.empty()) s.write("r.sigmf-meta", r.meta);
        if (!r.data.empty()) {
            s.write("r.sigmf-data", r.data);
            s.write("r.ci8", r.data);
            s.write("r.xyz", r.data);
        }
        if (r.what == std::string("no data file")) std::remove(s.path("r.sigmf-data").c_str());
        std::string out, err;
        EXPECT_EQ(s.zvsplit(r.args + " -o units", &out, &err), 1) << r.what;
        // The whole text is compared, so a second message or a changed word fails the row.
        EXPECT_EQ(err, r.message) << r.what;
        EXPECT_FALSE(test_support::file_exists(s.path("units"))) << r.what;
    }
}

TEST(Zvsplit, ASplitStartedAgainContinuesWithTheSameBits) {
    scratch s;
    // 40000 outputs per sub-band less the start of the bank. Units start 8192 - 1028 = 7164 apart,
    // so the fifth ends at 4 * 7164 + 8192 = 36848 and a sixth would need 44012.
    const std::vector<int> v = sample_values(M * 40000, 3);
    s.write("rec.ci16", encode(v, "ci16_le"));
    // Units 7164 samples apart: the continuation starts inside a quantiser block.
    const std::string args = "rec.ci16 --rate 39062.5 --freq 1.42e9 --start 2460371 --preset tiny --samples 8192 "
                             "--overlap 1028 -o ";
    ASSERT_EQ(s.zvsplit(args + "whole"), 0);
    // A complete split first, which is then cut back to the state of a stopped one; "whole" stays
    // as the reference.
    ASSERT_EQ(s.zvsplit(args + "again"), 0);
    nlohmann::json m = s.manifest("whole");
    const size_t total = m["units"].size();
    ASSERT_EQ(total, 4u * 5);
    // As a split stopped after its second unit would leave it: a manifest of eight units, and a
    // ninth unit and a temporary file written after the manifest.
    nlohmann::json cut = m;
    cut["units"] = nlohmann::json::array();
    // Eight entries are two units in each of the four sub-bands.
    for (size_t i = 0; i < 8; ++i) cut["units"].push_back(m["units"][i]);
    s.write("again/manifest.json", cut.dump(2));
    // Starts at 9, so that the ninth unit's file, index 8, stays on disk without an entry in the
    // manifest.
    for (size_t i = 9; i < total; ++i) std::remove(s.path("again/" + m["units"][i]["file"].get<std::string>()).c_str());
    s.write("again/." + m["units"][10]["file"].get<std::string>() + ".part", "half a unit");
    s.write("again/rec.u0002.spill", "a stopped split's samples of its third unit");
    std::string out, err;
    ASSERT_EQ(s.zvsplit(args + "again", &out, &err), 0) << err;
    // The manifest decides what is done, not the files: the ninth unit counts among the 12 written
    // although its file was there.
    EXPECT_EQ(out, "zvsplit: 12 units written, 8 there before (1 stream) in again\n");
    // Equal byte for byte, so nothing in the manifest may tell that the split was interrupted.
    EXPECT_EQ(s.read("again/manifest.json"), s.read("whole/manifest.json"));
    for (const nlohmann::json& u : m["units"]) {
        const std::string file = u["file"];
        EXPECT_EQ(s.read("again/" + file), s.read("whole/" + file)) << file;
    }
    for (const char* dir : {"whole", "again"}) {
        std::vector<std::string> names;
        platform::list_directory(s.path(dir).c_str(), names);
        // The spill file planted above has to be gone, and the complete run may not leave one
        // either.
        for (const std::string& name : names) EXPECT_EQ(name.find(".spill"), std::string::npos) << dir << "/" << name;
    }
    // Other options make other units: that directory's manifest is not continued.
    EXPECT_EQ(s.zvsplit("rec.ci16 --rate 39062.5 --freq 1.42e9 --start 2460371 --preset tiny --samples 4096 -o whole",
                        &out, &err),
              1);
    EXPECT_EQ(err, "zvsplit: whole/manifest.json belongs to another split (another input or other options); remove "
                   "it or choose another directory\n");
}

// A band of more sub-bands than one pass holds: the bank run again over each block for every
// share, the units the same bits as in one pass.
TEST(Zvsplit, SubbandsInSharesGiveTheSameUnits) {
    scratch s;
    const int channels = 8;
    // 30000 outputs per sub-band hold four units 7164 apart: the last ends at 3 * 7164 + 8192 =
    // 29684, which leaves 316 for the start of the bank.
    s.write("rec.ci16", encode(sample_values(channels * 30000, 5), "ci16_le"));
    // This test calls the splitter's functions directly, as it sets held_subbands in
    // split_options. The has_ flags mark the values as given, since a raw file carries none of
    // them.
    recording_options ro;
    ro.rate = channels * SUBBAND;
    ro.freq = 1.42e9;
    ro.start_jd = 2460371;
    ro.has_rate = ro.has_freq = ro.has_start = true;
    recording r;
    std::string why;
    ASSERT_TRUE(open_recording(s.path("rec.ci16"), ro, r, why)) << why;
    preset p;
    ASSERT_TRUE(make_preset("tiny", p));
    std::vector<manifest> made(3);
    // The first run, with 0, is the one the others are compared with. Eight sub-bands are no
    // multiple of 3, so that run also covers a share that is not full, and 1 takes each sub-band
    // alone.
    const int held[] = {0, 3, 1};
    for (size_t k = 0; k < made.size(); ++k) {
        split_options o;
        o.dir = s.path("held" + std::to_string(held[k]));
        o.samples = 8192;
        o.overlap = 1028;
        o.subband_rate = SUBBAND;
        o.held_subbands = held[k];
        // The directory is made here, before split_recording is called to write into it.
        ASSERT_EQ(platform::make_directory(o.dir.c_str()), 0);
        split_counts counts;
        ASSERT_TRUE(split_recording(r, p.header, o, made[k], counts, why)) << why;
        EXPECT_EQ(counts.written, channels * 4);
    }
    // The file names come from the first run's manifest, so a unit missing or named otherwise in
    // another run shows up as a difference too.
    for (const unit_info& u : made[0].units)
        for (int k : {3, 1}) EXPECT_EQ(s.read("held" + std::to_string(k) + "/" + u.file), s.read("held0/" + u.file)) << u.file;
}

TEST(Zvsplit, HelpAndVersion) {
    scratch s;
    std::string out;
    ASSERT_EQ(s.zvsplit("--version", &out), 0);
    // rfind from position 0 finds the text only at the very start, so this checks a prefix and
    // leaves the version itself open.
    EXPECT_EQ(out.rfind("zvsplit (Zelvane) ", 0), 0u);
    ASSERT_EQ(s.zvsplit("--help", &out), 0);
    for (const char* word : {"--samples", "--overlap", "--preset", "--rate", "--freq", "--start", "--ra", "--dec",
                             "--positions FILE", "\"TIME RA DEC\"", "PKTIDX jumps",
                             "--pol", "--format", "exp(+2 pi i f t)", "OBSBW", "manifest.json"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    std::string err;
    // Four samples fill a byte, so a unit must be a multiple of four long. There is no file x
    // here, yet the message is about --samples: the options are checked before the input is
    // opened.
    EXPECT_EQ(s.zvsplit("--samples 10 x -o d", &out, &err), 2);
    EXPECT_EQ(err, "zvsplit: --samples wants a multiple of 4 from 4, got \"10\" (see zvsplit --help)\n");
}

}  // namespace
