/*
 * Renders a stack of charts over one shared time axis, with marker triangles below it.
 * trend_layout fixes the plots and the mapping from time to x, and bands, grid, markers and data
 * take their time positions from it, so they line up across charts. render_trend works out the
 * layout and the marker clusters once, draws each chart with its own value range, then the axis.
 * Within a chart, line_runs splits the points at gaps and columns_of merges each run into pixel
 * columns. A figure with a note, or without charts, shows just the note text.
 */
#include "charts/trend_figure.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "charts/axes.hpp"
#include "charts/painter.hpp"

namespace nimbrel::charts {
namespace {

// Room around the plots, in pixels: tick labels at the left, time labels and markers below.
constexpr double kLeft = 62;
constexpr double kRight = 18;
constexpr double kTop = 10;
constexpr double kGap = 10;
constexpr double kBottom = 44;
// Both the height and the base of a marker triangle.
constexpr double kMarkerSize = 9;

// A step of 1, 2, 2.5 or 5 times a power of ten that cuts the span into at most `count` parts.
double nice_step(double span, int count) {
    // `span` must be above zero, as its logarithm is taken; value_range widens a flat range for
    // this reason. A span of 100 in 6 parts gives raw = 16.7 and magnitude = 10, so the step is
    // 20.
    double raw = span / std::max(count, 1);
    double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double multiple : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (multiple * magnitude >= raw - 1e-12) return multiple * magnitude;
    }
    return 10 * magnitude;
}

void dashed_line(const Painter& painter, double x0, double y, double x1, const Colour& colour) {
    cairo_t* cr = painter.cr();
    // The dash pattern is part of cairo's state, so without save and restore later lines would be
    // dashed too.
    cairo_save(cr);
    const double dashes[] = {6, 4};
    cairo_set_dash(cr, dashes, 2, 0);
    painter.line(x0, y, x1, y, colour, 1.2);
    cairo_restore(cr);
}

// One pixel column of a run: the points that fall into it merged (a plan gives up to two
// points a column; drawing both adds nothing but time).
struct Column {
    // `x` stays that of the first point in the column; `avg` is the mean of the merged points'
    // averages.
    double x = 0, min = 0, avg = 0, max = 0;
};

// Each point of the run must have a value, which line_runs ensures. `half` moves a point from the
// start of its bucket to the middle. Points at x = 100.2 and 100.9 share a column, and one at
// 101.0 opens the next.
std::vector<Column> columns_of(const TrendChart& chart, const Run& run, const TrendLayout& layout,
                               double half) {
    std::vector<Column> columns;
    columns.reserve(run.end - run.begin);
    int merged = 0;
    for (std::size_t i = run.begin; i < run.end; ++i) {
        const TrendPoint& p = chart.points[i];
        double x = layout.x_of(static_cast<double>(p.time) + half);
        if (!columns.empty() && std::floor(columns.back().x) == std::floor(x)) {
            Column& c = columns.back();
            c.min = std::min(c.min, p.value->min);
            c.max = std::max(c.max, p.value->max);
            // A running mean with equal weight for each point: averages 4 and 6 give 5, and a
            // third of 8 gives (5 × 2 + 8) / 3 = 6.
            c.avg = (c.avg * merged + p.value->avg) / (merged + 1);
            ++merged;
            continue;
        }
        columns.push_back({x, p.value->min, p.value->avg, p.value->max});
        merged = 1;
    }
    return columns;
}

void draw_runs(const Painter& painter, const TrendChart& chart, const TrendFigure& figure,
               const TrendLayout& layout, const Scale& ys) {
    cairo_t* cr = painter.cr();
    double half = figure.bucket_seconds / 2.0;
    // Each run gets its own band and line, so nothing is drawn across a gap.
    for (const Run& run : line_runs(chart.points, figure.bucket_seconds)) {
        std::vector<Column> columns = columns_of(chart, run, layout, half);
        // Tested after merging, so a run of several points within one pixel column also comes
        // here; with a single x its band would have no area.
        if (columns.size() == 1) {
            // A lone point: its band as a short bar and its average as a dot.
            const Column& c = columns.front();
            painter.line(c.x, ys(c.min), c.x, ys(c.max), chart.band, 3);
            painter.set_colour(chart.line);
            // The stroke in painter.line has just emptied the path, so no stray segment leads into
            // the dot.
            cairo_arc(cr, c.x, ys(c.avg), 1.8, 0, 2 * std::numbers::pi);
            cairo_fill(cr);
            continue;
        }
        cairo_new_path(cr);
        for (const Column& c : columns) cairo_line_to(cr, c.x, ys(c.max));
        // Back along the minima from right to left, which closes the outline round the band.
        for (auto c = columns.rbegin(); c != columns.rend(); ++c) cairo_line_to(cr, c->x, ys(c->min));
        cairo_close_path(cr);
        painter.set_colour(chart.band);
        // The band's edge needs no smoothing under the line; measured: half the drawing time.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_FAST);
        cairo_fill(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

        cairo_new_path(cr);
        for (const Column& c : columns) cairo_line_to(cr, c.x, ys(c.avg));
        painter.set_colour(chart.line);
        cairo_set_line_width(cr, 1.5);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
}

// Paints from back to front: plot box and value grid, then the clipped bands, time grid, marker
// lines, reference lines and data, and last the texts, which must not be clipped or covered.
void draw_chart(const Painter& painter, const TrendFigure& figure, const TrendChart& chart,
                const TrendLayout& layout, const std::vector<MarkerCluster>& clusters,
                const Box& plot) {
    cairo_t* cr = painter.cr();
    draw_plot_box(painter, plot);
    auto [lo, hi] = value_range(chart, figure.from, figure.to, figure.bucket_seconds);
    Scale ys{lo, hi, plot.bottom(), plot.y};
    const Style& style = figure.style;
    Font tick_font{style.tick_label_size, false};

    // Value ticks: as many as the height allows, labels at the left of the frame.
    int count = std::clamp(static_cast<int>(plot.h / 28), 1, 6);
    double step = nice_step(hi - lo, count);
    // Starts at the first multiple of the step that is not below `lo`, so ticks fall on round
    // values: lo = 13 with step 20 starts at 20.
    for (double v = std::ceil(lo / step) * step; v <= hi + 1e-9; v += step) {
        double y = std::round(ys(v)) + 0.5;
        painter.line(plot.x, y, plot.right(), y, figure.grid, 1);
        painter.line(plot.x - 4, y, plot.x, y, style.tick, 1);
        // ceil(-3 / 20) × 20 is negative zero, and repeated adding can leave a tiny remainder, so
        // a value this near zero is passed on as plain 0.
        painter.text(tick_text(std::abs(v) < step * 1e-6 ? 0.0 : v), tick_font, style.tick,
                     {plot.x - 6, y, Align::end, Align::centre});
    }

    cairo_save(cr);
    cairo_rectangle(cr, plot.x, plot.y, plot.w, plot.h);
    // draw_runs does not filter points by time, so the clip is what cuts a line that runs past the
    // frame.
    cairo_clip(cr);
    for (const TrendBand& band : figure.bands) {
        const double left = std::max(plot.x, layout.x_of(static_cast<double>(band.from)));
        const double right = std::min(plot.right(), layout.x_of(static_cast<double>(band.to)));
        // A band outside the time range ends up with right <= left after the cut and is skipped.
        if (right > left) painter.fill_rect({left, plot.y, right - left, plot.h}, band.colour);
    }
    for (const TimeTick& tick : figure.ticks) {
        double x = std::round(layout.x_of(static_cast<double>(tick.time))) + 0.5;
        painter.line(x, plot.y, x, plot.bottom(), figure.grid, 1);
    }
    for (const MarkerCluster& marker : clusters) {
        Colour faint = marker.colour;
        faint.a = 0.35;
        painter.line(marker.x, plot.y, marker.x, plot.bottom(), faint, 1);
    }
    for (const ReferenceLine& reference : chart.references) {
        dashed_line(painter, plot.x, std::round(ys(reference.value)) + 0.5, plot.right(),
                    reference.colour);
    }
    draw_runs(painter, chart, figure, layout, ys);
    cairo_restore(cr);

    Colour halo = style.plot_background;
    painter.text(chart.title, {style.tick_label_size, true}, style.title,
                 {plot.x + 6, plot.y + 3, Align::start, Align::start}, &halo);
    // Compares addresses, so band labels appear on the top chart only. This works because
    // render_trend passes an element of figure.charts by reference; a copy would never match.
    if (&chart == &figure.charts.front()) {
        // Under the title's line, so the two never meet.
        for (const TrendBand& band : figure.bands) {
            const double left = std::max(plot.x, layout.x_of(static_cast<double>(band.from)));
            const double right = std::min(plot.right(), layout.x_of(static_cast<double>(band.to)));
            // The width is taken after the cut to the plot, so a long band of which under 40
            // pixels show gets no label.
            if (band.label.empty() || right - left < 40) continue;
            painter.text(band.label, {7, false}, style.tick,
                         {left + 3, plot.y + style.tick_label_size + 10, Align::start,
                          Align::start},
                         &halo);
        }
    }
    if (!chart.note.empty()) {
        painter.text(chart.note, {11, false}, figure.note_colour,
                     {plot.x + plot.w / 2, plot.y + plot.h / 2, Align::centre, Align::centre});
    }
}

void draw_time_axis(const Painter& painter, const TrendFigure& figure, const TrendLayout& layout,
                    const std::vector<MarkerCluster>& clusters) {
    const Style& style = figure.style;
    Font tick_font{style.tick_label_size, false};
    for (const TimeTick& tick : figure.ticks) {
        double x = std::round(layout.x_of(static_cast<double>(tick.time))) + 0.5;
        painter.line(x, layout.axis_y, x, layout.axis_y + 4, style.tick, 1);
        // Labels begin 17 pixels below the axis, clear of the triangles, which end at 2 + 9 = 11.
        painter.text(tick.label, tick_font, style.tick,
                     {x, layout.axis_y + kMarkerSize + 8, Align::centre, Align::start});
    }
    cairo_t* cr = painter.cr();
    for (const MarkerCluster& marker : clusters) {
        double x = marker.x;
        double top = layout.axis_y + 2;
        cairo_new_path(cr);
        cairo_move_to(cr, x, top);
        cairo_line_to(cr, x - kMarkerSize / 2, top + kMarkerSize);
        cairo_line_to(cr, x + kMarkerSize / 2, top + kMarkerSize);
        cairo_close_path(cr);
        painter.set_colour(marker.colour);
        cairo_fill(cr);
        if (marker.count > 1) {
            painter.text(std::to_string(marker.count), {7, false}, marker.colour,
                         {x + kMarkerSize / 2 + 1, top + kMarkerSize / 2, Align::start,
                          Align::centre});
        }
    }
}

}  // namespace

// The longest step between neighbouring points that a line may still cross: GAP_FACTOR times the
// usual step. The usual step is the median, so a few long gaps do not raise it (60, 60, 60 and 600
// give 60), and it is never below the bucket length, which counts alone when there are fewer than
// two points. Points must be in time order.
std::int64_t gap_limit(const std::vector<TrendPoint>& points, std::int64_t bucket_seconds) {
    std::vector<std::int64_t> steps;
    steps.reserve(points.size());
    for (std::size_t i = 1; i < points.size(); ++i) {
        steps.push_back(points[i].time - points[i - 1].time);
    }
    std::int64_t usual = bucket_seconds;
    if (!steps.empty()) {
        auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
        // Puts only the middle element in its sorted place, which is all that is read. With an
        // even count it is the upper of the two: 60 and 600 give 600.
        std::nth_element(steps.begin(), middle, steps.end());
        usual = std::max(usual, *middle);
    }
    return static_cast<std::int64_t>(std::ceil(GAP_FACTOR * static_cast<double>(usual)));
}

// Runs are index ranges with `end` one past the last point. A point without a value, or a step
// above the limit, closes the open run. With a limit of 150, times 0, 60 and 300 give the runs 0
// to 2 and 2 to 3.
std::vector<Run> line_runs(const std::vector<TrendPoint>& points, std::int64_t bucket_seconds) {
    std::int64_t limit = gap_limit(points, std::max<std::int64_t>(bucket_seconds, 1));
    std::vector<Run> runs;
    std::optional<Run> open;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // An open run means that the point at i - 1 exists and belongs to it, so the subtraction
        // needs no check of its own for i = 0.
        bool joined = open && points[i].value && points[i].time - points[i - 1].time <= limit;
        if (!joined && open) {
            runs.push_back(*open);
            open.reset();
        }
        if (!points[i].value) continue;
        if (!open) open = Run{i, i};
        open->end = i + 1;
    }
    if (open) runs.push_back(*open);
    return runs;
}

std::vector<MarkerCluster> marker_clusters(const TrendFigure& figure, const TrendLayout& layout) {
    struct Placed {
        double x;
        const TrendMarker* marker;
    };
    std::vector<Placed> placed;
    placed.reserve(figure.markers.size());
    for (const TrendMarker& marker : figure.markers) {
        double x = layout.x_of(static_cast<double>(marker.time));
        if (x < layout.left - 1 || x > layout.right + 1) continue;
        placed.push_back({x, &marker});
    }
    // The grouping below looks only at the last cluster, so it needs rising x. The stable sort
    // keeps markers at the same x in the figure's order, which settles the colour between equal
    // ranks.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.x < b.x; });
    std::vector<MarkerCluster> clusters;
    int best_rank = 0;
    for (const Placed& p : placed) {
        // Drawn where the group begins: groups stand at least MARKER_MERGE_PX apart.
        if (clusters.empty() || p.x - clusters.back().x >= MARKER_MERGE_PX) {
            // The count starts at 0 because the increment below counts the first marker too.
            // Distance is measured from this first marker, so a dense row cannot stretch one group
            // without end.
            clusters.push_back({p.x, p.marker->colour, 0});
            best_rank = p.marker->rank;
        } else if (p.marker->rank > best_rank) {
            // The group takes the colour of its highest rank; on a tie the earlier marker keeps
            // it.
            clusters.back().colour = p.marker->colour;
            best_rank = p.marker->rank;
        }
        ++clusters.back().count;
    }
    return clusters;
}

// Not limited to the plot: a time before `from` gives an x left of it, so callers clip or skip.
// With times 0 to 100 on pixels 62 to 262, time 50 gives 162.
double TrendLayout::x_of(double time) const {
    return left + (time - static_cast<double>(from)) / static_cast<double>(std::max<std::int64_t>(to - from, 1)) *
                      (right - left);
}

// The inverse of x_of for a layout from trend_layout, which keeps both the time span and the width
// at 1 or more.
double TrendLayout::time_at(double x) const {
    return static_cast<double>(from) +
           (x - left) / std::max(right - left, 1.0) * static_cast<double>(to - from);
}

TrendLayout trend_layout(const TrendFigure& figure, int width, int height) {
    TrendLayout layout;
    layout.from = figure.from;
    layout.to = std::max(figure.to, figure.from + 1);
    layout.left = kLeft;
    layout.right = std::max(static_cast<double>(width) - kRight, kLeft + 1);
    std::size_t n = figure.charts.size();
    // With height 400 and two charts, room is 400 - 10 - 44 - 10 = 336 and each plot is 168 high,
    // at y = 10 and y = 188; the axis is then at 356.
    double room = static_cast<double>(height) - kTop - kBottom - kGap * (n > 0 ? n - 1 : 0);
    // Whole pixels keep the plot edges on the pixel grid. In an image too low for its charts each
    // plot still gets 1 pixel, so the stack may pass the bottom.
    double each = n > 0 ? std::max(std::floor(room / static_cast<double>(n)), 1.0) : 0;
    double y = kTop;
    for (std::size_t i = 0; i < n; ++i) {
        layout.plots.push_back({layout.left, y, layout.right - layout.left, each});
        y += each + kGap;
    }
    layout.axis_y = n > 0 ? layout.plots.back().y + each : static_cast<double>(height) - kBottom;
    return layout;
}

std::pair<double, double> value_range(const TrendChart& chart, std::int64_t from,
                                      std::int64_t to, std::int64_t bucket_seconds) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const TrendPoint& point : chart.points) {
        // A bucket that began before the range still reaches into it.
        if (!point.value || point.time > to || point.time + bucket_seconds < from) continue;
        lo = std::min(lo, point.value->min);
        hi = std::max(hi, point.value->max);
    }
    for (const ReferenceLine& reference : chart.references) {
        lo = std::min(lo, reference.value);
        hi = std::max(hi, reference.value);
    }
    // Still infinite when no point in range has a value and there is no reference line.
    if (!std::isfinite(lo)) return {0, 1};
    // A flat range gets a height, which the scale and nice_step need: a constant 5 becomes 4 to 6,
    // and 3.88 to 6.12 with the padding.
    if (hi - lo < 1e-9) {
        lo -= 1;
        hi += 1;
    }
    double pad = (hi - lo) * 0.06;
    return {lo - pad, hi + pad};
}

Image render_trend(const TrendFigure& figure, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    const Style& style = figure.style;
    Canvas canvas = new_canvas(width, height, style.figure_background);
    Painter painter(canvas.cr.get(), style);
    TrendLayout layout = trend_layout(figure, width, height);
    if (!figure.note.empty() || figure.charts.empty()) {
        painter.text(figure.note, {12, false}, figure.note_colour,
                     {width / 2.0, height / 2.0, Align::centre, Align::centre});
    } else {
        std::vector<MarkerCluster> clusters = marker_clusters(figure, layout);
        for (std::size_t i = 0; i < figure.charts.size(); ++i) {
            // trend_layout adds one plot per chart in the same order, so both share the index.
            const PlotArea& area = layout.plots[i];
            draw_chart(painter, figure, figure.charts[i], layout, clusters,
                       {area.x, area.y, area.w, area.h});
        }
        draw_time_axis(painter, figure, layout, clusters);
    }
    // Makes cairo finish any pending drawing before the image's pixels are read.
    cairo_surface_flush(cairo_get_target(canvas.cr.get()));
    // A member of a local object is not moved on return by itself, so the move is written out.
    return std::move(canvas.image);
}

}  // namespace nimbrel::charts
