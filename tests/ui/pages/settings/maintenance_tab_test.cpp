// The settings tab "维护窗口": a window is added through its form (refused without an end, with
// the form kept open), listed with its scope and schedule, edited, and deleted after a question;
// each change is on record in the operation log.
#include <gtest/gtest.h>

#include "core/alerting/maintenance_windows.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/settings_page.hpp"

namespace nimbrel {
namespace {

// The order must match the tree's columns, as each name is used as an index into a row's values:
// kName is 1, kState is 6. The enum is unscoped so that the names convert to an index without a
// cast.
enum Cell { kId, kName, kScope, kSchedule, kOwner, kReason, kState };

class SettingsMaintenanceTabTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();
        window().show_page("settings");
        // The tab is found by its title, so its position in the notebook may change. The spaces
        // around the title are part of the text compared.
        const auto titles = settings().notebook().tab_texts();
        auto at = std::find(titles.begin(), titles.end(), " 维护窗口 ");
        // Without this stop a missing title would give an index one past the last tab.
        ASSERT_NE(at, titles.end());
        settings().notebook().select(static_cast<int>(at - titles.begin()));
    }
    ui::SettingsPage& settings() {
        return *static_cast<ui::SettingsPage*>(window().page("settings"));
    }
    ui::SettingsMaintenanceTab& tab() { return settings().maintenance_tab(); }
    tk::Widget form() {
        tk::Window window = find_dialog("新增维护窗口");
        return window.empty() ? tk::Widget(find_dialog("编辑维护窗口")) : tk::Widget(window);
    }
    // The tab's own buttons (the credentials tab has buttons of the same names).
    void press(const std::string& text) { invoke(find_by_text(tab().frame(), text)); }
    // The highest id is the latest entry. The result is dereferenced unchecked, so call this only
    // once something has been logged.
    static std::string last_log() {
        return get_db()
            .query_one("SELECT operation_content FROM operation_logs ORDER BY id DESC LIMIT 1")
            ->get_text("operation_content");
    }
};

