// The monitor page: latest samples, cell and row marks, filters, collection buttons, the
// refresh after each collection, and the plan of its query.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "support/sample_rows.hpp"
#include "support/temp_base.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/monitor_page.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// Cell positions of the monitor table.
enum Cell {
    // Positions in TreeRow::values, in the order of the table's columns. The names from kCpu to
    // kTime must stay consecutive, because one test loops over that range to check each sample
    // cell.
    kDevice,
    kType,
    kIp,
    kCpu,
    kMemory,
    kDisk,
    kLatency,
    kVoltage,
    kRoomTemp,
    kHumidity,
    kTime,
    kSource
};

// A sample well inside every band.
// The page's samples carry a fixed, recent-looking time.
struct Sample : testing::SampleValues {
    // Replaces the time that the base sets, so the tests can compare exact text. The table cuts it
    // to the minute, "2026-01-02 03:04", while the tip line shows the seconds too.
    Sample() { timestamp = "2026-01-02 03:04:05"; }
};

class MonitorPageTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the samples a test writes itself.
        get_monitor_engine().stop();
        // The engine is stopped first so that no collection adds samples during a test. The
        // devices already in the database stay, so a test either finds its rows by id or deletes
        // the devices before it counts rows.
        window().show_page("monitor");
    }

    ui::MonitorPage& page() { return *static_cast<ui::MonitorPage*>(window().page("monitor")); }
    tk::Widget frame() { return page_frame("monitor"); }
    tk::Treeview tree() { return find_tree(frame()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }
    // Recognises the tip line by its leading mark, one for a normal refresh and one for a failed
    // refresh. With neither present it returns an empty string, which then fails the caller's text
    // check.
    std::string tip() {
        for (const auto& label : find_by_class(frame(), "Label")) {
            std::string text = label.cget("-text");
            if (text.starts_with("💡") || text.starts_with("❌")) return text;
        }
        return "";
    }
    tk::Widget badge() {
        for (const auto& label : find_by_class(frame(), "Label")) {
            if (label.cget("-text").starts_with("  ● ")) return label;
        }
        // The fatal assertions of GoogleTest work only in functions that return void. This records
        // a failure and hands back an empty widget instead.
        ADD_FAILURE() << "no badge";
        return {};
    }

    // Returns the new device's id. The default status is outside the two that collection counts as
    // active, 在线 and 告警, so such a device gets just the samples that a test adds.
    std::int64_t add_device(const std::string& name, const std::string& status = "离线",
                            const std::string& type = "服务器") {
        return testing::insert_row(
            "INSERT INTO devices (name, device_type, ip_address, status) VALUES (?, ?, '', ?)",
            {name, type, status});
    }
    void add_sample(std::int64_t device_id, const Sample& s) {
        testing::insert_sample(device_id, s);
    }
    std::optional<tk::TreeRow> row_of(std::int64_t id) {
        for (const auto& row : rows(tree())) {
            // The space and the # are part of the match, so device 1 is not confused with device
            // 11. The row is returned as a copy, a snapshot that later refreshes do not change.
            if (row.values.at(kDevice).ends_with(" #" + std::to_string(id))) return row;
        }
        return std::nullopt;
    }
    // Counts the samples of all devices, including those present before the test, so callers
    // compare a difference and not an absolute number.
    std::int64_t samples() { return get_db().get_table_count("monitor_data"); }
};

// At the window's first size every column is in view, the last ("来源") included.
TEST_F(MonitorPageTest, EveryColumnFitsTheDefaultWindow) {
    window().show_page("monitor");
    ASSERT_TRUE(pump_until([&] {
        // Both conditions are needed: before a widget is mapped and laid out, Tk does not report
        // its final width. winfo answers in text, hence the to_string.
        return window().get_root().winfo("width") == std::to_string(MAIN_WINDOW_WIDTH) &&
               tree().winfo("ismapped") == "1";
    }));
    pump();
    int columns = 0;
    for (const tk::Column& column : ui::MonitorPage::TREE_COLUMNS) {
        // Reads the widths in force and not the declared ones, so a column that the layout has
        // changed is counted at its actual size.
        columns += std::stoi(tree().call({"column", column.id, "-width"}));
    }
    EXPECT_LE(columns, std::stoi(tree().winfo("width"))) << "columns wider than the table";
    EXPECT_EQ(tree().call({"xview"}), "0.0 1.0");  // nothing scrolled out of view
}

