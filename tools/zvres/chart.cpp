// SPDX-License-Identifier: GPL-3.0-or-later
#include "zvres/chart.h"

#include <cairo-svg.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/tool_output.h"

const rgb kind_colours[4] = {{0.12, 0.47, 0.71}, {0.17, 0.63, 0.17}, {0.84, 0.15, 0.16}, {0.58, 0.40, 0.74}};

namespace {

const rgb INK{0.1, 0.1, 0.1};
const rgb GRID{0.88, 0.88, 0.88};

// Tick positions at 1, 2 or 5 times a power of ten, about six across the range.
std::vector<double> linear_ticks(double lo, double hi) {
    // For 0 to 100 the raw step is 16.7 and the power of ten 10; 10 is too small and 20 is enough,
    // which gives 0, 20, 40, 60, 80 and 100. An empty range, or one with a nan end, gets a single
    // tick.
    const double span = hi - lo;
    if (!(span > 0)) return {lo};
    const double raw = span / 6;
    const double mag = std::pow(10, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw) break;
    }
    std::vector<double> ticks;
    // Adding step repeatedly gathers rounding errors. The small allowance keeps a tick that lands
    // just past hi, and a value that should be zero is set to 0, so that its label does not read
    // like 1e-17.
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step)
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    return ticks;
}

// Ticks at 1, 2 and 5 in each decade: 3 to 200 gives 5, 10, 20, 50, 100 and 200. lo must be above
// 0, since d starts at the decade at or below it and grows by multiplication.
std::vector<double> log_ticks(double lo, double hi) {
    std::vector<double> ticks;
    for (double d = std::pow(10, std::floor(std::log10(lo))); d <= hi; d *= 10)
        for (double m : {1.0, 2.0, 5.0})
            if (d * m >= lo && d * m <= hi) ticks.push_back(d * m);
    return ticks;
}

std::string tick_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

void set_colour(cairo_t* cr, const rgb& c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void text(cairo_t* cr, double x, double y, const std::string& s, double size, double align_x, double align_y) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - e.width * align_x - e.x_bearing, y - e.height * align_y - e.y_bearing);
    cairo_show_text(cr, s.c_str());
}

}  // namespace

// Draws the background, the title and the axes at once. frame comes last because it leaves a clip
// behind that would cut off the title. The context is borrowed, and the font chosen here serves
// all later text.
chart::chart(cairo_t* cr, const std::string& title, const axis& x, const axis& y) : cr_(cr), x_(x), y_(y) {
    cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    set_colour(cr_, INK);
    text(cr_, WIDTH / 2.0, 22, title, 17, 0.5, 0.5);
    frame();
}

// On a log axis equal factors take equal distances: in 1 to 100, x = 10 lies halfway. Such an axis
// needs x and both ends above 0, and lo and hi must differ on any axis.
double chart::px(double x) const {
    const double f = x_.log ? (std::log10(x) - std::log10(x_.lo)) / (std::log10(x_.hi) - std::log10(x_.lo))
                            : (x - x_.lo) / (x_.hi - x_.lo);
    return left_ + f * (right_ - left_);
}

// Cairo's y grows downwards, so lo lies at bottom_ and hi at top_. The y axis is linear; its log
// flag is not looked at.
double chart::py(double y) const { return bottom_ - (y - y_.lo) / (y_.hi - y_.lo) * (bottom_ - top_); }

void chart::frame() {
    cairo_set_line_width(cr_, 1);
    const std::vector<double> xt = x_.log ? log_ticks(x_.lo, x_.hi) : linear_ticks(x_.lo, x_.hi);
    const std::vector<double> yt = linear_ticks(y_.lo, y_.hi);
    // The grid goes first, so that the border and the tick marks are drawn over it.
    set_colour(cr_, GRID);
    for (double t : xt) {
        cairo_move_to(cr_, px(t), top_);
        cairo_line_to(cr_, px(t), bottom_);
    }
    for (double t : yt) {
        cairo_move_to(cr_, left_, py(t));
        cairo_line_to(cr_, right_, py(t));
    }
    cairo_stroke(cr_);
    set_colour(cr_, INK);
    cairo_rectangle(cr_, left_, top_, right_ - left_, bottom_ - top_);
    cairo_stroke(cr_);
    for (double t : xt) {
        cairo_move_to(cr_, px(t), bottom_);
        cairo_line_to(cr_, px(t), bottom_ + 5);
        cairo_stroke(cr_);
        text(cr_, px(t), bottom_ + 9, tick_text(t), 12, 0.5, 0.0);
    }
    for (double t : yt) {
        cairo_move_to(cr_, left_ - 5, py(t));
        cairo_line_to(cr_, left_, py(t));
        cairo_stroke(cr_);
        text(cr_, left_ - 8, py(t), tick_text(t), 12, 1.0, 0.5);
    }
    text(cr_, (left_ + right_) / 2, HEIGHT - 22, x_.label, 14, 0.5, 0.5);
    cairo_save(cr_);
    // Moving the origin to the label's centre before the quarter turn makes the text turn about
    // that point and read upwards. The restore afterwards brings back the plain coordinates that
    // px and py count on.
    cairo_translate(cr_, 20, (top_ + bottom_) / 2);
    cairo_rotate(cr_, -M_PI / 2);
    text(cr_, 0, 0, y_.label, 14, 0.5, 0.5);
    cairo_restore(cr_);
    // Everything drawn from here on stays inside the frame.
    cairo_rectangle(cr_, left_, top_, right_ - left_, bottom_ - top_);
    cairo_clip(cr_);
}

