// SPDX-License-Identifier: GPL-3.0-or-later
// zvgen as its users run it: the header it writes, its options and errors, its determinism, and
// whether the analysis finds what it injects where the help says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/encodings.h"
#include "records/header_records.h"
#include "records/record.h"
#include "test_support.h"

namespace {

// Each test builds its own scratch directory, runs the zvgen binary there through a shell, and
// checks the exit status, the output and the files left behind. Work units are read back with the
// record parser and the data decoder, truth files as JSON. The last two tests go on to run the
// analysis in the same directory on the unit just written, then judge its result file. No state
// passes from one test to another, and the directory goes away with its object, so files must be
// read while that object lives.
class scratch {
public:
    scratch() : dir(test_support::make_temp_dir("zvgen_test")) {}
    ~scratch() {
        // An empty name means there is no directory to remove; remove_tree must not be handed an
        // empty path.
        if (!dir.empty()) test_support::remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string read(const std::string& name) const { return test_support::read_file(path(name)); }
    // Runs zvgen with args (split by the shell) in the directory; returns the exit status,
    // stdout and stderr in out/err.
    int zvgen(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) const {
        // The arguments are pasted in unquoted, so one string can carry several options, but a
        // character special to the shell needs its own quoting.
        test_support::run_result r =
            test_support::run_program(dir, {"/bin/sh", "-c", std::string(ZVGEN_BIN) + " " + args});
        if (out) *out = r.out;
        if (err) *err = r.err;
        return r.status;
    }
    std::string dir;
};

// Callers pass the whole file, with the samples still following the header.
workunit_header parse_header(const std::string& text) {
    workunit_header h;
    parse(h, text, "workunit_header");
    return h;
}

TEST(Zvgen, HelpExplainsEveryOption) {
    scratch s;
    std::string help;
    ASSERT_EQ(s.zvgen("--help", &help), 0);
    // Besides the options, the list holds the preset names and the chirp formula, so the help must
    // also state the sign convention of a drift.
    for (const char* option : {"--preset", "--set", "--chirp", "--list-fields", "--seed", "--noise", "--spike",
                               "--gaussian", "--pulse", "--triplet", "--clear-signals", "--output", "--encoding",
                               "--ascii", "--truth", "--help", "--version", "tiny", "small", "demo", "bench", "reference", "exp(-2 pi i (F t + C t^2 / 2))"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

// The truth file says what was injected and where the analysis reports it; the work unit is the
// same as without it.
TEST(Zvgen, TruthFileDescribesTheInjectedSignals) {
    scratch s;
    // Offsets are relative to the base frequency, and the pulse fields run frequency, drift,
    // amplitude, period, width, t0. The noise value 2 is the deviation of each of the two
    // components, hence a power of 2 x 2^2 = 8 per sample.
    ASSERT_EQ(s.zvgen("--noise 2 --spike 100:0.5:0.2 --pulse -300:0:1:2:0.5:1 -o a.zvn --truth t.json"), 0);
    ASSERT_EQ(s.zvgen("--noise 2 --spike 100:0.5:0.2 --pulse -300:0:1:2:0.5:1 -o b.zvn"), 0);
    EXPECT_EQ(s.read("a.zvn"), s.read("b.zvn"));
    const nlohmann::json t = nlohmann::json::parse(s.read("t.json"));
    const double base = t["work_unit"]["base"];
    const double seconds = t["work_unit"]["seconds"];
    // 262144 samples last 26.84 s.
    EXPECT_DOUBLE_EQ(seconds, 262144 / 9765.625);
    ASSERT_EQ(t["signals"].size(), 2u);
    const nlohmann::json& spike = t["signals"][0];
    EXPECT_EQ(spike["kind"], "spike");
    EXPECT_EQ(spike["expected"]["freq"], base + 100);
    EXPECT_EQ(spike["expected"]["chirp_rate"], 0.5);
    // A steady tone is expected at the middle of the unit, 13.42 s in. By then a drift of 0.5 Hz/s
    // has moved it 6.71 Hz, which is what separates detection_freq from freq.
    EXPECT_DOUBLE_EQ(spike["expected"]["t_offset"].get<double>(), seconds / 2);
    EXPECT_DOUBLE_EQ(spike["expected"]["detection_freq"].get<double>(), base + 100 + 0.5 * seconds / 2);
    // Energy over noise power: 0.2^2 in every sample, against 2 x 2^2 per complex sample.
    EXPECT_NEAR(spike["snr"].get<double>(), 262144 * 0.04 / 8, 1e-6);
    // The unit holds 26.84 / 2 = 13.4 periods, not a whole number, so the pulse is on for only
    // about a quarter of it. The snr check therefore allows 1 % of the samples either way.
    const nlohmann::json& pulse = t["signals"][1];
    EXPECT_EQ(pulse["kind"], "pulse");
    EXPECT_EQ(pulse["period"], 2);
    EXPECT_EQ(pulse["width"], 0.5);
    EXPECT_EQ(pulse["t0"], 1);
    EXPECT_EQ(pulse["expected"]["freq"], base - 300);
    // On a quarter of the time: 0.5 s of every 2 s.
    EXPECT_NEAR(pulse["snr"].get<double>(), 262144 * 0.25 / 8, 262144 * 0.01 / 8);
}

TEST(Zvgen, SameSeedSameFileOtherSeedOtherSamples) {
    scratch s;
    ASSERT_EQ(s.zvgen("--seed 7 --spike 100:0.5:0.2 -o a.zvn"), 0);
    ASSERT_EQ(s.zvgen("--seed 7 --spike 100:0.5:0.2 -o b.zvn"), 0);
    ASSERT_EQ(s.zvgen("--seed 8 --spike 100:0.5:0.2 -o c.zvn"), 0);
    std::string a = s.read("a.zvn");
    // Guards the comparisons below: two empty files would also be equal. Four samples fit in a
    // byte, so the data alone exceed 65536 bytes once encoded.
    EXPECT_GT(a.size(), 262144u / 4);
    EXPECT_EQ(a, s.read("b.zvn"));
    std::string c = s.read("c.zvn");
    // The text ahead of the first "<data" must not depend on the seed.
    EXPECT_EQ(a.substr(0, a.find("<data")), c.substr(0, c.find("<data")));
    EXPECT_NE(a, c);
}

TEST(Zvgen, PresetsWriteAReadableWorkUnit) {
    struct row {
        const char* name;
        int nsamples;
        size_t chirps;
    };
    for (const row& r : {row{"tiny", 262144, 2}, row{"small", 262144, 2}, row{"demo", 1048576, 3}, row{"bench", 1048576, 1},
                         row{"reference", 1048576, 2}}) {
        SCOPED_TRACE(r.name);
        // A fresh directory for each preset, so an earlier wu.zvn cannot stand in for one that was
        // not written.
        scratch s;
        ASSERT_EQ(s.zvgen(std::string("--preset ") + r.name + " -o wu.zvn"), 0);
        std::string text = s.read("wu.zvn");
        workunit_header h = parse_header(text);
        EXPECT_EQ(h.group_info.data_desc.nsamples, r.nsamples);
        EXPECT_STREQ(h.group_info.splitter_cfg.data_type, "encoded");
        EXPECT_EQ(h.group_info.recorder_cfg.bits_per_sample, 2);
        EXPECT_EQ(h.group_info.analysis_cfg.chirps.size(), r.chirps);
        EXPECT_EQ(h.group_info.data_desc.coords.size(), 11u);
        EXPECT_GT(h.subband_desc.sample_rate, 0);
        std::vector<unsigned char> bytes;
        // Decoding starts at the header's closing tag, so nothing inside the header can be taken
        // for the data element.
        ASSERT_EQ(xml_decode_element(text.substr(text.find("</workunit_header>")), "data", bytes), 0);
        // Two bits per sample make 262144 samples 65536 bytes; up to two bytes beyond that are
        // accepted.
        EXPECT_GE(bytes.size(), static_cast<size_t>(r.nsamples / 4));
        EXPECT_LE(bytes.size(), static_cast<size_t>(r.nsamples / 4 + 2));
    }
}

TEST(Zvgen, OptionsOverrideTheHeaderAndTheDataForm) {
    scratch s;
    // A field may be named bare when the name is unique, or by a dotted path; a comma separates
    // the values of a list.
    ASSERT_EQ(s.zvgen("--set spike_thresh=30.5 --set group_info.tape_info.name=t7 --set sb_id=99 "
                      "--set nsamples=4096 --set az_corr_coeff=1,0.5 --chirp 2.5:1024 --encoding base64 -o wu.zvn"),
              0);
    std::string text = s.read("wu.zvn");
    workunit_header h = parse_header(text);
    EXPECT_EQ(h.group_info.analysis_cfg.spike_thresh, 30.5);
    EXPECT_STREQ(h.group_info.tape_info.name, "t7");
    // Searching the text also pins the position: sb_id is the last element of the header.
    EXPECT_NE(text.find("<sb_id>99</sb_id>\n</workunit_header>"), std::string::npos);
    EXPECT_EQ(h.group_info.data_desc.nsamples, 4096);
    ASSERT_EQ(h.group_info.receiver_cfg.az_corr_coeff.size(), 2u);
    EXPECT_EQ(h.group_info.receiver_cfg.az_corr_coeff[1], 0.5f);
    // The list holds just the record given here, 2.5:1024, split at the colon into limit and
    // flags.
    ASSERT_EQ(h.group_info.analysis_cfg.chirps.size(), 1u);
    EXPECT_EQ(h.group_info.analysis_cfg.chirps[0].chirp_limit, 2.5);
    EXPECT_EQ(h.group_info.analysis_cfg.chirps[0].fft_len_flags, 1024);
    EXPECT_NE(text.find("<data length="), std::string::npos);
    EXPECT_NE(text.find(" encoding=\"base64\">"), std::string::npos);

    ASSERT_EQ(s.zvgen("--ascii --set nsamples=16 -o ascii.zvn"), 0);
    std::string ascii = s.read("ascii.zvn");
    EXPECT_STREQ(parse_header(ascii).group_info.splitter_cfg.data_type, "ascii");
    // 19 is the length of the closing tag with its newline; the samples follow directly, with no
    // data element around them.
    std::string lines = ascii.substr(ascii.find("</workunit_header>\n") + 19);
    // regex_match must cover the whole remainder, so a seventeenth line or trailing text fails
    // too.
    EXPECT_TRUE(std::regex_match(lines, std::regex("((-1|1)\\.0 (-1|1)\\.0\n){16}"))) << lines;
}

TEST(Zvgen, BadOptionsAreRefusedWithAReason) {
    struct row {
        const char* args;
        const char* reason;
    };
    // Each row breaks one rule. The long name has 20 characters, one over the limit, and the pulse
    // has a valid width of 0.1 but a period of 0.
    const row rows[] = {
        {"--set sb_i=1", "no header field \"sb_i\""},
        {"--set version=2", "\"version\" names several fields:"},
        {"--set nsamples=many", "data_desc.nsamples: not a 32-bit integer"},
        {"--set tape_info.name=twenty_characters_xy", "longer than 19 characters"},
        {"--set chirps=1", "a list of records"},
        {"--preset huge", "unknown preset \"huge\""},
        {"--encoding x-zelvan", "unknown encoding \"x-zelvan\""},
        {"--spike 1:2", "expected 3 numbers"},
        {"--pulse 1:0:1:0:0.1:0", "period and width must be positive"},
        {"--chirp 1", "--chirp wants LIMIT:FLAGS"},
        {"--set nsamples=0", "nsamples must be positive"},
        {"--set true_angle_range=0 --gaussian 1:0:1:5", "a Gaussian needs true_angle_range"},
        {"--frobnicate", "unknown option \"--frobnicate\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        scratch s;
        std::string out, err;
        EXPECT_EQ(s.zvgen(std::string(r.args) + " -o wu.zvn", &out, &err), 2);
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        // The reason belongs on stderr alone.
        EXPECT_TRUE(out.empty());
    }
}

// small finds every kind of signal it injects, in seconds: the whole program on the preset's own
// unit, then zvres check against the preset's truth file.
TEST(Zvgen, SmallPresetFindsEveryKind) {
    scratch s;
    ASSERT_EQ(s.zvgen("--preset small -o work_unit.zvn --truth truth.json"), 0);
    // The program gets no arguments, so the unit has to be called work_unit.zvn; it leaves
    // result.zvn beside it.
    const test_support::run_result run = test_support::run_program(s.dir, {ZELVANE_BIN}, 300);
    ASSERT_EQ(run.status, 0) << s.read("stderr.txt");
    const test_support::run_result check =
        test_support::run_program(s.dir, {ZVRES_BIN, "check", "result.zvn", "truth.json"});
    // The exact text pins candidate order, scores and member counts, so a change to the preset,
    // the detection or the scoring shows up here.
    EXPECT_EQ(check.out,
              "spike    at 1420000476.837000 Hz, 0.04 Hz/s: found, candidate 3 of 4 (score 5.064, 27 members, spike)\n"
              "gaussian at 1420001430.510000 Hz, 0 Hz/s: found, candidate 4 of 4 (score 2.996, 11 members, spike "
              "gaussian)\n"
              "pulse    at 1420002384.190000 Hz, 0 Hz/s: found, candidate 1 of 4 (score 27.42, 690 members, spike pulse "
              "triplet)\n"
              "triplet  at 1420003337.860000 Hz, 0 Hz/s: found, candidate 2 of 4 (score 9.815, 25 members, spike pulse "
              "triplet)\n"
              "4 of 4 injected signals found\n");
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0);
}

double field(const std::string& record, const std::string& name) {
    std::smatch m;
    // NAN makes a missing element fail the near checks. A missing fft_len is not skipped either,
    // since NAN < 32768 is false.
    if (!std::regex_search(record, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return NAN;
    return std::stod(m[1]);
}

// The analysis finds an injected drifting tone where the help says: every spike it reports
// lies on the tone's track base + f + c t, and the rates it reports centre on +c, none below 0.
TEST(Zvgen, AnalysisFindsAnInjectedSpikeOnItsTrack) {
    scratch s;
    const double rate = 9765.625;
    // A bin is 9765.625 / 32768 = 0.298 Hz wide, which puts the tone at 499.785 Hz above the base.
    const double f = 1677 * rate / 32768;  // centred in a 32768-point bin
    const double c = 0.6;
    char spike[64];
    snprintf(spike, sizeof spike, "%.9g:%g:0.06", f, c);  // about 37 x mean when matched
    // As powers of two, 65528 is 8 + 16 + ... + 32768, while the second search has the longest
    // length only. Its limit of 1 Hz/s leaves room for the drift of 0.6.
    ASSERT_EQ(s.zvgen(std::string("--chirp 0:65528 --chirp 1:32768 --spike ") + spike + " -o work_unit.zvn"), 0);
    // timeout exits with 124 when the time runs out, so a hung run fails the next check.
    int status = system(("cd " + s.dir + " && timeout 300 " + ZELVANE_BIN + " 2> run_err").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.read("run_err");

    std::string result = s.read("result.zvn");
    // These must agree with the base frequency and start time zvgen writes by default, as the
    // track is computed from them.
    const double base = 1420.0e6, jd = 2460371.0;
    int on_track = 0;
    double rate_sum = 0;
    // The class [\s\S] also matches newlines, which a dot would not, and the lazy repeat ends at
    // the first closing tag.
    std::regex spike_re("<spike>[\\s\\S]*?</spike>");
    for (auto it = std::sregex_iterator(result.begin(), result.end(), spike_re); it != std::sregex_iterator(); ++it) {
        std::string rec = it->str();
        double L = field(rec, "fft_len");
        if (L < 32768) continue;  // shorter spectra smear the tone over too few bins to place it
        // Record times are Julian days. A double resolves about 0.00004 s at this size, far too
        // little to shift the track noticeably.
        double t = (field(rec, "time") - jd) * 86400.0;
        double r = field(rec, "chirp_rate");
        // A rate off the tone's drift leaves it sweeping (c - r) L / rate Hz over the spectrum.
        double smear = rate / L + std::fabs(c - r) * L / rate / 2;
        // At L = 32768 the spectrum lasts 3.36 s, so a reported rate of 0.5 allows 0.298 + 0.1 x
        // 3.36 / 2 = 0.47 Hz.
        EXPECT_NEAR(field(rec, "detection_freq"), base + f + c * t, smear) << rec;
        EXPECT_GT(r, 0.0) << rec;
        rate_sum += r;
        on_track++;
    }
    // Without this a result with no long spikes would pass the loop unchecked and leave 0 / 0 for
    // the mean.
    ASSERT_GT(on_track, 8);
    EXPECT_NEAR(rate_sum / on_track, c, 0.1);
    // field takes the first match, so the text is cut to begin at the best spike.
    std::string best = result.substr(result.find("<best_spike>"));
    EXPECT_NEAR(field(best, "chirp_rate"), c, 0.1);
}

}  // namespace