TEST_F(MonitorPageTest, CellsAndRowTagsFollowTheBands) {
    struct Case {
        const char* name;
        Sample sample;
        Cell cell;
        std::string text;
        std::string tag;
    };
    // The limits themselves belong to the band: 75 degrees and 200 volts are not marked, and only
    // a value beyond them is.
    Sample on_bound;
    on_bound.cpu_temp = 75;          // max: not marked
    on_bound.power_voltage = 200.0;  // min: not marked
    Sample above;
    // The band is checked on the stored value and the text is rounded afterwards: 75.06 is above
    // 75 and appears as "75.1", and 29.94 is below the minimum and appears as "29.9".
    above.cpu_temp = 75.06;
    Sample below;
    below.room_humidity = 29.94;
    Sample zero_voltage;
    // Cell mark and row tag follow different rules. Zero volts gets the warning sign in its cell,
    // yet the row stays "normal".
    zero_voltage.power_voltage = 0.0;
    Sample null_voltage;
    null_voltage.power_voltage = nullptr;
    Sample loopback;
    loopback.network_latency = 0.03;  // a LAN's round trip: no fault however short
    const std::vector<Case> cases{
        {"in band", Sample{}, kCpu, "50.0", "normal"},
        {"on the max", on_bound, kCpu, "75.0", "normal"},
        {"on the min", on_bound, kVoltage, "200.0", "normal"},
        {"above the max", above, kCpu, "⚠ 75.1", "anomaly"},
        {"below the min", below, kHumidity, "⚠ 29.9", "anomaly"},
        {"zero", zero_voltage, kVoltage, "⚠ 0.0", "normal"},
        {"missing", null_voltage, kVoltage, "—", "normal"},
        {"a short round trip", loopback, kLatency, "0.0", "normal"},
    };
    // Filled in step with the cases, so ids[i] belongs to cases[i]. All samples are written before
    // the one refresh that the checks rely on.
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) {
        ids.push_back(add_device(c.name));
        add_sample(ids.back(), c.sample);
    }
    press("应用筛选");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto row = row_of(ids[i]);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->values.at(cases[i].cell), cases[i].text);
        EXPECT_EQ(row->tags, std::vector<std::string>{cases[i].tag});
    }
    // auto copies the values out of the temporary optional; a reference would dangle after this
    // statement.
    auto row = row_of(ids.front())->values;
    EXPECT_EQ(row.at(kDevice), "in band #" + std::to_string(ids.front()));
    EXPECT_EQ(row.at(kType), "服务器");
    EXPECT_EQ(row.at(kIp), "—");
    EXPECT_EQ(row.at(kTime), "2026-01-02 03:04");

    EXPECT_EQ(tree().call({"tag", "configure", "anomaly", "-background"}), "#3a1a1a");
    EXPECT_EQ(tree().call({"tag", "configure", "anomaly", "-foreground"}),
              std::string(THEME.fg_red));
    EXPECT_EQ(tree().call({"tag", "configure", "normal", "-background"}),
              std::string(THEME.bg_medium));
}

TEST_F(MonitorPageTest, LatestSampleIsTheOneWithTheGreatestId) {
    std::int64_t id = add_device("两次采样", "维护中");
    Sample later;
    later.cpu_temp = 60;
    later.timestamp = "2020-01-01 00:00:00";  // an older stamp, written last
    // The order of these two calls decides the result. The second sample gets the greater id
    // despite its older time, so a choice by timestamp would show 50.0 and not 60.0.
    add_sample(id, Sample{});
    add_sample(id, later);
    press("应用筛选");
    EXPECT_EQ(row_of(id)->values.at(kCpu), "60.0");
    EXPECT_EQ(row_of(id)->values.at(kTime), "2020-01-01 00:00");
}

