/*
 * Draws rectangles, lines and text on one cairo context, and measures text by the same route that
 * draws it. Text calls build a Pango layout with layout() and position it with place(), so the box
 * from text_box is the one text() returns for the same arguments. Font descriptions are kept for
 * the painter's life, while a layout lives for one call. Colour and line width set by the plain
 * helpers stay on the shared context afterwards; text() puts the earlier state back.
 */
#include "charts/painter.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace nimbrel::charts {

// Keeps a plain pointer to `cr` and a reference to `style`, so both must stay valid for as long as
// the painter is used.
Painter::Painter(cairo_t* cr, const Style& style) : cr_(cr), style_(style) {
    context_ = pango_cairo_create_context(cr_);
    // Pango then turns points into pixels at the same rate as px(): at 144 dpi, 10 points are 20
    // pixels for both.
    pango_cairo_context_set_resolution(context_, style_.dpi);
    // Metrics that do not depend on the rotation: a label measured upright fits when turned.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context_, options);
    // The Pango context holds its own copy of the options, so this one can go.
    cairo_font_options_destroy(options);
}

Painter::~Painter() {
    // The map holds raw pointers, so its own destructor would not free them. The painter cannot be
    // copied, which keeps each description from being freed twice.
    for (auto& [font, description] : fonts_) pango_font_description_free(description);
    g_object_unref(context_);
}

void Painter::LayoutRelease::operator()(PangoLayout* layout) const {
    g_object_unref(layout);
}

void Painter::set_colour(const Colour& colour) const {
    cairo_set_source_rgba(cr_, colour.r, colour.g, colour.b, colour.a);
}

void Painter::fill_rect(const Box& box, const Colour& colour) const {
    set_colour(colour);
    cairo_rectangle(cr_, box.x, box.y, box.w, box.h);
    cairo_fill(cr_);
}

void Painter::line(double x0, double y0, double x1, double y1, const Colour& colour,
                   double width) const {
    set_colour(colour);
    cairo_set_line_width(cr_, width);
    // This opens a new subpath but does not drop a pending one, so a path the caller left
    // unfinished would be stroked too.
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
}