TEST_F(SettingsMaintenanceTabTest, AWindowIsAddedOnlyWithAnEndEditedAndDeleted) {
    // The two devices differ in type: the switch is picked by name for the first scope, the
    // server's type serves the second. With both present, a stored list of just switch_id shows
    // that only the selected device was taken.
    const std::int64_t switch_id = testing::insert_row(
        "INSERT INTO devices (name, device_type) VALUES ('核心交换机-01', '交换机')");
    testing::insert_row("INSERT INTO devices (name, device_type) VALUES ('服务器-01', '服务器')");
    tab().refresh();
    EXPECT_TRUE(tab().tree().children().empty());

    press("新增");
    ASSERT_FALSE(form().empty());
    set_entry(beside(form(), "名称"), "核心交换机升级");
    choose(beside(form(), "范围"), "指定设备");
    ASSERT_NE(tab().get_form(), nullptr);
    // The tree belongs to the open form, so this reference is used only before the save that
    // closes it.
    const tk::Treeview& devices = tab().get_form()->device_tree();
    // The tree's item ids are not known beforehand, so the row is found by the device name in its
    // second column.
    for (const tk::TreeRow& row : devices.rows()) {
        if (row.values[1] == "核心交换机-01") devices.selection_set({row.item});
    }
    set_entry(beside(form(), "开始时间"), "2026-12-20 01:00:00");
    set_entry(beside(form(), "负责人"), "张工");
    set_entry(beside(form(), "原因"), "固件升级");
    // Everything but the end time is filled in, so the refusal can only be about that field.
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_TRUE(dialogs().saw("校验失败", "维护窗口必须有结束时间"));
    ASSERT_FALSE(form().empty());  // kept open with what was typed
    EXPECT_TRUE(alerting::load_windows(get_db()).empty());

    // Typed without seconds; the list and the reopened form both show it as 05:00:00.
    set_entry(beside(form(), "结束时间"), "2026-12-20 05:00");
    invoke(find_by_text(form(), "💾 保存"));
    ASSERT_TRUE(dialogs().saw("成功", "维护窗口 \"核心交换机升级\" 已保存"));
    EXPECT_TRUE(form().empty());
    ASSERT_EQ(tab().tree().children().size(), 1u);
    std::vector<std::string> cells = tab().tree().item_values(tab().tree().children().front());
    EXPECT_EQ(cells[kName], "核心交换机升级");
    EXPECT_EQ(cells[kScope], "指定设备 1 台");
    EXPECT_EQ(cells[kSchedule], "2026-12-20 01:00:00 至 2026-12-20 05:00:00");
    EXPECT_EQ(cells[kOwner], "张工");
    EXPECT_EQ(cells[kReason], "固件升级");
    std::vector<alerting::MaintenanceWindow> stored = alerting::load_windows(get_db());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].device_ids, (std::vector<std::int64_t>{switch_id}));
    // Only the start of the entry is compared, which leaves the details after the name free to
    // change.
    EXPECT_TRUE(last_log().starts_with("新增维护窗口：核心交换机升级")) << last_log();

    // Edited into a weekly window over every server, across midnight.
    tab().tree().selection_set({tab().tree().children().front()});
    press("编辑");
    ASSERT_FALSE(form().empty());
    EXPECT_EQ(tk::Entry(beside(form(), "名称").path()).get(), "核心交换机升级");
    EXPECT_EQ(tk::Entry(beside(form(), "结束时间").path()).get(), "2026-12-20 05:00:00");
    // The stored device must come back selected, otherwise an edit saved without touching the tree
    // would lose it.
    EXPECT_EQ(tab().get_form()->device_tree().selection().size(), 1u);
    choose(beside(form(), "范围"), "设备类型");
    choose(beside(form(), "设备类型"), "服务器");
    choose(beside(form(), "类型"), "每周");
    invoke(find_by_text(form(), "周六"));
    invoke(find_by_text(form(), "周日"));
    set_entry(beside(form(), "开始时间"), "23:00");
    // The end is earlier than the start, so the window runs into the next day: Saturday 23:00 to
    // Sunday 02:00, three hours. The single-digit hour is shown padded, as 02:00.
    set_entry(beside(form(), "结束时间"), "2:00");
    invoke(find_by_text(form(), "💾 保存"));
    // A form still open means the save was refused, so the failure prints the text of the last
    // dialog.
    ASSERT_TRUE(form().empty()) << (dialogs().last() ? dialogs().last()->text : "");
    cells = tab().tree().item_values(tab().tree().children().front());
    EXPECT_EQ(cells[kScope], "设备类型: 服务器");
    EXPECT_EQ(cells[kSchedule], "每周 周六、周日 23:00-02:00（次日）");
    EXPECT_TRUE(last_log().starts_with("修改维护窗口：核心交换机升级")) << last_log();
    // The first save linked one device to the window. With the scope now a device type, that link
    // must be gone and not linger unused.
    EXPECT_EQ(get_db().query_one("SELECT COUNT(*) AS n FROM maintenance_window_devices")->get_int("n"),
              0);

    // Deleted only once the question is answered yes.
    tab().tree().selection_set({tab().tree().children().front()});
    // A queued "no" must leave the row in place and still selected, as the second press deletes it
    // without selecting again.
    dialogs().answers.push_back(false);
    press("删除");
    EXPECT_TRUE(dialogs().saw("确认删除", "确定删除维护窗口 \"核心交换机升级\" 吗？"));
    EXPECT_EQ(tab().tree().children().size(), 1u);
    dialogs().answers.push_back(true);
    press("删除");
    EXPECT_TRUE(tab().tree().children().empty());
    EXPECT_TRUE(alerting::load_windows(get_db()).empty());
    EXPECT_TRUE(last_log().starts_with("删除维护窗口：核心交换机升级")) << last_log();

    // The deleted row was the only one, so nothing is selected and the button must answer with a
    // hint instead of opening a form.
    press("编辑");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一个维护窗口"));
}

}  // namespace
}  // namespace nimbrel
