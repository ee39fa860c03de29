// An operator's day through the whole window, on a fresh data directory: each step checks
// what the operator would see, then the next step builds on it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "core/monitor_engine.hpp"
#include "database/backup_check.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"
#include "support/workbook.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/pages/diagnosis_page.hpp"
#include "ui/pages/monitor_page.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/pages/stats_page.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

const std::string kName = "旅程-服务器-01";

class OperatorJourneyTest : public testing::UiTest {
  protected:
    void TearDown() override {
        ui::set_restart_requested(false);
        UiTest::TearDown();
    }

    // The rows of the first table on a page whose cells include `text`.
    std::vector<tk::TreeRow> rows_with(const std::string& page, const std::string& text) {
        std::vector<tk::TreeRow> found;
        for (const auto& row : rows(find_tree(page_frame(page)))) {
            for (const auto& cell : row.values) {
                if (cell.find(text) != std::string::npos) {
                    found.push_back(row);
                    break;
                }
            }
        }
        return found;
    }
    std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(OperatorJourneyTest, AnOperatorsDay) {
    get_monitor_engine().stop();  // only the collections the operator asks for
    const std::int64_t heals_before = get_db().get_table_count("heal_logs");

    // Adds a device through the form.
    invoke(find_by_text(page_frame("device"), "＋ 新增设备"));
    tk::Window form = find_dialog("新增设备");
    set_entry(beside(form, "设备名称*"), kName);
    choose(beside(form, "设备类型*"), "服务器");
    set_entry(beside(form, "IP地址"), "10.9.8.7");
    invoke(find_by_text(form, "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "新增设备成功"));
    ASSERT_EQ(rows_with("device", kName).size(), 1u);
    const std::int64_t id =
        get_db().query_one("SELECT id FROM devices WHERE name = ?", {kName})->get_int("id");

    // Collects now: the monitor page shows the device's sample.
    window().show_page("monitor");
    invoke(find_by_text(page_frame("monitor"), "🔄 立即采集"));
    auto* monitor = static_cast<ui::MonitorPage*>(window().page("monitor"));
    ASSERT_TRUE(pump_until([&] { return !monitor->collecting(); }));
    auto sampled = rows_with("monitor", kName + " #" + std::to_string(id));
    ASSERT_EQ(sampled.size(), 1u);
    EXPECT_NE(sampled[0].values.back(), "—");

    // The device then runs hot, as its next sample shows.
    testing::SampleValues hot;
    hot.cpu_temp = 95.0;
    hot.timestamp = local_time::format(local_time::Clock::now() + std::chrono::minutes(1));
    testing::insert_sample(id, hot);

    // Full diagnosis from the menu: the device is found faulty.
    invoke_menu("操作", "全量 AI 诊断");
    auto* diagnosis = static_cast<ui::DiagnosisPage*>(window().page("diagnosis"));
    ASSERT_NE(diagnosis, nullptr);
    ASSERT_TRUE(pump_until([&] { return !diagnosis->diagnosing(); }, std::chrono::seconds(60)));
    auto diagnosed = rows_with("diagnosis", kName);
    ASSERT_EQ(diagnosed.size(), 1u);
    EXPECT_EQ(diagnosed[0].values.at(2), "散热故障");
    EXPECT_EQ(diagnosed[0].values.at(4), "⚠ 有故障");

    // Its finding is on the alarm page; healed from there.
    window().show_page("alarm");
    tk::Treeview alarms = find_tree(page_frame("alarm"));
    std::string alarm_item;
    for (const auto& item : alarms.children()) {
        auto values = alarms.item_values(item);
        if (values.at(1) == kName && values.at(2) == "散热故障") alarm_item = item;
    }
    ASSERT_FALSE(alarm_item.empty());
    const std::string fault_id = alarms.item_values(alarm_item).at(0);
    EXPECT_EQ(alarms.item_values(alarm_item).at(5), "未处理");
    alarms.selection_set({alarm_item});
    invoke(find_by_text(page_frame("alarm"), "🛠️ 触发自愈"));
    ASSERT_TRUE(pump_until([&] { return dialogs().count("自愈完成") == 1; }));
    EXPECT_TRUE(dialogs().last()->text.starts_with("共 1 条故障，自愈成功 "));
    EXPECT_NE(get_db()
                  .query_one("SELECT status FROM fault_records WHERE id = ?", {fault_id})
                  ->get_text("status"),
              "未处理");

    // Another open fault healed from the heal page; its cards count both heals.
    window().show_page("heal");
    dialogs().answers = {true};
    invoke(find_by_text(page_frame("heal"), "⚡ 执行自愈"));
    EXPECT_TRUE(dialogs().count("✅ 自愈成功") + dialogs().count("❌ 自愈失败") == 1);
    const std::int64_t heals = get_db().get_table_count("heal_logs");
    EXPECT_EQ(heals, heals_before + 2);
    EXPECT_EQ(beside(page_frame("heal"), "总操作次数").cget("-text"), std::to_string(heals));

    // The statistics page's heal pie counts them too.
    window().show_page("stats");
    auto* stats = static_cast<ui::StatsPage*>(window().page("stats"));
    const auto* heal_pie = std::get_if<charts::PieChart>(&stats->figure().charts[3].body);
    ASSERT_NE(heal_pie, nullptr);
    double slices = 0;
    for (const auto& slice : heal_pie->slices) slices += slice.value;
    EXPECT_EQ(slices, static_cast<double>(heals));

    // The log page lists the addition, the diagnosis and the heals.
    window().show_page("log");
    EXPECT_FALSE(rows_with("log", kName).empty());
    for (const char* type : {"新增", "诊断", "自愈"}) {
        EXPECT_FALSE(rows_with("log", type).empty()) << type;
    }

    // Exports: the log to CSV, the alarms to a workbook, both read back.
    const std::string csv = base_.file("journey_logs.csv");
    const std::string xlsx = base_.file("journey_faults.xlsx");
    dialogs().file_answers = {csv};
    invoke(find_by_text(page_frame("log"), "📄 导出CSV"));
    ASSERT_TRUE(dialogs().count("导出成功") == 1);
    std::string logs = read_file(csv);
    EXPECT_TRUE(logs.starts_with("\xEF\xBB\xBF"));
    EXPECT_NE(logs.find(kName), std::string::npos);
    dialogs().file_answers = {xlsx};
    invoke_menu("文件", "导出故障记录");
    ASSERT_TRUE(dialogs().count("导出成功") == 2);
    testing::Workbook faults(xlsx);
    EXPECT_EQ(faults.cell_value("A1"), "故障ID");
    bool listed = false;
    for (int row = 2; row < 200 && !listed; ++row) {
        listed = faults.cell_value("B" + std::to_string(row)) == kName;
    }
    EXPECT_TRUE(listed);

    // A backup, then its restore: the program ends to start anew on it.
    const std::string backup = base_.file("journey_backup.db");
    dialogs().file_answers = {backup};
    invoke_menu("文件", "数据库备份");
    ASSERT_TRUE(pump_until([&] { return dialogs().saw("备份成功"); }));
    EXPECT_TRUE(is_nimbrel_database(backup));
    dialogs().answers = {true};
    dialogs().file_answers = {backup};
    invoke_menu("文件", "数据库恢复");
    ASSERT_TRUE(pump_until([&] { return !interp().root_exists(); }));
    EXPECT_TRUE(dialogs().saw("恢复成功", "数据库已恢复，程序将重启以加载新数据"));
    EXPECT_TRUE(ui::restart_requested());
    EXPECT_FALSE(interp().root_exists());

    DatabaseManager::reset_instance();
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM devices WHERE name = ?", {kName})
                  ->get_int("n"),
              1);
}

}  // namespace
}  // namespace nimbrel