Painter::LayoutPtr Painter::layout(std::string_view text, const Font& font) const {
    // The key is size and weight only; the family comes from the style and is read once, when the
    // description is made.
    auto found = fonts_.find(font);
    if (found == fonts_.end()) {
        PangoFontDescription* description = pango_font_description_new();
        pango_font_description_set_family(description, style_.font_family.c_str());
        // Pango takes the size in whole units of 1/PANGO_SCALE point: 10.5 points become 10752.
        pango_font_description_set_size(description,
                                        static_cast<int>(std::lround(font.size * PANGO_SCALE)));
        pango_font_description_set_weight(description,
                                          font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        found = fonts_.emplace(font, description).first;
    }
    LayoutPtr result(pango_layout_new(context_));
    pango_layout_set_font_description(result.get(), found->second);
    // The length is passed because a string_view need not end in a null character.
    pango_layout_set_text(result.get(), text.data(), static_cast<int>(text.size()));
    return result;
}

// Finds the rotated bounding box, then shifts it onto the anchor. The second result is where the
// top-left corner of the unrotated text goes, the point text() turns about. A 40 × 10 text turned
// by 90 degrees spans x 0 to 10 and y -40 to 0; with both alignments at start on (0, 0), its
// origin is (0, 40) and its box is 10 wide and 40 high.
std::pair<Box, std::pair<double, double>> Painter::place(double width, double height,
                                                         const TextPlacement& p) const {
    // Corners of the upright text turned about its top-left corner (y grows downwards, so a
    // counter-clockwise turn is a negative cairo angle).
    double a = -p.rotation * std::numbers::pi / 180.0;
    double c = std::cos(a), s = std::sin(a);
    double xs[4], ys[4];
    const double cx[4] = {0, width, 0, width}, cy[4] = {0, 0, height, height};
    for (int i = 0; i < 4; ++i) {
        xs[i] = cx[i] * c - cy[i] * s;
        ys[i] = cx[i] * s + cy[i] * c;
    }
    double min_x = *std::min_element(xs, xs + 4), max_x = *std::max_element(xs, xs + 4);
    double min_y = *std::min_element(ys, ys + 4), max_y = *std::max_element(ys, ys + 4);
    // For an extent of -40 to 0 and an anchor of 100, start gives 140, centre 120 and end 100.
    auto shift = [](Align align, double anchor, double low, double high) {
        switch (align) {
            case Align::start:
                return anchor - low;
            case Align::centre:
                return anchor - (low + high) / 2;
            case Align::end:
                return anchor - high;
        }
        return anchor;
    };
    double ox = shift(p.h, p.x, min_x, max_x);
    double oy = shift(p.v, p.y, min_y, max_y);
    Box box{ox + min_x, oy + min_y, max_x - min_x, max_y - min_y};
    return {box, {ox, oy}};
}

Box Painter::text_box(std::string_view text, const Font& font,
                      const TextPlacement& placement) const {
    LayoutPtr l = layout(text, font);
    PangoRectangle logical;
    // The logical extents follow the font's line height rather than the ink of the glyphs, so
    // labels with and without descenders line up.
    pango_layout_get_extents(l.get(), nullptr, &logical);
    return place(pango_units_to_double(logical.width), pango_units_to_double(logical.height),
                 placement)
        .first;
}

Corners Painter::corners(std::string_view text, const Font& font,
                         const TextPlacement& placement) const {
    LayoutPtr l = layout(text, font);
    PangoRectangle logical;
    pango_layout_get_extents(l.get(), nullptr, &logical);
    double width = pango_units_to_double(logical.width);
    double height = pango_units_to_double(logical.height);
    auto origin = place(width, height, placement).second;
    double a = -placement.rotation * std::numbers::pi / 180.0;
    double c = std::cos(a), s = std::sin(a);
    Corners out;
    // The corners go round the outline here, not row by row as in place(), because
    // outlines_overlap takes each pair of neighbours as an edge.
    const double cx[4] = {0, width, width, 0}, cy[4] = {0, 0, height, height};
    for (int i = 0; i < 4; ++i) {
        out[i] = {origin.first + cx[i] * c - cy[i] * s, origin.second + cx[i] * s + cy[i] * c};
    }
    return out;
}

int Painter::missing_glyphs(std::string_view text, const Font& font) const {
    return pango_layout_get_unknown_glyphs_count(layout(text, font).get());
}

bool outlines_overlap(const Corners& a, const Corners& b, double gap) {
    // Two convex outlines are apart when, along the normal of some edge of either, their
    // projections are more than `gap` × 2 apart.
    for (const Corners* shape : {&a, &b}) {
        for (int i = 0; i < 4; ++i) {
            const auto& p = (*shape)[i];
            const auto& q = (*shape)[(i + 1) % 4];
            double nx = q[1] - p[1], ny = p[0] - q[0];
            double length = std::hypot(nx, ny);
            // Text of no width gives edges of no length, which have no normal to test.
            if (length == 0) continue;
            nx /= length;
            ny /= length;
            auto extent = [&](const Corners& c) {
                double lo = 1e300, hi = -1e300;
                for (const auto& v : c) {
                    double d = v[0] * nx + v[1] * ny;
                    lo = std::min(lo, d);
                    hi = std::max(hi, d);
                }
                return std::pair(lo, hi);
            };
            auto [a_lo, a_hi] = extent(a);
            auto [b_lo, b_hi] = extent(b);
            // One separating direction is enough. A distance of exactly 2 × gap counts as apart:
            // with gap 1, an outline ending at 10 and one starting at 12 do not overlap.
            if (a_hi + 2 * gap <= b_lo || b_hi + 2 * gap <= a_lo) return false;
        }
    }
    return true;
}

Box Painter::text(std::string_view text, const Font& font, const Colour& colour,
                  const TextPlacement& placement, const Colour* halo) const {
    LayoutPtr l = layout(text, font);
    PangoRectangle logical;
    pango_layout_get_extents(l.get(), nullptr, &logical);
    auto [box, origin] = place(pango_units_to_double(logical.width),
                               pango_units_to_double(logical.height), placement);
    cairo_save(cr_);
    // Translate first, then rotate, so that the turn is about the origin place() worked out.
    cairo_translate(cr_, origin.first, origin.second);
    cairo_rotate(cr_, -placement.rotation * std::numbers::pi / 180.0);
    cairo_move_to(cr_, 0, 0);
    if (halo != nullptr) {
        pango_cairo_layout_path(cr_, l.get());
        set_colour(*halo);
        cairo_set_line_width(cr_, px(1.8));
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        // The stroke is centred on the outline, so the fill that follows covers its inner half and
        // leaves a ring of about 0.9 points. The path is preserved for that fill.
        cairo_stroke_preserve(cr_);
        set_colour(colour);
        cairo_fill(cr_);
    } else {
        set_colour(colour);
        pango_cairo_show_layout(cr_, l.get());
    }
    cairo_restore(cr_);
    return box;
}

}  // namespace nimbrel::charts
