// The trend window: opened from the monitor page and the device detail (one per device),
// the range buttons and the custom range, the exports read back, faults on the time axis and
// the gap an outage leaves, wheel and drag.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "charts/trend_figure.hpp"
#include "core/alerting/maintenance_windows.hpp"
#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/trend_history.hpp"
#include "support/ui_fixture.hpp"
#include "ui/windows/device_dialogs.hpp"
#include "ui/windows/trend_model.hpp"
#include "ui/windows/trend_window.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

using ui::TrendWindow;

// Returns the pieces between the separators, the last one included even when empty: "a\r\nb\r\n"
// split by "\r\n" gives "a", "b" and "". An empty text gives one empty piece, so the result has at
// least one element. The separator must not be empty, because the search moves on only by its
// length.
std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(by, start)) != std::string::npos; start = at + by.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Gives each test one device with two days of samples a minute apart, an hour without samples and
// two faults, one inside the default range and one outside. The offsets from now_ are what the
// tests count with, so moving an outage or a fault here changes the expected markers, gaps and
// pixel positions below.
class TrendWindowTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A return from the base SetUp does not end this one, so a skip or a fatal failure there
        // has to be checked before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the samples written here.
        get_monitor_engine().stop();
        // Read once, so that the history, the faults and the times expected by the tests share one
        // reference however long the test runs.
        now_ = testing::now_epoch();
        get_db().execute(
            "INSERT INTO devices (name, device_type, status) VALUES ('趋势测试机', '服务器', '在线')");
        // The row just inserted has the highest id, so this finds the device without relying on a
        // fixed number.
        device_ = get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
        // From five to four hours ago: within the default day and clear of the fault at three
        // hours, so the gap and the marker can be checked apart.
        outage_ = {now_ - 5 * 3600, now_ - 4 * 3600};
        testing::write_history(device_, {.from = now_ - 2 * 86400,
                                         .to = now_,
                                         .step = 60,
                                         .outages = {outage_}});
        // Three hours ago, inside the default day. The fault below it is three days old and comes
        // into view only with a longer range such as 7天.
        testing::insert_fault_at(device_, now_ - 3 * 3600, "紧急", "过热", "CPU温度过高: 88.5℃");
        testing::insert_fault_at(device_, now_ - 3 * 86400, "一般", "网络", "延迟偏高");
    }
    void TearDown() override {
        // Closes the window while the base fixture still stands. Only the window of device_ is
        // looked up, so a test that opens one for another device closes it itself.
        if (TrendWindow* w = TrendWindow::find(device_)) w->window().destroy();
        UiTest::TearDown();
    }

    // Waits until the window shows the data of its current range.
    bool settled(TrendWindow* w) {
        return pump_until([&] {
            return w->loaded() && !w->loading() && w->data().from == w->from() &&
                   w->data().to == w->to();
        });
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A null pointer
    // can therefore come back, and callers assert on it before going on.
    TrendWindow* open() {
        TrendWindow* w = TrendWindow::open(tk::root(), device_);
        EXPECT_NE(w, nullptr);
        if (w != nullptr) {
            EXPECT_TRUE(settled(w));
        }
        return w;
    }

    std::int64_t now_ = 0;
    std::int64_t device_ = 0;
    // Start and end of the hour without samples, in epoch seconds.
    std::pair<std::int64_t, std::int64_t> outage_;
};

// Follows one window through its life: opened by a double click, found again by the button,
// destroyed, and then not opened when no row is selected. The counts are exact, so no other trend
// window may be open when the test starts.
TEST_F(TrendWindowTest, OpensFromTheMonitorPageOncePerDeviceAndFreesItselfOnClose) {
    window().show_page("monitor");
    tk::Treeview tree = find_tree(page_frame("monitor"));
    std::string item;
    for (const tk::TreeRow& row : tree.rows()) {
        // The first column joins name and id, so the row is matched on both. If no row matches,
        // item stays empty and the assertion below stops the test before the click.
        if (row.values.front() == "趋势测试机 #" + std::to_string(device_)) item = row.item;
    }
    ASSERT_FALSE(item.empty());
    double_click_row(tree, item);
    TrendWindow* w = TrendWindow::find(device_);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->window().title(), "📈 历史趋势 - 趋势测试机");
    EXPECT_EQ(w->to() - w->from(), TrendWindow::DEFAULT_RANGE);

    // The button asks for the same device: the open window is raised, no second one made.
    invoke(find_by_text(page_frame("monitor"), "📈 历史趋势"));
    // The same pointer together with a count of one shows that the window was reused, not replaced
    // by a new one.
    EXPECT_EQ(TrendWindow::find(device_), w);
    EXPECT_EQ(TrendWindow::open_count(), 1u);
    ASSERT_TRUE(settled(w));

    w->window().destroy();
    pump();
    // Destroying the Tk window must also remove the entry behind find() and open_count(),
    // otherwise a later open would be handed a window that is gone.
    EXPECT_EQ(TrendWindow::find(device_), nullptr);
    EXPECT_EQ(TrendWindow::open_count(), 0u);

    // The button works on the selected row, so clearing the selection leads to the prompt. The
    // count was already zero, so zero again means nothing was opened.
    tree.selection_set({});
    invoke(find_by_text(page_frame("monitor"), "📈 历史趋势"));
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一台设备"));
    EXPECT_EQ(TrendWindow::open_count(), 0u);
}

