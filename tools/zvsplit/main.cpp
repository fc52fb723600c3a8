// SPDX-License-Identifier: GPL-3.0-or-later
// zvsplit: from a recording (SigMF, GUPPI RAW, raw interleaved complex samples) to a directory
// of work units that the program runs as they are, and a manifest that ties each unit to the sky
// frequencies and the time it came from.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/checksum.h"
#include "support/tool_output.h"
#include "tool_version.h"
#include "zvgen/presets.h"
#include "zvsplit/channeliser.h"
#include "zvsplit/manifest.h"
#include "zvsplit/recording.h"
#include "zvsplit/split.h"

namespace {

// Drives one split from command line to exit status. parse_options turns the arguments into
// options; main resolves what depends on the preset, reads the positions, opens the recording and
// checks its rates before it touches the output directory. split_settings then condenses
// everything that shapes the units into JSON, and a manifest already in the directory is continued
// only when its own copy is equal. The order matters: the settings need the resolved sub-band rate
// and the positions already read. Errors leave through usage_error with status 2 or fail with
// status 1.
const char* const HELP = R"(Usage: zvsplit INPUT -o DIR [options]

Cuts a recording into work units: a polyphase filter bank splits its band into sub-bands at the
work unit's sample rate, each sub-band is quantised to two bits per sample and written in units
of --samples samples, DIR/NAME.zvn, with DIR/manifest.json listing them. Each unit is written to a
temporary name and renamed, and the manifest after it, so a stopped split leaves whole units only;
the same command again continues where it stopped.

Input (its kind from its name or content, or --format):
  NAME.sigmf-meta      SigMF: the meta file beside its NAME.sigmf-data (NAME or either file may
                       be given). core:datatype ci8, cu8, ci16_le, ci16_be, cf32_le or cf32_be
                       (complex; real types, ci32, cf64 and the rest are refused), one channel,
                       core:sample_rate, and per capture core:sample_start, core:frequency and
                       core:datetime; each capture is split on its own (units NAME.cN...). The
                       sky position from zelvane:ra [hours] and zelvane:dec [degrees], in the
                       global object or a capture; zelvane:source and zelvane:telescope (or
                       core:hw) name the source and the telescope.
  GUPPI RAW            blocks of 80-character header cards ending in END, each followed by
                       BLOCSIZE bytes of 8-bit complex samples, channel by channel: OBSNCHAN,
                       NPOL (4: two polarisations; 1 or 2: one), NBITS 8, OBSFREQ and OBSBW [MHz],
                       TBIN [s], DIRECTIO (headers padded to 512 bytes), STT_IMJD and STT_SMJD
                       (and STT_OFFS), RA_STR, DEC_STR, SRC_NAME, TELESCOP, PKTIDX. Each coarse
                       channel and polarisation is split on its own (units NAME.chCCC.pP...).
                       A negative OBSBW is a mirrored band: channels run down in frequency and
                       each channel's spectrum is reversed; the units come out in sky order.
                       Blocks the recorder dropped (PKTIDX jumps by more than one block's
                       packets) are not filled in: the units end before the gap, and the
                       blocks after it are split on their own (units NAME.chCCC.pP.r1...),
                       their units starting at the time PKTIDX gives; no unit spans a gap.
  NAME.cf32, .ci16, .ci8, .cu8 (also .fc32, .cfile, .sc16, .sc8)
                       raw interleaved complex samples (little-endian, cu8 offset by 127.5), as
                       an SDR program's file sink writes them: --rate, --freq and --start needed.

Options:
  -o, --output DIR     the directory for the units and manifest.json (made when missing)
  --format NAME        sigmf, guppi, cf32, ci16, ci8 or cu8, whatever the name says
  --preset NAME        the analysis configuration of the units: one of zvgen's presets (tiny,
                       small, demo, bench, reference; default reference, a full search)
  --samples N          samples per unit, a multiple of 4 (default 1048576)
  --overlap N          samples a unit shares with the one before it, a multiple of 4 (default 0)
  --subband-rate HZ    sub-band sample rate (default the preset's, 9765.625); the input's rate
                       must be a whole multiple of it
  --rate HZ            the input's complex sample rate (raw files; overrides SigMF's)
  --freq HZ            the sky frequency at the band's centre (raw files; overrides SigMF's)
  --start TIME         the first sample's time: ISO 8601 UTC (2024-03-01T12:00:00Z) or a Julian
                       date (raw files; for others it moves the whole recording, later
                       captures keeping their distance from the first)
  --ra HOURS           right ascension of the telescope's pointing (overrides the recording's)
  --dec DEGREES        declination of the pointing (overrides the recording's)
  --positions FILE     the pointing over time, for every stream (in place of the recording's):
                       a line per position, "TIME RA DEC" (blanks or commas between; "#" starts
                       a comment), TIME an ISO 8601 UTC time or a Julian date, RA in hours,
                       DEC in degrees, times rising. Between lines the position moves evenly
                       (through 0 h the shorter way), before the first and after the last it
                       stays; each unit's header lists eleven positions over its time span
  --drift              the telescope stood still and the sky drifted through its beam (a
                       transit or drift scan): right ascension grows at the sidereal rate from
                       the first position, 15.04 degrees an hour at the equator, which lets
                       the program search for the beam's rise and fall (Gaussians)
  --source NAME        the source's name (overrides the recording's)
  --telescope NAME     the telescope's name (overrides the recording's)
  --beam-width DEG     the telescope's beam width [degrees] (default the preset's, 0.099); a
                       pointing that moves less than one beam width over a unit (a tracking
                       telescope) is written as moving one, the least the program plans for
                       (no room for a Gaussian's rise and fall, which tracking does not show)
  --pol 0|1|both       GUPPI: the polarisation to split (default both, as two sets of units)
  --help               show this text and exit
  --version            show the version and exit

Sub-bands and frequencies:
  Sub-band i of M (numbered from the lowest frequency) is centred at centre + (i - (M - 1)/2)
  rate, M = input rate / sub-band rate: the M sub-bands tile the recorded band. (A GUPPI file's
  sub-bands are numbered on through its channels.) The filter bank is critically sampled: its
  response is flat to 0.002 dB over the central 90 % of a sub-band, -6 dB at 0.52 of the spacing
  from a centre and at least 60 dB down from 0.6 on, so a tone shows in one sub-band only,
  unless it lies within the outer tenth of a band, where the next one sees it too.
  The conventions are zvgen's: the recording holds exp(+2 pi i f t) for a tone at centre + f
  (as SDRs and SigMF have it); each unit is written so that the analysis reports it at
  freq = sky frequency and chirp_rate = its drift [Hz/s], a tone rising in sky frequency having
  a positive chirp rate. The header's base is centre - rate (L - 1) / (2 L) for the preset's
  ifft_len L (7/16 of the rate below the centre for 8), which makes the analysis's band
  [base - rate / (2 L), base + rate (1 - 1 / (2 L))) the sub-band's [centre - rate/2, centre + rate/2).

Quantisation:
  Each component becomes its sign, two bits per complex sample. The threshold is the mean of
  each block of 4096 samples of a sub-band, the best single threshold for Gaussian noise, so a
  unit's noise looks the same whatever the recording's gain or offset; a block without power
  gets alternating signs.

Manifest:
  DIR/manifest.json: "split" (the input and the options) and "units", each with file, name,
  stream, unit, subband, sky_frequency_low, sky_frequency_high, centre, base, sample_rate [Hz],
  start [Julian date of the first sample], duration [s], source, ra [hours], dec [degrees] (and
  coarse_channel, polarisation). zvres check --manifest DIR/manifest.json TRUTH RESULT...
  tells for each signal of a zvgen --recording truth file whether the result of its unit holds
  it and whether any other does.

Exit status:
  0   split
  1   bad input, or a file or standard output not written (one message says which and why)
  2   a bad option
)";