// Values that are not finite (a "nan" in a record) have no place in the picture and are left out.
void chart::point(double x, double y, double radius, const rgb& c, double alpha) {
    if (!std::isfinite(x) || !std::isfinite(y) || (x_.log && x <= 0)) return;
    set_colour(cr_, c, alpha);
    // Without a new sub-path, cairo would join the arc to a current point left by earlier drawing,
    // such as a label, with a straight line.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, px(x), py(y), radius, 0, 2 * M_PI);
    cairo_fill(cr_);
}

void chart::line(const std::vector<double>& xs, const std::vector<double>& ys, const rgb& c, double width) {
    set_colour(cr_, c);
    cairo_set_line_width(cr_, width);
    bool drawing = false;
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        // A value that can't be drawn breaks the line instead of being bridged: 1, 2, nan, 4, 5
        // gives two pieces, as the next good value starts with a move.
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]) || (x_.log && xs[i] <= 0)) {
            drawing = false;
            continue;
        }
        if (!drawing) cairo_move_to(cr_, px(xs[i]), py(ys[i]));
        else cairo_line_to(cr_, px(xs[i]), py(ys[i]));
        drawing = true;
    }
    cairo_stroke(cr_);
}

void chart::bar(double x, double y0, double y1, double half_width, const rgb& c, double alpha) {
    if (!std::isfinite(x) || !std::isfinite(y0) || !std::isfinite(y1) || !std::isfinite(half_width)) return;
    set_colour(cr_, c, alpha);
    const double l = px(x - half_width), r = px(x + half_width);
    // y0 and y1 may come in either order: the larger value is the upper edge. A bar narrower than
    // one unit is widened to 1, so that it remains visible among many.
    cairo_rectangle(cr_, l, py(std::max(y0, y1)), std::max(r - l, 1.0), std::fabs(py(y0) - py(y1)));
    cairo_fill(cr_);
}

void chart::hline(double y, const rgb& c, const std::string& label, bool dashed) {
    if (!std::isfinite(y)) return;
    set_colour(cr_, c);
    cairo_set_line_width(cr_, 1.5);
    const double dash[] = {6, 4};
    cairo_set_dash(cr_, dash, dashed ? 2 : 0, 0);
    cairo_move_to(cr_, left_, py(y));
    cairo_line_to(cr_, right_, py(y));
    cairo_stroke(cr_);
    // A dash count of 0 means solid lines. The pattern would otherwise stay in the context and
    // break up the lines drawn later.
    cairo_set_dash(cr_, dash, 0, 0);
    if (!label.empty()) text(cr_, left_ + 6, py(y) - 4, label, 12, 0.0, 1.0);
}

void chart::vline(double x, const rgb& c, bool dashed) {
    if (!std::isfinite(x)) return;
    set_colour(cr_, c);
    cairo_set_line_width(cr_, 1);
    const double dash[] = {4, 4};
    cairo_set_dash(cr_, dash, dashed ? 2 : 0, 0);
    cairo_move_to(cr_, px(x), top_);
    cairo_line_to(cr_, px(x), bottom_);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, dash, 0, 0);
}

void chart::label_at(double x, double y, const std::string& s, const rgb& c) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    set_colour(cr_, c);
    text(cr_, px(x) + 6, py(y) - 6, s, 12, 0.0, 1.0);
}

// Entries line up from left to right in the order of the calls, on a row above the frame. The clip
// is lifted for that, and the restore brings it back for the data that follow.
void chart::legend(const std::string& s, const rgb& c, bool ring) {
    cairo_save(cr_);
    cairo_reset_clip(cr_);
    const double y = top_ - 12;
    set_colour(cr_, c);
    if (ring) {
        cairo_set_line_width(cr_, 1.5);
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, legend_x_ + 6, y, 5, 0, 2 * M_PI);
        cairo_stroke(cr_);
    } else {
        cairo_rectangle(cr_, legend_x_, y - 6, 12, 12);
        cairo_fill(cr_);
    }
    set_colour(cr_, INK);
    // The size must be set before measuring, since the extents depend on it.
    cairo_set_font_size(cr_, 12);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    text(cr_, legend_x_ + 18, y, s, 12, 0.0, 0.5);
    // 18 covers the 12 wide swatch and its gap, 24 the space to the next entry: a text 50 wide
    // moves the next one on by 92. The restore does not undo this, as it is a member and not cairo
    // state.
    legend_x_ += 18 + e.x_advance + 24;
    cairo_restore(cr_);
}