// Builds the dialog directly, without going through a page. Its button has to close the dialog as
// well as open the trend window, since a grab would keep input from reaching the new window.
TEST_F(TrendWindowTest, OpensFromTheDeviceDetailWhichGivesWay) {
    DeviceManager manager;
    ui::DeviceDetailDialog detail(tk::root(), manager, device_);
    ASSERT_TRUE(detail.is_open());
    invoke(find_by_text(detail.get_dialog(), "📈 历史趋势"));
    EXPECT_FALSE(detail.is_open());  // it held the grab
    TrendWindow* w = TrendWindow::find(device_);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(settled(w));
}

TEST_F(TrendWindowTest, RangeButtonsQueryTheirRangeFromTheFittingTier) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    // Cut down to whole pixels, which makes the bound on the points slightly stricter: a width of
    // 900.7 counts as 900 and allows 1800 points.
    int plot_width = static_cast<int>(w->layout().right - w->layout().left);
    // Goes through the table the buttons are labelled from, so a range added there is covered here
    // too.
    for (const auto& choice : ui::trend_model::RANGES) {
        SCOPED_TRACE(std::string(choice.label));
        invoke(find_by_text(w->window(), std::string(choice.label)));
        // Without this wait the checks below could read the series of the previous button.
        ASSERT_TRUE(settled(w));
        EXPECT_EQ(w->to() - w->from(), choice.seconds);
        const history_queries::Series& series = w->data().series;
        EXPECT_FALSE(series.failed);
        // Holds for the year as well, though the history covers only its last two days.
        EXPECT_FALSE(series.points.empty());
        // At most two points for each pixel column, however long the range is.
        EXPECT_LE(series.points.size(), 2u * static_cast<std::size_t>(plot_width));
        // The tier is pinned for three ranges only: an hour reads raw samples, a day the minute
        // tier and a year the hour tier. The other buttons are checked for range, points and
        // charts alone.
        if (choice.seconds == 3600) {
            EXPECT_EQ(series.plan.tier, history_queries::Tier::raw);
        }
        if (choice.seconds == 24 * 3600) {
            EXPECT_EQ(series.plan.tier, history_queries::Tier::minute);
        }
        if (choice.seconds == 365 * 86400) {
            EXPECT_EQ(series.plan.tier, history_queries::Tier::hour);
        }
        EXPECT_EQ(w->figure().charts.size(), 7u);
    }
}

