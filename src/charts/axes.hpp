// One chart area: its plot box with background and frame, its title, its axes (ticks, tick
// labels, axis label, grid). Internal to src/charts.
#pragma once

#include <string>
#include <vector>

#include "charts/painter.hpp"

namespace nimbrel::charts {

// Room that an area's decorations take outside its plot box, in pixels.
struct Margins {
    double left = 0, right = 0, top = 0, bottom = 0;
    Margins& operator|=(const Margins& o);  // the larger of each side
};

// Maps data values in [lo, hi] onto pixels [from, to] (to < from for a y axis).
struct Scale {
    double lo = 0, hi = 1, from = 0, to = 1;
    double operator()(double value) const { return from + (value - lo) / (hi - lo) * (to - from); }
};

// A tick value as its label: whole numbers plainly, others shortest, hyphen-minus for minus.
std::string tick_text(double value);

// Plot background and the four frame lines.
void draw_plot_box(const Painter& painter, const Box& plot);

// The title above the plot box.
Margins title_margins(const Painter& painter, const std::string& title);
void draw_title(const Painter& painter, const Box& plot, const std::string& title);

// The value axis at the left: tick marks and labels at `ticks`, the axis label turned upright
// beside them, and horizontal grid lines when `grid` is given.
Margins y_axis_margins(const Painter& painter, const std::vector<double>& ticks,
                       const std::string& label);
void draw_y_axis(const Painter& painter, const Box& plot, const Scale& scale,
                 const std::vector<double>& ticks, const std::string& label,
                 const Colour& label_colour, const Colour* grid = nullptr);

// Where draw_x_axis writes a category label for the position `x` (pixels) under a plot whose
// bottom edge is at `plot_bottom`.
TextPlacement category_label_placement(const Painter& painter, double x, double plot_bottom,
                                       double rotation);

// Category labels under the axis at `positions` (pixels), turned `rotation` degrees and then
// aligned at their right end (centred when upright), and vertical grid lines when `grid` is
// given. With `plot`, the room also covers labels that reach out past the plot's sides.
Margins x_axis_margins(const Painter& painter, const std::vector<std::string>& labels,
                       double rotation, const std::vector<double>& positions = {},
                       const Box* plot = nullptr);
void draw_x_axis(const Painter& painter, const Box& plot, const std::vector<double>& positions,
                 const std::vector<std::string>& labels, double rotation,
                 const Colour* grid = nullptr);

}  // namespace nimbrel::charts
