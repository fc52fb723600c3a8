// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zvres/chart.h"

namespace {

// Turns signals and candidates into drawings: functions that paint a chart on the cairo surface
// they are later handed. Each builder first gathers its values in data units and works out axes
// that hold them, then wraps the drawing steps in a closure, so the numbers are computed once
// however many surfaces are painted. plot_signals and plot_candidates show a whole result, while
// plot_profile picks a builder by the row's kind. A profile that cannot be drawn sets why and
// leaves out as it was.
const rgb INK{0.1, 0.1, 0.1};
const rgb THRESHOLD{0.85, 0.33, 0.1};
const rgb FIT{0.1, 0.1, 0.1};

// The index is shared by kind_measures, kind_colours and the counts in plot_signals, so those must
// keep the same order. A kind that is not in the table falls back to 0 and takes the first colour.
int kind_index(const std::string& kind) {
    for (int k = 0; k < 4; ++k)
        if (kind == kind_measures[k].kind) return k;
    return 0;
}

// Bigger for stronger signals: a radius of 2.5 pixels at the threshold, 14 at most.
double radius_for(double ratio) { return std::min(14.0, 2.5 + 4.0 * std::sqrt(std::max(ratio - 1.0, 0.0))); }

// The format must consume exactly one double. Text beyond 95 characters is cut, not overrun.
std::string fmt(const char* format, double v) {
    char text[96];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Returns the first such field, or null when there is none. The pointer leads into the element's
// own storage, so it is good only while the element lives and its fields stay unchanged.
const std::vector<unsigned char>* pot_of(const signal_element& s) {
    for (const field_value& f : s.fields)
        if (f.is_pot) return &f.pot;
    return nullptr;
}

// Gives, for instance, "pulse 12: 1250.500 Hz from the base, -3.5 Hz/s, length 8192". The
// frequency is given as a distance from the base, which keeps the number short.
std::string signal_title(const signal_row& row, const double base) {
    const signal_element& s = *row.element;
    char text[200];
    std::snprintf(text, sizeof text, "%s%s %d: %.3f Hz from the base, %g Hz/s, length %d", row.best ? "best " : "",
                  row.kind.c_str(), row.index, s.get("freq") - base, s.get("chirp_rate"),
                  static_cast<int>(s.get("fft_len")));
    return text;
}

bool gaussian_profile(const result_file& r, const signal_row& row, drawing& out, std::string& why) {
    const signal_element& s = *row.element;
    const std::vector<unsigned char>* pot = pot_of(s);
    const double T = recording_seconds(r.header);
    const double mean = s.get("mean_power");
    // Written as !(T > 0) rather than T <= 0 so that nan is refused too; both values are divisors
    // below.
    if (!pot || pot->empty() || !(T > 0) || !(mean > 0)) {
        why = "the record holds no power over time";
        return false;
    }
    // The record keeps the normalised power (mean 1 over the array) scaled so that its maximum,
    // max_power, is 255; drawn in units of the local mean, the fitted peak stands row.measure
    // (the peak power of the summary and the report) above the local mean's line at 1.
    const int n = static_cast<int>(pot->size());
    // With max_power 6 and mean_power 0.5, byte 255 is drawn at 6 / 0.5 = 12 local means.
    const double unit = s.get("max_power") / 255 / mean;
    const double peak = row.measure, bin = T / n;
    const double sigma = s.get("sigma"), sigma_s = sigma * bin;
    // The inverse of the time given to each sample, (i + 0.5) * bin, so that curve and points line
    // up. With T = 128 s and 64 bins, a t_offset of 65 s gives 65 / 128 * 64 - 0.5 = 32, and
    // sample 32 is drawn at 32.5 * 2 = 65 s.
    const double centre = row.t_offset / T * n - 0.5;
    std::vector<double> xs, ys, fx, fy;
    for (int i = 0; i < n; ++i) {
        xs.push_back((i + 0.5) * bin);
        ys.push_back((*pot)[i] * unit);
    }
    // Samples the curve at 401 places between the first and last bin centres, so it stays smooth
    // where the bins are coarse: with 64 bins the step is 63 / 400, about 0.16 bin.
    for (int k = 0; k <= 400; ++k) {
        const double i = (n - 1) * k / 400.0;
        const double d = i - centre;
        fx.push_back((i + 0.5) * bin);
        // exp(-0.693) is about 0.5, so sigma here is the half width at half height, not a standard
        // deviation. A sigma of 0 would divide by zero, so the curve becomes a flat line at the
        // mean.
        fy.push_back(1 + peak * (sigma > 0 ? std::exp(-0.693 * d * d / (sigma * sigma)) : 0.0));
    }
    // The threshold applies to the height above the mean, as peak does, so the same 1 is added
    // before it is drawn.
    const double thresh = 1 + r.header.group_info.analysis_cfg.gauss_peak_power_thresh;
    std::vector<double> all = ys;
    all.insert(all.end(), fy.begin(), fy.end());
    all.push_back(thresh);
    all.push_back(0);
    axis x{0, T, false, "time from the start of the recording [s]"};
    axis y = range_of(all, "power [units of the local mean]");
    const double t = row.t_offset;
    // Only r and row are held by reference; the rest of what the body uses, the record s included,
    // is copied into the closure.
    out = [=, &r, &row](cairo_t* cr) {
        chart c(cr, signal_title(row, r.header.subband_desc.base), x, y);
        c.note("peak power " + fmt("%.4g", peak) + " (the fitted height above the local mean), sigma " +
               fmt("%.3g", sigma_s) + " s (" + fmt("%.3g", sigma) + " bins of " + fmt("%.3g", bin) +
               " s), chi-square " + fmt("%.3g", s.get("chisqr")));
        c.hline(thresh, THRESHOLD, "reporting threshold of the fitted peak");
        c.hline(1, INK, "local mean");
        c.line(fx, fy, FIT, 2);
        // The fit's peak power above the mean, and sigma along the time axis at half the height
        // (the curve falls to half its height sigma from its centre).
        c.line({t, t}, {1, 1 + peak}, FIT, 1);
        c.label_at(t, 1 + peak, "peak power " + fmt("%.4g", peak), FIT);
        c.line({t - sigma_s, t + sigma_s}, {1 + peak / 2, 1 + peak / 2}, FIT, 1);
        c.label_at(t + sigma_s, 1 + peak / 2, "2 sigma = " + fmt("%.3g", 2 * sigma_s) + " s", FIT);
        for (int i = 0; i < n; ++i) c.point(xs[i], ys[i], 3, kind_colours[1], 0.9);
        c.legend("power over time", kind_colours[1]);
        c.legend("fitted Gaussian", FIT);
    };
    return true;
}

bool pulse_profile(const result_file& r, const signal_row& row, drawing& out, std::string& why) {
    const signal_element& s = *row.element;
    const std::vector<unsigned char>* pot = pot_of(s);
    if (!pot || pot->empty()) {
        why = "the record holds no folded profile (it was too long to keep)";
        return false;
    }
    // The record stretches the fold from its minimum (0) to its peak (255); the peak is
    // peak_power + 1 mean powers. A fold averages the series, so its mean is the series' mean,
    // 1: these two fix the scale in units of the mean power.
    const int n = static_cast<int>(pot->size());
    const double period = s.get("period"), snr = s.get("snr"), thresh = s.get("thresh");
    const double top = s.get("peak_power") + 1;
    // Two anchors fix the linear scale: byte 255 maps to top and the average byte maps to 1. With
    // peak_power 2 and an average byte of 51, top is 3, per_byte is 2 / 204 and zero is 0.5, so
    // byte 51 gives 1 and byte 255 gives 3.
    double mean_byte = 0;
    for (unsigned char v : *pot) mean_byte += v;
    mean_byte /= n;
    // If all bytes are 255 the two anchors coincide and there is no slope to find; 0 then draws
    // the whole profile at top.
    const double per_byte = mean_byte < 255 ? (top - 1) / (255 - mean_byte) : 0.0;
    const double zero = top - 255 * per_byte;
    std::vector<double> ys;
    for (unsigned char v : *pot) ys.push_back(zero + v * per_byte);
    // A peak is reported when it stands thresh / snr as far above the mean as this one does.
    const double level = snr > 0 ? 1 + (top - 1) * thresh / snr : 0;
    std::vector<double> all = ys;
    // With top 5, snr 20 and thresh 10 the level is 1 + 4 * 10 / 20 = 3. Adding it here keeps the
    // threshold line inside the axis even when it lies above the bars.
    all.push_back(level);
    all.push_back(0);
    axis x{0, 2, false, "phase [periods of " + fmt("%.4g", period) + " s], two periods shown"};
    axis y = range_of(all, "folded power [units of the mean power]");
    y.lo = std::min(0.0, y.lo);
    out = [=, &r, &row](cairo_t* cr) {
        chart c(cr, signal_title(row, r.header.subband_desc.base), x, y);
        c.note("folded profile: signal-to-noise ratio " + fmt("%.4g", snr) + ", threshold " + fmt("%.4g", thresh) +
               ", score " + fmt("%.3g", snr > 0 && thresh > 0 ? snr / thresh : 0));
        c.note("reporting threshold: a peak standing threshold / snr as high above the mean as this one "
               "(scale: the record's peak and the fold's mean, 1)");
        // A half width: each bar fills 0.8 of its slot and leaves a gap. With 10 bins a slot is
        // 0.1 of a period and a bar 0.08.
        const double w = 1.0 / n * 0.4;
        for (int cycle = 0; cycle < 2; ++cycle)
            for (int i = 0; i < n; ++i) c.bar(cycle + (i + 0.5) / n, 0, ys[i], w, kind_colours[2]);
        // Marks where the first period ends and its repeat begins.
        c.vline(1, INK);
        c.hline(1, INK, "mean");
        c.hline(level, THRESHOLD, "reporting threshold");
    };
    return true;
}

// Needs no stored profile, only the period, the peak power and the time, so it has no failure case
// and takes no why.
bool triplet_profile(const result_file& r, const signal_row& row, drawing& out) {
    const signal_element& s = *row.element;
    const double period = s.get("period"), power = s.get("peak_power");
    const double thresh = r.header.group_info.analysis_cfg.triplet_thresh;
    const double t = row.t_offset;
    // Leaves one period free on either side of the outer pulses. With t = 50 s and a period of 10
    // s the axis runs from 30 to 70 and the bars stand at 40, 50 and 60. A period of 0 would give
    // an empty axis, so 1 s is used instead.
    const double span = period > 0 ? 2 * period : 1;
    axis x{t - span, t + span, false, "time from the start of the recording [s]"};
    axis y = range_of({0.0, power, thresh, 1.0}, "power [units of the mean]");
    // range_of widens the range below 0; setting it back makes the bars stand on the frame's lower
    // edge.
    y.lo = 0;
    out = [=, &r, &row](cairo_t* cr) {
        chart c(cr, signal_title(row, r.header.subband_desc.base), x, y);
        c.note("three pulses " + fmt("%.4g", period) + " s apart, each at or above the threshold " + fmt("%.3g", thresh) +
               "; the strongest at " + fmt("%.4g", power));
        c.note("the record keeps the strongest pulse's power only: each bar is solid up to the threshold, "
               "pale up to that power");
        // Each pulse's power lies between the threshold and the strongest one's, which one of
        // them reaches; the record does not say which.
        for (int k = -1; k <= 1; ++k) {
            c.bar(t + k * period, 0, thresh, span / 60, kind_colours[3]);
            c.bar(t + k * period, thresh, power, span / 60, kind_colours[3], 0.35);
        }
        c.hline(power, kind_colours[3], "power of the strongest pulse");
        c.hline(thresh, THRESHOLD, "threshold");
        c.hline(1.0, INK, "mean");
    };
    return true;
}

}  // namespace

std::string profile_name(const signal_row& row) {
    if (row.best) return "best_" + row.kind;
    return row.kind + "_" + std::to_string(row.index);
}

drawing plot_signals(const result_file& r, const std::vector<signal_row>& rows, const std::vector<injected>& truth) {
    const double base = r.header.subband_desc.base;
    std::vector<double> ts, fs;
    int counts[4] = {};
    for (const signal_row& row : rows) {
        // The drawing loop below skips unreported rows by the same test; keep the two alike, or
        // the legend's counts and the axes will not match the points shown.
        if (!row.reported) continue;
        ts.push_back(row.t_offset);
        fs.push_back(row.element->get("detection_freq") - base);
        ++counts[kind_index(row.kind)];
    }
    for (const injected& s : truth) {
        ts.push_back(s.t_offset);
        fs.push_back(s.detection_freq - base);
    }
    const double T = recording_seconds(r.header);
    // When the recording's length is not known, the time axis is fitted to the signals' own times.
    axis x = T > 0 ? axis{0, T, false, ""} : range_of(ts, "");
    x.label = "time from the start of the recording [s]";
    axis y = range_of(fs, "frequency at the signal's time, from the sub-band base [Hz]");
    // truth is copied into the closure, unlike r and rows: its default argument is a temporary
    // that is gone once this call returns.
    return [=, &r, &rows](cairo_t* cr) {
        chart c(cr, "All signals over time and frequency", x, y);
        c.note(ts.empty() ? "no signals" : "colour: kind; size: strength against the kind's threshold");
        // One pass per kind, so where points overlap the later kinds in the table lie on top.
        for (int k = 0; k < 4; ++k) {
            for (const signal_row& row : rows) {
                if (!row.reported || kind_index(row.kind) != k) continue;
                c.point(row.t_offset, row.element->get("detection_freq") - base, radius_for(row.ratio),
                        kind_colours[k], 0.55);
            }
        }
        for (const injected& s : truth) c.marker(s.t_offset, s.detection_freq - base, 9, kind_colours[kind_index(s.kind)]);
        for (int k = 0; k < 4; ++k)
            c.legend(std::string(kind_measures[k].kind) + "s: " + std::to_string(counts[k]), kind_colours[k]);
        if (!truth.empty()) c.legend("injected", INK, true);
    };
}

drawing plot_candidates(const result_file& r, const std::vector<candidate>& cands, const std::vector<injected>& truth) {
    const double base = r.header.subband_desc.base;
    const resolution res = resolution_of(r.header);
    std::vector<double> fs, cs;
    for (const candidate& c : cands) {
        fs.push_back(c.f_ref - base);
        // Both ends of the chirp range go in, so that the vertical bar drawn for each candidate
        // fits the axis.
        cs.push_back(c.min_chirp);
        cs.push_back(c.max_chirp);
    }
    for (const injected& s : truth) {
        // The truth file gives the frequency at the start of the recording; f_ref carries it along
        // its drift to the reference time the candidates use, or the rings would sit beside their
        // candidates.
        fs.push_back(res.f_ref(s.freq, s.chirp_rate) - base);
        cs.push_back(s.chirp_rate);
    }
    axis x = range_of(fs, "frequency at the middle of the recording, from the sub-band base [Hz]");
    axis y = range_of(cs, "chirp rate [Hz/s]");
    // As in plot_signals, truth is held by copy while r and cands are held by reference.
    return [=, &r, &cands](cairo_t* cr) {
        chart c(cr, "Candidates over frequency and chirp rate", x, y);
        c.note(cands.empty() ? "no candidates"
                             : "at the strongest member; colour: the kind of the best signal it holds (zvres --help); "
                               "size: score; bar: the members' chirp rates");
        // Weakest first, so that the strong ones are drawn on top.
        for (size_t i = cands.size(); i-- > 0;) {
            const candidate& cand = cands[i];
            // The colour comes from the telling member but the height from the strongest one, and
            // these need not be the same signal.
            const int k = kind_index(cand.telling->kind);
            const double f = cand.f_ref - base;
            c.line({f, f}, {cand.min_chirp, cand.max_chirp}, kind_colours[k], 1);
            c.point(f, cand.strongest->element->get("chirp_rate"), radius_for(cand.score), kind_colours[k], 0.7);
            // Only ranks up to 10 get a number beside the point; the others are drawn without one.
            if (cand.rank <= 10) c.label_at(f, cand.strongest->element->get("chirp_rate"), std::to_string(cand.rank), INK);
        }
        for (const injected& s : truth)
            c.marker(res.f_ref(s.freq, s.chirp_rate) - base, s.chirp_rate, 9, kind_colours[kind_index(s.kind)]);
        for (int k = 0; k < 4; ++k) c.legend(kind_measures[k].kind, kind_colours[k]);
        if (!truth.empty()) c.legend("injected", INK, true);
    };
}

// The first two builders can still refuse a row whose record lacks the data they need. A kind
// other than these three gets the spike message.
bool plot_profile(const result_file& r, const signal_row& row, drawing& out, std::string& why) {
    if (row.kind == "gaussian") return gaussian_profile(r, row, out, why);
    if (row.kind == "pulse") return pulse_profile(r, row, out, why);
    if (row.kind == "triplet") return triplet_profile(r, row, out);
    why = "a spike has no profile: it is one bin of one spectrum";
    return false;
}
