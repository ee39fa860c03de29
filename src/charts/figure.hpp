// A figure of four charts on a 2 × 2 grid, as plain data, and its rendering into an image.
//
// The model says what to draw (slices, bars, points, texts, colours); render() decides where,
// at the size asked for, with cairo (shapes, anti-aliasing, opacity) and pango (text through
// fontconfig, so Chinese labels and rotated labels render). This module knows nothing of Tk
// or of the database: the statistics page builds a Figure from its query results and shows
// the image through tk::Photo.
//
//     charts::Figure figure;
//     figure.charts[0] = {"设备状态分布", charts::PieChart{{{"在线", 9, green}, {"离线", 1,
//     grey}}}}; charts::Image image = charts::render(figure, 1200, 800);
//     image.write_png("/tmp/figure.png");
//
// Sizes of texts, lines and markers are in points at Style::dpi (100: 12 points = 16.7 px).
// Threads: any thread; one Figure or Image is not shared between threads without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace nimbrel::charts {

// A colour with opacity, each channel 0..1.
struct Colour {
    double r = 0, g = 0, b = 0, a = 1;

    // "#rrggbb" (or "#rgb") with opacity `alpha`. Throws std::invalid_argument on another form.
    static Colour hex(std::string_view text, double alpha = 1.0);
    bool operator==(const Colour&) const = default;
};

// What every chart area shares: fonts, spacing, the dark styling.
struct Style {
    // Tried in this order, glyph by glyph (pango's family list).
    std::string font_family =
        "Microsoft YaHei,SimHei,SimSun,Noto Sans CJK SC,Arial Unicode MS,DejaVu Sans";
    double dpi = 100;
    // The unit of the spacing below (points).
    double font_size = 10;
    // Around the four areas, between the rows, between the columns: in font sizes, between
    // the outermost decorations (titles, tick and axis labels) of neighbouring areas.
    double outer_margin = 3.0;
    double row_gap = 5.0;
    double column_gap = 3.0;

    Colour figure_background;
    Colour plot_background;  // inside each area's frame
    Colour frame;            // the four frame lines of an area
    Colour tick;             // tick marks and tick labels
    double tick_label_size = 9;
    Colour title;
    double title_size = 12;
    bool title_bold = true;

    bool operator==(const Style&) const = default;
};

// ---- The four kinds of chart body --------------------------------------------------------

// A text centred in the area in place of a chart: no data, or a failure.
struct Note {
    std::string text;
    Colour colour;
    double size = 12;

    bool operator==(const Note&) const = default;
};

struct Slice {
    std::string label;
    double value = 0;
    Colour colour;

    bool operator==(const Slice&) const = default;
};

// A circle of slices sized by value, each labelled outside with its label and inside with its
// share ("12.5%", one decimal). A share that does not fit inside its slice stands outside,
// after the label.
struct PieChart {
    std::vector<Slice> slices;
    double start_angle = 90;  // degrees, 0 at three o'clock; 90 is straight up
    bool counter_clockwise = true;
    Colour text_colour;
    double text_size = 9;
    Colour edge;  // thin lines between slices

    bool operator==(const PieChart&) const = default;
};

struct Bar {
    std::string label;
    double value = 0;
    Colour fill;

    bool operator==(const Bar&) const = default;
};

// Bars in the given order, each with its value written above it, the category labels under
// the axis turned `label_rotation` degrees and aligned at their right end.
struct BarChart {
    std::vector<Bar> bars;
    Colour edge;
    Colour value_colour;
    double value_size = 9;
    bool value_bold = true;
    std::string y_label;
    Colour y_label_colour;
    double label_rotation = 20;

    bool operator==(const BarChart&) const = default;
};

// Points joined by a line over category labels, a band filled under the line down to
// `band_depth` below the lowest value, each value written above its marker, grid lines.
struct LineChart {
    std::vector<std::string> x_labels;
    std::vector<double> values;  // one per label
    double y_min = 0;
    double y_max = 105;
    std::string y_label;
    Colour y_label_colour;
    Colour line;
    double line_width = 2;   // points
    double marker_size = 6;  // diameter, points
    Colour marker_fill;
    Colour band;  // with its opacity
    double band_depth = 5;
    Colour value_colour;
    double value_size = 8;
    double value_offset = 10;  // points above the marker
    Colour grid;               // with its opacity

