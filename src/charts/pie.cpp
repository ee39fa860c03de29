#include "charts/pie.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nimbrel::charts {
namespace {

// Where texts stand, in radii from the centre. A share tries its usual place first, then
// nearer and farther ones, before it moves out beside the label.
constexpr double kLabelDistance = 1.1;
constexpr double kPercentDistances[] = {0.6, 0.55, 0.65, 0.5, 0.7, 0.45};
// The circle never takes more of the box than this (radius over half the shorter side).
constexpr double kLargestRadius = 1 / 1.25;

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// A point at `distance` from the centre in the direction `degrees` (counter-clockwise).
std::pair<double, double> at(double cx, double cy, double distance, double degrees) {
    return {cx + distance * std::cos(radians(degrees)), cy - distance * std::sin(radians(degrees))};
}

// True when `degrees` lies inside the wedge.
bool inside_angle(const Wedge& wedge, double degrees) {
    if (wedge.end - wedge.start >= 360 - 1e-9) return true;
    double offset = std::fmod(degrees - wedge.start, 360.0);
    if (offset < 0) offset += 360;
    return offset <= wedge.end - wedge.start;
}

// True when `box` lies wholly inside the wedge of radius `r` centred at (cx, cy).
bool fits(const Box& box, const Wedge& wedge, double cx, double cy, double r) {
    const double xs[4] = {box.x, box.right(), box.x, box.right()};
    const double ys[4] = {box.y, box.y, box.bottom(), box.bottom()};
    for (int i = 0; i < 4; ++i) {
        double dx = xs[i] - cx, dy = cy - ys[i];
        if (std::hypot(dx, dy) > r * 0.98) return false;
        double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
        if (!inside_angle(wedge, angle)) return false;
    }
    return true;
}

// A text outside the circle: the slice's label, with its share after it when the share does
// not fit inside the slice.
struct OutsideText {
    std::size_t slice;
    std::string text;
    double angle;  // where it stands; starts at the wedge's middle
    Box box;
};

TextPlacement outside_placement(double cx, double cy, double r, double angle) {
    auto [x, y] = at(cx, cy, kLabelDistance * r, angle);
    double c = std::cos(radians(angle));
    Align h = c > 1e-6 ? Align::start : c < -1e-6 ? Align::end : Align::centre;
    return {x, y, h, Align::centre};
}

}  // namespace

std::string percent_text(double part, double total) {
    return fmt::format("{:.1f}%", total > 0 ? part / total * 100.0 : 0.0);
}

std::vector<Wedge> pie_wedges(const PieChart& pie) {
    double total = 0;
    for (const Slice& slice : pie.slices) total += std::max(slice.value, 0.0);
    std::vector<Wedge> wedges;
    double angle = pie.start_angle;
    for (const Slice& slice : pie.slices) {
        double value = std::max(slice.value, 0.0);
        double span = total > 0 ? value / total * 360.0 : 0.0;
        double next = pie.counter_clockwise ? angle + span : angle - span;
        wedges.push_back(
            {std::min(angle, next), std::max(angle, next), percent_text(value, total)});
        angle = next;
    }
    return wedges;
}

Margins pie_margins(const Painter&, const PieChart&) {
    return {};  // every text of the pie stays inside its box
}

