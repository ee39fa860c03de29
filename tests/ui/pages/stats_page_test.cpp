// The statistics page: the figure drawn at the widget's size and again after a resize, what a
// refresh changes, the empty database, and the PNG export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "charts/figure.hpp"
#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/stats_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using testing::UiTest;

class StatsPageTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();
        window().show_page("stats");
        ASSERT_TRUE(pump_until([&] { return shown_at_canvas_size(); }));
    }

    ui::StatsPage& page() { return *static_cast<ui::StatsPage*>(window().page("stats")); }
    tk::Widget frame() { return page_frame("stats"); }
    int canvas(const char* what) { return std::stoi(page().canvas().winfo(what)); }
    bool shown_at_canvas_size() {
        return page().draw_count() > 0 && page().photo().width() == canvas("width") &&
               page().photo().height() == canvas("height");
    }
    const charts::LineChart& health() {
        return std::get<charts::LineChart>(page().figure().charts[2].body);
    }
};

TEST_F(StatsPageTest, DrawsOnceAtTheCanvasSizeAndAgainAfterAResize) {
    EXPECT_EQ(page().draw_count(), 1);  // the first visit draws once
    // The canvas asks for 1200 × 800 and gets what the 1280 × 800 window leaves it.
    EXPECT_EQ(page().canvas().cget("-width"), "1200");
    EXPECT_LT(canvas("width"), 1200);
    EXPECT_GT(canvas("width"), 900);
    EXPECT_EQ(page().photo().colour_at(0, 0), std::string(THEME.bg_dark));

    charts::Figure before = page().figure();
    int draws = page().draw_count();
    tk::root().set_geometry("1400x900");
    ASSERT_TRUE(pump_until([&] { return canvas("width") > 1100 && shown_at_canvas_size(); }));
    // Redrawn from the data already read: the random health points stayed as they were.
    EXPECT_EQ(page().figure(), before);
    EXPECT_EQ(page().draw_count(), draws + 1);  // the burst of <Configure> made one redraw
}

TEST_F(StatsPageTest, RefreshChangesOnlyThePastHealthPoints) {
    charts::Figure before = page().figure();
    invoke(find_by_text(frame(), "🔄 刷新数据"));
    const charts::Figure& after = page().figure();
    EXPECT_EQ(after.charts[0], before.charts[0]);
    EXPECT_EQ(after.charts[1], before.charts[1]);
    EXPECT_EQ(after.charts[3], before.charts[3]);
    const auto& old_line = std::get<charts::LineChart>(before.charts[2].body);
    ASSERT_EQ(health().values.size(), 7u);
    EXPECT_EQ(health().values[6], old_line.values[6]);
    int changed = 0;
    for (int day = 0; day < 6; ++day) changed += health().values[day] != old_line.values[day];
    EXPECT_EQ(changed, 6);
    // Today's point is the current average of the demo devices.
    double average =
        get_db().query_one("SELECT AVG(health_score) AS a FROM devices")->get_real("a");
    EXPECT_DOUBLE_EQ(health().values[6], average);
    EXPECT_TRUE(std::holds_alternative<charts::PieChart>(after.charts[0].body));
    EXPECT_TRUE(std::holds_alternative<charts::BarChart>(after.charts[1].body));
    EXPECT_TRUE(std::holds_alternative<charts::PieChart>(after.charts[3].body));
}

TEST_F(StatsPageTest, EmptyDatabaseShowsTheEmptyTextsAndEightyFive) {
    for (const char* table : {"heal_logs", "fault_records", "devices"}) {
        get_db().execute(std::string("DELETE FROM ") + table);
    }
    page().refresh();
    const charts::Figure& figure = page().figure();
    auto note = [&](int i) { return std::get<charts::Note>(figure.charts[i].body).text; };
    EXPECT_EQ(note(0), "暂无数据");
    EXPECT_EQ(note(1), "暂无故障数据");
    EXPECT_EQ(note(3), "暂无自愈记录");
    EXPECT_EQ(health().values[6], 85);
    for (double value : health().values) {
        EXPECT_GE(value, 77);
        EXPECT_LE(value, 93);
    }
}

TEST_F(StatsPageTest, AFailureOutsideTheChartsIsPrintedAndStopsTheRefresh) {
    // The image the figure goes into is gone: showing the new figure fails.
    interp().call({"image", "delete", page().photo().name()});
    int draws = page().draw_count();
    console::Capture console;
    invoke(find_by_text(frame(), "🔄 刷新数据"));
    EXPECT_TRUE(console.contains("[统计页面] 刷新图表失败: image \"" + page().photo().name() +
                                 "\" doesn't exist"))
        << console.text();
    EXPECT_EQ(page().draw_count(), draws);
    EXPECT_TRUE(dialogs().messages.empty());
}