void chart::marker(double x, double y, double radius, const rgb& c) {
    if (!std::isfinite(x) || !std::isfinite(y) || (x_.log && x <= 0)) return;
    set_colour(cr_, c);
    cairo_set_line_width(cr_, 2);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, px(x), py(y), radius, 0, 2 * M_PI);
    // The cross reaches half a radius beyond the ring: with radius 6 its arms are 9 long.
    cairo_move_to(cr_, px(x) - radius * 1.5, py(y));
    cairo_line_to(cr_, px(x) + radius * 1.5, py(y));
    cairo_move_to(cr_, px(x), py(y) - radius * 1.5);
    cairo_line_to(cr_, px(x), py(y) + radius * 1.5);
    cairo_stroke(cr_);
}

void chart::note(const std::string& s) {
    cairo_save(cr_);
    cairo_reset_clip(cr_);
    set_colour(cr_, INK);
    text(cr_, WIDTH / 2.0, 42 + 14 * notes_++, s, 12, 0.5, 0.5);
    cairo_restore(cr_);
}

namespace {

// Cairo hands over the file in pieces, so each is added to the string behind closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The PNG file's bytes of the drawing in bytes; cairo's status.
cairo_status_t encode_png(const std::function<void(cairo_t*)>& draw, std::string& bytes) {
    cairo_surface_t* png = cairo_image_surface_create(CAIRO_FORMAT_RGB24, chart::WIDTH, chart::HEIGHT);
    cairo_t* cr = cairo_create(png);
    // There is no test after the creation: cairo returns an object in an error state rather than
    // null, drawing on it does nothing, and the write below reports the surface's error.
    draw(cr);
    cairo_destroy(cr);
    bytes.clear();
    const cairo_status_t status = cairo_surface_write_to_png_stream(png, append_bytes, &bytes);
    cairo_surface_destroy(png);
    return status;
}

// The SVG file's bytes of the drawing in bytes; cairo's status.
cairo_status_t encode_svg(const std::function<void(cairo_t*)>& draw, std::string& bytes) {
    bytes.clear();
    cairo_surface_t* svg = cairo_svg_surface_create_for_stream(append_bytes, &bytes, chart::WIDTH, chart::HEIGHT);
    cairo_t* cr = cairo_create(svg);
    draw(cr);
    cairo_destroy(cr);
    // The end of the SVG is written only on finishing, so the status is read after it and before
    // the surface is destroyed. bytes has to live until then.
    cairo_surface_finish(svg);
    const cairo_status_t status = cairo_surface_status(svg);
    cairo_surface_destroy(svg);
    return status;
}

// Writes one picture file of the drawing, encoded by encode; false after a one-line message.
bool write_picture(const std::string& path, const std::function<void(cairo_t*)>& draw,
                   cairo_status_t (*encode)(const std::function<void(cairo_t*)>&, std::string&)) {
    std::string bytes;
    const cairo_status_t status = encode(draw, bytes);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "zvres: cannot draw %s: %s\n", path.c_str(), cairo_status_to_string(status));
        return false;
    }
    return write_whole_file("zvres", path, bytes);
}

}  // namespace

// Each picture is made in memory and written whole, so a failed write leaves no cut picture.
bool write_pictures(const std::string& path, const std::function<void(cairo_t*)>& draw) {
    // draw runs once for each format, so it must give the same picture when called again. If the
    // PNG fails, the SVG is not attempted.
    return write_picture(path + ".png", draw, encode_png) && write_picture(path + ".svg", draw, encode_svg);
}

std::string png_data(const std::function<void(cairo_t*)>& draw) {
    std::string bytes;
    // An empty string stands for failure; bytes gathered before an error are dropped.
    if (encode_png(draw, bytes) != CAIRO_STATUS_SUCCESS) bytes.clear();
    return bytes;
}

// Call this only when no cairo object is left. Cairo goes first, because its font caches hold
// fontconfig objects that FcFini would take away.
void release_drawing_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

axis range_of(const std::vector<double>& all, const std::string& label, double margin) {
    axis a;
    a.label = label;
    std::vector<double> values;
    for (double v : all)
        if (std::isfinite(v)) values.push_back(v);
    if (values.empty()) return a;
    a.lo = *std::min_element(values.begin(), values.end());
    a.hi = *std::max_element(values.begin(), values.end());
    // Equal or nearly equal values would make px and py divide by about zero, so the range is
    // opened by 1 on both sides and margin is not used: 5 and 5 give 4 to 6.
    if (a.hi - a.lo < 1e-12 * std::max(1.0, std::fabs(a.lo))) {
        a.lo -= 1;
        a.hi += 1;
        return a;
    }
    // margin is a share of the span added at each end: 0 to 10 with 0.05 becomes -0.5 to 10.5.
    const double pad = (a.hi - a.lo) * margin;
    a.lo -= pad;
    a.hi += pad;
    return a;
}
