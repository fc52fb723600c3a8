// SPDX-License-Identifier: GPL-3.0-or-later
// zvres summary and compare, run as the real tool on small result files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "records/encodings.h"
#include "records/signal_records.h"
#include "test_support.h"
#include "tool_test.h"

namespace {

// Each call of run replaces output and errors, so a test checks them before its next run or keeps
// a copy in a variable of its own.
class Zvres : public tool_test {
protected:
    // The arguments are split at blanks with no shell in between, so quoting has no effect and a
    // path with a blank in it would arrive as two arguments.
    int run(const std::string& args) { return run_tool(ZVRES_BIN, args); }
};

// detection_freq is set 1 Hz above freq so that the two can be told apart in a listing: the spike
// made with freq 1000 shows 1001 in the next column even when its freq is replaced by nan.
spike make_spike(double freq, double power) {
    spike s;
    s.freq = freq;
    s.detection_freq = freq + 1;
    s.peak_power = power;
    s.mean_power = 1;
    s.time = 2455000.5;
    s.fft_len = 64;
    s.chirp_rate = 0.5;
    return s;
}

// len_prof equals the number of pot values and has to follow if values are added. The three bytes
// cover both ends of the byte range and the middle one can move by one either way. snr and thresh
// stay at their defaults, so tests that need a score set them.
pulse make_pulse() {
    pulse p;
    p.freq = 1000.25;
    p.peak_power = 3;
    p.period = 0.125;
    p.len_prof = 3;
    p.pot.values = {0, 128, 255};
    return p;
}

// A result file: header, the given signal text at indentation `indent`, then the best signals
// and the closing tag unless unfinished.
std::string result_text(const std::string& signals, bool finished = true) {
    // This header holds only a name and no thresholds; a test that needs them writes its own
    // header, as SummaryNamesEachKindsQuantity does.
    std::string text = "<result>\n  <workunit_header>\n    <name>wu</name>\n  </workunit_header>\n";
    text += signals;
    if (finished) {
        // signal_text indents by the global xml_indent_level, so the level is set just before the
        // best signals are printed and put back to 0 afterwards. A level left at 2 would leak into
        // whatever is printed next.
        xml_indent_level = 2;
        text += signal_text(make_spike(1500, 40), "best_spike");
        text += signal_text(gaussian(), "best_gaussian");
        xml_indent_level = 0;
        // No line feed follows the closing tag, so a finished text ends in exactly these nine
        // characters. DifferencesArePrintedPerKind removes them by count.
        text += "</result>";
    }
    return text;
}

// The order matters to the callers: the pulse stands between the two spikes, so a file cut or
// damaged in the pulse has exactly one readable signal before it. The second spike has the values
// of the best_spike that result_text adds, freq 1500 and power 40.
std::string signals_at(int indent) {
    xml_indent_level = indent;
    std::string text = signal_text(make_spike(1000, 30), "spike");
    text += signal_text(make_pulse(), "pulse") + "\n";
    text += signal_text(make_spike(1500, 40), "spike");
    xml_indent_level = 0;
    return text;
}

TEST_F(Zvres, SummaryCountsKindsAndShowsBestSignals) {
    const std::string path = write("r.zvn", result_text(signals_at(2)));
    ASSERT_EQ(run("summary " + path), 0);
    // The best_spike element repeats the second spike and must not raise the count to 3.
    EXPECT_NE(output.find("spikes:    2\ngaussians: 0\npulses:    1\ntriplets:  0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("best spike:     freq 1500.000000 Hz, chirp rate 0.5000 Hz/s, length 64, "
                          "time 2455000.500000 JD, power 40.0000\n"),
              std::string::npos)
        << output;
    // The all-zero best Gaussian is a holder that never took a signal.
    EXPECT_NE(output.find("best gaussian:  none\n"), std::string::npos) << output;
    // Here the reason for "none" is another one: result_text writes no best_pulse element at all,
    // although a pulse is reported.
    EXPECT_NE(output.find("best pulse:     none\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("unfinished"), std::string::npos);
    // A line feed after the closing tag (a file saved by an editor) still ends it.
    ASSERT_EQ(run("summary " + write("lf.zvn", result_text(signals_at(2)) + "\n")), 0);
    EXPECT_EQ(output.find("unfinished"), std::string::npos) << output;

    // An unfinished file has neither best signals nor a closing tag, yet summary still exits with
    // 0: stopping early is told in the output, not treated as unreadable input.
    ASSERT_EQ(run("summary " + write("u.zvn", result_text(signals_at(2), false))), 0);
    EXPECT_NE(output.find("unfinished: no </result> at the end (the run stopped early or overflowed)\n"),
              std::string::npos)
        << output;
}

// Each kind named by its own quantity against its threshold; a best signal that no reported
// signal matches is said to be below the threshold.
TEST_F(Zvres, SummaryNamesEachKindsQuantity) {
    // Three thresholds stand in the header. The pulse has none there because it carries its own in
    // thresh, set below.
    std::string text = "<result>\n  <workunit_header>\n    <name>wu</name>\n    <group_info>\n"
                       "      <analysis_cfg>\n        <spike_thresh>24</spike_thresh>\n"
                       "        <gauss_peak_power_thresh>3.2</gauss_peak_power_thresh>\n"
                       "        <triplet_thresh>9.7</triplet_thresh>\n      </analysis_cfg>\n"
                       "    </group_info>\n  </workunit_header>\n";
    // The summary shows peak power over mean power for a Gaussian: 2 / 0.5 gives the 4.0000
    // expected below, above the threshold of 3.2.
    gaussian g;
    g.freq = 1430;
    g.peak_power = 2;
    g.mean_power = 0.5;
    g.chisqr = 1.25;
    g.null_chisqr = 7.5;
    g.fft_len = 4096;
    pulse p = make_pulse();
    // The score is snr over thresh, 12 / 10 = 1.2000.
    p.snr = 12;
    p.thresh = 10;
    triplet t;
    t.peak_power = 19.4;
    t.fft_len = 1024;
    xml_indent_level = 2;
    // No spike is among the reported signals, so the best_spike of power 12 against a threshold of
    // 24 has no match, while the other three best signals each repeat a reported one.
    text += signal_text(g, "gaussian") + "\n" + signal_text(p, "pulse") + "\n" + signal_text(t, "triplet");
    text += signal_text(make_spike(1500, 12), "best_spike") + signal_text(g, "best_gaussian") +
            signal_text(p, "best_pulse") + signal_text(t, "best_triplet");
    xml_indent_level = 0;
    ASSERT_EQ(run("summary " + write("k.zvn", text + "</result>")), 0);
    // Every expected text ends in its line feed, so the lines for the Gaussian, pulse and triplet
    // also prove that no "below threshold" remark follows them. The order of the lines is not
    // checked.
    for (const char* line :
         {"spikes:    0\n",
          "best spike:     freq 1500.000000 Hz, chirp rate 0.5000 Hz/s, length 64, time 2455000.500000 JD, "
          "power 12.0000 (threshold 24), below threshold: not a reported signal\n",
          "best gaussian:  freq 1430.000000 Hz, chirp rate 0.0000 Hz/s, length 4096, time 0.000000 JD, "
          "peak power 4.0000, chi-square 1.2500, null chi-square 7.5000 (threshold 3.2)\n",
          "best pulse:     freq 1000.250000 Hz, chirp rate 0.0000 Hz/s, length 0, time 0.000000 JD, "
          "signal-to-noise ratio 12.0000, score 1.2000 (threshold 10)\n",
          "best triplet:   freq 0.000000 Hz, chirp rate 0.0000 Hz/s, length 1024, time 0.000000 JD, "
          "power 19.4000 (threshold 9.7)\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

// A cut file shows the signals before the cut and says where it stopped.
TEST_F(Zvres, CutFileShowsWhatCanBeRead) {
    const std::string whole = result_text(signals_at(2));
    // The cut falls just before the pulse's closing tag: the first spike is complete, the pulse is
    // open, and the second spike is gone.
    const std::string cut = write("cut.zvn", whole.substr(0, whole.find("</pulse>")));
    const test_support::run_result r = test_support::run_program(dir, {ZVRES_BIN, "summary", cut});
    // Damage gives status 2 even though a summary of the readable part is printed; the remark goes
    // to both streams, in different words.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("spikes:    1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("damaged: a pulse element is cut short; the counts are of the signals before it\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "zvres: " + cut + ": a pulse element is cut short; showing the 1 signals before it\n");
}

TEST_F(Zvres, IndentationDoesNotCount) {
    // A restarted process writes its signals unindented.
    const std::string a = write("a.zvn", result_text(signals_at(2)));
    // Only the reported signals lose their indentation; result_text prints the best signals at
    // level 2 in both files. Both tolerances are 0, so agreement cannot come from rounding being
    // forgiven.
    const std::string b = write("b.zvn", result_text(signals_at(0)));
    EXPECT_EQ(run("compare " + a + " " + b + " --rtol 0 --pot-atol 0"), 0) << output;
    EXPECT_EQ(output, "results agree\n");
}

TEST_F(Zvres, DifferencesArePrintedPerKind) {
    const std::string base = result_text(signals_at(2));
    // The elements are built at the level that signals_at(2) uses for file A, so the rows differ
    // from it only in what they name.
    xml_indent_level = 2;
    pulse off_by_one = make_pulse();
    off_by_one.pot.values[1] = 129;
    const std::string spike1 = signal_text(make_spike(1000, 30), "spike");
    // 1000 * (1 + 2e-6) is 1000.002, a relative difference of 2e-6: inside the default tolerance,
    // outside --rtol 0.
    const std::string spike1_close = signal_text(make_spike(1000 * (1 + 2e-6), 30), "spike");
    const std::string spike2 = signal_text(make_spike(1500, 40), "spike");
    const std::string pulse1 = signal_text(make_pulse(), "pulse") + "\n";
    const std::string pulse_off = signal_text(off_by_one, "pulse") + "\n";
    xml_indent_level = 0;

    // Each row gives file B, the options, the exit status and a text that must appear. Signals are
    // paired by their position within a kind, so swapped spikes differ although both are present.
    // "best signals twice" drops the closing tag from the base text and appends everything from
    // its best_spike on, which repeats the best signals but leaves a single closing tag.
    struct row {
        const char* what;
        std::string other;
        std::string options;
        int status;
        const char* shown;
    } rows[] = {
        {"near-equal freq, default tolerance", result_text(spike1_close + pulse1 + spike2), "", 0, "results agree"},
        {"near-equal freq, exact", result_text(spike1_close + pulse1 + spike2), "--rtol 0", 1,
         "spike 1: freq 1000 and 1000.002"},
        {"a spike missing", result_text(spike1 + pulse1), "", 1, "spike: 2 in A, 1 in B"},
        {"spikes swapped", result_text(spike2 + pulse1 + spike1), "", 1, "spike 1: peak_power 30 and 40"},
        {"pot byte off by one", result_text(spike1 + pulse_off + spike2), "", 0, "results agree"},
        {"pot byte off by one, exact", result_text(spike1 + pulse_off + spike2), "--pot-atol 0", 1,
         "pulse 1: pot differs (3 and 3 bytes)"},
        {"best signals twice", base.substr(0, base.size() - 9) + base.substr(base.find("  <best_spike>")), "", 1,
         "best_spike: 1 in A, 2 in B"},
        {"no ending", result_text(spike1 + pulse1 + spike2, false), "", 1,
         "end: A finished (1 </result>), B unfinished (0 </result>)"},
    };
    const std::string a = write("a.zvn", base);
    for (const row& r : rows) {
        const std::string b = write("b.zvn", r.other);
        EXPECT_EQ(run("compare " + a + " " + b + " " + r.options), r.status) << r.what << "\n" << output;
        EXPECT_NE(output.find(r.shown), std::string::npos) << r.what << "\n" << output;
        // Status 1 and the verdict "results differ" must go together, as must 0 and "results
        // agree".
        EXPECT_NE(output.find(r.status == 1 ? "results differ\n" : "results agree\n"), std::string::npos) << r.what;
    }
}

// A number the record layer would read leniently ("4x" as 4) is damage, not a value to show.
TEST_F(Zvres, GarbledNumberIsDamageNotAValue) {
    std::string text = result_text(signals_at(2));
    // The spikes have powers 30 and 40, so this text, with the tag closing right after the 3,
    // occurs in the pulse alone. It is 26 characters long, the count replaced below.
    const size_t at = text.find("<peak_power>3</peak_power>");  // the pulse's
    ASSERT_NE(at, std::string::npos);
    // In turn: a number with a tail, no number at all, one beyond the range of a double, and a
    // hexadecimal prefix without digits.
    for (const char* garbled : {"3x", "", "1e999", "0x"}) {
        SCOPED_TRACE(garbled);
        // Each round starts from a fresh copy, because at is a position in the undamaged text.
        std::string bad = text;
        bad.replace(at, 26, std::string("<peak_power>") + garbled + "</peak_power>");
        const std::string path = write("g.zvn", bad);
        const test_support::run_result r = test_support::run_program(dir, {ZVRES_BIN, "list", path, "--format", "csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "zvres: " + path + ": a pulse element cannot be read: peak_power \"" + garbled +
                             "\" is not a number; showing the 1 signals before it\n");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // the header and the first spike
    }
    // "nan" is what the program's formatter writes for such a value: shown, grouped with nothing
    // wrong, left out of the pictures.
    std::string with_nan = text;
    with_nan.replace(with_nan.find("<freq>1000</freq>"), 17, "<freq>nan</freq>");
    with_nan.replace(at, 26, "<peak_power>-nan</peak_power>");
    const std::string path = write("n.zvn", with_nan);
    EXPECT_EQ(run("list " + path + " --format csv"), 0);
    // The fields around it are time, then ra, decl and q_pix at 0, then freq, then detection_freq,
    // which keeps its 1001.
    EXPECT_NE(output.find(",2455000.5,0,0,0,nan,1001,"), std::string::npos) << output;  // the spike's freq
    EXPECT_NE(output.find("\npulse,1,false,true,0,0,0,0,nan,"), std::string::npos) << output;  // peak_power
    EXPECT_EQ(run("candidates " + path + " --format csv"), 0);
    // Three line feeds are the header and two candidates: a spike without a usable freq cannot be
    // grouped, while a pulse whose peak_power is nan still can.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;  // pulse and second spike
    EXPECT_EQ(run("plot " + path + " -o " + dir + "/pics"), 0);
}

TEST_F(Zvres, HelpNamesEveryCommandOptionAndExitStatus) {
    ASSERT_EQ(run("--help"), 0);
    // rfind with position 0 can match only at the very start, so this checks that the help begins
    // with the usage line.
    EXPECT_EQ(output.rfind("Usage: zvres summary RESULT [--manifest MANIFEST]\n", 0), 0u) << output;
    for (const char* text : {"zvres list RESULT", "zvres candidates RESULT", "zvres plot RESULT -o DIR",
                             "zvres report RESULT -o PAGE", "zvres check RESULT TRUTH", "zvres compare A B",
                             "--manifest MANIFEST", "--kind KIND", "--format FORMAT", "--signal KIND:N", "--rtol X", "--pot-atol N",
                             "--version", "\nCandidates:\n", "f_ref = freq + chirp_rate * T / 2",
                             "\nExit status:\n", "  1   check: an injected signal was missed"})
        EXPECT_NE(output.find(text), std::string::npos) << text;
}

// Status 2 keeps input or options that cannot be used apart from status 1, which compare gives for
// results that differ. The rows with a bad option or command name the readable file, and the bad
// tolerance compares it with itself, so the 2 can only come from the arguments.
TEST_F(Zvres, UnreadableInputExitsTwo) {
    const std::string good = write("good.zvn", result_text(signals_at(2)));
    const std::string cut = result_text(signals_at(2));
    struct row {
        const char* what;
        std::string args;
    } rows[] = {
        {"missing file", "compare " + good + " " + dir + "/none.zvn"},
        {"not a result file", "compare " + good + " " + write("x.zvn", "<workunit_header>\n")},
        {"cut element", "compare " + write("cut.zvn", cut.substr(0, cut.find("</pulse>"))) + " " + good},
        {"pot without encoding",
         "summary " + write("enc.zvn", "<result>\n<pulse>\n  <pot length=3>1,2</pot>\n</pulse>\n</result>")},
        {"bad tolerance", "compare " + good + " " + good + " --rtol -1"},
        {"unknown command", "merge " + good},
        {"bad format", "list " + good + " --format xml"},
        {"bad kind", "list " + good + " --kind spikes"},
        {"empty file", "list " + write("empty.zvn", "")},
    };
    // All files are written while the table is built, before the first run, so each row needs a
    // file name of its own.
    for (const row& r : rows) EXPECT_EQ(run(r.args), 2) << r.what << "\n" << output;
}

}  // namespace