TEST_F(TrendWindowTest, CustomRangeIsCheckedLikeTheOtherDateFields) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    // The window has exactly two entry fields, the start first and the end second; the indexes
    // below depend on that order.
    std::vector<tk::Widget> entries = find_by_class(w->window(), "TEntry");
    ASSERT_EQ(entries.size(), 2u);
    struct Case {
        std::string from, to, title, text_start;
    };
    // One case for each refusal: a start on a day that does not exist, an end with hour 25, and an
    // end one second before the start. The first two name the field at fault, the third is about
    // the pair.
    const Case cases[] = {
        {"2026-02-30 10:00:00", "2026-03-02 10:00:00", "校验失败", "开始时间: "},
        {"2026-03-01 10:00:00", "2026-3-1 25:00:00", "校验失败", "结束时间: "},
        {"2026-03-01 10:00:00", "2026-03-01 09:59:59", "提示", "开始时间必须早于结束时间"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " / " + c.to);
        dialogs().clear();
        // Kept to show that a refused range leaves the window where it was.
        std::int64_t from = w->from();
        set_entry(entries[0], c.from);
        set_entry(entries[1], c.to);
        invoke(find_by_text(w->window(), "应用"));
        ASSERT_NE(dialogs().last(), nullptr);
        EXPECT_EQ(dialogs().last()->title, c.title);
        // Finding the text at position 0 means the message begins with it; what follows the field
        // name is left open.
        EXPECT_EQ(dialogs().last()->text.rfind(c.text_start, 0), 0u) << dialogs().last()->text;
        EXPECT_EQ(w->from(), from);
    }
    // Cleared so that an empty list after the click proves the valid range raised no message.
    dialogs().clear();
    // The text carries whole seconds, so the epoch values come back exactly and can be compared
    // for equality. The range runs from 30 hours ago to 2 hours ago, 28 hours in all.
    std::string from_text = ui::trend_model::time_text(now_ - 30 * 3600);
    std::string to_text = ui::trend_model::time_text(now_ - 2 * 3600);
    set_entry(entries[0], from_text);
    set_entry(entries[1], to_text);
    invoke(find_by_text(w->window(), "应用"));
    EXPECT_TRUE(dialogs().messages.empty());
    EXPECT_EQ(w->from(), now_ - 30 * 3600);
    EXPECT_EQ(w->to(), now_ - 2 * 3600);
    EXPECT_TRUE(settled(w));
}

TEST_F(TrendWindowTest, ExportsTheImageAndTheDataShown) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    // Drawn at the size the window gives it.
    ASSERT_TRUE(pump_until(
        [&] { return w->image().width() == std::stoi(w->canvas().winfo("width")); }));
    testing::TempDir out;

    // Answers the file dialog with a name that has no extension; the export has to add .png, as
    // the path in the message shows.
    dialogs().file_answers = {out.file("趋势")};
    invoke(find_by_text(w->window(), "💾 导出图片"));
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出趋势图到：\n" + out.file("趋势.png")));
    // Reads the file back, so it must be a PNG that decodes and not merely exist, and its size
    // must match the image on screen.
    charts::Image png = charts::Image::read_png(out.file("趋势.png"));
    EXPECT_EQ(png.width(), w->image().width());
    EXPECT_EQ(png.height(), w->image().height());

    // Two metrics ticked off: the file holds what is shown.
    invoke(find_by_text(w->window(), "内存使用率"));
    invoke(find_by_text(w->window(), "机房湿度"));
    // Seven charts less the two switched off.
    EXPECT_EQ(w->figure().charts.size(), 5u);
    dialogs().file_answers = {out.file("趋势.csv")};
    invoke(find_by_text(w->window(), "导出数据"));
    ASSERT_NE(dialogs().last(), nullptr);
    EXPECT_EQ(dialogs().last()->title, "导出成功");

    // Binary mode keeps CR LF and the byte order mark as written; text mode could translate the
    // line ends on some platforms.
    std::ifstream in(out.file("趋势.csv"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // The file starts with the three bytes of the UTF-8 byte order mark, which are cut off below
    // so that they do not stick to the first heading.
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    std::vector<std::string> lines = split(text.substr(3), "\r\n");
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // after the last CR LF
    const auto& points = w->data().series.points;
    // One heading line, then one line for each point of the series on screen.
    ASSERT_EQ(lines.size(), points.size() + 1);
    std::vector<std::string> heading = split(lines[0], ",");
    // The time, then minimum, average and maximum for each of the five metrics still shown: 1 + 15
    // = 16 columns.
    ASSERT_EQ(heading.size(), 1u + 5 * 3);
    EXPECT_EQ(heading[0], "时间");
    EXPECT_EQ(heading[1], "CPU温度最小");
    EXPECT_EQ(heading[2], "CPU温度平均");
    // Column 4 is the first one after the three for CPU temperature. Finding the disk there shows
    // that the hidden memory metric is left out, not written as empty columns.
    EXPECT_EQ(heading[4], "磁盘使用率最小");
    // First, middle and last point stand for the whole file. The fixture's history fills the
    // range, so there is a last point for size() - 1 to name.
    for (std::size_t i : {std::size_t{0}, points.size() / 2, points.size() - 1}) {
        std::vector<std::string> cells = split(lines[i + 1], ",");
        ASSERT_EQ(cells.size(), heading.size());
        EXPECT_EQ(cells[0], ui::trend_model::time_text(points[i].time));
        const auto& cpu = points[i].metrics[0];
        // A metric is optional at each point; the assertion has to come before the values are read
        // through it.
        ASSERT_TRUE(cpu.has_value());
        EXPECT_EQ(cells[1], text::format_real(cpu->min));
        EXPECT_EQ(cells[2], text::format_real(cpu->avg));
        EXPECT_EQ(cells[3], text::format_real(cpu->max));
    }
}

// A folder is no file name (it was written beside: /tmp → /tmp.png), and what goes wrong is
// said in Chinese.
TEST_F(TrendWindowTest, ExportsRefuseAFolderAndFailInChinese) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    testing::TempDir out;
    std::filesystem::create_directory(out.file("图表"));
    for (const std::string button : {"💾 导出图片", "导出数据"}) {
        SCOPED_TRACE(button);
        dialogs().clear();
        dialogs().file_answers = {out.file("图表")};
        invoke(find_by_text(w->window(), button));
        EXPECT_TRUE(dialogs().saw(
            "导出失败", "“" + out.file("图表") + "”是一个文件夹，请选择或输入要保存的文件名"));
        // Nothing may appear beside the folder either, which would happen if the extension were
        // added before the path was checked.
        EXPECT_FALSE(std::filesystem::exists(out.file("图表.png")));
        EXPECT_FALSE(std::filesystem::exists(out.file("图表.csv")));

        dialogs().clear();
        // The parent folder is never created, so the write cannot succeed. Only the Chinese phrase
        // for a missing directory is looked for, not the whole message.
        dialogs().file_answers = {out.file("没有/趋势")};
        invoke(find_by_text(w->window(), button));
        ASSERT_NE(dialogs().last(), nullptr);
        EXPECT_EQ(dialogs().last()->title, "导出失败");
        EXPECT_NE(dialogs().last()->text.find("目录不存在"), std::string::npos)
            << dialogs().last()->text;
    }
}

