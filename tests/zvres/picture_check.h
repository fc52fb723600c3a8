// SPDX-License-Identifier: GPL-3.0-or-later
// Reading back the pictures zvres draws: how many pixels of a PNG show each kind's colour.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace picture_check {

// The kinds' colours as zvres draws them, at full strength: spike, gaussian, pulse, triplet.
constexpr int KIND_RGB[4][3] = {{31, 120, 181}, {43, 161, 43}, {214, 38, 41}, {148, 102, 189}};

struct colour_count {
    bool read = false;  // the file is a PNG cairo could read
    int width = 0, height = 0;
    int saturated = 0;  // clearly coloured pixels
    int near[4] = {};   // pixels close to each kind's colour
};

inline colour_count count_colours(const std::string& png) {
    colour_count c;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        c.read = true;
        c.width = cairo_image_surface_get_width(s);
        c.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
                const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
                if (std::max({r, g, b}) - std::min({r, g, b}) > 60) ++c.saturated;
                for (int k = 0; k < 4; ++k)
                    if (std::abs(r - KIND_RGB[k][0]) + std::abs(g - KIND_RGB[k][1]) + std::abs(b - KIND_RGB[k][2]) < 30)
                        ++c.near[k];
            }
        }
    }
    cairo_surface_destroy(s);
    return c;
}

}  // namespace picture_check
