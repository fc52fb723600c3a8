// SPDX-License-Identifier: GPL-3.0-or-later
// zvgen: writes a synthetic work unit (header from a preset plus overrides, then Gaussian noise
// with injected signals, quantised and packed as the program reads it).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/encodings.h"
#include "platform/platform.h"
#include "records/record.h"
#include "support/tool_output.h"
#include "tool_version.h"
#include "zvgen/header_fields.h"
#include "zvgen/presets.h"
#include "zvgen/recording.h"
#include "zvgen/synth.h"
#include "zvgen/truth.h"

namespace {

// Printed verbatim by --help. The defaults it quotes are set in code, many of them in the options
// struct below, so a changed default must be changed here too.
const char* const HELP = R"(Usage: zvgen [options]

Writes a work unit: the XML header, then the samples as an encoded "data" element (or as ascii
lines). The same options and seed give the same file, byte for byte.

Presets (--preset NAME):
  tiny       the default: 2^18 samples, 25 pairs, seconds; injects nothing and finds nothing
             in its noise; over one beam width of sky its Gaussian search has no room
             (gauss_offset_start equals gauss_offset_stop), so it reports no Gaussian even
             when one is injected; for tests of the machinery
  small      tiny over four beam widths, pulse_max 256, 25 pairs, a few seconds; finds a
             signal of each kind, injected as if given
             --spike 476.837:0.04:0.1 --gaussian 1430.51:0:0.11:13.42
             --pulse 2384.19:0:1.2:2:0.3:5 --triplet 3337.86:0:0.8:20:1:0.21
  demo       2^20 samples, 6721 pairs, under a minute; injects a signal of each kind, as if
             given --spike 476.837:0.04:0.03 --gaussian 1430.51:0:0.062:53.687
             --pulse 2384.19:0:0.113:2:0.3:10 --triplet 3337.86:0:0.28:80:1:0.21
  bench      2^20 samples, every transform length, chirps to 2 Hz/s, 9963 pairs, a few
             minutes
  reference  2^20 samples, chirps to 30 Hz/s (100 Hz/s at 65536), 187323 pairs, most of an
             hour

Options:
  --preset NAME        the preset the header and the injected signals start from (default
                       tiny; see Presets)
  --set FIELD=VALUE    set any header field after the preset; FIELD is the field's tag where
                       only one field has it, else the end of its dotted path; a full path
                       always names its own field (sb_id is the header's, group_info.sb_id
                       the group's, version is ambiguous); for example --set nsamples=524288,
                       --set group_info.tape_info.name=t7, --set az_corr_coeff=1,0.5,
                       --set robust_slice_mean=1 (the pulse search's robust slice mean; 0,
                       the default, is not written into the header).
                       Repeatable; applied in order. --list-fields prints every path.
  --chirp LIMIT:FLAGS  an analysis_cfg chirps entry (chirp_limit in Hz/s, fft_len_flags bit
                       mask); the first use replaces the preset's list, later ones add to it
  --list-fields        print the path of every settable header field and exit

  --seed N             noise seed, an unsigned integer (default 1)
  --noise SIGMA        standard deviation of the noise per component (default 1; 0: none)
  --spike F:C:A        a tone at F Hz from the sub-band base, drifting C Hz/s, amplitude A
  --gaussian F:C:A:T0  a tone whose power follows the beam (a Gaussian in time, half power
                       half a beam width from its peak at T0 seconds)
  --pulse F:C:A:PERIOD:WIDTH:T0
                       a tone switched on for WIDTH seconds every PERIOD seconds, one pulse
                       centred at T0
  --triplet F:C:A:T0:SPACING:WIDTH
                       three pulses of WIDTH seconds centred at T0 - SPACING, T0, T0 + SPACING
  --clear-signals      drop the preset's injected signals

  The signal options may be repeated; each adds a signal to the preset's. Amplitudes are per
  component in units of the noise's standard deviation, before quantisation.

  --recording FORMAT   write a recording for zvsplit instead of a work unit: sigmf
                       (FILE.sigmf-meta and FILE.sigmf-data) or guppi (GUPPI RAW, 8-bit, two
                       polarisations, DIRECTIO): a band of --subbands sub-bands at the
                       preset's sub-band rate around its centre frequency (1420 MHz), one unit
                       of the preset's nsamples per sub-band long and 64 samples more (the
                       start-up of zvsplit's filter bank), at the preset's time and position.
                       The signal options give F as the offset from the band's centre [Hz]:
                       the sky frequency is centre + F, rising C Hz/s, and the recording holds
                       exp(+2 pi i (F t + C t^2 / 2)), as SDRs and SigMF have it. A Gaussian
                       rises and falls as the beam passes in a drift scan at the preset's
                       declination (split it with zvsplit --drift). The preset's own signals
                       are not injected. --truth lists each signal at its sky
                       frequency, where the analysis of zvsplit's units reports it.
  --subbands M         sub-bands per stream (default 4)
  --datatype TYPE      sigmf: cf32_le (default), ci16_le (noise of 1000 counts) or ci8 (20)
  --channels C         guppi: coarse channels of M sub-bands each (default 1; noise of 20
                       counts)
  --reversed           guppi: a mirrored band (OBSBW negative: channels from the top down,
                       each channel's spectrum reversed)

  -o, --output FILE    the work unit file (default: standard output, refused when that
                       is a terminal)
  --encoding NAME      encoding of the data element (default x-zelvane): x-xml-entity,
                       x-xml-cdata, x-xml-values, quoted-printable, base64, x-base85,
                       x-zelvane, x-hex, x-csv, x-uuencode, 8bit, binary; x-xml-values
                       (which drops blank and comma bytes) and x-uuencode (a placeholder that
                       carries nothing) make data the program refuses as garbled (-7)
  --ascii              data_type "ascii": one "re im" line per sample instead of the element
  --truth FILE         also write what was injected as JSON: per signal its kind, freq_offset
                       [Hz], chirp [Hz/s], amplitude, times [s], snr (the signal's energy over
                       the noise's power per complex sample, before quantisation) and expected:
                       freq (base + freq_offset) and chirp_rate, where the analysis reports it,
                       and the time and detection_freq at its centre (zvres check reads it)
  --help               show this text and exit
  --version            show the version and exit

Sign conventions:
  So that the analysis finds a signal at freq = base + F and chirp_rate = C, a signal is
  a(t) exp(-2 pi i (F t + C t^2 / 2)), t = sample index / subband sample_rate: the analysis
  transforms with exp(+2 pi i m k / L), which puts exp(-2 pi i F t) in bin F L / rate,
  reported as base + F; its de-chirp multiplies by exp(+i pi R t^2), which cancels the drift
  when R = C. F lies in [-rate / (2 ifft_len), rate (1 - 1 / (2 ifft_len))). The reported
  chirp_rate is a value of the plan's grid near C. Where the Gaussian search runs, the pulse
  search takes every other chirp value of a length, chirp 0 among them. Each component is
  quantised to its sign (+1 above 0, else -1), two bits per sample.

Exit status:
  0   the work unit (and the truth file, or the list of fields) written
  1   a file or standard output not written (the reason on standard error)
  2   a bad option, or no -o FILE while standard output is a terminal
)";

// What the command line asked for, kept apart from the header until build applies it. That is why
// "--set nsamples=524288 --preset small" still starts from the preset and then overrides it.
struct options {
    std::string preset_name = "tiny";
    uint64_t seed = 1;
    double noise = 1.0;
    // "-" stands for standard output, which write_output and the terminal check in main both test
    // for.
    std::string output = "-";
    std::string encoding = "x-zelvane";
    // Empty means that no truth file is written.
    std::string truth;
    bool ascii = false;
    bool clear_signals = false;
    bool list_fields = false;
    // Kept in command-line order; when two entries set the same field, the later one wins.
    std::vector<std::pair<std::string, std::string>> sets;
    // Left empty, the preset's own chirps stay in force.
    std::vector<chirp_parameter_t> chirps;
    std::vector<injected_signal> signals;
    recording_params recording;  // format "" for a work unit
};

// Being noreturn, it can end a branch of a function that must return a value, as in parse_chirp
// and the value lambda of parse_options.
[[noreturn]] void usage_error(const std::string& why) {
    fprintf(stderr, "zvgen: %s (see zvgen --help)\n", why.c_str());
    exit(2);
}

// True only when the entire text was consumed, so "" and "12x" both fail. out is overwritten even
// on failure, and strtod also takes "inf" and "nan", so callers add their own range checks.
bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    out = strtod(text, &end);
    return *text && !*end;
}

chirp_parameter_t parse_chirp(const std::string& text) {
    // The split is at the first colon, so "10:5:3" leaves "5:3" for the flags and is refused.
    size_t colon = text.find(':');
    double limit = 0;
    double flags = 0;
    if (colon == std::string::npos || !parse_number(text.substr(0, colon).c_str(), limit) ||
        !parse_number(text.substr(colon + 1).c_str(), flags) || flags < 0 || flags > 2147483647.0 ||
        flags != static_cast<int>(flags))
        usage_error("--chirp wants LIMIT:FLAGS, got \"" + text + "\"");
    return {limit, static_cast<int>(flags)};
}

// option serves only the error message; kind tells parse_signal how to read the fields in text.
injected_signal parse_signal_option(signal_kind kind, const char* option, const std::string& text) {
    injected_signal s;
    std::string why;
    if (!parse_signal(kind, text, s, why)) usage_error(std::string(option) + " " + text + ": " + why);
    return s;
}

// One pass from left to right. --help and --version act as soon as they are met, so a bad option
// before them is reported instead, and one after them is not seen.
options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and advances i, which it captures by reference, so the loop does
        // not read the value as an option. Each branch must call it just once. An argument that
        // begins with a dash is still taken as the value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(HELP, stdout);
            // Even the help text exits with 1 when standard output could not be written.
            exit(close_standard_output("zvgen") ? 0 : 1);
        } else if (a == "--version") {
            print_tool_version("zvgen");
            exit(close_standard_output("zvgen") ? 0 : 1);
        } else if (a == "--preset") {
            o.preset_name = value();
        } else if (a == "--seed") {
            std::string v = value();
            char* end = nullptr;
            o.seed = strtoull(v.c_str(), &end, 0);
            // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, so
            // a leading '-' is refused explicitly. Base 0 also allows hexadecimal seeds.
            if (v.empty() || *end || v[0] == '-') usage_error("--seed wants an unsigned integer");
        } else if (a == "--noise") {
            std::string v = value();
            if (!parse_number(v.c_str(), o.noise) || o.noise < 0) usage_error("--noise wants a number >= 0");
        } else if (a == "-o" || a == "--output") {
            o.output = value();
        } else if (a == "--encoding") {
            o.encoding = value();
        } else if (a == "--truth") {
            o.truth = value();
        } else if (a == "--ascii") {
            o.ascii = true;
        } else if (a == "--set") {
            std::string v = value();
            // Only the first '=' splits, so the value may contain more of them. "FIELD=" passes
            // here with an empty value, and assign decides whether the field's type can take it.
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) usage_error("--set wants FIELD=VALUE");
            o.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--chirp") {
            o.chirps.push_back(parse_chirp(value()));
        } else if (a == "--list-fields") {
            o.list_fields = true;
        } else if (a == "--recording") {
            o.recording.format = value();
            // Refusing other names here, the empty one included, lets an empty format mean "write
            // a work unit" in main.
            if (o.recording.format != "sigmf" && o.recording.format != "guppi")
                usage_error("--recording wants sigmf or guppi");
        } else if (a == "--subbands") {
            double v = 0;
            // The floor comparison refuses fractions and also "nan", which slips through both
            // range tests because its comparisons are false.
            if (!parse_number(value().c_str(), v) || v < 1 || v > 4096 || v != std::floor(v))
                usage_error("--subbands wants a whole number from 1 to 4096");
            o.recording.subbands = static_cast<int>(v);
        } else if (a == "--channels") {
            double v = 0;
            if (!parse_number(value().c_str(), v) || v < 1 || v > 1024 || v != std::floor(v))
                usage_error("--channels wants a whole number from 1 to 1024");
            o.recording.channels = static_cast<int>(v);
        } else if (a == "--datatype") {
            o.recording.datatype = value();
            // Checked whatever the format is, so a misspelt type is reported even with guppi or
            // without --recording.
            if (o.recording.datatype != "cf32_le" && o.recording.datatype != "ci16_le" && o.recording.datatype != "ci8")
                usage_error("--datatype wants cf32_le, ci16_le or ci8");
        } else if (a == "--reversed") {
            o.recording.reversed = true;
        } else if (a == "--clear-signals") {
            // Only a flag: build clears the preset's signals before adding those given as options,
            // so its place on the command line does not matter.
            o.clear_signals = true;
        } else if (a == "--spike") {
            // The four signal options share one list, so signals keep the order in which they were
            // given, whatever their kinds.
            o.signals.push_back(parse_signal_option(signal_kind::spike, "--spike", value()));
        } else if (a == "--gaussian") {
            o.signals.push_back(parse_signal_option(signal_kind::gaussian, "--gaussian", value()));
        } else if (a == "--pulse") {
            o.signals.push_back(parse_signal_option(signal_kind::pulse, "--pulse", value()));
        } else if (a == "--triplet") {
            o.signals.push_back(parse_signal_option(signal_kind::triplet, "--triplet", value()));
        } else {
            usage_error("unknown option \"" + a + "\"");
        }
    }
    return o;
}

