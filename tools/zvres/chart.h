// SPDX-License-Identifier: GPL-3.0-or-later
// A small chart on a cairo surface: a frame with ticked, labelled axes (linear, or logarithmic in
// x), and points, lines, bars and reference lines in data units. Pictures are drawn once per
// surface, so that the same drawing goes to PNG and to SVG.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

struct rgb {
    double r, g, b;
};

// The colour of each signal kind: spike, gaussian, pulse, triplet.
extern const rgb kind_colours[4];

struct axis {
    double lo = 0.0, hi = 1.0;
    bool log = false;  // logarithmic (lo and hi above 0)
    std::string label;
};

class chart {
public:
    static constexpr int WIDTH = 900, HEIGHT = 560;

    chart(cairo_t* cr, const std::string& title, const axis& x, const axis& y);

    void point(double x, double y, double radius, const rgb& c, double alpha = 0.6);
    void line(const std::vector<double>& xs, const std::vector<double>& ys, const rgb& c, double width = 1.5);
    void bar(double x, double y0, double y1, double half_width, const rgb& c, double alpha = 1.0);
    void hline(double y, const rgb& c, const std::string& label, bool dashed = true);
    void vline(double x, const rgb& c, bool dashed = true);
    void label_at(double x, double y, const std::string& text, const rgb& c);
    // A legend entry in the row between the notes and the frame, off the data; entries run
    // rightwards. A ring marks a marker drawn as a ring (ring), not as a filled square.
    void legend(const std::string& text, const rgb& c, bool ring = false);
    // An open ring with a cross, for what was injected.
    void marker(double x, double y, double radius, const rgb& c);
    // A line of text under the title.
    void note(const std::string& text);

private:
    double px(double x) const;
    double py(double y) const;
    void frame();

    cairo_t* cr_;
    axis x_, y_;
    double left_ = 90, right_ = WIDTH - 30, top_ = 84, bottom_ = HEIGHT - 65;
    double legend_x_ = 90;
    int notes_ = 0;
};

// Runs draw on a PNG and an SVG surface of the chart's size and writes path.png and path.svg.
// False, after a one-line message, when either cannot be made or written (none is left cut).
bool write_pictures(const std::string& path, const std::function<void(cairo_t*)>& draw);

// The PNG file's bytes of the drawing, for embedding; empty when cairo cannot make them.
std::string png_data(const std::function<void(cairo_t*)>& draw);

// Frees what cairo and fontconfig keep for the life of the process, so that a leak checker sees
// only real leaks. Call once, after the last drawing.
void release_drawing_caches();

// A range that holds every value, widened by a margin; [lo - 1, lo + 1] for a single value.
axis range_of(const std::vector<double>& values, const std::string& label, double margin = 0.05);