// split and rec go on to split_recording and open_recording; the preset's name, the positions file
// and the beam width are resolved in main. The beam width can use 0 for "not given" because
// parse_options refuses anything not above 0.
struct options {
    std::string input;
    std::string dir;
    std::string preset = "reference";
    split_options split;
    recording_options rec;
    std::string positions;    // the positions file, "" when none
    double beam_width = 0.0;  // 0: the preset's
};

// Being noreturn, it can stand where a value is expected: callers go on without a return or an
// else. main uses it too, for a preset name that only make_preset can judge.
[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "zvsplit: %s (see zvsplit --help)\n", why.c_str());
    std::exit(2);
}

// The whole text must be the number: "5x" leaves end at the x and is refused. The empty text needs
// its own test, since strtod then leaves end at the terminator and returns 0. Overflow such as
// "1e999" comes back infinite and fails isfinite, as do "inf" and "nan", so callers only compare
// finite values.
double number_option(const std::string& name, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v)) usage_error(name + " wants a number, got \"" + text + "\"");
    return v;
}

// Reads the count as a double, so "1e6" is accepted as 1000000, a multiple of 4.
int count_option(const std::string& name, const std::string& text, int minimum) {
    const double v = number_option(name, text);
    // The order of the tests protects the cast: the value is known to be whole and between minimum
    // and 2^30 before it becomes a long, and so fits an int below. 4.5 stops at floor, 1048578 at
    // the remainder of 2; 0 passes when minimum is 0, as for --overlap.
    if (v != std::floor(v) || v < minimum || v > 1 << 30 || static_cast<long>(v) % 4)
        usage_error(name + " wants a multiple of 4 from " + std::to_string(minimum) + ", got \"" + text + "\"");
    return static_cast<int>(v);
}