// The position in xml_encoding_names doubles as the encoding value handed to xml_encode. The
// result is -1 for an unknown name, which main must refuse before data_text uses it.
int encoding_index(const std::string& name) {
    for (int i = 0; i < NUM_XML_ENCODINGS; i++)
        if (name == xml_encoding_names[i]) return i;
    return -1;
}

// The header as the preset and the options make it, and the signals to inject.
preset build(const options& o) {
    // The steps below run in a fixed order: preset, --set, --chirp, --ascii, the track, then
    // signals. Each works on what the earlier ones left, so moving one changes which option wins.
    preset p;
    if (!make_preset(o.preset_name, p)) usage_error("unknown preset \"" + o.preset_name + "\"");
    for (const auto& [name, value] : o.sets) {
        // A short name is resolved against the whole header. The first entry that fails ends the
        // program with the reason.
        std::string why = set_header_field(p.header, name, value);
        if (!why.empty()) usage_error("--set " + name + "=" + value + ": " + why);
    }
    // Replaces the whole list at once; --set cannot do this because assign refuses lists of
    // records.
    if (!o.chirps.empty()) p.header.group_info.analysis_cfg.chirps = o.chirps;
    // Comes after the --set loop, so --ascii decides data_type even when a --set named that field.
    if (o.ascii) strcpy(p.header.group_info.splitter_cfg.data_type, "ascii");
    // Runs after all the overrides, so the track is made from the positions and times the user
    // set, not from the preset's.
    make_track(p.header);
    // Must come before the insert, or signals given on the command line would be dropped as well.
    if (o.clear_signals) p.signals.clear();
    p.signals.insert(p.signals.end(), o.signals.begin(), o.signals.end());
    return p;
}

