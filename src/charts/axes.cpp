/*
 * Measures and draws a plot's frame, title and axes. The margin functions lay out the same texts
 * with the same gaps, fonts and rotation as the drawing functions, so that a caller can reserve
 * the room before it fixes the plot box. A gap or font changed on one side must therefore change
 * on the other, or labels get clipped or float away. Nothing is kept between calls: ticks,
 * positions and the scale are passed in each time.
 */
#include "charts/axes.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nimbrel::charts {
namespace {

// Tick marks stand outside the frame; labels keep a small gap from them (points).
constexpr double kTickLength = 3.5;
constexpr double kTickPad = 3.5;
constexpr double kTitlePad = 6;
constexpr double kAxisLabelPad = 4;
constexpr double kFrameWidth = 1;  // pixels

Font tick_font(const Painter& painter) {
    return {painter.style().tick_label_size, false};
}

Font axis_label_font(const Painter& painter) {
    return {painter.style().font_size, false};
}

TextPlacement x_label_placement(double x, double y, double rotation) {
    // Upright labels hang centred under their tick; turned ones end at it.
    return {x, y, rotation == 0 ? Align::centre : Align::end, Align::start, rotation};
}

}  // namespace

// Takes the larger need on each edge instead of adding them, as the parts share the space: left
// 30, top 5 combined with left 0, top 20 gives left 30, top 20.
Margins& Margins::operator|=(const Margins& o) {
    left = std::max(left, o.left);
    right = std::max(right, o.right);
    top = std::max(top, o.top);
    bottom = std::max(bottom, o.bottom);
    return *this;
}

// Values within 1e-9 of a whole number print as integers, so 1000000 stays "1000000" where {:g}
// would give "1e+06", and a tiny negative remainder prints "0". Other values get six significant
// digits, which hides rounding noise: 0.30000000000000004 becomes "0.3". The rounded value must
// fit a long long.
std::string tick_text(double value) {
    if (std::abs(value - std::round(value)) < 1e-9) {
        return fmt::format("{}", static_cast<long long>(std::round(value)));
    }
    return fmt::format("{:g}", value);  // "-" is fmt's minus: the plain hyphen-minus
}

// The background goes first, so that the frame is stroked over its edge. The path is one pixel
// smaller than the box, which keeps the stroke inside it: with x = 10 and w = 100 it runs from
// 10.5 to 109.5 and covers 10 to 110.
void draw_plot_box(const Painter& painter, const Box& plot) {
    const Style& style = painter.style();
    painter.fill_rect(plot, style.plot_background);
    cairo_t* cr = painter.cr();
    painter.set_colour(style.frame);
    cairo_set_line_width(cr, kFrameWidth);
    // Half-pixel offsets keep a one-pixel line sharp.
    cairo_rectangle(cr, std::round(plot.x) + 0.5, std::round(plot.y) + 0.5, std::round(plot.w) - 1,
                    std::round(plot.h) - 1);
    cairo_stroke(cr);
}

Margins title_margins(const Painter& painter, const std::string& title) {
    const Style& style = painter.style();
    Box box = painter.text_box(title, {style.title_size, style.title_bold}, {});
    return {0, 0, box.h + painter.px(kTitlePad), 0};
}

void draw_title(const Painter& painter, const Box& plot, const std::string& title) {
    const Style& style = painter.style();
    painter.text(title, {style.title_size, style.title_bold}, style.title,
                 {plot.x + plot.w / 2, plot.y - painter.px(kTitlePad), Align::centre, Align::end});
}

Margins y_axis_margins(const Painter& painter, const std::vector<double>& ticks,
                       const std::string& label) {
    double widest = 0;
    for (double tick : ticks)
        widest = std::max(widest, painter.text_box(tick_text(tick), tick_font(painter), {}).w);
    double left = widest + painter.px(kTickLength + kTickPad);
    if (!label.empty()) {
        // Measured already turned by 90 degrees, so the box's width is the text's line height, not
        // its length.
        Box box = painter.text_box(label, axis_label_font(painter),
                                   {0, 0, Align::start, Align::start, 90});
        left += box.w + painter.px(kAxisLabelPad);
    }
    // The top label sits centred on the frame's top line.
    double half = painter.text_box("0", tick_font(painter), {}).h / 2;
    // The lowest label can overhang the frame's bottom line in the same way, hence the same half
    // height there.
    return {left, 0, half, half};
}