TEST_F(MonitorPageTest, DeviceWithoutSamplesShowsDashesAndIsNeverAnomalous) {
    std::int64_t id = add_device("从未采样");
    std::int64_t retired = add_device("已退役", "退役");
    press("应用筛选");
    auto row = row_of(id);
    ASSERT_TRUE(row.has_value());
    // The device has to be listed although monitor_data holds nothing for it. A join that needed a
    // matching sample would lose the row, and the assertion above would fail before this loop.
    for (int cell = kCpu; cell <= kTime; ++cell) EXPECT_EQ(row->values.at(cell), "—") << cell;
    EXPECT_EQ(row->tags, std::vector<std::string>{"normal"});
    EXPECT_FALSE(row_of(retired).has_value());  // a status outside the four is not listed
}

TEST_F(MonitorPageTest, FormatsMetricValues) {
    // Text is trimmed and read as a number, so " 12.34 " becomes "12.3", while NULL and unreadable
    // text give a dash. A key without settings of its own is shown without decimals and still has
    // limits: 12.6 becomes "13", and 1000 is marked.
    struct Case {
        Value value;
        const char* key;
        std::string text;
    };
    const std::vector<Case> cases{
        {Value(), "cpu_temp", "—"},
        {"not a number", "cpu_temp", "—"},
        {" 12.34 ", "memory_usage", "12.3"},
        {std::int64_t{90}, "memory_usage", "90.0"},
        {90.04, "memory_usage", "⚠ 90.0"},  // shown as the max, but lies above it
        {4.0, "memory_usage", "⚠ 4.0"},
        {-3.0, "network_latency", "⚠ -3.0"},
        {12.6, "unknown", "13"},
        {1000.0, "unknown", "⚠ 1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::MonitorPage::_fmt_metric(c.value, c.key), c.text) << c.value.repr();
    }
}

TEST_F(MonitorPageTest, AnomalyOnlyRefreshesAtOnceAndTheTipCountsTheRows) {
    // Clears the devices already present, because the checks below compare exact row counts.
    get_db().execute("DELETE FROM devices");
    std::int64_t quiet = add_device("正常");
    std::int64_t hot = add_device("过热");
    add_device("无数据");
    add_sample(quiet, Sample{});
    Sample heat;
    heat.cpu_temp = 90;
    add_sample(hot, heat);
    press("应用筛选");
    EXPECT_EQ(rows(tree()).size(), 3u);
    EXPECT_TRUE(tip().starts_with("💡 最后刷新: ")) << tip();
    EXPECT_TRUE(tip().ends_with("  |  显示 3 台设备")) << tip();

    // This switch refreshes the table by itself, unlike the type filter. Only the hot device
    // remains: the one without data has nothing out of band and is left out as well.
    press("只看异常设备");
    auto listed = rows(tree());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().values.at(kDevice), "过热 #" + std::to_string(hot));
    EXPECT_TRUE(tip().ends_with("  |  显示 1 台设备")) << tip();

    // A second press turns the switch off again and brings back all three rows, again without the
    // filter button.
    press("只看异常设备");
    EXPECT_EQ(rows(tree()).size(), 3u);
}

TEST_F(MonitorPageTest, TypeFilterAppliesAtTheNextRefresh) {
    get_db().execute("DELETE FROM devices");
    add_device("服务器一", "在线", "服务器");
    std::int64_t router = add_device("路由器一", "告警", "路由器");
    press("应用筛选");
    tk::Widget combo = find_by_class(frame(), "TCombobox").at(0);
    EXPECT_EQ(tk::Combobox(combo.path()).get(), "全部");
    // Choosing a type changes only the field. The table keeps both rows until the filter button
    // triggers a refresh.
    choose(combo, "路由器");
    EXPECT_EQ(rows(tree()).size(), 2u);  // not yet
    press("应用筛选");
    auto listed = rows(tree());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().values.at(kDevice), "路由器一 #" + std::to_string(router));
}

