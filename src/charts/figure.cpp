/*
 * Measures, places and draws four charts on a 2 × 2 grid with cairo, and keeps the pixels in an
 * image that can be read back, saved as PNG or loaded from one. Rendering first paints the
 * background, then measures the decorations to place the plot boxes, and only then draws each
 * area's frame, body and title. The type held in a chart's variant picks both its measuring and
 * its drawing routine, so the two must agree about the room taken. Queries about positions run the
 * same placement against a throwaway surface, which keeps their coordinates in step with the
 * rendered ones. Colour parsing and the choice of tick steps are here as well.
 */
#include "charts/figure.hpp"

#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "charts/axes.hpp"
#include "charts/bars.hpp"
#include "charts/line.hpp"
#include "charts/pie.hpp"

namespace nimbrel::charts {
namespace {

// Gives -1 for a character that is no hex digit; Colour::hex collects all digits first and checks
// for negatives once.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The room a chart's body takes outside its plot box (axes, labels). Without `plot`, a first
// estimate; with it, the room that labels reaching past the box's sides need as well.
Margins body_margins(const Painter& painter, const Chart& chart, const Box* plot) {
    // A Note matches none of the branches and gets empty margins, as it draws nothing outside its
    // box. A new body type would also fall through to empty margins until it has a branch here and
    // in draw_chart.
    return std::visit(
        [&](const auto& b) -> Margins {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, PieChart>) return pie_margins(painter, b);
            if constexpr (std::is_same_v<T, BarChart>) return bar_margins(painter, b, plot);
            if constexpr (std::is_same_v<T, LineChart>) return line_margins(painter, b, plot);
            return Margins{};
        },
        chart.body);
}

// The body's room with the title above it.
Margins margins_of(const Painter& painter, const Chart& chart, const Box* plot) {
    Margins margins = body_margins(painter, chart, plot);
    // Added rather than combined by maximum, because the title stands on top of whatever the body
    // already writes above its box.
    margins.top += title_margins(painter, chart.title).top;
    return margins;
}

// Four plot boxes of one size on a 2 × 2 grid, so that every decoration keeps the figure's
// margin from the edge and the gaps from its neighbours (the room of the widest in each row
// and column counts).
std::array<Box, 4> layout(const Style& style, const std::array<Margins, 4>& m, double width,
                          double height) {
    // Pixels per font size: 10 points at 100 dpi give 13.9, so an outer margin of 3 becomes about
    // 41.7 pixels.
    double unit = style.font_size * style.dpi / 72.0;
    double outer = style.outer_margin * unit;
    // Indices run in reading order: 0 and 2 share the left column, 0 and 1 the top row. Taking the
    // larger room of each pair is what keeps the frames of a row or column aligned.
    double left = outer + std::max(m[0].left, m[2].left);
    double right = outer + std::max(m[1].right, m[3].right);
    double top = outer + std::max(m[0].top, m[1].top);
    double bottom = outer + std::max(m[2].bottom, m[3].bottom);
    double column_gap =
        style.column_gap * unit + std::max(m[0].right, m[2].right) + std::max(m[1].left, m[3].left);
    double row_gap =
        style.row_gap * unit + std::max(m[0].bottom, m[1].bottom) + std::max(m[2].top, m[3].top);
    // When the decorations need more than the figure has, the boxes shrink to one pixel instead of
    // getting a zero or negative size; they may then reach past the figure's edge.
    double w = std::max((width - left - right - column_gap) / 2, 1.0);
    double h = std::max((height - top - bottom - row_gap) / 2, 1.0);
    std::array<Box, 4> boxes;
    for (int i = 0; i < 4; ++i) {
        double x = left + (i % 2) * (w + column_gap);
        double y = top + (i / 2) * (h + row_gap);
        // Whole pixels keep the frame lines sharp.
        boxes[i] = {std::round(x), std::round(y), std::round(w), std::round(h)};
    }
    return boxes;
}

// Two passes: the first places the boxes from what the decorations need anywhere; the second
// adds what labels reaching past a box's sides need at those places.
std::array<Box, 4> place_plots(const Painter& painter, const Figure& figure, int width,
                               int height) {
    std::array<Margins, 4> margins;
    for (int i = 0; i < 4; ++i) margins[i] = margins_of(painter, figure.charts[i], nullptr);
    std::array<Box, 4> boxes = layout(figure.style, margins, width, height);
    // Measured against the first pass's boxes. The layout below may move or shrink them, and the
    // margins are not measured again.
    for (int i = 0; i < 4; ++i) margins[i] = margins_of(painter, figure.charts[i], &boxes[i]);
    return layout(figure.style, margins, width, height);
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)>;

void draw_note(const Painter& painter, const Note& note, const Box& plot) {
    painter.text(note.text, {note.size, false}, note.colour,
                 {plot.x + plot.w / 2, plot.y + plot.h / 2, Align::centre, Align::centre});
}

// `title_lift`: how far above the box the title's room begins (the same for both areas of a
// row, so that the two titles stand on one line).
void draw_chart(const Painter& painter, const Chart& chart, const Box& plot, double title_lift) {
    // Comes first so that the plot background lies under the body.
    draw_plot_box(painter, plot);
    std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, PieChart>) draw_pie(painter, b, plot);
            if constexpr (std::is_same_v<T, BarChart>) draw_bars(painter, b, plot);
            if constexpr (std::is_same_v<T, LineChart>) draw_line(painter, b, plot);
            if constexpr (std::is_same_v<T, Note>) draw_note(painter, b, plot);
        },
        chart.body);
    // Only the copy handed to the title moves up; the body has been drawn in the unshifted box.
    Box above = plot;
    above.y -= title_lift;
    draw_title(painter, above, chart.title);
}

}  // namespace

