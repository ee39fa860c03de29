#include "charts/bars.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nimbrel::charts {
namespace {

constexpr double kBarWidth = 0.8;   // of one category's room
constexpr double kHeadroom = 1.12;  // above the highest bar: room for its value
constexpr double kValueGap = 2;     // points between a bar's top and its value

struct Geometry {
    Scale x;
    Scale y;
    std::vector<double> ticks;
    std::vector<double> centres;  // pixels
};

std::vector<double> value_ticks(const BarChart& chart) {
    double highest = 0;
    for (const Bar& bar : chart.bars) highest = std::max(highest, bar.value);
    return nice_ticks(std::max(highest * kHeadroom, 1.0), 6, 1);
}

std::vector<std::string> labels_of(const BarChart& chart) {
    std::vector<std::string> labels;
    for (const Bar& bar : chart.bars) labels.push_back(bar.label);
    return labels;
}

Geometry geometry(const BarChart& chart, const Box& plot) {
    Geometry g;
    double n = static_cast<double>(chart.bars.size());
    // Categories at 0, 1, ..., n-1 with 5 % of the bars' span as margin on each side.
    double margin = 0.05 * (n - 1 + kBarWidth);
    g.x = {-kBarWidth / 2 - margin, n - 1 + kBarWidth / 2 + margin, plot.x, plot.right()};
    g.ticks = value_ticks(chart);
    double highest = 0;
    for (const Bar& bar : chart.bars) highest = std::max(highest, bar.value);
    g.y = {0, std::max(highest * kHeadroom, g.ticks.back()), plot.bottom(), plot.y};
    for (std::size_t i = 0; i < chart.bars.size(); ++i)
        g.centres.push_back(g.x(static_cast<double>(i)));
    return g;
}

}  // namespace

Margins bar_margins(const Painter& painter, const BarChart& chart, const Box* plot) {
    Margins margins = y_axis_margins(painter, value_ticks(chart), chart.y_label);
    std::vector<double> centres;
    if (plot != nullptr) centres = geometry(chart, *plot).centres;
    margins |= x_axis_margins(painter, labels_of(chart), chart.label_rotation, centres, plot);
    return margins;
}

void draw_bars(const Painter& painter, const BarChart& chart, const Box& plot) {
    Geometry g = geometry(chart, plot);
    draw_y_axis(painter, plot, g.y, g.ticks, chart.y_label, chart.y_label_colour);
    cairo_t* cr = painter.cr();
    double half = (g.x(kBarWidth) - g.x(0)) / 2;
    Font value_font{chart.value_size, chart.value_bold};
    for (std::size_t i = 0; i < chart.bars.size(); ++i) {
        const Bar& bar = chart.bars[i];
        double top = g.y(bar.value);
        double left = std::round(g.centres[i] - half) + 0.5;
        double right = std::round(g.centres[i] + half) + 0.5;
        double bottom = std::round(plot.bottom()) - 0.5;
        cairo_rectangle(cr, left, std::round(top) + 0.5, right - left,
                        bottom - std::round(top) - 0.5);
        painter.set_colour(bar.fill);
        cairo_fill_preserve(cr);
        painter.set_colour(chart.edge);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        painter.text(fmt::format("{}", static_cast<long long>(std::llround(bar.value))), value_font,
                     chart.value_colour,
                     {g.centres[i], top - painter.px(kValueGap), Align::centre, Align::end});
    }
    draw_x_axis(painter, plot, g.centres, labels_of(chart), chart.label_rotation);
}

}  // namespace nimbrel::charts