TEST_F(StatsPageTest, ExportWritesThePngAtTheFigureSize) {
    std::string path = (base_.path() / "图表.png").string();
    dialogs().file_answers.push_back(path);
    invoke(find_by_text(frame(), "💾 导出图片"));
    ASSERT_EQ(dialogs().saves.size(), 1u);
    const ui::FileRequest& request = dialogs().saves.front();
    EXPECT_EQ(request.title, "导出统计图表");
    EXPECT_EQ(request.default_extension, ".png");
    EXPECT_TRUE(request.initial_file.starts_with("statistics_"));
    EXPECT_EQ(request.initial_file.size(), std::string("statistics_20260102_030405.png").size());
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出统计图表到：\n" + path));

    charts::Image back = charts::Image::read_png(path);
    EXPECT_EQ(back.width(), page().photo().width());
    EXPECT_EQ(back.height(), page().photo().height());

    // A place that cannot be written: the failure box, nothing else.
    dialogs().clear();
    dialogs().file_answers.push_back((base_.path() / "no" / "such" / "dir.png").string());
    invoke(find_by_text(frame(), "💾 导出图片"));
    EXPECT_EQ(dialogs().count("导出失败"), 1);
    EXPECT_FALSE(dialogs().saw("导出成功"));

    // Cancelled: no box at all.
    dialogs().clear();
    invoke(find_by_text(frame(), "💾 导出图片"));
    EXPECT_TRUE(dialogs().messages.empty());
}

// The export writes PNG data: a name that promises another format gets ".png" added, and the
// box says so; a name that ends in ".png" (any case) is kept as chosen.
TEST_F(StatsPageTest, ExportUnderAnotherExtensionAddsPngAndSaysSo) {
    struct Case {
        std::string chosen;
        std::string written;
        bool renamed;
    };
    const std::vector<Case> cases{{"图表.jpg", "图表.jpg.png", true},
                                  {"图表", "图表.png", true},
                                  {"图表.PNG", "图表.PNG", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        dialogs().clear();
        dialogs().file_answers.push_back((base_.path() / c.chosen).string());
        invoke(find_by_text(frame(), "💾 导出图片"));
        std::string written = (base_.path() / c.written).string();
        std::string text = "已导出统计图表到：\n" + written;
        if (c.renamed) text += "\n\n图片只能导出为 PNG 格式，已在文件名后加上 .png";
        EXPECT_TRUE(dialogs().saw("导出成功", text))
            << (dialogs().last() ? dialogs().last()->text : "");
        EXPECT_FALSE(charts::Image::read_png(written).empty());
        if (c.renamed) {
            EXPECT_FALSE(std::filesystem::exists(base_.path() / c.chosen));
        }
    }

    // The added name exists already: asked first; "no" writes nothing.
    std::string existing = (base_.path() / "图表.jpg.png").string();
    std::filesystem::resize_file(existing, 3);
    dialogs().clear();
    dialogs().file_answers.push_back((base_.path() / "图表.jpg").string());
    dialogs().answers = {false};
    invoke(find_by_text(frame(), "💾 导出图片"));
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(dialogs().messages[0].title, "确认覆盖");
    EXPECT_EQ(dialogs().messages[0].text, "文件 " + existing + " 已存在，要覆盖它吗？");
    EXPECT_EQ(std::filesystem::file_size(existing), 3u);
}

// A failed export names the file and the reason in words, not cairo's "error while writing to
// output stream".
TEST_F(StatsPageTest, FailedExportNamesThePathAndTheReason) {
    std::filesystem::create_directory(base_.path() / "文件夹.png");
    std::ofstream(base_.path() / "普通文件") << "x";
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases{
        {(base_.path() / "没有" / "这个目录" / "图表.png").string(), "目录不存在"},
        {(base_.path() / "普通文件" / "图表.png").string(), "路径中有一级不是目录"},
        {(base_.path() / "文件夹.png").string(), "这是一个目录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dialogs().clear();
        dialogs().file_answers.push_back(c.path);
        invoke(find_by_text(frame(), "💾 导出图片"));
        EXPECT_TRUE(dialogs().saw("导出失败", "无法写入文件：\n" + c.path + "\n\n原因：" + c.reason))
            << (dialogs().last() ? dialogs().last()->text : "");
    }
}

}  // namespace
}  // namespace nimbrel