// Takes one optional leading '#'. In the short form each digit is doubled: "#f80" reads as ff8800,
// so red is 255 / 255 = 1 and green 136 / 255 = 0.53. Opacity comes from `alpha` alone, which is
// stored without a range check.
Colour Colour::hex(std::string_view text, double alpha) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    int digits[6];
    if (text.size() == 3) {
        for (int i = 0; i < 3; ++i) digits[2 * i] = digits[2 * i + 1] = hex_digit(text[i]);
    } else if (text.size() == 6) {
        for (int i = 0; i < 6; ++i) digits[i] = hex_digit(text[i]);
    } else {
        throw std::invalid_argument("not a colour: #" + std::string(text));
    }
    if (std::any_of(digits, digits + 6, [](int d) { return d < 0; })) {
        throw std::invalid_argument("not a colour: #" + std::string(text));
    }
    return {(digits[0] * 16 + digits[1]) / 255.0, (digits[2] * 16 + digits[3]) / 255.0,
            (digits[4] * 16 + digits[5]) / 255.0, alpha};
}

std::vector<double> nice_ticks(double top, int max_ticks, double min_step) {
    // Keeps the logarithm below finite when `top` is zero or negative.
    top = std::max(top, 1e-9);
    // The power of ten at or below the ideal step. For top = 50 and max_ticks = 6 the ideal is
    // 8.33, so the magnitude is 1 and the candidates run 1, 2, 2.5, 5, 10, 20 and so on.
    double magnitude = std::pow(10.0, std::floor(std::log10(top / std::max(max_ticks, 1))));
    double step = 0;
    for (double scale : {1.0, 10.0, 100.0}) {
        for (double multiple : {1.0, 2.0, 2.5, 5.0}) {
            double candidate = multiple * magnitude * scale;
            // Whole-number axes take no 2.5 steps below 10 (no "7.5 faults").
            if (candidate < min_step || (min_step >= 1 && candidate < 10 && multiple == 2.5))
                continue;
            // Counts intervals, not ticks. With top = 50 and min_step = 1, step 5 needs 10
            // intervals and is refused, while 10 needs 5 and is taken, giving the six ticks 0 to
            // 50. The small tolerance stops a rounding error in the quotient from counting as one
            // more interval.
            if (std::ceil(top / candidate - 1e-9) <= max_ticks) {
                step = candidate;
                break;
            }
        }
        if (step > 0) break;
    }
    // Reached when every candidate was refused, for instance when `min_step` is far above the
    // magnitude: top = 0.01 with min_step = 1 tries nothing above 0.5 and ends up with step 1.
    if (step == 0) step = std::max(top, min_step);
    std::vector<double> ticks;
    // Multiplies instead of adding up, so rounding errors do not build up; the last tick is the
    // first one to reach `top`, within the tolerance.
    for (int i = 0;; ++i) {
        ticks.push_back(i * step);
        if (i * step >= top - 1e-9) break;
    }
    return ticks;
}

// ---- Image -------------------------------------------------------------------------------

void Image::Release::operator()(cairo_surface_t* surface) const {
    cairo_surface_destroy(surface);
}

int Image::width() const {
    return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0;
}

int Image::height() const {
    return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0;
}

int Image::stride() const {
    return surface_ ? cairo_image_surface_get_stride(surface_.get()) : 0;
}

const unsigned char* Image::data() const {
    if (!surface_) return nullptr;
    // Cairo may still hold drawing back; flushing completes it before the memory is read directly.
    // The pointer belongs to the surface and must not outlive this image.
    cairo_surface_flush(surface_.get());
    return cairo_image_surface_get_data(surface_.get());
}

Colour Image::pixel(int x, int y) const {
    // The stride counts bytes and may include padding, so the row is found in bytes before the
    // cast to 32-bit pixels.
    const unsigned char* row = data() + static_cast<std::ptrdiff_t>(y) * stride();
    std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
    double a = ((p >> 24) & 0xff) / 255.0;
    auto channel = [&](int shift) {
        double premultiplied = ((p >> shift) & 0xff) / 255.0;
        // Undoes the premultiplication: half-transparent full red is stored as alpha 128 and red
        // 128, and 128 / 128 gives back 1. A fully transparent pixel has no colour to recover and
        // reads as black.
        return a > 0 ? premultiplied / a : 0.0;
    };
    return {channel(16), channel(8), channel(0), a};
}

