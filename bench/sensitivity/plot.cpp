// SPDX-License-Identifier: GPL-3.0-or-later
// The sensitivity study's picture: the fraction of injected signals found against their
// signal-to-noise ratio, one curve per kind, from the table bench/sensitivity/run writes (the
// runs with the robust slice mean as darker curves of their kind's colour);
// prints where each curve crosses 50 % and 90 %.
//
//   sensitivity_plot TABLE.tsv PICTURE.png
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zvres/chart.h"

namespace {

const char* const KINDS[4] = {"spike", "gaussian", "pulse", "triplet"};
// The curves, in the order drawn and printed: each kind, then the robust mean's.
struct shown_curve {
    std::string name;
    int kind;
    bool robust;
};
const shown_curve CURVES[6] = {{"spike", 0, false},        {"gaussian", 1, false},      {"pulse", 2, false},
                               {"triplet", 3, false},      {"pulse_robust", 2, true},   {"triplet_robust", 3, true}};

rgb darker(const rgb& c) { return {c.r * 0.5, c.g * 0.5, c.b * 0.5}; }

// Parallel arrays in table order: fraction[i] belongs to snr[i]. Nothing sorts them, so crossing()
// relies on each kind's rows coming with rising snr.
struct curve {
    std::vector<double> snr, fraction;
};

// The first signal-to-noise ratio at which the curve reaches level, interpolated in log(snr)
// between the two points around it; 0 when it never does.
double crossing(const curve& c, double level) {
    for (size_t i = 0; i < c.snr.size(); ++i) {
        if (c.fraction[i] < level) continue;
        if (i == 0) return c.snr[0];
        // The point before lies below level and this one does not, so the divisor is above 0. For
        // level 0.5 between (10, 0.2) and (40, 0.6), f is 0.75 and the result 10 * 4^0.75, about
        // 28.3.
        const double f = (level - c.fraction[i - 1]) / (c.fraction[i] - c.fraction[i - 1]);
        return std::exp(std::log(c.snr[i - 1]) + f * (std::log(c.snr[i]) - std::log(c.snr[i - 1])));
    }
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sensitivity_plot TABLE.tsv PICTURE.png\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::map<std::string, curve> curves;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string kind;
        double amplitude, snr, runs, found, fraction;
        if (row >> kind >> amplitude >> snr >> runs >> found >> fraction && snr > 0) {
            curves[kind].snr.push_back(snr);
            curves[kind].fraction.push_back(fraction);
        }
    }
    if (curves.empty()) {
        std::fprintf(stderr, "sensitivity_plot: no rows in %s\n", argv[1]);
        return 2;
    }
    double lo = 1e300, hi = 0;
    for (const auto& [kind, c] : curves)
        for (double s : c.snr) lo = std::fmin(lo, s), hi = std::fmax(hi, s);
    const axis x{lo / 1.3, hi * 1.3, true, "injected signal-to-noise ratio (signal energy / noise power per sample)"};
    const axis y{-0.03, 1.03, false, "fraction found"};
    const std::string png = png_data([&](cairo_t* cr) {
        chart c(cr, "Fraction of injected signals found, small work units", x, y);
        c.note("each point: several seeds; found: zvres check matches a signal of the injected kind");
        c.hline(0.5, {0.5, 0.5, 0.5}, "50 %");
        c.hline(0.9, {0.5, 0.5, 0.5}, "90 %");
        for (const shown_curve& sc : CURVES) {
            const auto it = curves.find(sc.name);
            if (it == curves.end()) continue;
            const rgb colour = sc.robust ? darker(kind_colours[sc.kind]) : kind_colours[sc.kind];
            c.line(it->second.snr, it->second.fraction, colour, 2);
            for (size_t i = 0; i < it->second.snr.size(); ++i)
                c.point(it->second.snr[i], it->second.fraction[i], 4, colour, 1.0);
            c.legend(sc.robust ? std::string(KINDS[sc.kind]) + ", robust slice mean" : KINDS[sc.kind], colour);
        }
    });
    release_drawing_caches();
    std::ofstream out(argv[2], std::ios::binary);
    out << png;
    if (png.empty() || !out.flush()) {
        std::fprintf(stderr, "sensitivity_plot: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("kind\t50%%\t90%%\n");
    for (const shown_curve& sc : CURVES) {
        const auto it = curves.find(sc.name);
        if (it == curves.end()) continue;
        std::printf("%s\t%.4g\t%.4g\n", sc.name.c_str(), crossing(it->second, 0.5), crossing(it->second, 0.9));
    }
    return 0;
}