synth_params sample_params(const options& o, const workunit_header& h) {
    synth_params s;
    s.nsamples = h.group_info.data_desc.nsamples;
    s.sample_rate = h.subband_desc.sample_rate;
    s.noise = o.noise;
    s.seed = o.seed;
    // A --set can make either value zero or negative, so both are tested before the division
    // below.
    if (s.nsamples <= 0) usage_error("nsamples must be positive to make samples");
    if (!(s.sample_rate > 0)) usage_error("subband_desc.sample_rate must be positive to make samples");
    const double angle = h.group_info.data_desc.true_angle_range;
    // The time the beam needs to cross half its width: a width of 0.05 over an angle of 0.2 in 100
    // s gives 0.5 * 0.05 * 100 / 0.2 = 12.5 s. Without a positive angle the field keeps its
    // default, and main refuses a Gaussian unless the result is above 0.
    if (angle > 0) s.gauss_sigma_t = 0.5 * h.group_info.receiver_cfg.beam_width * (s.nsamples / s.sample_rate) / angle;
    return s;
}

std::string data_text(const options& o, const sign_samples& samples) {
    if (o.ascii) {
        std::string text;
        // The longest line, "-1.0 -1.0" with its newline, has 10 characters, so the text never
        // outgrows this reservation.
        text.reserve(samples.re.size() * 10);
        for (size_t i = 0; i < samples.re.size(); i++) {
            // A set sign bit stands for +1 and a clear one for -1, with the real part first on the
            // line.
            text += samples.re[i] ? "1.0 " : "-1.0 ";
            text += samples.im[i] ? "1.0\n" : "-1.0\n";
        }
        return text;
    }
    // Not checked for -1 here, because main has already refused unknown names whenever --ascii is
    // off.
    int enc = encoding_index(o.encoding);
    std::vector<unsigned char> bytes = pack_two_bit(samples);
    // The same enc goes to both calls, so the element is built for the encoding its content really
    // has.
    return xml_encoded_element("data", xml_encode(bytes.data(), bytes.size(), enc), enc);
}

