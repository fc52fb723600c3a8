// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/report.h"

#include <cstdio>

#include "records/encodings.h"
#include "zvres/tables.h"
#ifndef ZVRES_NO_PICTURES
#include "zvres/chart.h"
#include "zvres/plot.h"
#endif

namespace {

// Builds the HTML report on one result file as a single string and leaves writing it out to the
// caller. report_html puts the page head first, then joins one HTML piece per section; the
// sections don't depend on each other, so their order is only the reading order. Each section
// takes its data from the parsed file, the signal rows or the candidates and lays it out through
// the small helpers for escaping, number formatting and table rows. Rows and candidates are read
// through pointers to signal elements, so the parsed file must stay alive and unchanged during the
// call.
constexpr size_t MAX_CANDIDATES = 50;  // rows of the candidate table

// Works character by character, so an ampersand it has just written is not escaped again. The
// double quote is covered because picture puts titles inside double-quoted attributes; a value
// placed in single quotes would need more.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The format must hold exactly one conversion, for a double. snprintf cuts the text at 63
// characters, so a huge value under a fixed-point format loses its tail instead of overrunning the
// buffer.
std::string fmt(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Cells go in as they are, because callers pass entities such as the degree sign on purpose. Text
// that comes from a file must therefore go through escaped before it gets here.
std::string row_of(const std::vector<std::string>& cells, const char* tag = "td") {
    std::string s = "<tr>";
    for (const std::string& c : cells) s += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return s + "</tr>\n";
}

#ifndef ZVRES_NO_PICTURES
// Embeds the drawing as base64 in the image's source, which keeps the page in one file. Empty PNG
// data yields a short note in place of the figure, so the rest of the report still appears.
std::string picture(const std::string& title, const drawing& d) {
    const std::string png = png_data(d);
    if (png.empty()) return "<p>(" + escaped(title) + ": the picture could not be made)</p>\n";
    // Whitespace in the encoded text would end up inside the data address, so the loop below drops
    // line ends and spaces before it is embedded.
    std::string data = xml_encode(reinterpret_cast<const unsigned char*>(png.data()), png.size(), ENC_BASE64);
    std::string compact;
    for (char c : data)
        if (c != '\n' && c != '\r' && c != ' ') compact += c;
    return "<figure><img width=\"" + std::to_string(chart::WIDTH) + "\" height=\"" + std::to_string(chart::HEIGHT) +
           "\" alt=\"" + escaped(title) + "\" src=\"data:image/png;base64," + compact + "\"><figcaption>" +
           escaped(title) + "</figcaption></figure>\n";
}
#endif

// Values come from the header copy in the result file. Without a parsed header these are whatever
// a default-constructed header holds, since has_header is not consulted here.
std::string work_unit_section(const result_file& r) {
    const workunit_header& h = r.header;
    const data_description_t& d = h.group_info.data_desc;
    const analysis_config& a = h.group_info.analysis_cfg;
    std::string s = "<h2>Work unit</h2>\n<table class=\"facts\">\n";
    s += row_of({"name", escaped(h.name)});
    // recording_seconds gives 0 when the sample rate is not positive, so this row needs no check
    // of its own against division by zero.
    s += row_of({"samples", std::to_string(d.nsamples) + " at " + fmt("%.9g", h.subband_desc.sample_rate) +
                                " samples/s: " + fmt("%.2f", recording_seconds(h)) + " s"});
    s += row_of({"sub-band base", fmt("%.3f", h.subband_desc.base) + " Hz"});
    s += row_of({"recorded", escaped(d.time_recorded) + " (JD " + fmt("%.6f", d.time_recorded_jd) + ")"});
    s += row_of({"sky track", "RA " + fmt("%.5f", d.start_ra) + " h, Dec " + fmt("%.4f", d.start_dec) + "&deg; to RA " +
                                  fmt("%.5f", d.end_ra) + " h, Dec " + fmt("%.4f", d.end_dec) + "&deg; (" +
                                  fmt("%.3g", d.true_angle_range) + "&deg;, beam " +
                                  fmt("%.3g", h.group_info.receiver_cfg.beam_width) + "&deg;)"});
    // Joins the chirp settings into one cell, with the separator written only before the second
    // and later ones. Limits of 30 and 100 read "up to 30 Hz/s for length mask ...; up to 100 Hz/s
    // for length mask ...". An empty list becomes a dash.
    std::string chirps;
    for (const chirp_parameter_t& c : a.chirps) {
        if (!chirps.empty()) chirps += "; ";
        chirps += "up to " + fmt("%g", c.chirp_limit) + " Hz/s for length mask " + std::to_string(c.fft_len_flags);
    }
    s += row_of({"chirp rates", chirps.empty() ? "-" : chirps});
    s += row_of({"thresholds", "spike " + fmt("%g", a.spike_thresh) + ", Gaussian peak " +
                                   fmt("%g", a.gauss_peak_power_thresh) + ", pulse " + fmt("%g", a.pulse_thresh) +
                                   ", triplet " + fmt("%g", a.triplet_thresh)});
    s += row_of({"pulse search's slice mean",
                 a.robust_slice_mean ? "robust (robust_slice_mean 1)" : "all values"});
    return s + "</table>\n";
}

// Damage is tested first because closed only looks at the end of the text: a file with an
// unreadable element in the middle can still end with its closing tag and would otherwise pass as
// finished.
std::string state_line(const result_file& r) {
    if (!r.damage.empty())
        return "<p class=\"warn\">Damaged: " + escaped(r.damage) + "; shown are the " +
               std::to_string(r.signals.size()) + " signals before it.</p>\n";
    if (!r.closed) return "<p class=\"warn\">Unfinished: no &lt;/result&gt; at the end (the run stopped early or overflowed).</p>\n";
    return "<p>Finished run.</p>\n";
}

// Looks up the plain kind names, which of_kind compares exactly, so best_ elements are not
// counted. A kind without signals still gets its row, with 0.
std::string counts_section(const result_file& r) {
    std::string s = "<h2>Signals</h2>\n<table>\n" + row_of({"kind", "reported"}, "th");
    for (const kind_measure& k : kind_measures)
        s += row_of({k.kind, std::to_string(r.of_kind(k.kind).size())});
    return s + "</table>\n";
}

// Goes through the kinds in the order of kind_measures and picks the rows marked best, so the
// table's order doesn't depend on the file's. A best signal that signal_rows could not match to a
// reported one shows "no: below threshold" in the last column.
std::string best_section(const result_file& r, const std::vector<signal_row>& rows) {
    const double base = r.header.subband_desc.base;
    std::string s = "<h2>Best signals</h2>\n<table>\n" +
                    row_of({"kind", "freq &minus; base [Hz]", "chirp rate [Hz/s]", "length", "time [s]", "quantity",
                            "value", "threshold", "ratio", "reported"},
                           "th");
    for (const kind_measure& k : kind_measures) {
        bool any = false;
        for (const signal_row& row : rows) {
            if (!row.best || row.kind != k.kind) continue;
            any = true;
            // Frequencies are shown relative to the sub-band base, which keeps small differences
            // visible next to a large common value.
            const signal_element& e = *row.element;
            s += row_of({k.kind, fmt("%.4f", e.get("freq") - base), fmt("%.6g", e.get("chirp_rate")),
                         std::to_string(static_cast<int>(e.get("fft_len"))), fmt("%.3f", row.t_offset), k.label,
                         fmt("%.4g", row.measure), fmt("%.4g", row.threshold), fmt("%.3f", row.ratio),
                         row.reported ? "yes" : "no: below threshold"});
        }
        // A kind gets here when it has no best element or when its best record was all zeros,
        // which signal_rows leaves out. The row needs ten cells to match the ten headings.
        if (!any) s += row_of({k.kind, "none", "", "", "", "", "", "", "", ""});
    }
    return s + "</table>\n";
}

// Shows the first MAX_CANDIDATES entries in the order given and calls them the strongest, so the
// caller must pass the list with the strongest first. With 73 candidates the text says 73 and the
// table stops after 50; the note about the cut appears only above 50.
std::string candidate_section(const result_file& r, const std::vector<candidate>& cands) {
    const double base = r.header.subband_desc.base;
    std::string s = "<h2>Candidates</h2>\n<p>" + std::to_string(cands.size()) +
                    " candidates (signals grouped by source; the rule is in <code>zvres --help</code>)" +
                    (cands.size() > MAX_CANDIDATES ? ", the strongest " + std::to_string(MAX_CANDIDATES) + " shown" : "") +
                    ".</p>\n<table>\n" +
                    row_of({"rank", "score", "members", "kinds", "strongest", "f_ref &minus; base [Hz]",
                            "chirp rate [Hz/s]", "length", "time [s]", "lengths", "chirp rates [Hz/s]"},
                           "th");
    for (size_t i = 0; i < cands.size() && i < MAX_CANDIDATES; ++i) {
        const candidate& c = cands[i];
        // Dereferenced without a check: a candidate must have its strongest member set, and that
        // row's element must still exist.
        const signal_row& m = *c.strongest;
        s += row_of({std::to_string(c.rank), fmt("%.3f", c.score), std::to_string(c.members.size()), c.kinds(),
                     m.kind + " " + std::to_string(m.index), fmt("%.4f", c.f_ref - base),
                     fmt("%.6g", m.element->get("chirp_rate")), std::to_string(static_cast<int>(m.element->get("fft_len"))),
                     fmt("%.3f", m.t_offset), std::to_string(c.min_len) + " &ndash; " + std::to_string(c.max_len),
                     fmt("%.4g", c.min_chirp) + " &ndash; " + fmt("%.4g", c.max_chirp)});
    }
    return s + "</table>\n";
}

#ifndef ZVRES_NO_PICTURES
// Puts the two plots over the whole file first, then a profile for each best signal other than a
// spike. When plot_profile returns false, its reason is printed where the picture would be, so one
// failure does not stop the others.
std::string pictures_section(const result_file& r, const std::vector<signal_row>& rows,
                             const std::vector<candidate>& cands, const std::vector<injected>& truth) {
    std::string s = "<h2>Pictures</h2>\n";
    s += picture("All signals over time and frequency", plot_signals(r, rows, truth));
    s += picture("Candidates over frequency and chirp rate", plot_candidates(r, cands, truth));
    for (const signal_row& row : rows) {
        if (!row.best || row.kind == "spike") continue;
        drawing d;
        std::string why;
        if (plot_profile(r, row, d, why)) s += picture("Profile of the best " + row.kind, d);
        else s += "<p>Best " + row.kind + ": no picture: " + escaped(why) + ".</p>\n";
    }
    return s;
}
#else
// Has the same signature as the version with pictures, so report_html calls it without a condition
// of its own. The two must be changed together.
std::string pictures_section(const result_file&, const std::vector<signal_row>&, const std::vector<candidate>&,
                             const std::vector<injected>&) {
    return "<h2>Pictures</h2>\n<p>Pictures are not available in this build.</p>\n";
}
#endif

}  // namespace

// The path is escaped at both places where it is shown, as a file name may hold characters that
// HTML treats as markup. The state line comes ahead of the tables so that a reader learns of a
// damaged or unfinished run before reading numbers from it.
std::string report_html(const std::string& path, const result_file& r, const std::vector<signal_row>& rows,
                        const std::vector<candidate>& cands, const std::vector<injected>& truth) {
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Zelvane result: " +
                    escaped(path) + "</title>\n<style>\n"
                    "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
                    "table { border-collapse: collapse; margin-bottom: 1em; }\n"
                    "td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: right; }\n"
                    "th { background: #eee; } .facts td { text-align: left; }\n"
                    ".warn { color: #a40; font-weight: bold; } figure { margin: 1em 0; }\n"
                    "</style>\n</head>\n<body>\n<h1>Zelvane result</h1>\n<p><code>" +
                    escaped(path) + "</code></p>\n";
    s += state_line(r);
    s += work_unit_section(r);
    s += counts_section(r);
    s += best_section(r, rows);
    s += candidate_section(r, cands);
    s += pictures_section(r, rows, cands, truth);
    return s + "</body>\n</html>\n";
}