// One pass from left to right, a repeated option overwriting its earlier value. Checks that
// involve two options wait until after the loop, because either may come first on the command
// line.
options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own i, so that the next turn starts after the value. It takes the next
        // argument whatever it begins with, which is what lets "--dec -30" through. a is a copy
        // and still holds the option's name for error messages.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            // Output to a pipe or a full disk may fail only when the buffer is flushed, so the
            // status comes from closing the stream, not from fputs.
            std::exit(close_standard_output("zvsplit") ? 0 : 1);
        } else if (a == "--version") {
            print_tool_version("zvsplit");
            std::exit(close_standard_output("zvsplit") ? 0 : 1);
        } else if (a == "-o" || a == "--output") {
            o.dir = value();
        } else if (a == "--format") {
            o.rec.format = value();
        } else if (a == "--preset") {
            o.preset = value();
        } else if (a == "--samples") {
            o.split.samples = count_option(a, value(), 4);
        } else if (a == "--overlap") {
            o.split.overlap = count_option(a, value(), 0);
        } else if (a == "--subband-rate") {
            o.split.subband_rate = number_option(a, value());
            // Zero has to be refused here: main reads a rate of 0 as "not given" and would quietly
            // put the preset's in its place.
            if (!(o.split.subband_rate > 0)) usage_error("--subband-rate wants a rate above 0");
        } else if (a == "--rate") {
            o.rec.rate = number_option(a, value());
            o.rec.has_rate = true;
            if (!(o.rec.rate > 0)) usage_error("--rate wants a rate above 0");
        } else if (a == "--freq") {
            o.rec.freq = number_option(a, value());
            // A flag of its own, since 0 Hz is a number the option accepts and so cannot also mean
            // that none was given.
            o.rec.has_freq = true;
        } else if (a == "--start") {
            const std::string v = value();
            // Writes straight into the options; a time that does not parse ends the program, so
            // nothing goes on to use start_jd after a failure.
            if (!parse_time(v, o.rec.start_jd))
                usage_error("--start wants an ISO 8601 UTC time or a Julian date, got \"" + v + "\"");
            o.rec.has_start = true;
        } else if (a == "--ra") {
            o.rec.ra = number_option(a, value());
            o.rec.has_ra = true;
        } else if (a == "--dec") {
            o.rec.dec = number_option(a, value());
            o.rec.has_dec = true;
            if (std::fabs(o.rec.dec) > 90) usage_error("--dec wants degrees from -90 to 90");
        } else if (a == "--drift") {
            o.rec.drift = true;
        } else if (a == "--positions") {
            o.positions = value();
        } else if (a == "--source") {
            o.rec.source = value();
        } else if (a == "--telescope") {
            o.rec.telescope = value();
        } else if (a == "--beam-width") {
            o.beam_width = number_option(a, value());
            if (!(o.beam_width > 0)) usage_error("--beam-width wants degrees above 0");
        } else if (a == "--pol") {
            o.rec.polarisation = value();
            if (o.rec.polarisation != "0" && o.rec.polarisation != "1" && o.rec.polarisation != "both")
                usage_error("--pol wants 0, 1 or both");
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" is not taken for an option and falls through to the input name. Negative
            // numbers do not end up here when they follow an option that wants a value, as value()
            // has already consumed them.
            usage_error("unknown option \"" + a + "\"");
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            usage_error("one input only (\"" + o.input + "\", then \"" + a + "\")");
        }
    }
    // An empty argument also ends here: it passes the option test above and leaves input empty.
    if (o.input.empty()) usage_error("an input recording is needed");
    if (o.dir.empty()) usage_error("-o DIR is needed");
    // Units advance by samples - overlap, so equal values would give a step of 0. With 1048576
    // samples and an overlap of 262144 the step is 786432.
    if (o.split.overlap >= o.split.samples) usage_error("--overlap must be less than --samples");
    if (!o.positions.empty() && (o.rec.has_ra || o.rec.has_dec || o.rec.drift))
        usage_error("--positions gives the whole track: not with --ra, --dec or --drift");
    o.split.dir = o.dir;
    return o;
}