TEST_F(MonitorPageTest, CollectNowWorksWithTheEngineStopped) {
    ASSERT_FALSE(get_monitor_engine().is_running());
    // Uses the two statuses that collection covers, since the run is expected to write one sample
    // for each such device.
    std::int64_t active = get_db()
                              .query_one(
                                  "SELECT COUNT(*) AS n FROM devices "
                                  "WHERE status IN ('在线', '告警')")
                              ->get_int("n");
    // With no active device the comparison of counts below would hold even if nothing had been
    // collected.
    ASSERT_GT(active, 0);
    std::int64_t before = samples();
    press("🔄 立即采集");
    ASSERT_TRUE(pump_until([&] { return !page().collecting(); }));
    EXPECT_EQ(samples(), before + active);
    // The worker hands the refresh back: the table shows the new samples.
    auto device = get_db().query_one(
        "SELECT device_id, timestamp FROM monitor_data ORDER BY id DESC LIMIT 1");
    std::int64_t id = device->get_int("device_id");
    // The first 16 characters, "2026-01-02 03:04" of "2026-01-02 03:04:05", are what the time
    // column shows.
    std::string stamp = device->get_text("timestamp").substr(0, 16);
    // The end of the run does not mean that the table has been refreshed yet, so this waits for
    // the row itself.
    EXPECT_TRUE(pump_until([&] { return row_of(id)->values.at(kTime) == stamp; }));
    EXPECT_FALSE(get_monitor_engine().is_running());
}

// One collect-now run at a time: a second press while the first runs collects nothing more.
TEST_F(MonitorPageTest, CollectNowRunsOnceAtATime) {
    std::int64_t active = get_db()
                              .query_one(
                                  "SELECT COUNT(*) AS n FROM devices "
                                  "WHERE status IN ('在线', '告警')")
                              ->get_int("n");
    std::int64_t before = samples();
    // Has to exist before the second press, whose refusal is reported only on the console.
    console::Capture capture;
    press("🔄 立即采集");
    press("🔄 立即采集");  // the first run ends only once the Tk thread has seen it end
    EXPECT_TRUE(capture.contains("[监控页面] 上一次立即采集尚未完成"));
    ASSERT_TRUE(pump_until([&] { return !page().collecting(); }));
    // One sample per active device; a second run would have added the same number again.
    EXPECT_EQ(samples(), before + active);
}

// Closing the window while a collect-now run is under way: the run ends before the database
// closes, so none of its writes meets a closed connection.
TEST_F(MonitorPageTest, CloseWhileCollectingJoinsTheRunFirst) {
    std::int64_t before = samples();
    console::Capture capture;
    press("🔄 立即采集");
    // Makes sure the window is closed during a run. Had the run already ended, the checks below
    // would prove nothing about the order of shutdown.
    ASSERT_TRUE(page().collecting());
    // Answers the question asked on closing, so that the handler called next goes through with it.
    dialogs().answers = {true};
    window()._on_window_close();
    EXPECT_FALSE(interp().root_exists());
    EXPECT_FALSE(capture.contains("closed database")) << capture.text();
    EXPECT_FALSE(capture.contains("[监控页面]")) << capture.text();
    // Closing the window has also closed the database, so the count below needs a new instance. It
    // reads what the run had stored before the close.
    DatabaseManager::reset_instance();
    EXPECT_GT(samples(), before);
}

