// SPDX-License-Identifier: GPL-3.0-or-later
// zvres: what a result file holds, for people: summary, listings, candidates, plots, a report
// page, the check against the injected signals, and the comparison of two result files.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/tool_output.h"
#include "zvres/candidates.h"
#include "zvres/check.h"
#include "zvres/units.h"
#include "zvres/report.h"
#include "zvres/result_file.h"
#include "zvres/signals.h"
#include "zvres/tables.h"
#include "tool_version.h"
#ifndef ZVRES_NO_PICTURES
#include "zvres/chart.h"
#include "zvres/plot.h"
#endif

namespace {

// Turns a command line into one command on result files and an exit status. run_command picks the
// command from argv[1]; the command reads its options first, then its files, and only then prints
// or draws, so bad usage is told before a file is opened. Most commands turn the result_file into
// signal rows, and some group those rows into candidates. Nothing is shared between commands but
// the helpers, and errors travel up as a false return with a text in why, which the command prints
// before it returns 2. main has the last word on the status, after closing standard output.
constexpr int MAX_REPORTED = 10;  // differences shown per kind

// A raw string, so its line breaks and indentation reach the reader as they stand. It is written
// with fputs and not as a printf format, so a percent sign in it needs no doubling.
const char* const HELP = R"(Usage: zvres summary RESULT [--manifest MANIFEST]
  or:  zvres list RESULT [--kind KIND] [--freq LO:HI] [--time LO:HI] [--sort [-]FIELD] [--top N] [--wide] [--format table|csv|json] [--manifest MANIFEST]
  or:  zvres candidates RESULT [--format table|csv|json] [--manifest MANIFEST]
  or:  zvres plot RESULT -o DIR [--signal KIND:N]... [--truth TRUTH]
  or:  zvres report RESULT -o PAGE [--truth TRUTH]
  or:  zvres check RESULT TRUTH
  or:  zvres check --manifest MANIFEST TRUTH RESULT...
  or:  zvres compare A B [--rtol X] [--pot-atol N]
  or:  zvres --help | --version
Shows what a result file of the Zelvane program holds.

Commands:
  summary     the work unit, which slice mean its pulse search measured against
              (robust_slice_mean), the signal counts per kind and the best signal of each kind,
              with the quantity the analysis measured it by: power (spikes, in units of the
              spectrum's mean), peak power (Gaussians, the fitted height in units of the local
              mean), signal-to-noise ratio and score (pulses: snr / thresh), power (triplets,
              in units of the mean); a best signal below its threshold is marked so
  list        every signal with all of its fields, one row each, the best of each kind marked
              (best); a best signal that was never reported (below its threshold) gets a row of
              its own with reported false. Added columns: t_offset [s from the start of the
              recording], measure (the kind's quantity), threshold, ratio = measure / threshold.
              The table's headers carry units (freq [Hz], chirp_rate [Hz/s], t_offset [s],
              period [s], time [JD], ra [h], decl [deg], sigma [bins] of power over time); it
              fits the terminal (COLUMNS, else the terminal's width, else 80 characters) with
              the columns kind, index, freq, t_offset, measure, ratio, chirp_rate, best,
              fft_len, reported, unit, subband, threshold, ra, decl as far as they fit, in that
              order of need; --wide shows every field, as CSV and JSON always do
  candidates  the signals grouped into candidates, strongest first (see Candidates)
  plot        pictures, each as DIR/NAME.png and DIR/NAME.svg: signals (every reported signal
              over time and frequency, colour by kind, size by strength), candidates (over
              frequency and chirp rate, coloured by the kind of the best signal each holds, see
              Candidates), and best_gaussian, best_pulse, best_triplet: the best signal's
              profile with its threshold. A Gaussian's power over time in units of the local
              mean with the fitted curve, its peak power (the summary's) and sigma in seconds;
              a pulse's folded profile over two periods in units of the mean power (the
              record's peak and the fold's mean, 1, fix the scale), with the height a peak
              needs to be reported; a triplet's three pulses, solid up to the threshold and
              pale up to the strongest one's power (the record keeps no other); spikes have
              none.
              --signal KIND:N adds the profile of the N-th reported signal of that kind
              (KIND_N.png), as numbered by list
  report      one self-contained HTML page (pictures embedded, no script, no network): the
              work unit's essentials, the counts, the best signals, the strongest candidates
              and the pictures of plot
  check       whether each injected signal of TRUTH (written by zvgen --truth) was found: the
              candidate that holds it and its score, or "missed"; then "N of M injected signals
              found"
              With --manifest (zvsplit's DIR/manifest.json, TRUTH from zvgen --recording),
              RESULT... are the results of the split's units, each known by its header's name:
              a signal counts as found when the result of the unit whose sky band holds it
              has it and no other result does ("found in UNIT", "missed in UNIT", "and also
              in UNIT, not its unit"); frequencies are the sky's
  compare     whether two result files agree signal by signal, as the project's validator
              judges: the same signals of each kind in the same order, numbers within a
              relative tolerance, pot bytes within an absolute tolerance, the best signals
              likewise, and the same ending; indentation does not count

Options:
  --manifest MANIFEST  summary, list, candidates: RESULT is the result of a unit of zvsplit's
                     DIR/manifest.json (known by its header's name): the unit's file and
                     sub-band are shown, and each signal's sky frequency (its freq, which a
                     split unit's analysis reports as the sky's): a summary line "unit:" and
                     sky frequencies in the best lines, the columns unit, subband and
                     sky_frequency ahead of the others in a list or candidates. Without it, a
                     result named after a unit (DIR/NAME.result.zvn, NAME its header's name)
                     beside DIR/manifest.json that lists the unit is shown so too
  --kind KIND        list only spike, gaussian, pulse or triplet signals
  --freq LO:HI       list only signals whose freq is from LO to HI Hz (either end may be left
                     out: 1420e6: is from 1420 MHz up)
  --time LO:HI       list only signals whose t_offset is from LO to HI s after the start of the
                     recording
  --sort [-]FIELD    list: rows by a column (any name of the CSV header), smallest first, or
                     largest first with a leading -: --sort -ratio for the strongest first;
                     equal rows and rows without the field keep file order, the latter last
  --top N            list: only the first N rows (after --sort)
  --wide             list: the table with every field, however wide
  --format FORMAT    table (aligned columns, the default), csv (a header row, pot bytes as one
                     blank-separated field) or json (an array of objects, pot as an array)
  -o, --output DIR   plot: the directory for the pictures (made when missing);
                     report: the page's file
  --signal KIND:N    plot: also the profile of the N-th gaussian, pulse or triplet
  --truth TRUTH      plot, report: each signal injected by zvgen --truth drawn as a ring with a
                     cross in its kind's colour, where the analysis should find it
  --rtol X           compare: relative tolerance of numbers (default 1e-5; 0: exact)
  --pot-atol N       compare: absolute tolerance of pot bytes, 0 to 255 (default 1)
  --help             show this text and exit
  --version          show the version and exit

Candidates:
  One source shows up at many pairs of chirp rate and transform length, and a drifting tone in
  short transforms at many frequencies. Each signal is put at the middle of the recording
  along its own chirp rate, f_ref = freq + chirp_rate * T / 2 (T the recording's length). Two
  signals are of one candidate when their chirp rates differ by at most c = b^2 and their
  f_ref by at most 2 b + |chirp difference| * T / 2, where b = sample rate / fft_len is the bin
  width of the coarser of the two transforms [Hz] and c the chirp rate that moves a tone by one
  bin within one of its transforms [Hz/s]. A chain of such signals is one candidate. Its score
  is its strongest member's ratio (measure / threshold, 1 at the reporting threshold).
  Every source leaves spikes, and a strong tone's outscore the rest, so a candidate is drawn as
  the kind of the best signal of a kind (the analysis's own pick) that it holds, the strongest
  of them when it holds several and a spike only when it holds no other; without any, as its
  strongest member's kind.

Damaged files:
  A result file that is cut or holds an element that cannot be read is shown up to the damage,
  with a message on standard error saying where it stopped. A file without best signals or
  without "</result>" (a run that ended early or overflowed) is shown and said to be
  unfinished.

Exit status:
  0   done (check: every injected signal found; compare: the files agree)
  1   check: an injected signal was missed; compare: the files differ
  2   bad usage, a file that cannot be read or is not a result or truth file, a damaged
      result file (after showing what could be read), or output that cannot be written
  3   plot: this build has no pictures (the Windows build; its report pages have none)
)";

// Returns the status for bad usage, so that a command can print its complaint and leave in one
// statement, as in return usage(...).
int usage(const char* why) {
    std::fprintf(stderr, "zvres: %s (see zvres --help)\n", why);
    return 2;
}

// Reads a result file for showing; false (message printed) when nothing can be shown.
bool load(const char* path, result_file& r) {
    std::string why;
    if (!read_result_file(path, r, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return false;
    }
    // Damage is not a failure here: the signals read before it are still worth showing, so load
    // returns true. The caller has to pass the result through shown, or test damage itself, to end
    // with status 2. The message goes to standard error and so stays out of a CSV or JSON listing.
    if (!r.damage.empty())
        std::fprintf(stderr, "zvres: %s: %s; showing the %zu signals before it\n", path, r.damage.c_str(),
                     r.signals.size());
    return true;
}

// As load, for the commands that need the work unit's header; lacking tells what is missing then.
bool load_with_header(const char* path, result_file& r, const char* lacking) {
    // load has already printed its own message when it fails, so a second one is printed only for
    // a file that could be read but has no header.
    if (!load(path, r)) return false;
    if (r.has_header) return true;
    std::fprintf(stderr, "zvres: %s: no work unit header, so %s\n", path, lacking);
    return false;
}

// Exit status after showing a file: 2 when it was damaged.
int shown(const result_file& r) { return r.damage.empty() ? 0 : 2; }

// ---- options -----------------------------------------------------------------------------

// The next option of a command line, argv[i], and its value (i moves past both). False with
// why naming the argument when it is not one of known or has no value.
bool next_option(int argc, char** argv, int& i, std::initializer_list<const char*> known, std::string& name,
                 std::string& value, std::string& why) {
    // name is filled in before the test, so that why can quote an argument that is not known.
    name = argv[i];
    bool is_known = false;
    for (const char* k : known) is_known = is_known || name == k;
    if (!is_known) {
        why = "unknown option '" + name + "'";
        return false;
    }
    // The value is whatever argument comes next, even one with a leading dash; --sort -ratio
    // depends on this. Only the end of the command line counts as a missing value.
    if (i + 1 >= argc) {
        why = name + " needs a value";
        return false;
    }
    // i is left on the value and not past it: the caller's own ++i in its for loop then steps to
    // the next option.
    value = argv[++i];
    return true;
}

std::string bad_value(const std::string& name, const std::string& value) {
    return "bad value '" + value + "' of " + name;
}

// ---- summary -------------------------------------------------------------------------------

void print_best(const std::vector<signal_row>& rows, const char* kind, bool sky) {
    // The longest label, "best gaussian:", has 14 characters, so the field of 15 keeps the columns
    // aligned for every kind.
    std::string label = std::string("best ") + kind + ":";
    for (const signal_row& row : rows) {
        // The first row marked best for this kind is printed and ends the function; the "none"
        // line at the bottom is reached only when the loop finds no such row.
        if (!row.best || row.kind != kind) continue;
        const signal_element& s = *row.element;
        std::printf("%-15s %s %.6f Hz, chirp rate %.4f Hz/s, length %d, time %.6f JD, ", label.c_str(),
                    sky ? "sky frequency" : "freq", s.get("freq"), s.get("chirp_rate"), static_cast<int>(s.get("fft_len")), s.get("time"));
        // Each kind prints the quantity it was measured by. The checks are separate ifs on one
        // string, so at most one of them prints.
        const std::string k = kind;
        if (k == "spike") std::printf("power %.4f", row.measure);
        if (k == "gaussian")
            std::printf("peak power %.4f, chi-square %.4f, null chi-square %.4f", row.measure, s.get("chisqr"),
                        s.get("null_chisqr"));
        if (k == "pulse") std::printf("signal-to-noise ratio %.4f, score %.4f", row.measure, row.ratio);
        if (k == "triplet") std::printf("power %.4f", row.measure);
        // A threshold of 0 or less is taken as none to show, and the bracket is left out.
        if (row.threshold > 0) std::printf(" (threshold %.4g)", row.threshold);
        // A best signal may lie below its threshold. It is then shown all the same but marked, so
        // that it is not mistaken for one of the counted signals.
        if (!row.reported) std::printf(", below threshold: not a reported signal");
        std::printf("\n");
        return;
    }
    std::printf("%-15s none\n", label.c_str());
}

// The unit of a split that a result came from: from --manifest, else from a manifest beside a
// result named after its unit. False (message printed) when --manifest names no unit of it.
bool find_unit(const char* path, const result_file& r, const std::string& manifest_path, split_unit& unit,
               bool& known) {
    // known and the return value say different things: true with known false means that the result
    // belongs to no known unit, which is fine. False is kept for a --manifest that was asked for
    // and could not be used.
    known = false;
    const std::string name = r.has_header ? r.header.name : "";
    // Without --manifest the search is a convenience, so its failure is passed over in silence and
    // the result is shown as an ordinary one.
    if (manifest_path.empty()) {
        std::string beside;
        known = manifest_beside(path, name, beside, unit);
        return true;
    }
    std::vector<split_unit> units;
    std::string why;
    if (!read_split_manifest(manifest_path, units, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return false;
    }
    // Checked after the manifest was read, so a bad manifest is reported ahead of a missing
    // header. Without a header there is no name to look up.
    if (!r.has_header) {
        std::fprintf(stderr, "zvres: %s: no work unit header, so no unit to look up in %s\n", path,
                     manifest_path.c_str());
        return false;
    }
    const split_unit* u = unit_named(units, name);
    if (!u) {
        std::fprintf(stderr, "zvres: %s: its work unit %s is not in %s\n", path, name.c_str(), manifest_path.c_str());
        return false;
    }
    // Copied, because u points into units, which is gone when the function returns.
    unit = *u;
    known = true;
    return true;
}

int summary(int argc, char** argv) {
    const char* path = argv[2];
    std::string manifest_path, a, why;
    // --manifest is the one option here, so its value goes straight into manifest_path; given
    // twice, the last one counts.
    for (int i = 3; i < argc; ++i)
        if (!next_option(argc, argv, i, {"--manifest"}, a, manifest_path, why))
            return usage(("summary: " + why).c_str());
    result_file r;
    if (!load(path, r)) return 2;
    split_unit unit;
    bool known = false;
    // Done before the first line is printed, so that a wrong manifest gives a message and no half
    // summary.
    if (!find_unit(path, r, manifest_path, unit, known)) return 2;
    std::printf("%s\n", path);
    // The header may be missing; the counts and best signals below do not need it and are still
    // printed.
    if (r.has_header) {
        const workunit_header& h = r.header;
        std::printf("work unit: %s, %d samples at %.9g Hz (%.1f s), base %.6f Hz\n", h.name,
                    h.group_info.data_desc.nsamples, h.subband_desc.sample_rate, recording_seconds(h),
                    h.subband_desc.base);
        std::printf("pulse search: %s\n", h.group_info.analysis_cfg.robust_slice_mean
                                             ? "robust slice mean (robust_slice_mean 1)"
                                             : "mean of all values of a slice");
    }
    if (known)
        std::printf("unit:      %s, sub-band %d, sky frequencies %.6f to %.6f Hz\n", unit.file.c_str(), unit.subband,
                    unit.low, unit.high);
    std::printf("spikes:    %zu\n", r.of_kind("spike").size());
    std::printf("gaussians: %zu\n", r.of_kind("gaussian").size());
    std::printf("pulses:    %zu\n", r.of_kind("pulse").size());
    std::printf("triplets:  %zu\n", r.of_kind("triplet").size());
    const std::vector<signal_row> rows = signal_rows(r);
    // known also switches the label in the best lines from freq to sky frequency. A kind without a
    // best signal still gets its line.
    for (const kind_measure& k : kind_measures) print_best(rows, k.kind, known);
    // Damage is told first and alone: a file that could not be read to its end would often lack
    // the closing tag too, and calling it unfinished would blame the run for that.
    if (!r.damage.empty()) std::printf("damaged: %s; the counts are of the signals before it\n", r.damage.c_str());
    else if (!r.closed) std::printf("unfinished: no </result> at the end (the run stopped early or overflowed)\n");
    return shown(r);
}

// ---- list and candidates -------------------------------------------------------------------

struct listing_options {
    // Options of both listings. candidates accepts just --format and --manifest, so for it view
    // keeps its defaults.
    list_view view;
    table_format format = table_format::table;
    std::string manifest;
};

// LO:HI, either end left out for no bound.
bool parse_range(const std::string& text, double& low, double& high) {
    // The colon is required, so a single number is refused and not taken as one end of the range.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    char* end = nullptr;
    // An empty end leaves its bound untouched. From the default, "1420e6:" gives low = 1.42e9 and
    // high stays infinite; and since earlier values are kept, --freq 10: followed by --freq :20
    // means 10 to 20.
    if (!a.empty()) {
        low = std::strtod(a.c_str(), &end);
        // strtod stops at the first character it cannot use, so anything but the terminating zero
        // there means that the text was not wholly a number. NaN parses as a number but cannot
        // bound a range.
        if (*end || std::isnan(low)) return false;
    }
    if (!b.empty()) {
        high = std::strtod(b.c_str(), &end);
        if (*end || std::isnan(high)) return false;
    }
    // Equal ends are allowed and select exactly one value; a reversed range is refused instead of
    // giving an empty list.
    return low <= high;
}

// Reads one option of list's own; false when its value is bad.
bool parse_view_option(const std::string& a, const std::string& v, list_view& view) {
    char* end = nullptr;
    if (a == "--freq") return parse_range(v, view.freq_low, view.freq_high);
    if (a == "--time") return parse_range(v, view.time_low, view.time_high);
    if (a == "--sort") {
        // "-ratio" becomes descending with sort "ratio". A lone "-" leaves an empty name and is
        // refused, since an empty sort stands for file order. Whether the column exists is found
        // out later, by write_signal_list.
        view.descending = !v.empty() && v[0] == '-';
        view.sort = v.substr(view.descending ? 1 : 0);
        return !view.sort.empty();
    }
    if (a == "--top") {
        // The upper limit keeps n within an int, and it also catches numbers too large for long,
        // which strtol turns into LONG_MAX. 0 is accepted and means no rows; a negative number is
        // refused here because it stands for all rows inside list_view.
        const long n = std::strtol(v.c_str(), &end, 10);
        view.top = static_cast<int>(n);
        return !v.empty() && !*end && n >= 0 && n <= 1000000000;
    }
    if (a == "--kind") {
        view.kind = v;
        bool known = false;
        // The names come from kind_measures, the table that summary walks too, so a kind added
        // there is accepted here without a change.
        for (const kind_measure& k : kind_measures) known = known || v == k.kind;
        return known;
    }
    // --format and --manifest get here as well. They are handled by parse_listing_options, so they
    // count as good.
    return true;
}

// Reads the options after RESULT; false with why naming the argument it cannot take.
bool parse_listing_options(int argc, char** argv, int first, bool with_view, listing_options& o, std::string& why) {
    std::string a, v;
    for (int i = first; i < argc; ++i) {
        // --wide takes no value, so it has to be caught before next_option, which would refuse it
        // as unknown. For candidates it is left to next_option and so refused.
        if (with_view && !std::strcmp(argv[i], "--wide")) {
            o.view.wide = true;
            continue;
        }
        const bool ok = with_view ? next_option(argc, argv, i, {"--format", "--kind", "--manifest", "--sort", "--top",
                                                                "--freq", "--time"},
                                                a, v, why)
                                  : next_option(argc, argv, i, {"--format", "--manifest"}, a, v, why);
        if (!ok) return false;
        if (a == "--manifest") o.manifest = v;
        // Set ahead of the checks, so that either return below leaves with the right message. It
        // is cleared at the end, once every option has passed.
        why = bad_value(a, v);
        if (a == "--format" && !parse_table_format(v.c_str(), o.format)) return false;
        // Called for each option, also for those it does not know, which it lets pass.
        if (!parse_view_option(a, v, o.view)) return false;
    }
    why.clear();
    return true;
}

// The width a table for people may take: COLUMNS when set, else the terminal's, else 80.
int table_width() {
    const char* columns = std::getenv("COLUMNS");
    // atoi gives 0 for text that is no number, so an empty or garbled COLUMNS falls through to the
    // terminal's width just as an unset one does.
    const int from_env = columns ? std::atoi(columns) : 0;
    if (from_env > 0) return from_env;
    const int terminal = platform::stdout_terminal_columns();
    // A width of 0 or less from the platform is taken as unknown, and 80 is used.
    return terminal > 0 ? terminal : 80;
}

int list(int argc, char** argv) {
    listing_options o;
    std::string why;
    if (!parse_listing_options(argc, argv, 3, true, o, why)) return usage(("list: " + why).c_str());
    // The width is no option of the command line, so it is filled in after parsing; the view's own
    // default of 80 is replaced in every case.
    o.view.width = table_width();
    result_file r;
    if (!load(argv[2], r)) return 2;
    split_unit unit;
    bool known = false;
    if (!find_unit(argv[2], r, o.manifest, unit, known)) return 2;
    // A sort column that does not exist shows up only here, after the file was loaded, but it is
    // still an error of usage. why is empty up to this call, as parsing cleared it.
    if (!write_signal_list(stdout, signal_rows(r), o.view, o.format, known ? &unit : nullptr, why))
        return usage(("list: " + why).c_str());
    // The listing of a damaged file is complete up to the damage, yet the status is 2, so a script
    // can tell it from a whole one.
    return shown(r);
}

int candidates(int argc, char** argv) {
    listing_options o;
    std::string why;
    if (!parse_listing_options(argc, argv, 3, false, o, why)) return usage(("candidates: " + why).c_str());
    result_file r;
    if (!load(argv[2], r)) return 2;
    split_unit unit;
    bool known = false;
    if (!find_unit(argv[2], r, o.manifest, unit, known)) return 2;
    const std::vector<signal_row> rows = signal_rows(r);
    // The unit is passed as a pointer, null when none is known, so that a writer can tell "no
    // unit" from a unit with default values.
    write_candidate_list(stdout, group_candidates(rows, resolution_of(r.header)), o.format, known ? &unit : nullptr);
    return shown(r);
}

// ---- plot --------------------------------------------------------------------------------

struct plot_options {
    std::string dir;
    std::string truth;
    // Kept in the order given. The kind is not checked while parsing; plot finds an unknown one
    // when no row matches.
    std::vector<std::pair<std::string, int>> signals;  // kind, 1-based index
};

bool parse_plot_options(int argc, char** argv, plot_options& o, std::string& why) {
    std::string a, v;
    for (int i = 3; i < argc; ++i) {
        if (!next_option(argc, argv, i, {"-o", "--output", "--signal", "--truth"}, a, v, why)) return false;
        if (a == "--truth") {
            o.truth = v;
            continue;
        }
        // What is left besides --signal is -o or --output, two spellings of the same option.
        if (a != "--signal") {
            o.dir = v;
            continue;
        }
        why = bad_value(a, v);
        const size_t colon = v.find(':');
        if (colon == std::string::npos) return false;
        char* end = nullptr;
        // Parsing starts behind the colon: "pulse:2" gives the pair ("pulse", 2). An empty number,
        // as in "pulse:", would leave end on the terminating zero and look complete; it is refused
        // by n < 1 and by the length test.
        const long n = std::strtol(v.c_str() + colon + 1, &end, 10);
        if (*end || n < 1 || colon + 1 == v.size()) return false;
        o.signals.emplace_back(v.substr(0, colon), static_cast<int>(n));
    }
    // The message is set before the test for the same reason as bad_value above: the return has no
    // other place to name its cause.
    why = "-o DIR is needed";
    if (o.dir.empty()) return false;
    why.clear();
    return true;
}

#ifndef ZVRES_NO_PICTURES
// Writes one picture pair and names it; false (after a one-line message) when it was not written.
bool wrote(const std::string& path, const drawing& d) {
    // Printing waits for the write to succeed, so each name on standard output stands for a
    // picture that was written.
    if (!write_pictures(path, d)) return false;
    std::printf("%s.png\n%s.svg\n", path.c_str(), path.c_str());
    return true;
}
#endif

int plot(int argc, char** argv) {
    plot_options o;
    std::string why;
    if (!parse_plot_options(argc, argv, o, why)) return usage(("plot: " + why).c_str());
    std::vector<injected> truth;
    // Without --truth the vector stays empty and the pictures are drawn without marks.
    if (!o.truth.empty() && !read_truth(o.truth, truth, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    result_file r;
    // A header is needed here, unlike in list: the axes take their scales from it.
    if (!load_with_header(argv[2], r, "no time or frequency scale to draw")) return 2;
#ifdef ZVRES_NO_PICTURES
    // A build without the drawing library (the Windows one) checks the command line and the
    // file as the others do, so that bad input gets the same answer, then says it cannot draw.
    std::fprintf(stderr, "zvres: pictures are not available in this build\n");
    return 3;
#else
    const std::vector<signal_row> rows = signal_rows(r);
    std::vector<const signal_row*> wanted;
    // All wanted signals are looked up before the directory is made, so a wrong --signal leaves
    // nothing behind on disk.
    for (const auto& [kind, n] : o.signals) {
        const signal_row* found = nullptr;
        // The rows also hold best signals that were not reported, and these must not answer to a
        // number, hence the test of reported. The pointers into rows stay valid because rows is
        // const from here on.
        for (const signal_row& row : rows)
            if (row.reported && row.kind == kind && row.index == n) found = &row;
        if (!found) {
            std::fprintf(stderr, "zvres: %s: there is no %s %d\n", argv[2], kind.c_str(), n);
            return 2;
        }
        wanted.push_back(found);
    }
    std::error_code ec;
    // A directory that already exists is no error, and missing parents are made too. The error
    // code form is used so that a failure gives a message and status 2, not an exception.
    std::filesystem::create_directories(o.dir, ec);
    if (ec) {
        std::fprintf(stderr, "zvres: cannot make the directory %s: %s\n", o.dir.c_str(), ec.message().c_str());
        return 2;
    }
    const std::vector<candidate> cands = group_candidates(rows, resolution_of(r.header));
    std::vector<const signal_row*> bests;
    // Spikes are left out, as they have no profile to draw.
    for (const signal_row& row : rows)
        if (row.best && row.kind != "spike") bests.push_back(&row);
    // Put in front, so the profiles of the best signals are drawn before those asked for with
    // --signal, which keep their own order.
    wanted.insert(wanted.begin(), bests.begin(), bests.end());
    // The first picture that cannot be written ends the command: the next ones would meet the
    // same full disk.
    bool ok = wrote(o.dir + "/signals", plot_signals(r, rows, truth)) &&
              wrote(o.dir + "/candidates", plot_candidates(r, cands, truth));
    // ok ends the loop at the first failed write, and also skips it wholly when one of the two
    // overview pictures failed.
    for (size_t i = 0; ok && i < wanted.size(); ++i) {
        std::string why;
        drawing d;
        // Two kinds of failure are kept apart: a signal whose profile cannot be drawn is named on
        // standard error and the loop goes on with ok still true, while a picture that cannot be
        // written clears ok and ends it.
        if (plot_profile(r, *wanted[i], d, why)) ok = wrote(o.dir + "/" + profile_name(*wanted[i]), d);
        else std::fprintf(stderr, "zvres: no picture of %s: %s\n", profile_name(*wanted[i]).c_str(), why.c_str());
    }
    // Runs after the last drawing and ahead of both returns, so the caches are released whether or
    // not the pictures were written.
    release_drawing_caches();
    if (!ok) return 2;
    return shown(r);
#endif
}

// ---- report --------------------------------------------------------------------------------

int report(int argc, char** argv) {
    std::string page_path, truth_path, a, v, why;
    for (int i = 3; i < argc; ++i) {
        // Of the three options, only --truth goes to truth_path; both spellings of the output
        // option go to page_path. A repeated option replaces the earlier value.
        if (!next_option(argc, argv, i, {"-o", "--output", "--truth"}, a, v, why)) return usage(("report: " + why).c_str());
        (a == "--truth" ? truth_path : page_path) = v;
    }
    if (page_path.empty()) return usage("report: -o PAGE is needed");
    std::vector<injected> truth;
    if (!truth_path.empty() && !read_truth(truth_path, truth, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    result_file r;
    if (!load_with_header(argv[2], r, "no time or frequency scale to draw")) return 2;
    const std::vector<signal_row> rows = signal_rows(r);
    const std::vector<candidate> cands = group_candidates(rows, resolution_of(r.header));
    // The whole page is built in memory before the output file is touched, so an unreadable truth
    // or result file costs no existing page.
    const std::string page = report_html(argv[2], r, rows, cands, truth);
#ifndef ZVRES_NO_PICTURES
    // By now the page is a finished string, so nothing drawn is needed any more. The guard matches
    // the one around the drawing headers, without which this function is not declared.
    release_drawing_caches();
#endif
    if (!write_whole_file("zvres", page_path, page)) return 2;
    // The path is printed once the page has been written, so it can be used as the name of a
    // finished file.
    std::printf("%s\n", page_path.c_str());
    return shown(r);
}

// ---- check ---------------------------------------------------------------------------------

int check(const char* result_path, const char* truth_path) {
    std::vector<injected> truth;
    std::string why;
    if (!read_truth(truth_path, truth, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    result_file r;
    // Matching needs the resolution that is derived from the header, so a file without one is
    // refused before anything is printed.
    if (!load_with_header(result_path, r, "no resolution to match with")) return 2;
    const std::vector<signal_row> rows = signal_rows(r);
    // Taken once and used both for grouping and for matching, so the two judge closeness by the
    // same bin width and length.
    const resolution res = resolution_of(r.header);
    const std::vector<candidate> cands = group_candidates(rows, res);
    int found = 0;
    for (const injected& s : truth) {
        // Starts the line; the branch below ends it with either "found" or "missed", so each
        // injected signal gives exactly one line.
        std::printf("%-8s at %.6f Hz, %g Hz/s: ", s.kind.c_str(), s.freq, s.chirp_rate);
        const candidate* c = match_injected(s, cands, res);
        if (c) {
            ++found;
            std::printf("found, candidate %d of %zu (score %.4g, %zu members, %s)\n", c->rank, cands.size(),
                        c->score, c->members.size(), c->kinds().c_str());
        } else {
            std::printf("missed\n");
        }
    }
    std::printf("%d of %zu injected signals found\n", found, truth.size());
    // Damage outranks the count: a signal that seems missed may lie behind the damage, so neither
    // 0 nor 1 would be a fair answer.
    if (!r.damage.empty()) return 2;
    // An empty truth list gives 0 of 0 and so status 0.
    return found == static_cast<int>(truth.size()) ? 0 : 1;
}

// The candidate of a unit's result that holds s (its freq drifted to the unit's start), or null.
const candidate* found_in(const injected& s, const result_file& r, const std::vector<candidate>& cands, double start) {
    // A copy is moved, so the caller's signal keeps the frequency it has at the start of the
    // recording, which the next unit needs again.
    injected at = s;
    // Shifts the frequency to where the drift has brought it when this unit begins. With a chirp
    // rate of 0.5 Hz/s and a unit that starts 100 s after the recording, that is 50 Hz. start is 0
    // when the truth file names no date; the signal is then matched where it stands.
    if (start > 0) at.freq += s.chirp_rate * (r.header.group_info.data_desc.time_recorded_jd - start) * 86400.0;
    return match_injected(at, cands, resolution_of(r.header));
}

int check_units(int argc, char** argv) {
    // Six arguments are the least: the program, check, --manifest, MANIFEST, TRUTH and one RESULT.
    // The accesses to argv[3] and argv[4] below rest on this.
    if (argc < 6) return usage("check --manifest wants MANIFEST TRUTH RESULT...");
    std::vector<split_unit> units;
    std::vector<injected> truth;
    std::string why;
    // The manifest comes first, and the truth file is not read when it fails, so why belongs to
    // the first of the two that went wrong.
    if (!read_split_manifest(argv[3], units, why) || !read_truth(argv[4], truth, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    // Read apart from the signals; the same value goes to unit_of and to found_in, so both drift a
    // signal from one origin.
    const double start = truth_start(argv[4]);
    // Keeps what was derived from a file next to that file, so that rows and candidates live as
    // long as the result they were made from.
    struct unit_result {
        result_file file;
        std::vector<signal_row> rows;
        std::vector<candidate> cands;
    };
    // Given its full size at once and not grown, so the elements stay where they are while they
    // are filled and while own points at one of them.
    std::vector<unit_result> results(static_cast<size_t>(argc - 5));
    bool damaged = false;
    for (int i = 5; i < argc; ++i) {
        unit_result& u = results[static_cast<size_t>(i - 5)];
        // A result that cannot be loaded ends the command, since its signals could not be told
        // from missed ones. A damaged one is only remembered, and the check runs on what was read.
        if (!load_with_header(argv[i], u.file, "no unit to match with")) return 2;
        damaged = damaged || !u.file.damage.empty();
        u.rows = signal_rows(u.file);
        u.cands = group_candidates(u.rows, resolution_of(u.file.header));
    }
    int found = 0;
    for (const injected& s : truth) {
        std::printf("%-8s at %.6f Hz, %g Hz/s: ", s.kind.c_str(), s.freq, s.chirp_rate);
        // The home unit follows from the manifest alone, not from the results given, so it is
        // known even when its result was left out.
        const split_unit* home = unit_of(s, start, units);
        const unit_result* own = nullptr;
        for (const unit_result& u : results)
            if (home && home->name == u.file.header.name) own = &u;
        // Both this case and the next count as missed: they leave found as it is and skip the
        // search in the other results.
        if (!home) {
            std::printf("missed: no unit of the manifest holds its frequency\n");
            continue;
        }
        if (!own) {
            std::printf("missed: no result of its unit %s given\n", home->name.c_str());
            continue;
        }
        const candidate* c = found_in(s, own->file, own->cands, start);
        if (c)
            std::printf("found in %s (candidate %d of %zu, score %.4g, %zu members, %s)", home->name.c_str(), c->rank,
                        own->cands.size(), c->score, c->members.size(), c->kinds().c_str());
        else
            std::printf("missed in %s", home->name.c_str());
        bool elsewhere = false;
        // Every other result is searched too, also after a miss at home, because a signal that
        // turns up outside its own band is worth telling in either case.
        for (const unit_result& u : results)
            if (&u != own && found_in(s, u.file, u.cands, start)) {
                std::printf(", and also in %s, not its unit", u.file.header.name);
                elsewhere = true;
            }
        std::printf("\n");
        // Found means at home and nowhere else. A signal seen in its own unit and in a neighbour
        // prints "found in" with the addition, but is not counted, so the status becomes 1.
        if (c && !elsewhere) ++found;
    }
    std::printf("%d of %zu injected signals found\n", found, truth.size());
    // As in check, damage wins over the count, here when any one of the results is damaged.
    if (damaged) return 2;
    return found == static_cast<int>(truth.size()) ? 0 : 1;
}

// ---- compare -------------------------------------------------------------------------------

struct tolerances {
    // The defaults apply when compare gets no options: one part in 100000 for numbers and one step
    // for pot bytes.
    double rtol = 1e-5;
    int pot_atol = 1;
};

bool numbers_agree(double a, double b, double rtol) {
    // Settles equal values without arithmetic. Two equal infinities need this, as their difference
    // is NaN and would fail the test below; so do two zeros under any tolerance.
    if (a == b) return true;
    // NaN equals nothing, not even itself, so two of them have to be accepted by name. A single
    // NaN fails the last line, because a comparison with NaN is false.
    if (std::isnan(a) && std::isnan(b)) return true;
    // Relative to the larger magnitude, so swapping A and B changes nothing. At 1e-5, 1000 and
    // 1000.01 agree: 0.01 is within 0.0100001. There is no absolute part, so 0 and 1e-30 differ.
    return std::fabs(a - b) <= rtol * std::fmax(std::fabs(a), std::fabs(b));
}

bool pots_agree(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int atol) {
    // Pots of different length differ whatever the tolerance, and the loop below may then index
    // both by i.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The tolerance holds for each byte alone and does not add up: at 1, 200 agrees with 201
        // but not with 202.
        if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > atol) return false;
    }
    return true;
}

// The first field in which two elements of one kind differ, as a text; empty when they agree.
std::string element_difference(const signal_element& a, const signal_element& b, const tolerances& tol) {
    // Fields are paired by position, not by name, and the first pair that differs ends the search,
    // so a signal gives one line however much of it differs.
    for (size_t i = 0; i < a.fields.size() && i < b.fields.size(); ++i) {
        const field_value& x = a.fields[i];
        const field_value& y = b.fields[i];
        char text[160];
        if (x.is_pot) {
            if (!pots_agree(x.pot, y.pot, tol.pot_atol)) {
                // Both sizes are given so that a difference in length can be told from one in
                // values: equal counts mean that the bytes themselves are apart.
                std::snprintf(text, sizeof text, "pot differs (%zu and %zu bytes)", x.pot.size(), y.pot.size());
                return text;
            }
        } else if (!numbers_agree(x.number, y.number, tol.rtol)) {
            // 17 significant digits tell any two different doubles apart, so the two numbers
            // printed are not alike even when they differ in the last bit.
            std::snprintf(text, sizeof text, "%s %.17g and %.17g", x.name.c_str(), x.number, y.number);
            return text;
        }
    }
    return {};
}

// Compares the elements of one kind; prints what differs. True when they agree.
bool compare_kind(const result_file& a, const result_file& b, const char* kind, const tolerances& tol) {
    const std::vector<const signal_element*> xs = a.of_kind(kind);
    const std::vector<const signal_element*> ys = b.of_kind(kind);
    bool agree = true;
    // A different count is a difference, but the signals both files have are still compared.
    if (xs.size() != ys.size()) {
        std::printf("%s: %zu in A, %zu in B\n", kind, xs.size(), ys.size());
        agree = false;
    }
    int reported = 0;
    // Signals are matched by their place in the file, since the order is part of what must agree.
    // One signal missing near the start therefore shows up as differences in those after it.
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const std::string diff = element_difference(*xs[i], *ys[i], tol);
        if (diff.empty()) continue;
        agree = false;
        // reported counts on past the limit while printing stops. With 14 differing signals, 10
        // lines appear and the line after the loop says 4 more.
        if (reported++ < MAX_REPORTED) std::printf("%s %zu: %s\n", kind, i + 1, diff.c_str());
    }
    if (reported > MAX_REPORTED) std::printf("%s: %d more differences\n", kind, reported - MAX_REPORTED);
    return agree;
}

// Reads the options after A and B; false with why naming the argument it cannot take.
bool parse_options(int argc, char** argv, tolerances& tol, std::string& why) {
    std::string a, v;
    // Starts at 4, behind the two files in argv[2] and argv[3].
    for (int i = 4; i < argc; ++i) {
        if (!next_option(argc, argv, i, {"--rtol", "--pot-atol"}, a, v, why)) return false;
        why = bad_value(a, v);
        char* end = nullptr;
        if (a == "--rtol") {
            tol.rtol = std::strtod(v.c_str(), &end);
            // Written as a negation so that NaN is refused along with negative numbers. An empty
            // value has its own test, as strtod would leave end on the terminating zero and return
            // 0.
            if (v.empty() || *end || !(tol.rtol >= 0)) return false;
        } else {
            long n = std::strtol(v.c_str(), &end, 10);
            // The range is checked on the long, before it is narrowed to an int.
            if (v.empty() || *end || n < 0 || n > 255) return false;
            tol.pot_atol = static_cast<int>(n);
        }
    }
    why.clear();
    return true;
}

int compare(int argc, char** argv) {
    tolerances tol;
    std::string why;
    if (!parse_options(argc, argv, tol, why)) return usage(("compare: " + why).c_str());
    result_file a, b;
    // B is not read when A fails. Either failure ends with 2 before anything is compared, so
    // status 1 is left to mean a real difference.
    if (!read_whole_result_file(argv[2], a, why) || !read_whole_result_file(argv[3], b, why)) {
        std::fprintf(stderr, "zvres: %s\n", why.c_str());
        return 2;
    }
    bool agree = true;
    // compare_kind stands on the left of && so that it runs for every kind; the other way round,
    // the first kind that differs would hide the rest.
    for (const char* kind : signal_kinds) agree = compare_kind(a, b, kind, tol) && agree;
    // The count of closing tags is compared besides the flag, so two files that both end properly
    // still differ when one holds more of them.
    if (a.closed != b.closed || a.closings != b.closings) {
        std::printf("end: A %s (%d </result>), B %s (%d </result>)\n", a.closed ? "finished" : "unfinished",
                    a.closings, b.closed ? "finished" : "unfinished", b.closings);
        agree = false;
    }
    std::printf(agree ? "results agree\n" : "results differ\n");
    return agree ? 0 : 1;
}

// Runs the command of the command line; its exit status.
int run_command(int argc, char** argv) {
    if (argc < 2) return usage("a command is needed");
    const std::string command = argv[1];
    // --help after a command too (zvres list --help).
    bool help = false;
    // Looks at every argument, also at values of options, and runs before any command is chosen.
    // So help is shown even when the rest of the line is wrong.
    for (int i = 1; i < argc; ++i) help = help || !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h");
    if (help) {
        std::fputs(HELP, stdout);
        return 0;
    }
    // Accepted only by itself; with more arguments it falls through to the usage message.
    if (command == "--version" && argc == 2) {
        print_tool_version("zvres");
        return 0;
    }
    // The count is checked here for all commands, which use argv[2] without a test of their own.
    if (command == "summary" && argc >= 3) return summary(argc, argv);
    if (command == "list" && argc >= 3) return list(argc, argv);
    if (command == "candidates" && argc >= 3) return candidates(argc, argv);
    if (command == "plot" && argc >= 3) return plot(argc, argv);
    if (command == "report" && argc >= 3) return report(argc, argv);
    // Has to come before the plain check: "check --manifest M" has four arguments too and would be
    // read as a result file named --manifest.
    if (command == "check" && argc >= 3 && !std::strcmp(argv[2], "--manifest")) return check_units(argc, argv);
    if (command == "check" && argc == 4) return check(argv[2], argv[3]);
    if (command == "compare" && argc >= 4) return compare(argc, argv);
    // Also reached by a known command with too few arguments, which is why the message names both
    // causes.
    return usage(("unknown command or wrong arguments: " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Both calls come before run_command, which reads argv and writes to the streams they prepare.
    platform::binary_standard_streams();
    platform::utf8_arguments(argc, argv);
    // Held back until the output is closed: a failure there turns any status, even a 0 or a 1,
    // into 2.
    const int status = run_command(argc, argv);
    // What was shown is only shown once it reached standard output.
    return close_standard_output("zvres") ? status : 2;
}