// A metric without a value in the range says so in its chart: a device that never sent a
// sample, or samples whose metric is NULL.
TEST_F(TrendWindowTest, AChartWithoutValuesSaysNoData) {
    get_db().execute(
        "INSERT INTO devices (name, device_type, status) VALUES ('无数据机', '服务器', '在线')");
    std::int64_t empty = get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id");
    TrendWindow* quiet = TrendWindow::open(tk::root(), empty);
    ASSERT_NE(quiet, nullptr);
    ASSERT_TRUE(settled(quiet));
    ASSERT_EQ(quiet->figure().charts.size(), 7u);
    // A device without a single sample still gets all seven charts, each with the note in place of
    // a line.
    for (const charts::TrendChart& chart : quiet->figure().charts) {
        EXPECT_EQ(chart.note, ui::trend_model::NO_DATA) << chart.title;
    }
    // TearDown closes only the window of device_, so this one is closed here.
    quiet->window().destroy();

    // Run before the window opens, so its queries see the change. Two hours are cleared, which
    // covers the one-hour range chosen below with an hour to spare.
    get_db().execute(
        "UPDATE monitor_data SET memory_usage = NULL WHERE device_id = ? AND timestamp >= ?",
        {device_, ui::trend_model::time_text(now_ - 2 * 3600)});
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    invoke(find_by_text(w->window(), "1小时"));  // from the samples themselves
    ASSERT_TRUE(settled(w));
    const auto& charts = w->figure().charts;
    ASSERT_EQ(charts.size(), 7u);
    // The charts on either side of memory keep an empty note, so one missing metric does not
    // silence the others.
    EXPECT_EQ(charts[0].note, "");
    EXPECT_EQ(charts[1].note, ui::trend_model::NO_DATA);  // 内存使用率
    EXPECT_EQ(charts[2].note, "");
}