// What shapes the units: a manifest made with other values belongs to another split.
nlohmann::ordered_json split_settings(const options& o, const recording& r) {
    // main compares this object as a whole with the one in an existing manifest. Adding, renaming
    // or dropping a key therefore makes directories begun before the change count as belonging to
    // another split.
    nlohmann::ordered_json j;
    j["input"] = o.input;
    j["format"] = r.format;
    // A file of the same name but another length, such as a recording that has grown since, thus
    // counts as another input.
    j["input_bytes"] = r.data_bytes;
    j["preset"] = o.preset;
    j["samples"] = o.split.samples;
    j["overlap"] = o.split.overlap;
    // Already resolved by main, so leaving the option out and giving the preset's own rate
    // explicitly compare equal.
    j["subband_rate"] = o.split.subband_rate;
    j["polarisation"] = o.rec.polarisation;
    j["streams"] = r.streams.size();
    // Holds only what the command line gave, so "--freq 0" differs from no --freq at all. It
    // starts as an explicit object because a default-constructed value would be null when no
    // option is added.
    nlohmann::ordered_json given = nlohmann::ordered_json::object();
    if (o.rec.has_rate) given["rate"] = o.rec.rate;
    if (o.rec.has_freq) given["freq"] = o.rec.freq;
    if (o.rec.has_start) given["start"] = o.rec.start_jd;
    if (o.rec.has_ra) given["ra"] = o.rec.ra;
    if (o.rec.has_dec) given["dec"] = o.rec.dec;
    if (!o.rec.source.empty()) given["source"] = o.rec.source;
    if (!o.rec.telescope.empty()) given["telescope"] = o.rec.telescope;
    if (o.beam_width > 0) given["beam_width"] = o.beam_width;
    if (o.rec.drift) given["drift"] = true;
    if (!o.positions.empty()) {
        // The track itself, not only the file's name, shapes the units' headers.
        std::string track;
        // Seventeen significant digits reproduce a double exactly, so the smallest change of a
        // position changes the hash. A number takes at most 24 characters; three of them with two
        // blanks, the newline and the terminator make 76, within the 80 of line.
        for (const track_point& p : o.rec.positions) {
            char line[80];
            std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", p.jd, p.ra, p.dec);
            track += line;
        }
        given["positions"] = o.positions;
        // The hash covers the parsed points, not the file's bytes: editing a comment in the file
        // keeps the split continuable, moving a position does not.
        given["positions_fnv1a"] = hex16(fnv1a(track));
    }
    j["given"] = given;
    return j;
}

