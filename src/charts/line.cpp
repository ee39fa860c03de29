/*
 * Lays out and draws a line chart: a line over a filled band, with a round marker and a rounded
 * value at each point. Measuring and drawing both go through value_ticks and geometry, so the
 * space kept for labels matches the ticks and positions drawn later. line_margins also takes a
 * null plot box and then measures without label positions. draw_line paints in layers, each over
 * the one before: y axis, band, x axis, line, then markers with their values.
 */
#include "charts/line.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nimbrel::charts {
namespace {

struct Geometry {
    Scale x;
    Scale y;
    std::vector<double> ticks;
    std::vector<double> xs;  // pixels, one per label
};

std::vector<double> value_ticks(const LineChart& chart) {
    std::vector<double> ticks;
    for (double tick : nice_ticks(chart.y_max - chart.y_min)) {
        // nice_ticks is given only the span, so each tick is shifted by y_min: with y_min = 20, a
        // tick of 40 becomes 60. The 1e-9 keeps a top tick that passes y_max only by rounding.
        if (tick + chart.y_min <= chart.y_max + 1e-9) ticks.push_back(tick + chart.y_min);
    }
    return ticks;
}

Geometry geometry(const LineChart& chart, const Box& plot) {
    Geometry g;
    // At least 1, so that the x scale has a width even with no label or a single one. Five labels
    // give last = 4 and a scale from -0.2 to 4.2.
    double last = std::max(static_cast<double>(chart.x_labels.size()) - 1, 1.0);
    g.x = {-0.05 * last, last * 1.05, plot.x, plot.right()};  // 5 % margins at the ends
    g.y = {chart.y_min, chart.y_max, plot.bottom(), plot.y};
    g.ticks = value_ticks(chart);
    for (std::size_t i = 0; i < chart.x_labels.size(); ++i)
        g.xs.push_back(g.x(static_cast<double>(i)));
    return g;
}

}  // namespace

Margins line_margins(const Painter& painter, const LineChart& chart, const Box* plot) {
    Margins margins = y_axis_margins(painter, value_ticks(chart), chart.y_label);
    std::vector<double> xs;
    if (plot != nullptr) xs = geometry(chart, *plot).xs;
    margins |= x_axis_margins(painter, chart.x_labels, 0, xs, plot);
    // A value at the top of the axis writes its label above the frame: room for it always,
    // so that the title never meets it and the layout does not shift from one refresh to
    // the next.
    Box label = painter.text_box("100", {chart.value_size, false}, {});
    margins.top = std::max(margins.top, painter.px(chart.value_offset) + label.h / 2);
    return margins;
}

void draw_line(const Painter& painter, const LineChart& chart, const Box& plot) {
    Geometry g = geometry(chart, plot);
    draw_y_axis(painter, plot, g.y, g.ticks, chart.y_label, chart.y_label_colour, &chart.grid);
    // A value without a label has no x position and is left out, as is a label without a value.
    std::size_t n = std::min(chart.values.size(), g.xs.size());
    cairo_t* cr = painter.cr();
    if (n > 0) {
        double lowest = *std::min_element(chart.values.begin(), chart.values.begin() + n);
        // The band reaches band_depth under the lowest value but stops at y_min: lowest 30, depth
        // 10 and y_min 25 give 25.
        double floor = g.y(std::max(lowest - chart.band_depth, chart.y_min));
        cairo_save(cr);
        // The clip holds for the band alone; it is lifted before the line, so markers and values
        // at the edge are drawn whole.
        cairo_rectangle(cr, plot.x, plot.y, plot.w, plot.h);
        cairo_clip(cr);
        // The band under the line.
        cairo_move_to(cr, g.xs[0], floor);
        for (std::size_t i = 0; i < n; ++i) cairo_line_to(cr, g.xs[i], g.y(chart.values[i]));
        cairo_line_to(cr, g.xs[n - 1], floor);
        cairo_close_path(cr);
        painter.set_colour(chart.band);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    draw_x_axis(painter, plot, g.xs, chart.x_labels, 0, &chart.grid);
    if (n == 0) return;

    cairo_new_path(cr);
    for (std::size_t i = 0; i < n; ++i) cairo_line_to(cr, g.xs[i], g.y(chart.values[i]));
    painter.set_colour(chart.line);
    cairo_set_line_width(cr, painter.px(chart.line_width));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);

    double radius = painter.px(chart.marker_size) / 2;
    Font value_font{chart.value_size, false};
    for (std::size_t i = 0; i < n; ++i) {
        double y = g.y(chart.values[i]);
        // cairo_arc draws a segment from any current point to its start, so the path is emptied
        // first.
        cairo_new_path(cr);
        cairo_arc(cr, g.xs[i], y, radius, 0, 2 * std::numbers::pi);
        painter.set_colour(chart.marker_fill);
        cairo_fill_preserve(cr);
        painter.set_colour(chart.line);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        painter.text(fmt::format("{:.0f}", chart.values[i]), value_font, chart.value_colour,
                     {g.xs[i], y - painter.px(chart.value_offset), Align::centre, Align::centre});
    }
}

}  // namespace nimbrel::charts