// Hundreds of faults make a few marks with their counts, not a line each through every chart;
// a mark holding the 紧急 one takes its colour.
TEST_F(TrendWindowTest, FaultsCloseTogetherMergeIntoOneMarker) {
    // 300 faults 24 seconds apart fill two hours, the last one 24 seconds before now_. With the
    // fixture's fault from three hours ago that makes 301 in the default day.
    for (int i = 0; i < 300; ++i) {
        testing::insert_fault_at(device_, now_ - 2 * 3600 + 24 * i, "一般", "网络", "延迟偏高");
    }
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->figure().markers.size(), 301u);
    std::vector<charts::MarkerCluster> clusters =
        charts::marker_clusters(w->figure(), w->layout());
    int counted = 0;
    for (const charts::MarkerCluster& cluster : clusters) counted += cluster.count;
    // The counts add up to the number of markers, so merging neither drops a fault nor counts one
    // twice.
    EXPECT_EQ(counted, 301);
    // Two hours of a day on about a thousand pixels: a handful of marks.
    double span = w->layout().x_of(static_cast<double>(now_)) -
                  w->layout().x_of(static_cast<double>(now_ - 2 * 3600));
    // Marks at least MARKER_MERGE_PX apart fit into the span at most span / MARKER_MERGE_PX + 1
    // times; one more is allowed for the earlier 紧急 fault. On a plot 1200 pixels wide, two hours
    // of the day take 100 pixels.
    EXPECT_LE(static_cast<double>(clusters.size()), span / charts::MARKER_MERGE_PX + 2);
    // The clusters come from left to right, and neighbours keep at least the merge distance.
    for (std::size_t i = 1; i < clusters.size(); ++i) {
        EXPECT_GE(clusters[i].x - clusters[i - 1].x, charts::MARKER_MERGE_PX);
    }
    double red_x = w->layout().x_of(static_cast<double>(now_ - 3 * 3600));
    bool red = false;
    for (const charts::MarkerCluster& cluster : clusters) {
        // A cluster covers the merge distance to the right of its x. The loop above showed these
        // stretches do not overlap, so at most one matches; if none does, red stays false and the
        // test fails.
        if (red_x >= cluster.x && red_x < cluster.x + charts::MARKER_MERGE_PX) {
            red = cluster.colour == ui::trend_model::fault_colour("紧急");
        }
    }
    EXPECT_TRUE(red);
}

TEST_F(TrendWindowTest, FaultsInRangeAreMarkedAndTheOutageIsAGap) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    const charts::TrendFigure& figure = w->figure();
    ASSERT_EQ(figure.markers.size(), 1u);  // the one three days ago is out of range
    EXPECT_EQ(figure.markers[0].time, now_ - 3 * 3600);
    EXPECT_EQ(figure.markers[0].colour, ui::trend_model::fault_colour("紧急"));

    // No piece of line spans the outage.
    const auto& points = figure.charts[0].points;
    // Cuts the points into the pieces that are drawn as connected lines, with the bucket length as
    // the measure of a gap. Each run is half open: end is one past its last point.
    std::vector<charts::Run> runs = charts::line_runs(points, figure.bucket_seconds);
    EXPECT_GE(runs.size(), 2u);
    // A run that begins before the outage and whose last point lies at or after its end would draw
    // a line across the missing hour.
    for (const charts::Run& run : runs) {
        EXPECT_FALSE(points[run.begin].time < outage_.first &&
                     points[run.end - 1].time >= outage_.second);
    }

    // Hovering over the marker names the fault, and the value under the pointer.
    const charts::TrendLayout& layout = w->layout();
    // Turns the fault's time into a whole pixel, since the event takes integer coordinates. The
    // height is the middle of the first plot, so the CPU value is the one under the pointer.
    int x = static_cast<int>(std::lround(layout.x_of(static_cast<double>(now_ - 3 * 3600))));
    int y = static_cast<int>(layout.plots[0].y + layout.plots[0].h / 2);
    generate(w->canvas(), "<Motion>", {{"-x", x}, {"-y", y}});
    std::string hover = w->hover_shown();
    EXPECT_NE(hover.find("[紧急] 过热: CPU温度过高: 88.5℃"), std::string::npos) << hover;
    EXPECT_NE(hover.find("CPU温度: "), std::string::npos) << hover;

    invoke(find_by_text(w->window(), "7天"));
    ASSERT_TRUE(settled(w));
    // Seven days reach back to the fault from three days ago, so both of the fixture's faults are
    // marked.
    EXPECT_EQ(w->figure().markers.size(), 2u);
}