// Writes text to path, "-" for standard output; false (after a one-line message) when it was not
// written whole.
bool write_output(const std::string& path, const std::string& text) {
    if (path != "-") return write_whole_file("zvgen", path, text);
    fwrite(text.data(), 1, text.size(), stdout);
    // On this path success is whatever close_standard_output reports, so nothing further should be
    // printed to stdout afterwards.
    return close_standard_output("zvgen");
}

// A recording around the preset's sub-band: its rate, unit length, time and position.
int recording_main(options& o) {
    // main refuses "-" only when stdout is a terminal, so a redirected stdout gets this far. A
    // recording is written by name, and sigmf needs two files.
    if (o.output == "-") usage_error("a recording needs -o FILE");
    // Set before build, so the preset's signals go while those from the command line stay. This,
    // and filling in o.recording, is why o is not const.
    o.clear_signals = true;
    preset p = build(o);
    // A reference into o: format, subbands, channels, datatype and reversed are already there from
    // the options, and the lines below add what the header supplies.
    recording_params& r = o.recording;
    const data_description_t& d = p.header.group_info.data_desc;
    // Read from the header after build, so a --set of the centre, rate, time or position moves the
    // recording too.
    r.centre = p.header.subband_desc.center;
    r.subband_rate = p.header.subband_desc.sample_rate;
    r.unit_samples = d.nsamples;
    r.start_jd = d.time_recorded_jd;
    r.ra = d.start_ra;
    r.dec = d.start_dec;
    r.beam_width = p.header.group_info.receiver_cfg.beam_width;
    r.noise = o.noise;
    r.seed = o.seed;
    // Zero or negative values are refused before recording_samples works from them.
    if (!(r.subband_rate > 0) || r.unit_samples <= 0)
        usage_error("the preset's sub-band rate and nsamples must be positive");
    // The product is taken in double, so many channels cannot overflow an integer before the
    // comparison. The limit of 268435456 counts the samples of all channels together.
    if (static_cast<double>(recording_samples(r)) * r.channels > (1 << 28))
        usage_error("a recording holds at most 2^28 samples");
    std::string base = o.output;
    const std::string tail = ".sigmf-meta";
    // "x.sigmf-meta" becomes "x", so the user may name either the metadata file or the common
    // base. A name that is nothing but the suffix is kept whole, since cutting it would leave an
    // empty base; guppi names are never cut.
    if (r.format == "sigmf" && base.size() > tail.size() && base.compare(base.size() - tail.size(), tail.size(), tail) == 0)
        base.resize(base.size() - tail.size());
    if (!write_recording(base, r, p.signals)) return 1;
    // The truth file follows only after the recording has been written, and it gets the same r and
    // signals, so the two describe the same data.
    if (!o.truth.empty() && !write_whole_file("zvgen", o.truth, recording_truth_text(r, p.signals))) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Both platform calls come before parse_options, which reads argv and may itself print and
    // exit.
    platform::binary_standard_streams();
    platform::utf8_arguments(argc, argv);
    options o = parse_options(argc, argv);
    // Handled before the encoding and terminal checks, so the list can be shown on a terminal
    // without -o.
    if (o.list_fields) {
        for (const std::string& path : header_field_paths()) printf("%s\n", path.c_str());
        return close_standard_output("zvgen") ? 0 : 1;
    }
    // With --ascii the encoding name is never used, so it is not checked either.
    if (!o.ascii && encoding_index(o.encoding) < 0) usage_error("unknown encoding \"" + o.encoding + "\"");
    // Tested before any samples are made, so a forgotten -o fails at once and not after a long
    // synthesis.
    if (o.output == "-" && platform::stdout_is_terminal())
        usage_error("standard output is a terminal: give -o FILE or redirect it");
    // Leaves before sample_params, whose checks and beam timing serve work units only;
    // recording_main calls build itself.
    if (!o.recording.format.empty()) return recording_main(o);
    preset p = build(o);
    synth_params params = sample_params(o, p.header);
    // A beam width of 0 makes gauss_sigma_t zero, and without a positive angle sample_params does
    // not set it. A Gaussian would then have no usable width, so it is refused here, whether it
    // came from the preset or an option.
    for (const injected_signal& s : p.signals)
        if (s.kind == signal_kind::gaussian && !(params.gauss_sigma_t > 0))
            usage_error("a Gaussian needs true_angle_range and beam_width above 0");

    // The header comes first and the data is appended to it. The whole unit is built in memory
    // before the output is opened, so an option refused above leaves an existing file untouched.
    std::string text = print(p.header, true, true, false, "workunit_header");
    text += data_text(o, synthesise(params, p.signals));
    if (!write_output(o.output, text)) return 1;
    // Uses the same params and signals as synthesise did. If this write fails the exit status is
    // 1, although the work unit is already in place.
    if (!o.truth.empty() && !write_whole_file("zvgen", o.truth, truth_text(p.header, params, p.signals))) return 1;
    return 0;
}
