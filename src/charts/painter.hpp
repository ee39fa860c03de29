// The drawing primitives the charts share: colours, lines and text on one cairo context.
// Internal to src/charts.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "charts/figure.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontDescription PangoFontDescription;

namespace nimbrel::charts {

using ContextPtr = std::unique_ptr<cairo_t, void (*)(cairo_t*)>;

// A new image and a context that draws on it: what every figure starts its drawing from.
struct Canvas {
    Image image;
    ContextPtr cr{nullptr, nullptr};
};

// A `width` × `height` image (sizes below 1 taken as 1) filled with `background`. Throws
// std::runtime_error when cairo cannot make the image (out of memory).
Canvas new_canvas(int width, int height, const Colour& background);

// An axis-aligned rectangle in pixels.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    bool overlaps(const Box& o) const {
        return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
    }
};

enum class Align { start, centre, end };  // left / top, centre, right / bottom

struct Font {
    double size = 10;  // points
    bool bold = false;
    bool operator<(const Font& o) const {
        return std::pair(size, bold) < std::pair(o.size, o.bold);
    }
};

// Where a text goes: its (rotated) bounding box aligned on the anchor point.
struct TextPlacement {
    double x = 0, y = 0;
    Align h = Align::start;
    Align v = Align::start;
    double rotation = 0;  // degrees, counter-clockwise
};

class Painter {
  public:
    // Draws on `cr` (not owned) with the figure's style.
    Painter(cairo_t* cr, const Style& style);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    cairo_t* cr() const { return cr_; }
    const Style& style() const { return style_; }
    // Points to pixels.
    double px(double points) const { return points * style_.dpi / 72.0; }

    void set_colour(const Colour& colour) const;
    void fill_rect(const Box& box, const Colour& colour) const;
    // A line from (x0, y0) to (x1, y1), `width` pixels wide.
    void line(double x0, double y0, double x1, double y1, const Colour& colour, double width) const;

    // The box the text takes at `placement` (rotation included).
    Box text_box(std::string_view text, const Font& font, const TextPlacement& placement) const;
    // The four corners of the text at `placement` (rotation included), in order round it.
    Corners corners(std::string_view text, const Font& font,
                    const TextPlacement& placement) const;
    // How many characters of the text no installed font has.
    int missing_glyphs(std::string_view text, const Font& font) const;
    // Draws the text; with a halo, a ring of that colour around the glyphs keeps the text
    // readable on any background. Returns its box.
    Box text(std::string_view text, const Font& font, const Colour& colour,
             const TextPlacement& placement, const Colour* halo = nullptr) const;

  private:
    struct LayoutRelease {
        void operator()(PangoLayout* layout) const;
    };
    using LayoutPtr = std::unique_ptr<PangoLayout, LayoutRelease>;
    LayoutPtr layout(std::string_view text, const Font& font) const;
    // The top-left corner of the unrotated layout and the rotated box, for a placement.
    std::pair<Box, std::pair<double, double>> place(double width, double height,
                                                    const TextPlacement& placement) const;

    cairo_t* cr_;
    const Style& style_;
    PangoContext* context_ = nullptr;                      // owned
    mutable std::map<Font, PangoFontDescription*> fonts_;  // owned
};

}  // namespace nimbrel::charts