// A maintenance window of the device is a band on the time line, named under the pointer; a
// window of another device is not shown.
TEST_F(TrendWindowTest, AMaintenanceWindowIsABandOnTheTimeLine) {
    auto local_text = [](std::int64_t epoch) { return ui::trend_model::time_text(epoch); };
    const std::int64_t start = now_ - 2 * 3600, end = now_ - 3600;
    // Both maintenance windows cover the same hour and differ in name and device only, so the
    // device scope alone decides which one is shown.
    for (const auto& [name, device] :
         {std::pair{"机柜断电", device_}, std::pair{"别的设备", device_ + 100}}) {
        // Adds a row only for the second id; device_ exists already, and the NOT EXISTS test
        // leaves it alone.
        get_db().execute(
            "INSERT INTO devices (id, name, device_type) SELECT ?, '别的', '服务器' "
            "WHERE NOT EXISTS (SELECT 1 FROM devices WHERE id = ?)",
            {device, device});
        alerting::MaintenanceWindow window;
        window.name = name;
        window.scope = alerting::MaintenanceWindow::Scope::devices;
        window.device_ids = {device};
        window.start_at = local_text(start);
        window.end_at = local_text(end);
        window.owner = "张工";
        std::string error;
        ASSERT_TRUE(alerting::save_window(get_db(), window, "管理员", error)) << error;
    }
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->figure().bands.size(), 1u);
    EXPECT_EQ(w->figure().bands[0].from, start);
    EXPECT_EQ(w->figure().bands[0].to, end);
    EXPECT_EQ(w->figure().bands[0].label, "🛠 机柜断电");

    const charts::TrendLayout& layout = w->layout();
    // Half an hour after the start is the middle of the one-hour band. The second position, half
    // an hour after the end, is still inside the chart but outside the band.
    int x = static_cast<int>(std::lround(layout.x_of(static_cast<double>(start + 1800))));
    int y = static_cast<int>(layout.plots[0].y + layout.plots[0].h / 2);
    generate(w->canvas(), "<Motion>", {{"-x", x}, {"-y", y}});
    EXPECT_NE(w->hover_shown().find("维护窗口: 机柜断电"), std::string::npos) << w->hover_shown();
    x = static_cast<int>(std::lround(layout.x_of(static_cast<double>(end + 1800))));
    generate(w->canvas(), "<Motion>", {{"-x", x}, {"-y", y}});
    EXPECT_EQ(w->hover_shown().find("维护窗口"), std::string::npos) << w->hover_shown();
}

TEST_F(TrendWindowTest, WheelZoomsAroundThePointerAndADragQueriesOnceOnRelease) {
    TrendWindow* w = open();
    ASSERT_NE(w, nullptr);
    // A copy, so that x, y and pivot keep referring to the layout from before the zoom.
    const charts::TrendLayout layout = w->layout();
    double x = (layout.left + layout.right) / 2;
    double y = layout.plots[0].y + 10;
    std::int64_t pivot = static_cast<std::int64_t>(layout.time_at(x));
    for (int turn = 0; turn < 3; ++turn) {
        // Tk on X11 reports a turn of the wheel up as Button-4.
        generate(w->canvas(), "<Button-4>", {{"-x", static_cast<int>(x)}, {"-y", static_cast<int>(y)}});
    }
    // Each turn keeps 0.8 of the span: 86400, 69120, 55296, 44236.8 seconds. The tolerance of 2
    // leaves room for ends in whole seconds.
    EXPECT_NEAR(static_cast<double>(w->to() - w->from()), 86400 * 0.8 * 0.8 * 0.8, 2);
    EXPECT_LT(w->from(), pivot);
    EXPECT_GT(w->to(), pivot);
    // The zoom's own loading has to finish before the queries are counted, or it could be mixed up
    // with the drag.
    ASSERT_TRUE(settled(w));

    int queries = w->query_count();
    std::int64_t from = w->from(), span = w->to() - w->from();
    generate(w->canvas(), "<ButtonPress-1>", {{"-x", static_cast<int>(x)}, {"-y", static_cast<int>(y)}});
    // Ten moves of 20 pixels, 200 in all; the release below comes at the same place as the last
    // move.
    for (int step = 1; step <= 10; ++step) {
        generate(w->canvas(), "<B1-Motion>",
                 {{"-x", static_cast<int>(x) + 20 * step}, {"-y", static_cast<int>(y)}});
    }
    // Moving the pointer must not query, or one drag would cost a query for each motion event.
    EXPECT_EQ(w->query_count(), queries);
    generate(w->canvas(), "<ButtonRelease-1>",
             {{"-x", static_cast<int>(x) + 200}, {"-y", static_cast<int>(y)}});
    // Counted straight after the release, without waiting for the data; settled() at the end does
    // the waiting.
    EXPECT_EQ(w->query_count(), queries + 1);
    EXPECT_LT(w->from(), from);  // dragged right: earlier times come into view
    // A drag shifts both ends alike, so the span is exactly the one left by the zoom.
    EXPECT_EQ(w->to() - w->from(), span);
    EXPECT_TRUE(settled(w));
}

}  // namespace
}  // namespace nimbrel