std::optional<std::error_code> Image::write_png(const std::string& path) const {
    if (!surface_) return std::make_error_code(std::errc::invalid_argument);
    // Encoded in memory first: cairo's own file writing reports every failure of the file as
    // one "error while writing to output stream", losing the system's reason.
    std::string bytes;
    cairo_status_t status = cairo_surface_write_to_png_stream(
        surface_.get(),
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    if (status != CAIRO_STATUS_SUCCESS) return std::make_error_code(std::errc::not_enough_memory);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return std::error_code(errno, std::generic_category());
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Read before fclose, which could overwrite errno.
    int error = written ? 0 : errno;
    // Buffered bytes may reach the disk only at the close, so a full disk can first show up here.
    // An earlier write error takes precedence.
    if (std::fclose(out) != 0 && error == 0) error = errno;
    if (written && error == 0) return std::nullopt;
    // Leaves no truncated PNG behind. The reason is already held in `error`, so this call cannot
    // disturb it; EIO stands in when the system gave none.
    std::remove(path.c_str());
    return std::error_code(error != 0 ? error : EIO, std::generic_category());
}

Image Image::read_png(const std::string& path) {
    Image image;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns a surface in an error state rather than null, so the status has to
    // be asked, and that surface is released too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return image;
    }
    image.surface_.reset(surface);
    return image;
}

Canvas new_canvas(int width, int height, const Colour& background) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    Canvas canvas;
    Image& image = canvas.image;
    // The image owns the surface before its status is checked, so the throw below releases it.
    image.surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(image.surface_.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(
            cairo_status_to_string(cairo_surface_status(image.surface_.get())));
    }
    canvas.cr = ContextPtr(cairo_create(image.surface_.get()), &cairo_destroy);
    cairo_set_source_rgba(canvas.cr.get(), background.r, background.g, background.b,
                          background.a);
    cairo_paint(canvas.cr.get());
    return canvas;
}

Image render(const Figure& figure, int width, int height) {
    // Clamped here as well as in new_canvas, because the layout must work with the same size as
    // the surface.
    width = std::max(width, 1);
    height = std::max(height, 1);
    const Style& style = figure.style;
    Canvas canvas = new_canvas(width, height, style.figure_background);
    Painter painter(canvas.cr.get(), style);

    std::array<Box, 4> boxes = place_plots(painter, figure, width, height);
    // Titles stand above whatever the bodies of their row write above their boxes.
    std::array<double, 2> lift{};
    for (int i = 0; i < 4; ++i) {
        // Uses the body's room without the title's own; i / 2 is the row, so both areas of a row
        // get the larger lift.
        lift[i / 2] = std::max(lift[i / 2], body_margins(painter, figure.charts[i], &boxes[i]).top);
    }
    for (int i = 0; i < 4; ++i) draw_chart(painter, figure.charts[i], boxes[i], lift[i / 2]);
    cairo_surface_flush(cairo_get_target(canvas.cr.get()));
    // The context holds its own reference to the surface, so it can still be destroyed normally
    // after the image has moved out.
    return std::move(canvas.image);
}

}  // namespace nimbrel::charts

namespace nimbrel::charts {

// Sizes below 1 are clamped as in render, so that both place the boxes from equal input.
std::array<PlotArea, 4> plot_areas(const Figure& figure, int width, int height) {
    // Texts are measured on a context of their own; the surface is never drawn on.
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1),
                       &cairo_surface_destroy);
    ContextPtr cr(cairo_create(surface.get()), &cairo_destroy);
    Painter painter(cr.get(), figure.style);
    std::array<Box, 4> boxes =
        place_plots(painter, figure, std::max(width, 1), std::max(height, 1));
    std::array<PlotArea, 4> areas;
    for (int i = 0; i < 4; ++i) areas[i] = {boxes[i].x, boxes[i].y, boxes[i].w, boxes[i].h};
    return areas;
}

// Checks at the style's base font size in regular weight, whatever size or weight the text is
// later drawn in.
int missing_glyphs(const Style& style, std::string_view text) {
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1),
                       &cairo_surface_destroy);
    ContextPtr cr(cairo_create(surface.get()), &cairo_destroy);
    Painter painter(cr.get(), style);
    return painter.missing_glyphs(text, {style.font_size, false});
}

BarTexts bar_texts(const Figure& figure, std::size_t area, int width, int height) {
    // at() throws std::out_of_range for an area above 3, so the index into `boxes` further down is
    // already known to be in range.
    const auto* bars = std::get_if<BarChart>(&figure.charts.at(area).body);
    if (bars == nullptr) return {};
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1),
                       &cairo_surface_destroy);
    ContextPtr cr(cairo_create(surface.get()), &cairo_destroy);
    Painter painter(cr.get(), figure.style);
    std::array<Box, 4> boxes =
        place_plots(painter, figure, std::max(width, 1), std::max(height, 1));
    // Calls the overload that works on one plot box; it derives turns and thinning from the same
    // geometry as draw_bars, so the outlines follow the drawing.
    return bar_texts(painter, *bars, boxes[area]);
}

}  // namespace nimbrel::charts
