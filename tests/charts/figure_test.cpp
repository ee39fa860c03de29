// The chart drawing: slice geometry, tick steps, colours, and probes of rendered pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "charts/figure.hpp"
#include "support/temp_base.hpp"

namespace nimbrel::charts {
namespace {

// The palette is shared between building the figures and probing them: a test gives a slice, bar
// or area one of these colours, renders, and looks for the same constant at a computed place. The
// colours must stay further apart than the tolerance of `near`, or a probe would accept the wrong
// element.
const Colour kBackground = Colour::hex("#1a1b26");
const Colour kPlot = Colour::hex("#24283b");
const Colour kGreen = Colour::hex("#9ece6a");
const Colour kRed = Colour::hex("#f7768e");
const Colour kYellow = Colour::hex("#e0af68");
const Colour kBlue = Colour::hex("#7aa2f7");

// Close enough for anti-aliased pixels read back from 8-bit channels.
bool near(const Colour& a, const Colour& b, double tolerance = 2.5 / 255) {
    // Compares channel by channel, with room for two and a half of 255 levels by default. Alpha is
    // left out, so a test that cares about opacity has to check `a` itself.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// Colour channels are scaled to 0..255 so that a failure message can be held against the hex
// constants; alpha stays in 0..1.
std::string show(const Colour& c) {
    return "(" + std::to_string(c.r * 255) + ", " + std::to_string(c.g * 255) + ", " +
           std::to_string(c.b * 255) + ", a " + std::to_string(c.a) + ")";
}

// Rec. 709 weights applied to the channels as they are, without undoing the gamma. That is enough
// to tell which of two pixels is lighter, but it is no photometric value.
double luminance(const Colour& c) {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

// Gives each chart an empty note, so that a plot area shows only its background until a test
// replaces one entry of `charts`. The index chosen there must also be used with `plot_areas`,
// since both count the areas in the same order.
Figure dark_figure() {
    Figure figure;
    figure.style.figure_background = kBackground;
    figure.style.plot_background = kPlot;
    figure.style.frame = Colour::hex("#3b4261");
    figure.style.tick = Colour::hex("#565f89");
    figure.style.title = Colour::hex("#c0caf5");
    // An explicit note rather than a default chart: the tests that probe a blank area rely on
    // there being no text in it.
    for (Chart& chart : figure.charts) chart = {"空", Note{"", figure.style.tick}};
    return figure;
}

// Checks the geometry without drawing. Angles are in degrees, counter-clockwise from the right,
// and are not wrapped at 360: with {1, 3} from 90, the first slice takes a quarter (90 to 180) and
// the second runs on to 450.
TEST(PieWedges, AnglesOrderAndShares) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double start_angle;
        bool counter_clockwise;
        std::vector<Wedge> expected;  // start, end, share
    };
    // A clockwise wedge still has its smaller angle as `start`: the first slice of {1, 3} goes
    // from 90 down to 0 and is expected as 0 to 90, the next as -270 to 0. A zero slice keeps its
    // entry with equal angles, so wedges and slices can be paired by index.
    const std::vector<Case> cases{
        {"quarters from the top, counter-clockwise",
         {1, 3},
         90,
         true,
         {{90, 180, "25.0%"}, {180, 450, "75.0%"}}},
        {"clockwise", {1, 3}, 90, false, {{0, 90, "25.0%"}, {-270, 0, "75.0%"}}},
        {"one slice is the whole circle", {7}, 90, true, {{90, 450, "100.0%"}}},
        {"thirds round to one decimal",
         {1, 1, 1},
         0,
         true,
         {{0, 120, "33.3%"}, {120, 240, "33.3%"}, {240, 360, "33.3%"}}},
        {"a zero slice takes no room", {0, 2}, 90, true, {{90, 90, "0.0%"}, {90, 450, "100.0%"}}},
        {"two in three", {2, 1}, 90, true, {{90, 330, "66.7%"}, {330, 450, "33.3%"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieChart pie;
        for (double v : c.values) pie.slices.push_back({"x", v, kGreen});
        pie.start_angle = c.start_angle;
        pie.counter_clockwise = c.counter_clockwise;
        std::vector<Wedge> wedges = pie_wedges(pie);
        ASSERT_EQ(wedges.size(), c.expected.size());
        for (std::size_t i = 0; i < wedges.size(); ++i) {
            // The angles come from divisions, so they get a tiny tolerance; the percent is text
            // and must match exactly.
            EXPECT_NEAR(wedges[i].start, c.expected[i].start, 1e-9) << i;
            EXPECT_NEAR(wedges[i].end, c.expected[i].end, 1e-9) << i;
            EXPECT_EQ(wedges[i].percent, c.expected[i].percent) << i;
        }
    }
}

TEST(PercentText, OneDecimalAndASign) {
    EXPECT_EQ(percent_text(1, 8), "12.5%");
    EXPECT_EQ(percent_text(1, 3), "33.3%");
    EXPECT_EQ(percent_text(2, 3), "66.7%");
    EXPECT_EQ(percent_text(5, 5), "100.0%");
    // 1 of 2000 is 0.05 %, which rounds up to 0.1 and so does not vanish.
    EXPECT_EQ(percent_text(1, 2000), "0.1%");
    // An empty total yields a zero share instead of the NaN that 0 / 0 would give.
    EXPECT_EQ(percent_text(0, 0), "0.0%");
}

// The expected lists start at 0 and end at the first tick that is not below `top`, so a value of
// exactly 25 ends its axis at 25.
TEST(NiceTicks, StepsOfOneTwoOrFive) {
    struct Case {
        double top;
        int max_ticks;
        double min_step;
        std::vector<double> ticks;
    };
    // In these cases `max_ticks` limits the steps, not the marks: 105 with steps of 20 needs six
    // steps and so seven marks. For 13.44 a step of 2 would need seven steps, so 5 is taken,
    // giving 0 to 15. A `min_step` of 1 keeps counts whole: a top of 1 gets just 0 and 1.
    const std::vector<Case> cases{
        {105, 6, 0, {0, 20, 40, 60, 80, 100, 120}},
        {1, 6, 1, {0, 1}},
        {6.72, 6, 1, {0, 2, 4, 6, 8}},
        {11.2, 6, 1, {0, 2, 4, 6, 8, 10, 12}},
        {13.44, 6, 1, {0, 5, 10, 15}},
        {3360, 6, 1, {0, 1000, 2000, 3000, 4000}},
        {2.2, 6, 0, {0, 0.5, 1, 1.5, 2, 2.5}},
        {25, 6, 1, {0, 5, 10, 15, 20, 25}},
    };
    for (const Case& c : cases) {
        // Exact comparison of doubles works here because the expected ticks, whole numbers and
        // halves, have exact binary forms.
        EXPECT_EQ(nice_ticks(c.top, c.max_ticks, c.min_step), c.ticks) << c.top;
    }
}

TEST(ColourHex, ReadsBothFormsAndRefusesOthers) {
    EXPECT_EQ(Colour::hex("#ff8000"), (Colour{1, 128 / 255.0, 0, 1}));
    // The short form doubles each digit, so 8 becomes 0x88 = 136. The second argument is the
    // alpha, which is 1 when left out.
    EXPECT_EQ(Colour::hex("#888", 0.2), (Colour{136 / 255.0, 136 / 255.0, 136 / 255.0, 0.2}));
    // Five digits fit neither form; the next case has the right length but digits that are not
    // hexadecimal. Both must throw and not yield some colour.
    EXPECT_THROW(Colour::hex("#12345"), std::invalid_argument);
    EXPECT_THROW(Colour::hex("#gg0000"), std::invalid_argument);
}

// ---- Rendered pixels ---------------------------------------------------------------------

TEST(Render, OpaqueImageOfTheAskedSizeOnTheFigureBackground) {
    Figure figure = dark_figure();
    // The 1 × 1 image is the extreme case: margins and gaps cannot fit, yet rendering has to
    // return an opaque background pixel.
    for (auto [width, height] : {std::pair{1200, 800}, {1040, 640}, {1, 1}}) {
        Image image = render(figure, width, height);
        ASSERT_EQ(image.width(), width);
        ASSERT_EQ(image.height(), height);
        EXPECT_TRUE(near(image.pixel(0, 0), kBackground)) << show(image.pixel(0, 0));
        // Opacity is checked separately because `near` ignores alpha.
        EXPECT_EQ(image.pixel(width - 1, height - 1).a, 1.0);
    }
    std::array<PlotArea, 4> areas = plot_areas(figure, 1200, 800);
    const PlotArea& a = areas[0];
    // The middle of an area holding an empty note shows the plot background, which also ties the
    // coordinates of `plot_areas` to what `render` draws.
    EXPECT_TRUE(near(render(figure, 1200, 800)
                         .pixel(static_cast<int>(a.x + a.w / 2), static_cast<int>(a.y + a.h / 2)),
                     kPlot));
}

// The areas are numbered row by row: 0 and 1 on top, 2 and 3 below. Checking 0 against its
// neighbours and 3 against the far edges therefore covers the margins and both gaps.
TEST(Render, AreasKeepTheirMarginsAndGapsInsideTheFigure) {
    Figure figure = dark_figure();
    for (auto [width, height] : {std::pair{1200, 800}, {1040, 640}}) {
        std::array<PlotArea, 4> a = plot_areas(figure, width, height);
        // 10 points at 100 dots per inch are about 13.9 pixels, so three units are about 41.7 and
        // five about 69.4. The extra pixel in the checks allows for rounding.
        double unit = 10 * 100 / 72.0;  // one font size in pixels
        EXPECT_GE(a[0].x, 3.0 * unit - 1);
        EXPECT_GE(a[1].x - (a[0].x + a[0].w), 3.0 * unit - 1);  // column gap
        EXPECT_GE(a[2].y - (a[0].y + a[0].h), 5.0 * unit - 1);  // row gap, plus the title
        EXPECT_LE(a[3].x + a[3].w, width - 3.0 * unit + 1);
        EXPECT_LE(a[3].y + a[3].h, height - 3.0 * unit + 1);
        EXPECT_DOUBLE_EQ(a[0].w, a[3].w);
        EXPECT_DOUBLE_EQ(a[0].h, a[3].h);
    }
}

TEST(Render, EachSliceHasItsColourAtItsMiddleAngle) {
    Figure figure = dark_figure();
    PieChart pie;
    // Of a total of 8 the slices take 45, 90 and 225 degrees. From 90 their middles lie at 112.5,
    // 180 and 337.5 degrees, which is where the loop probes.
    pie.slices = {{"甲", 1, kRed}, {"乙", 2, kYellow}, {"丙", 5, kGreen}};
    pie.text_colour = Colour::hex("#c0caf5");
    pie.edge = kPlot;
    figure.charts[3] = {"饼", pie};
    Image image = render(figure, 1200, 800);
    PlotArea a = plot_areas(figure, 1200, 800)[3];
    double cx = a.x + a.w / 2, cy = a.y + a.h / 2;
    // Between the centre and the shares (at 0.6 of the radius): the slice's own colour.
    double distance = 0.3 * std::min(a.w, a.h) / 2 * 0.7;
    std::vector<Wedge> wedges = pie_wedges(pie);
    for (std::size_t i = 0; i < wedges.size(); ++i) {
        double angle = wedges[i].mid() * std::numbers::pi / 180;
        int x = static_cast<int>(std::lround(cx + distance * std::cos(angle)));
        // Minus, because image rows count downwards while the angles run counter-clockwise.
        int y = static_cast<int>(std::lround(cy - distance * std::sin(angle)));
        EXPECT_TRUE(near(image.pixel(x, y), pie.slices[i].colour))
            << pie.slices[i].label << " " << show(image.pixel(x, y));
    }
    // The first slice starts straight up and runs counter-clockwise: just left of the top
    // is red, just right of it green (the last slice).
    int top = static_cast<int>(cy - distance);
    // Four pixels to either side keep the probes off the edge line drawn between the first and the
    // last slice.
    EXPECT_TRUE(near(image.pixel(static_cast<int>(cx) - 4, top), kRed));
    EXPECT_TRUE(near(image.pixel(static_cast<int>(cx) + 4, top), kGreen));
}

TEST(Render, BarsInOrderWithTheirColours) {
    Figure figure = dark_figure();
    BarChart bars;
    bars.bars = {{"CPU过热", 6, kRed}, {"内存不足", 5, kYellow}, {"网络延迟", 1, kBlue}};
    bars.edge = Colour::hex("#3b4261");
    bars.value_colour = Colour::hex("#c0caf5");
    bars.y_label = "故障数量";
    figure.charts[1] = {"柱", bars};
    Image image = render(figure, 1200, 800);
    PlotArea a = plot_areas(figure, 1200, 800)[1];
    // Colour runs along a row just above the axis, left to right.
    int y = static_cast<int>(a.y + a.h) - 4;
    // Each change of colour is recorded once: background and edge pixels have no name and are
    // skipped, and a repeated name is dropped. Three bars thus leave three entries however wide
    // they are, but two neighbours of one colour would count as one.
    std::vector<std::string> runs;
    for (int x = static_cast<int>(a.x); x < a.x + a.w; ++x) {
        Colour c = image.pixel(x, y);
        std::string name = near(c, kRed)      ? "red"
                           : near(c, kYellow) ? "yellow"
                           : near(c, kBlue)   ? "blue"
                                              : "";
        if (!name.empty() && (runs.empty() || runs.back() != name)) runs.push_back(name);
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"red", "yellow", "blue"}));
    // The axis runs to 8 (the tick above 6 × 1.12): the highest bar reaches three quarters of
    // the way up, and above it lies the plot background.
    int x_red = -1;
    for (int x = static_cast<int>(a.x); x < a.x + a.w && x_red < 0; ++x) {
        // Ten pixels further right lies inside the bar, clear of its edge line. Setting `x_red`
        // also ends the loop.
        if (near(image.pixel(x, y), kRed)) x_red = x + 10;
    }
    // Half height stands for 4 on the axis to 8, below the bar's 6; two pixels under the top is
    // nearly 8, above it.
    EXPECT_TRUE(near(image.pixel(x_red, static_cast<int>(a.y + a.h * 0.5)), kRed));
    EXPECT_TRUE(near(image.pixel(x_red, static_cast<int>(a.y + 2)), kPlot));
}

// The fault types of a restored database can number ten or more, with long names and large
// counts: neighbouring labels and values never overlap, every value stays inside the plot and
// every label inside the figure. Few types keep the labels' own turn and upright values.
TEST(Render, CrowdedBarsKeepTheirTextsApart) {
    struct Case {
        int bars;
        double value;
        bool every_label;  // all labels written (turned, not thinned)
    };
    const std::vector<Case> cases{{3, 12, true}, {6, 123456, true}, {10, 8, true},
                                  {10, 123456, true}, {16, 2048, true}, {60, 99999, false}};
    for (auto [width, height] : {std::pair{1200, 800}, {1040, 640}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.bars) + " bars of " + std::to_string(c.value) + " at " +
                         std::to_string(width));
            Figure figure = dark_figure();
            BarChart bars;
            for (int i = 0; i < c.bars; ++i) {
                // Falling values give neighbours different texts, and the floor of 1 keeps bars
                // from reaching zero: ten bars from 8 run 8, 7, ... 1, 1, 1.
                bars.bars.push_back(
                    {"机房环境异常" + std::to_string(i), std::max(c.value - i, 1.0), kRed});
            }
            bars.y_label = "故障数量";
            figure.charts[1] = {"故障类型统计", bars};
            // Works on the computed text outlines rather than on pixels, with the same figure,
            // chart index and size as the plot area it is compared to.
            BarTexts texts = bar_texts(figure, 1, width, height);
            PlotArea plot = plot_areas(figure, width, height)[1];

            ASSERT_FALSE(texts.labels.empty());
            // The first label stays even when others are thinned out.
            EXPECT_EQ(texts.labels.front().text, "机房环境异常0");
            if (c.every_label) {
                EXPECT_EQ(texts.labels.size(), static_cast<std::size_t>(c.bars));
            }
            for (const auto* list : {&texts.labels, &texts.values}) {
                for (std::size_t i = 1; i < list->size(); ++i) {
                    // Compares the turned outlines themselves. Upright boxes around slanted labels
                    // could overlap although the texts do not touch.
                    EXPECT_FALSE(outlines_overlap((*list)[i - 1].corners, (*list)[i].corners))
                        << (*list)[i - 1].text << " / " << (*list)[i].text;
                }
            }
            for (const PlacedText& value : texts.values) {
                for (const auto& [x, y] : value.corners) {
                    EXPECT_GE(y, plot.y) << value.text;
                    EXPECT_LE(y, plot.y + plot.h) << value.text;
                }
            }
            for (const PlacedText& label : texts.labels) {
                for (const auto& [x, y] : label.corners) {
                    EXPECT_GE(x, 0) << label.text;
                    EXPECT_LE(x, width) << label.text;
                    EXPECT_LE(y, height) << label.text;
                }
            }
            if (c.bars == 3) {
                // The chart's own look: labels turned 20 degrees, values upright, all written.
                const auto& corners = texts.labels.front().corners;
                // Corners 0 and 1 span the text's reading direction. The y difference is taken in
                // reverse because rows count downwards, so text rising to the right gives a
                // positive angle.
                double turn = std::atan2(corners[0][1] - corners[1][1],
                                         corners[1][0] - corners[0][0]) * 180 / std::numbers::pi;
                EXPECT_NEAR(turn, 20, 0.01);
                const auto& value = texts.values.front().corners;
                EXPECT_NEAR(value[0][1], value[1][1], 0.01);
                EXPECT_EQ(texts.values.size(), 3u);
            }
        }
    }
}

TEST(Render, BandUnderTheLineIsLighterThanThePlot) {
    Figure figure = dark_figure();
    LineChart line;
    line.x_labels = {"01-01", "01-02", "01-03", "01-04", "01-05", "01-06", "01-07"};
    line.values = {50, 50, 50, 50, 50, 50, 50};
    line.line = kGreen;
    line.marker_fill = Colour::hex("#c0caf5");
    // The low alpha matters: the band must tint the plot, not cover it.
    line.band = Colour::hex("#9ece6a", 0.15);
    line.grid = Colour::hex("#3b4261", 0.2);
    figure.charts[2] = {"线", line};
    Image image = render(figure, 1200, 800);
    PlotArea a = plot_areas(figure, 1200, 800)[2];
    // Half way between two categories (no grid line there); the band spans 45..50 of 0..105.
    int x = static_cast<int>(a.x + a.w / 2 + a.w / 13.2);
    // Maps an axis value to a pixel row, with 0 at the bottom of the area and 105 at its top: 47.5
    // lands about 55 % of the way down, 30 about 71 %.
    auto y_of = [&](double value) { return static_cast<int>(a.y + a.h * (1 - value / 105)); };
    Colour band = image.pixel(x, y_of(47.5));
    Colour below = image.pixel(x, y_of(30));
    // Makes sure that the reference pixel is bare plot before the band is measured against it.
    EXPECT_TRUE(near(below, kPlot)) << show(below);
    EXPECT_GT(luminance(band), luminance(below) + 0.02) << show(band);
    // Greener, not merely lighter: green over the plot's blue-grey.
    EXPECT_GT(band.g - below.g, 2 * (band.b - below.b)) << show(band);
}

// Characters of CJK Extension B (U+20000..) in names and texts: a font draws them (not empty
// boxes). A private-use character that no font has shows that the count works.
TEST(Fonts, ExtensionBCharactersHaveAFont) {
    Style style;
    EXPECT_EQ(missing_glyphs(style, "服务器-𠀀𠀁 𪚥"), 0);
    // Written as bytes because the character has no visible form. Its four UTF-8 bytes must count
    // as one missing character.
    EXPECT_EQ(missing_glyphs(style, "\xF3\xB0\x80\x80"), 1);  // U+F0000
}

TEST(Render, PngReadsBackAsDrawn) {
    testing::TempDir dir;
    Figure figure = dark_figure();
    figure.charts[0] = {"饼", PieChart{{{"在线", 3, kGreen}}, 90, true, kBlue, 9, kPlot}};
    Image image = render(figure, 640, 480);
    // `write_png` returns an optional error: no value means that the file was written.
    ASSERT_FALSE(image.write_png(dir.file("figure.png")).has_value());
    Image back = Image::read_png(dir.file("figure.png"));
    ASSERT_EQ(back.width(), 640);
    ASSERT_EQ(back.height(), 480);
    for (auto [x, y] : {std::pair{0, 0}, {320, 240}, {100, 150}}) {
        // Half a level is tighter than the default tolerance, so a channel that is off by one
        // level after the round trip fails.
        EXPECT_TRUE(near(back.pixel(x, y), image.pixel(x, y), 0.5 / 255)) << x << "," << y;
    }
    EXPECT_EQ(image.write_png(dir.file("no/such/dir/figure.png")),
              std::make_error_code(std::errc::no_such_file_or_directory));
    // A failed write must not create the directories it lacked.
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
    // Reading a missing file gives an empty image and does not throw.
    EXPECT_TRUE(Image::read_png(dir.file("missing.png")).empty());
}

}  // namespace
}  // namespace nimbrel::charts