// A refresh whose query fails keeps the rows already shown and says so in the tip line.
TEST_F(MonitorPageTest, FailedRefreshKeepsTheRowsShown) {
    press("应用筛选");
    std::size_t shown = rows(tree()).size();
    // With an empty table the comparison after the failed refresh would hold even if the rows had
    // been cleared.
    ASSERT_GT(shown, 0u);
    // Renaming the table makes the page's query fail while the data stays intact, so the name can
    // be put back and the recovery checked in the same test.
    get_db().execute("ALTER TABLE monitor_data RENAME TO monitor_data_away");
    console::Capture capture;
    press("应用筛选");
    EXPECT_EQ(rows(tree()).size(), shown);
    EXPECT_TRUE(tip().starts_with("❌ 刷新失败: ")) << tip();
    EXPECT_TRUE(capture.contains("[监控页面] 刷新数据失败: ")) << capture.text();
    get_db().execute("ALTER TABLE monitor_data_away RENAME TO monitor_data");
    press("应用筛选");
    EXPECT_TRUE(tip().starts_with("💡 最后刷新: ")) << tip();
}

TEST_F(MonitorPageTest, StartAndStopSetTheBadge) {
    // SetUp has already stopped the engine, yet the badge shows its initial text. The badge
    // follows the buttons and not the engine's state; the initial text has three dots, which the
    // one set by the start button lacks.
    EXPECT_EQ(badge().cget("-text"), "  ● 采集中...");
    EXPECT_EQ(badge().cget("-foreground"), std::string(THEME.fg_green));
    press("🔴 停止采集");
    EXPECT_FALSE(get_monitor_engine().is_running());
    EXPECT_EQ(badge().cget("-text"), "  ● 已停止");
    EXPECT_EQ(badge().cget("-foreground"), std::string(THEME.fg_yellow));

    press("🟢 启动采集");
    EXPECT_TRUE(get_monitor_engine().is_running());
    EXPECT_EQ(badge().cget("-text"), "  ● 采集中");
    EXPECT_EQ(badge().cget("-foreground"), std::string(THEME.fg_green));

    // A start while running changes nothing but the badge text (already set).
    console::Capture capture;
    // The second start must leave the engine running and must not open a dialog.
    press("🟢 启动采集");
    EXPECT_TRUE(get_monitor_engine().is_running());
    EXPECT_EQ(badge().cget("-text"), "  ● 采集中");
    EXPECT_TRUE(dialogs().messages.empty());
}

// After each collection the main window refreshes the page; rows change in place, so the
// operator's selection and scroll position stay.
TEST_F(MonitorPageTest, RefreshAfterCollectionKeepsSelectionAndScrollPosition) {
    for (int i = 0; i < 40; ++i) add_device("设备" + std::to_string(i));
    press("应用筛选");
    auto listed = rows(tree());
    ASSERT_GT(listed.size(), 40u);
    // The item id names the row inside the tree. It stays valid only while refreshes change the
    // row in place; rebuilding the table would lose it and the selection with it.
    const std::string chosen = listed.at(35).item;
    tree().selection_set({chosen});
    tree().see(chosen);
    // Lets Tk finish scrolling and layout, so that the position read next is the final one.
    tk::update();
    std::string view = tree().call({"yview"});
    // yview gives two fractions, the top and the bottom of the visible part. stod stops at the
    // space and so reads the top one.
    ASSERT_GT(std::stod(view), 0.0);  // scrolled down
    // Takes the number after the # of the device cell, for example 41 from "设备35 #41". This relies
    // on the name having no # of its own.
    std::int64_t id = std::stoll(
        listed.at(35).values.at(kDevice).substr(listed.at(35).values.at(kDevice).find('#') + 1));

    Sample heat;
    heat.cpu_temp = 99;
    add_sample(id, heat);
    window()._on_monitor_data_update();
    // The handler does not refresh the page on the spot, so the test pumps events until the new
    // value appears in the same item.
    ASSERT_TRUE(pump_until([&] { return tree().item_values(chosen).at(kCpu) == "⚠ 99.0"; }));
    EXPECT_EQ(tree().item_tags(chosen), std::vector<std::string>{"anomaly"});
    EXPECT_EQ(tree().selection(), std::vector<std::string>{chosen});
    EXPECT_EQ(tree().call({"yview"}), view);

    // A device that leaves the list takes its row along; the others keep theirs.
    get_db().execute("UPDATE devices SET status = '退役' WHERE id = ?", {id - 1});
    // The id is far above the others, so the new device is expected at the end of the list.
    // Together with the retired device, the refresh has to remove one row and add another without
    // touching the selection.
    get_db().execute(
        "INSERT INTO devices (id, name, device_type, status) "
        "VALUES (?, '插入', '服务器', '离线')",
        {100000});
    page().refresh();
    EXPECT_FALSE(row_of(id - 1).has_value());
    EXPECT_EQ(tree().selection(), std::vector<std::string>{chosen});
    EXPECT_EQ(rows(tree()).back().values.at(kDevice), "插入 #100000");
}

