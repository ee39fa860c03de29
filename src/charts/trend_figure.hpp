// A device's metrics over time as plain data, and its rendering into an image: charts stacked
// one above the other on one shared time axis, each with its average as a line, its min–max as
// a translucent band, dashed reference lines (the normal band, alarm bounds), shaded stretches
// of time (maintenance windows) and, on the time axis, markers for events (faults).
//
// Times are UTC epoch seconds; the caller writes the time labels (this module knows nothing of
// time zones). A stretch without points is a gap: the line and the band break wherever two
// neighbouring points lie much further apart than the points usually do (line_runs), so an
// outage never shows as a straight line across it. Sizes are pixels unless said otherwise.
// Threads: any thread; one TrendFigure is not shared between threads without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "charts/figure.hpp"

namespace nimbrel::charts {

struct TrendValue {
    double min = 0, avg = 0, max = 0;
    bool operator==(const TrendValue&) const = default;
};

// One bucket of one metric; nothing when the bucket had samples but no value of the metric.
struct TrendPoint {
    std::int64_t time = 0;  // the bucket's start
    std::optional<TrendValue> value;
    bool operator==(const TrendPoint&) const = default;
};

// A dashed horizontal line at `value`.
struct ReferenceLine {
    double value = 0;
    Colour colour;
    bool operator==(const ReferenceLine&) const = default;
};

struct TrendChart {
    std::string title;                // written at the plot's top left
    std::vector<TrendPoint> points;   // by time
    Colour line;
    Colour band;                      // with its opacity
    std::vector<ReferenceLine> references;
    std::string note;                 // written in the middle of the plot when not empty
    bool operator==(const TrendChart&) const = default;
};

// An event on the time axis: a small triangle under the last plot and a faint vertical line
// through every plot. Events close together are drawn as one (marker_clusters).
struct TrendMarker {
    std::int64_t time = 0;
    Colour colour;
    int rank = 0;  // a merged marker takes the colour of its highest rank (the worst fault)
    bool operator==(const TrendMarker&) const = default;
};

// A stretch of time shaded through every plot (a maintenance window), its label (in the tick
// colour) at the top of the first plot where it fits.
struct TrendBand {
    std::int64_t from = 0;
    std::int64_t to = 0;
    Colour colour;  // with its opacity
    std::string label;
    bool operator==(const TrendBand&) const = default;
};

struct TimeTick {
    std::int64_t time = 0;
    std::string label;
    bool operator==(const TimeTick&) const = default;
};

struct TrendFigure {
    Style style;
    std::int64_t from = 0;  // the shown range
    std::int64_t to = 1;
    std::int64_t bucket_seconds = 1;  // the width of one point
    std::vector<TrendChart> charts;   // top to bottom
    std::vector<TrendMarker> markers;
    std::vector<TrendBand> bands;  // drawn under the lines
    std::vector<TimeTick> ticks;
    Colour grid;
    // Written in the middle of the figure in place of the charts when not empty (loading, no
    // metric chosen).
    std::string note;
    Colour note_colour;  // of the charts' notes too
    bool operator==(const TrendFigure&) const = default;
};

// ---- Geometry that the window and the tests share ------------------------------------------

// A run of neighbouring points [begin, end) drawn as one piece of line and band.
struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Run&) const = default;
};

// How far apart two neighbours may be and still be joined: GAP_FACTOR times the larger of
// the bucket width and the usual (median) distance between neighbours.
inline constexpr double GAP_FACTOR = 3.0;
std::int64_t gap_limit(const std::vector<TrendPoint>& points, std::int64_t bucket_seconds);

// The runs of `points` (by time): a point without a value belongs to none, and a step in time
// above gap_limit starts a new run. Runs of one point are listed too (drawn as a dot).
std::vector<Run> line_runs(const std::vector<TrendPoint>& points, std::int64_t bucket_seconds);

// Where render() puts things at a size.
struct TrendLayout {
    std::vector<PlotArea> plots;  // one per chart, top to bottom
    double axis_y = 0;            // the time axis: the bottom edge of the last plot
    double left = 0, right = 1;   // the plots' common horizontal extent
    std::int64_t from = 0, to = 1;

    double x_of(double time) const;   // pixels from the image's left edge
    double time_at(double x) const;   // the inverse
};
TrendLayout trend_layout(const TrendFigure& figure, int width, int height);

// The markers as drawn: those inside the plots' extent, merged where they lie closer than
// MARKER_MERGE_PX to the first of a group, left to right. A group is drawn once, where its
// first member is, in the colour of its highest rank, with its count beside it when above 1: hundreds of faults make a few marks, not hundreds of lines through every chart.
// A triangle and a count of up to three digits beside it fit in this width.
inline constexpr double MARKER_MERGE_PX = 24;
struct MarkerCluster {
    double x = 0;
    Colour colour;
    int count = 0;
};
std::vector<MarkerCluster> marker_clusters(const TrendFigure& figure, const TrendLayout& layout);

// The value range a chart's axis spans: the minima and maxima of its points that reach into
// [from, to] and its reference lines, a little wider; [0, 1] without any.
std::pair<double, double> value_range(const TrendChart& chart, std::int64_t from,
                                      std::int64_t to, std::int64_t bucket_seconds);

// Draws the figure at `width` × `height` pixels (sizes below 1 are taken as 1). Throws
// std::runtime_error when cairo cannot make the image.
Image render_trend(const TrendFigure& figure, int width, int height);

}  // namespace nimbrel::charts