void draw_y_axis(const Painter& painter, const Box& plot, const Scale& scale,
                 const std::vector<double>& ticks, const std::string& label,
                 const Colour& label_colour, const Colour* grid) {
    const Style& style = painter.style();
    double tick = painter.px(kTickLength);
    double widest = 0;
    for (double value : ticks) {
        // Snapped to a pixel centre, so that the grid line and the tick mark stay sharp and meet
        // without a step.
        double y = std::round(scale(value)) + 0.5;
        if (grid != nullptr) painter.line(plot.x, y, plot.right(), y, *grid, 1);
        painter.line(plot.x - tick, y, plot.x, y, style.tick, 1);
        Box box =
            painter.text(tick_text(value), tick_font(painter), style.tick,
                         {plot.x - tick - painter.px(kTickPad), y, Align::end, Align::centre});
        widest = std::max(widest, box.w);
    }
    if (!label.empty()) {
        // The axis label clears the widest tick text just drawn. At one pixel per point and a
        // widest text of 20, its right edge lies 3.5 + 3.5 + 20 + 4 = 31 pixels left of the plot.
        double x = plot.x - tick - painter.px(kTickPad) - widest - painter.px(kAxisLabelPad);
        painter.text(label, axis_label_font(painter), label_colour,
                     {x, plot.y + plot.h / 2, Align::end, Align::centre, 90});
    }
}

// Without a plot box only the depth below the frame can be known, so just the bottom margin is
// measured. With one, labels that have a position also report how far they stick out sideways: a
// label starting at 38 beside a plot starting at 50 needs 12 on the left.
Margins x_axis_margins(const Painter& painter, const std::vector<std::string>& labels,
                       double rotation, const std::vector<double>& positions, const Box* plot) {
    Margins margins;
    // Measured from a frame bottom at 0, so a label box's bottom is directly the margin it needs.
    double y = painter.px(kTickLength + kTickPad);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        double x = plot != nullptr && i < positions.size() ? positions[i] : 0;
        Box box =
            painter.text_box(labels[i], tick_font(painter), x_label_placement(x, y, rotation));
        margins.bottom = std::max(margins.bottom, box.bottom());
        if (plot != nullptr && i < positions.size()) {
            margins.left = std::max(margins.left, plot->x - box.x);
            margins.right = std::max(margins.right, box.right() - plot->right());
        }
    }
    return margins;
}

TextPlacement category_label_placement(const Painter& painter, double x, double plot_bottom,
                                       double rotation) {
    // Snaps the position itself, so it must be given the raw one: 10 gives 10.5, but passing 10.5
    // again would give 11.5, a pixel beside the tick.
    return x_label_placement(std::round(x) + 0.5, plot_bottom + painter.px(kTickLength + kTickPad),
                             rotation);
}

void draw_x_axis(const Painter& painter, const Box& plot, const std::vector<double>& positions,
                 const std::vector<std::string>& labels, double rotation, const Colour* grid) {
    const Style& style = painter.style();
    double tick = painter.px(kTickLength);
    // Positions and labels are paired by index, and what the longer list has left over is not
    // drawn.
    for (std::size_t i = 0; i < positions.size() && i < labels.size(); ++i) {
        double x = std::round(positions[i]) + 0.5;
        if (grid != nullptr) painter.line(x, plot.y, x, plot.bottom(), *grid, 1);
        painter.line(x, plot.bottom(), x, plot.bottom() + tick, style.tick, 1);
        painter.text(labels[i], tick_font(painter), style.tick,
                     category_label_placement(painter, positions[i], plot.bottom(), rotation));
    }
}

}  // namespace nimbrel::charts
