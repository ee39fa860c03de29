#include "charts/bars.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace nimbrel::charts {
namespace {

constexpr double kBarWidth = 0.8;   // of one category's room
constexpr double kHeadroom = 1.12;  // above the highest bar: room for its value
constexpr double kValueGap = 2;     // points between a bar's top and its value
constexpr double kTextGap = 1.5;    // points kept free around each label and value
// Turns tried, after the chart's own, before labels are left out (degrees).
constexpr double kSteeper[] = {45, 90};

// Where the texts of the bars go: how far labels and values are turned, and which of them
// are written (every `step`-th, from the first) when even the steepest turn leaves no room.
struct TextLayout {
    double label_rotation = 0;
    std::size_t label_step = 1;
    double value_rotation = 0;
    std::size_t value_step = 1;
};

struct Geometry {
    Scale x;
    Scale y;
    std::vector<double> ticks;
    std::vector<double> centres;  // pixels
    TextLayout texts;
};

double highest_of(const BarChart& chart) {
    double highest = 0;
    for (const Bar& bar : chart.bars) highest = std::max(highest, bar.value);
    return highest;
}

std::vector<double> value_ticks(double top) {
    return nice_ticks(std::max(top, 1.0), 6, 1);
}

std::vector<std::string> labels_of(const BarChart& chart) {
    std::vector<std::string> labels;
    for (const Bar& bar : chart.bars) labels.push_back(bar.label);
    return labels;
}

std::string value_text(const Bar& bar) {
    return fmt::format("{}", static_cast<long long>(std::llround(bar.value)));
}

Font value_font(const BarChart& chart) {
    return {chart.value_size, chart.value_bold};
}

Font label_font(const Painter& painter) {
    return {painter.style().tick_label_size, false};
}

// A value stands centred above its bar; turned, it reads upwards from just above the top.
TextPlacement value_placement(const Painter& painter, double x, double top, double rotation) {
    return {x, top - painter.px(kValueGap), Align::centre, Align::end, rotation};
}

// True when no two neighbouring texts of those written (every `step`-th) overlap.
bool apart(const std::vector<Corners>& outlines, std::size_t step, double gap) {
    for (std::size_t i = step; i < outlines.size(); i += step) {
        if (outlines_overlap(outlines[i - step], outlines[i], gap)) return false;
    }
    return true;
}

// The least turn (then the least thinning) at which neighbouring texts keep apart.
// `outline_at(i, rotation)` gives text i's outline at that turn.
template <typename OutlineAt>
std::pair<double, std::size_t> fit(std::size_t count, double own_rotation, double gap,
                                   const OutlineAt& outline_at) {
    std::vector<double> turns{own_rotation};
    for (double steeper : kSteeper) {
        if (steeper > own_rotation) turns.push_back(steeper);
    }
    std::vector<std::vector<Corners>> outlines(turns.size());
    for (std::size_t t = 0; t < turns.size(); ++t) {
        for (std::size_t i = 0; i < count; ++i) outlines[t].push_back(outline_at(i, turns[t]));
    }
    for (std::size_t step = 1; step < std::max<std::size_t>(count, 2); ++step) {
        for (std::size_t t = 0; t < turns.size(); ++t) {
            if (apart(outlines[t], step, gap)) return {turns[t], step};
        }
    }
    return {turns.back(), std::max<std::size_t>(count, 1)};
}

Geometry geometry(const Painter& painter, const BarChart& chart, const Box& plot) {
    Geometry g;
    double n = static_cast<double>(chart.bars.size());
    // Categories at 0, 1, ..., n-1 with 5 % of the bars' span as margin on each side.
    double margin = 0.05 * (n - 1 + kBarWidth);
    g.x = {-kBarWidth / 2 - margin, n - 1 + kBarWidth / 2 + margin, plot.x, plot.right()};
    for (std::size_t i = 0; i < chart.bars.size(); ++i)
        g.centres.push_back(g.x(static_cast<double>(i)));

    double gap = painter.px(kTextGap);
    // Labels: turned further, then thinned, until neighbours no longer overlap.
    std::tie(g.texts.label_rotation, g.texts.label_step) =
        fit(chart.bars.size(), chart.label_rotation, gap, [&](std::size_t i, double rotation) {
            return painter.corners(
                chart.bars[i].label, label_font(painter),
                category_label_placement(painter, g.centres[i], plot.bottom(), rotation));
        });
    // Values: side by side at their own height they only meet their neighbours' when wider
    // than a category, so they are tried on one line; turned, they stand upright.
    std::tie(g.texts.value_rotation, g.texts.value_step) =
        fit(chart.bars.size(), 0, gap, [&](std::size_t i, double rotation) {
            return painter.corners(value_text(chart.bars[i]), value_font(chart),
                                   value_placement(painter, g.centres[i], plot.y, rotation));
        });

    // The value axis leaves room above each bar for its value, turned or not.
    double highest = highest_of(chart);
    double top = highest * kHeadroom;
    double room = plot.h;
    for (std::size_t i = 0; i < chart.bars.size(); i += g.texts.value_step) {
        Box box = painter.text_box(value_text(chart.bars[i]), value_font(chart),
                                   value_placement(painter, 0, 0, g.texts.value_rotation));
        double free = room - box.h - painter.px(kValueGap) - gap;
        if (free > 1 && chart.bars[i].value > 0) {
            top = std::max(top, chart.bars[i].value * room / free);
        }
    }
    g.ticks = value_ticks(top);
    g.y = {0, std::max(top, g.ticks.back()), plot.bottom(), plot.y};
    return g;
}

}  // namespace