void draw_pie(const Painter& painter, const PieChart& pie, const Box& plot) {
    std::vector<Wedge> wedges = pie_wedges(pie);
    Font font{pie.text_size, false};
    double cx = plot.x + plot.w / 2, cy = plot.y + plot.h / 2;
    double gap = painter.px(6);

    // The radius that leaves room for the outside texts; a share that does not fit inside
    // its slice moves out beside the label, which needs more room and may leave less for
    // the others, so this settles in a few rounds.
    std::vector<bool> inside(wedges.size(), true);
    std::vector<double> distance(wedges.size(), kPercentDistances[0]);
    double r = 0;
    for (int round = 0; round < 4; ++round) {
        double widest = 0, tallest = 0;
        for (std::size_t i = 0; i < wedges.size(); ++i) {
            std::string text = pie.slices[i].label + (inside[i] ? "" : "  " + wedges[i].percent);
            Box box = painter.text_box(text, font, {});
            widest = std::max(widest, box.w);
            tallest = std::max(tallest, box.h);
        }
        r = std::min({(plot.w / 2 - widest - gap) / kLabelDistance,
                      (plot.h / 2 - tallest / 2 - gap) / kLabelDistance,
                      std::min(plot.w, plot.h) / 2 * kLargestRadius});
        r = std::max(r, 4.0);
        bool changed = false;
        for (std::size_t i = 0; i < wedges.size(); ++i) {
            if (!inside[i] || wedges[i].end <= wedges[i].start) continue;
            bool placed = false;
            for (double d : kPercentDistances) {
                auto [x, y] = at(cx, cy, d * r, wedges[i].mid());
                Box box =
                    painter.text_box(wedges[i].percent, font, {x, y, Align::centre, Align::centre});
                if (fits(box, wedges[i], cx, cy, r)) {
                    distance[i] = d;
                    placed = true;
                    break;
                }
            }
            if (!placed) {
                inside[i] = false;
                changed = true;
            }
        }
        if (!changed) break;
    }

    cairo_t* cr = painter.cr();
    for (std::size_t i = 0; i < wedges.size(); ++i) {
        const Wedge& wedge = wedges[i];
        if (wedge.end <= wedge.start) continue;
        if (wedge.end - wedge.start >= 360 - 1e-9) {
            cairo_new_path(cr);
            cairo_arc(cr, cx, cy, r, 0, 2 * std::numbers::pi);
        } else {
            cairo_move_to(cr, cx, cy);
            // Counter-clockwise on screen is cairo's negative direction (y grows downwards).
            cairo_arc_negative(cr, cx, cy, r, -radians(wedge.start), -radians(wedge.end));
            cairo_close_path(cr);
        }
        painter.set_colour(pie.slices[i].colour);
        cairo_fill_preserve(cr);
        painter.set_colour(pie.edge);
        cairo_set_line_width(cr, 1);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }

    // Outside texts: neighbours that would overlap are moved apart along the circle, and a
    // thin line then leads from the slice to its text.
    std::vector<OutsideText> outside;
    for (std::size_t i = 0; i < wedges.size(); ++i) {
        if (wedges[i].end <= wedges[i].start) continue;
        std::string text = pie.slices[i].label + (inside[i] ? "" : "  " + wedges[i].percent);
        outside.push_back({i, text, wedges[i].mid(), {}});
    }
    auto place_all = [&] {
        for (OutsideText& t : outside) {
            t.box = painter.text_box(t.text, font, outside_placement(cx, cy, r, t.angle));
            t.box = {t.box.x, t.box.y - 1, t.box.w, t.box.h + 2};  // a little air between lines
        }
    };
    place_all();
    for (int step = 0; step < 360; ++step) {
        bool moved = false;
        for (std::size_t a = 0; a < outside.size(); ++a) {
            for (std::size_t b = a + 1; b < outside.size(); ++b) {
                if (!outside[a].box.overlaps(outside[b].box)) continue;
                double diff = std::remainder(outside[b].angle - outside[a].angle, 360.0);
                double push = diff >= 0 ? 0.5 : -0.5;
                outside[a].angle -= push;
                outside[b].angle += push;
                moved = true;
            }
        }
        if (!moved) break;
        place_all();
    }
    for (const OutsideText& t : outside) {
        const Wedge& wedge = wedges[t.slice];
        if (std::abs(std::remainder(t.angle - wedge.mid(), 360.0)) > 1.5) {
            auto [x0, y0] = at(cx, cy, r, wedge.mid());
            auto [x1, y1] = at(cx, cy, (kLabelDistance - 0.03) * r, t.angle);
            Colour lead = pie.text_colour;
            lead.a = 0.5;
            painter.line(x0, y0, x1, y1, lead, 1);
        }
        painter.text(t.text, font, pie.text_colour, outside_placement(cx, cy, r, t.angle));
    }

    // Shares inside their slices, ringed in the background colour so that they read on any
    // slice colour (a white share on a white slice included).
    Colour halo = painter.style().figure_background;
    halo.a = 0.85;
    for (std::size_t i = 0; i < wedges.size(); ++i) {
        if (!inside[i] || wedges[i].end <= wedges[i].start) continue;
        auto [x, y] = at(cx, cy, distance[i] * r, wedges[i].mid());
        painter.text(wedges[i].percent, font, pie.text_colour, {x, y, Align::centre, Align::centre},
                     &halo);
    }
}

}  // namespace nimbrel::charts