// An empty why prints nothing, but the status is still 1.
[[noreturn]] void fail(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "zvsplit: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Both calls come before parse_options, which already reads argv and may print the help text.
    platform::binary_standard_streams();
    platform::utf8_arguments(argc, argv);
    options o = parse_options(argc, argv);
    preset p;
    if (!make_preset(o.preset, p)) usage_error("unknown preset \"" + o.preset + "\"");
    // Has to precede subbands_of and split_settings, which both need the actual rate and not the 0
    // that stands for the default.
    if (o.split.subband_rate == 0) o.split.subband_rate = p.header.subband_desc.sample_rate;
    // Changes this run's copy of the preset's header, which split_recording receives further down.
    if (o.beam_width > 0) p.header.group_info.receiver_cfg.beam_width = o.beam_width;
    // Left out of split_settings because it does not shape the units: a split begun in a terminal
    // can be continued with stderr redirected.
    o.split.progress = platform::stderr_is_terminal();

    recording r;
    std::string why;
    // The positions go into o.rec, so they must be there before open_recording receives it and
    // before split_settings hashes them.
    if (!o.positions.empty() && !read_positions(o.positions, o.rec.positions, why)) fail(why);
    if (!open_recording(o.input, o.rec, r, why)) fail(why);
    // Tests the streams before a directory or unit is made. At 9765.625 Hz per sub-band an input
    // of 10 MHz gives 1024 sub-bands and passes; 1 MHz would give 102.4 and is refused.
    for (const stream& s : r.streams)
        if (subbands_of(s.rate, o.split.subband_rate) == 0) {
            char text[160];
            std::snprintf(text, sizeof text, "%s: its sample rate %.10g Hz is no whole multiple of the sub-band rate %.10g Hz",
                          r.data_path.c_str(), s.rate, o.split.subband_rate);
            // The hint is appended outside the fixed buffer, so a long path cannot cut it off.
            fail(std::string(text) + " (see --subband-rate)");
        }
    for (const std::string& note : r.notes) std::fprintf(stderr, "zvsplit: %s\n", note.c_str());

    // Looks first, so that a directory which already exists is used and not reported as one that
    // could not be made.
    if (!platform::is_directory(o.dir.c_str()) && platform::make_directory(o.dir.c_str()) != 0)
        fail("cannot make the directory " + o.dir + ": " + std::strerror(errno));
    manifest m;
    m.split = split_settings(o, r);
    m.source = r.source;
    const std::string manifest_path = o.dir + "/" + MANIFEST_NAME;
    // No manifest means a fresh start. One that exists but cannot be read stops the run, so that
    // it is not replaced by a new one.
    if (platform::path_exists(manifest_path.c_str())) {
        manifest before;
        if (!read_manifest(manifest_path, before, why)) fail(why + "; remove it or choose another directory");
        // Converted to plain json, whose objects are sorted by key; ordered_json would also
        // compare the order of the keys.
        if (nlohmann::json(before.split) != nlohmann::json(m.split))
            fail(manifest_path + " belongs to another split (another input or other options); remove it or choose "
                 "another directory");
        // Taken over only after the settings proved equal, so that split_recording knows the units
        // an earlier run listed.
        m.units = before.units;
    }

    split_counts counts;
    if (!split_recording(r, p.header, o.split, m, counts, why)) fail(why);
    std::printf("zvsplit: %d units written", counts.written);
    if (counts.kept) std::printf(", %d there before", counts.kept);
    std::printf(" (%zu stream%s) in %s\n", r.streams.size(), r.streams.size() == 1 ? "" : "s", o.dir.c_str());
    // Asks for units listed, not units written: a repeated command may write none and still have a
    // full directory. With the defaults a unit lasts 1048576 / 9765.625, about 107.4 s, so a
    // shorter recording ends up here; the exit status stays that of a success.
    if (m.units.empty())
        std::fprintf(stderr, "zvsplit: %s holds less than one unit of %d samples per sub-band\n", o.input.c_str(),
                     o.split.samples);
    else if (counts.left_out > 0)
        std::fprintf(stderr, "zvsplit: %.3f s after the last whole unit left out\n", counts.left_out);
    // The summary may still sit in the buffer, so a failed write can show up only now and turns
    // the status into 1, though the units are in place.
    return close_standard_output("zvsplit") ? 0 : 1;
}