Margins bar_margins(const Painter& painter, const BarChart& chart, const Box* plot) {
    if (plot == nullptr) {
        // A first estimate: the chart's own turn, every label written.
        Margins margins =
            y_axis_margins(painter, value_ticks(highest_of(chart) * kHeadroom), chart.y_label);
        margins |= x_axis_margins(painter, labels_of(chart), chart.label_rotation);
        return margins;
    }
    Geometry g = geometry(painter, chart, *plot);
    Margins margins = y_axis_margins(painter, g.ticks, chart.y_label);
    std::vector<std::string> labels;
    std::vector<double> centres;
    for (std::size_t i = 0; i < chart.bars.size(); i += g.texts.label_step) {
        labels.push_back(chart.bars[i].label);
        centres.push_back(g.centres[i]);
    }
    margins |= x_axis_margins(painter, labels, g.texts.label_rotation, centres, plot);
    return margins;
}

void draw_bars(const Painter& painter, const BarChart& chart, const Box& plot) {
    Geometry g = geometry(painter, chart, plot);
    draw_y_axis(painter, plot, g.y, g.ticks, chart.y_label, chart.y_label_colour);
    cairo_t* cr = painter.cr();
    double half = (g.x(kBarWidth) - g.x(0)) / 2;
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
        if (i % g.texts.value_step == 0) {
            painter.text(value_text(bar), value_font(chart), chart.value_colour,
                         value_placement(painter, g.centres[i], top, g.texts.value_rotation));
        }
    }
    // Every bar keeps its tick; labels left out for room leave theirs bare.
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < chart.bars.size(); ++i) {
        labels.push_back(i % g.texts.label_step == 0 ? chart.bars[i].label : std::string());
    }
    draw_x_axis(painter, plot, g.centres, labels, g.texts.label_rotation);
}

BarTexts bar_texts(const Painter& painter, const BarChart& chart, const Box& plot) {
    Geometry g = geometry(painter, chart, plot);
    BarTexts texts;
    for (std::size_t i = 0; i < chart.bars.size(); ++i) {
        const Bar& bar = chart.bars[i];
        if (i % g.texts.value_step == 0) {
            std::string text = value_text(bar);
            texts.values.push_back(
                {text, painter.corners(text, value_font(chart),
                                       value_placement(painter, g.centres[i], g.y(bar.value),
                                                       g.texts.value_rotation))});
        }
        if (i % g.texts.label_step == 0) {
            texts.labels.push_back(
                {bar.label,
                 painter.corners(bar.label, label_font(painter),
                                 category_label_placement(painter, g.centres[i], plot.bottom(),
                                                          g.texts.label_rotation))});
        }
    }
    return texts;
}

}  // namespace nimbrel::charts