TEST_F(MonitorPageTest, NotificationWhileAnotherPageIsShownChangesNothing) {
    std::int64_t id = add_device("后台设备");
    press("应用筛选");
    window().show_page("device");
    add_sample(id, Sample{});
    window()._on_monitor_data_update();
    bool drained = false;
    // A marker queued behind whatever the notification has posted. Once it has run, a refresh
    // would have happened too; without it the check below could pass merely because it came too
    // early.
    tk::post([&] { drained = true; });
    ASSERT_TRUE(pump_until([&] { return drained; }));
    // The sample is already stored, so the dash shows that the hidden table was not refreshed.
    EXPECT_EQ(row_of(id)->values.at(kCpu), "—");
}

TEST_F(MonitorPageTest, ScriptLikeNameIsShownLiterally) {
    const std::string name = "[exec touch x] {";
    // A file of this name left in the working directory would make the last check fail without any
    // script having run.
    fs::remove("x");
    std::int64_t id = add_device(name);
    add_sample(id, Sample{});
    press("应用筛选");
    EXPECT_EQ(row_of(id)->values.at(kDevice), name + " #" + std::to_string(id));
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(MonitorPageTest, RealDevicesShowTheirSourceAndAnOfflineOneItsLastAnswerGreyed) {
    // Stores how a device is collected. A device without such a record appears as "模拟". The
    // assertion inside ends only the lambda, not the test.
    auto collected_by = [](std::int64_t id, sources::Method method) {
        sources::DeviceSource source;
        source.device_id = id;
        source.method = method;
        source.credential_name = "机房";
        ASSERT_TRUE(sources::write_device_source(get_db(), source));
    };
    std::int64_t simulated = add_device("模拟设备", "在线");
    add_sample(simulated, Sample{});
    std::int64_t answering = add_device("在线交换机", "在线");
    collected_by(answering, sources::Method::snmp);
    Sample without_temperature;
    without_temperature.cpu_temp = nullptr;  // the agent has no sensor
    add_sample(answering, without_temperature);
    std::int64_t silent = add_device("离线交换机", "离线");
    collected_by(silent, sources::Method::snmp);
    add_sample(silent, Sample{});
    std::int64_t host = add_device("本机", "在线");
    collected_by(host, sources::Method::host);
    press("应用筛选");

    EXPECT_EQ(row_of(simulated)->values.at(kSource), "模拟");
    EXPECT_EQ(row_of(answering)->values.at(kSource), "SNMP");
    EXPECT_EQ(row_of(answering)->values.at(kCpu), "—");
    EXPECT_EQ(row_of(answering)->tags, std::vector<std::string>{"normal"});
    EXPECT_EQ(row_of(host)->values.at(kSource), "本机");
    EXPECT_EQ(row_of(silent)->values.at(kCpu), "50.0");  // the last sample, greyed
    // The grey tag needs both an offline status and a stored source: offline devices without a
    // source keep the "normal" tag in the tests above.
    EXPECT_EQ(row_of(silent)->tags, std::vector<std::string>{"stale"});
    EXPECT_EQ(tree().call({"tag", "configure", "stale", "-foreground"}),
              std::string(THEME.fg_gray));
    // The tip line names the silent device and gives the time of its last sample to the second,
    // which the table cuts to the minute.
    EXPECT_NE(tip().find("离线交换机 最后应答 2026-01-02 03:04:05"), std::string::npos) << tip();
}

}  // namespace
}  // namespace nimbrel