    bool operator==(const LineChart&) const = default;
};

struct Chart {
    std::string title;
    std::variant<Note, PieChart, BarChart, LineChart> body;

    bool operator==(const Chart&) const = default;
};

// Areas in reading order: top left, top right, bottom left, bottom right.
struct Figure {
    Style style;
    std::array<Chart, 4> charts;

    bool operator==(const Figure&) const = default;
};

// ---- Geometry that tests and the drawing share -------------------------------------------

// One slice as drawn: angles in degrees, counter-clockwise from three o'clock, start < end
// (a clockwise pie swaps them); the share text.
struct Wedge {
    double start = 0;
    double end = 0;
    double mid() const { return (start + end) / 2; }
    std::string percent;
};

// The wedges of `pie` in slice order. Slices of zero or negative value get an empty wedge.
std::vector<Wedge> pie_wedges(const PieChart& pie);

// "12.5%": the share of `part` in `total`, one decimal.
std::string percent_text(double part, double total);

// Tick positions from 0 to at least `top`, at a step of 1, 2, 2.5 or 5 times a power of ten
// (never below `min_step`), at most about `max_ticks` of them.
std::vector<double> nice_ticks(double top, int max_ticks = 6, double min_step = 0);

// A text's outline as render() writes it: four corners in pixels (x, y), in order round the
// text, turned with it.
using Corners = std::array<std::array<double, 2>, 4>;

// True when the two convex outlines share more than a boundary once each is grown by `gap`
// pixels on every side.
bool outlines_overlap(const Corners& a, const Corners& b, double gap = 0);

struct PlacedText {
    std::string text;
    Corners corners;
};

// The value texts and category labels that render() writes in the bar chart of area `area`
// (0..3) at that size, in bar order; empty when the area holds no bar chart. A crowded chart
// turns its labels further (45, then 90 degrees) and then writes every second, third, ...
// one: texts left out for room are not listed.
struct BarTexts {
    std::vector<PlacedText> values;
    std::vector<PlacedText> labels;
};
BarTexts bar_texts(const Figure& figure, std::size_t area, int width, int height);

// How many characters of `text` no installed font can draw in `style`'s families (fontconfig's
// fallback included): each would show as an empty box, here and in Tk, which falls back the
// same way.
int missing_glyphs(const Style& style, std::string_view text);

// ---- Rendering ---------------------------------------------------------------------------

struct Canvas;

// An RGB image owned by this object (cairo's ARGB32 layout: one 32-bit pixel per point in
// native byte order, premultiplied alpha; every pixel of a rendered figure is opaque).
class Image {
  public:
    Image() = default;
    int width() const;
    int height() const;
    int stride() const;  // bytes per row
    const unsigned char* data() const;
    bool empty() const { return surface_ == nullptr; }

    // The colour at (x, y), opacity included. REQUIRES: inside the image.
    Colour pixel(int x, int y) const;

    // Writes the image as a PNG file at `path`, whatever its name ends in. Returns nothing on
    // success; otherwise the failure, a file that was begun is removed: the system's error of
    // the open, write or close (no such directory, no permission, disk full, ...),
    // not_enough_memory when cairo could not encode the image, invalid_argument for an empty
    // image.
    std::optional<std::error_code> write_png(const std::string& path) const;

    // Reads a PNG file; an empty image when it cannot.
    static Image read_png(const std::string& path);

  private:
    friend Canvas new_canvas(int width, int height, const Colour& background);
    struct Release {
        void operator()(cairo_surface_t* surface) const;
    };
    std::unique_ptr<cairo_surface_t, Release> surface_;
};

// The plot box (inside its frame lines) of each area as render() places it at that size,
// in pixels from the image's top-left corner.
struct PlotArea {
    double x = 0, y = 0, w = 0, h = 0;
};
std::array<PlotArea, 4> plot_areas(const Figure& figure, int width, int height);

// Draws the figure at `width` × `height` pixels. Sizes below 1 are taken as 1.
// Throws std::runtime_error when cairo cannot make the image (out of memory).
Image render(const Figure& figure, int width, int height);

}  // namespace nimbrel::charts
