// The settings page: the checks before settings are stored, the checkbox through a new page,
// the level editor and the rule form (and what the alarm engine then sees), backup, restore
// and purge with their dialogs, the purge on its background task, and texts shown literally.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/alarm_engine.hpp"
#include "core/alerting/patrol.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/temp_base.hpp"
#include "support/ui_fixture.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/database_job.hpp"
#include "ui/pages/log_page.hpp"
#include "ui/pages/settings_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// Positions of the cells in one row of the rule list. The tests index a row's values with them, so
// the order here has to follow the list's columns: kId is cell 0, kEnabled cell 6.
enum RuleCell { kId, kName, kMetric, kMin, kMax, kLevel, kEnabled };

// Each test starts on the shown settings page with the monitor engine stopped. The helpers look
// widgets up by visible text or class at every call instead of keeping them, so a row or label the
// page builds anew is found too.
class SettingsPageTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure inside the base SetUp only leaves that function. Without this
        // return the lines below would run with no usable window.
        if (IsSkipped() || HasFatalFailure()) return;
        get_monitor_engine().stop();  // only the samples a test writes itself
        window().show_page("settings");
        // The page counts its tables after it is shown. Waiting here lets a test begin with that
        // finished; the result is not checked, so a timeout does not fail the set-up by itself.
        pump_until([&] { return !page().counting(); });
    }

    // The cast is unchecked: it relies on the window keeping a SettingsPage under the name
    // "settings".
    ui::SettingsPage& page() {
        return *static_cast<ui::SettingsPage*>(window().page("settings"));
    }
    tk::Widget frame() { return page_frame("settings"); }
    tk::Treeview rules() { return find_tree(frame()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }

    // A missing row gives nullopt and an existing row its text, so a test can tell "never written"
    // from "written as empty".
    static std::optional<std::string> stored(const std::string& key) {
        auto row = get_db().query_one(
            "SELECT config_value FROM system_config WHERE config_key = ?", {key});
        if (!row) return std::nullopt;
        return row->get_text("config_value");
    }
    // The result is dereferenced without a check, so the SQL must give a row whose first column is
    // an integer, as SELECT COUNT(*) does even on an empty table.
    static std::int64_t count(const std::string& sql, const Params& params = {}) {
        return get_db().query_one(sql, params)->values().at(0).as_int();
    }
    // The text of the database tab's count label that starts with `caption`.
    std::string count_label(const std::string& caption) {
        // Matching the caption together with ": " keeps a caption that is merely the beginning of
        // a longer one from being taken. With no such label the result is "", which equals no
        // expected text.
        for (const auto& label : find_by_class(frame(), "Label")) {
            std::string text = label.cget("-text");
            if (text.starts_with(caption + ": ")) return text;
        }
        return "";
    }
    // The rule list's row whose name cell is `name`.
    std::string rule_item(const std::string& name) {
        // The first row of that name wins, so a test should use a name that is unique in the list.
        // A miss is reported with ADD_FAILURE because the fatal gtest macros cannot be used in a
        // function that returns a value.
        for (const auto& row : rules().rows()) {
            if (row.values[kName] == name) return row.item;
        }
        ADD_FAILURE() << "no rule " << name;
        return "";
    }
    // The rule is enabled, at level 一般, and goes straight into the table: the page's list shows it
    // only after a reload. The returned number serves as the rule's id.
    std::int64_t add_rule(const std::string& name, const std::string& metric, double min,
                          double max) {
        return testing::insert_row(
            "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
            "alarm_level, is_enabled) VALUES (?, ?, ?, ?, '一般', 1)",
            {name, metric, min, max});
    }
};

TEST_F(SettingsPageTest, SettingsAreCheckedBeforeTheyAreStored) {
    struct Case {
        std::string interval, retention;
        std::string field;  // named by the warning
    };
    // Each case has one bad field beside a good one, so the warning can name only that field.
    // "nan" and "inf" matter because they parse as floating-point numbers, and NaN makes every
    // ordering comparison false, so a plain "below minimum or above maximum" check would let it
    // through.
    const std::vector<Case> cases{
        {"abc", "30", "数据采集间隔"}, {"", "30", "数据采集间隔"},
        {"-3", "30", "数据采集间隔"},  {"nan", "30", "数据采集间隔"},
        {"0", "30", "数据采集间隔"},   {"inf", "30", "数据采集间隔"},
        {"3601", "30", "数据采集间隔"}, {"1e300", "30", "数据采集间隔"},
        {"5", "abc", "监控数据保留天数"}, {"5", "", "监控数据保留天数"},
        {"5", "-3", "监控数据保留天数"},  {"5", "nan", "监控数据保留天数"},
        {"5", "0", "监控数据保留天数"},   {"5", "1.5", "监控数据保留天数"},
    };
    // 7 is an interval that no case enters. If a refused save still reached the engine, its
    // interval would no longer read 7.
    get_monitor_engine().set_interval(7.0);
    // Takes all columns of all rows, in id order, so that an added row or any altered column shows
    // in the comparison and not just a changed value of the two settings.
    auto config = [] {
        std::vector<std::vector<Value>> values;
        for (const Row& row : get_db().query("SELECT * FROM system_config ORDER BY id")) {
            values.push_back(row.values());
        }
        return values;
    };
    auto before = config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval + " / " + c.retention);
        set_entry(beside(frame(), "数据采集间隔:"), c.interval);
        set_entry(beside(frame(), "监控数据保留天数:"), c.retention);
        // Cleared for each case, so the one message counted below comes from this press. That
        // count is an ASSERT because messages[0] is read right after it.
        dialogs().clear();
        press("💾 保存设置");
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().messages[0].title, "校验失败");
        EXPECT_NE(dialogs().messages[0].text.find(c.field), std::string::npos);
        EXPECT_EQ(config(), before);
        EXPECT_EQ(get_monitor_engine().get_interval(), 7.0);
    }
}

// The stored text and the running interval may differ: "0.5" is accepted and stored as typed,
// while the engine reports 1.0. The retention is typed as " 7 " and stored as "7", so surrounding
// blanks are dropped before storing.
TEST_F(SettingsPageTest, HalfASecondIsStoredAndRunsAtOne) {
    set_entry(beside(frame(), "数据采集间隔:"), "0.5");
    set_entry(beside(frame(), "监控数据保留天数:"), " 7 ");
    press("💾 保存设置");
    EXPECT_TRUE(dialogs().saw("成功", "设置已保存并生效"));
    EXPECT_EQ(stored("collect_interval"), "0.5");
    EXPECT_EQ(stored("data_retention"), "7");
    EXPECT_EQ(get_monitor_engine().get_interval(), 1.0);
    EXPECT_TRUE(find_all_by_text(frame(), "✅ 设置已保存").size() == 1);
}

// The trigger fires on INSERT, which includes an upsert or INSERT OR REPLACE but not a plain
// UPDATE. The save must therefore write this key through some form of insert to meet the refusal.
// One failed key is enough to keep back both the success dialog and the saved mark.
TEST_F(SettingsPageTest, AFailedWriteNamesTheSettingAndIsNoSuccess) {
    // A trigger refuses one key: the other two writes succeed.
    get_db().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON system_config WHEN NEW.config_key = "
        "'data_retention' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    console::Capture quiet;
    press("💾 保存设置");
    EXPECT_EQ(dialogs().count("成功"), 0);
    ASSERT_EQ(dialogs().count("失败"), 1);
    EXPECT_NE(dialogs().last()->text.find("监控数据保留天数"), std::string::npos);
    EXPECT_TRUE(find_all_by_text(frame(), "✅ 设置已保存").empty());
}

TEST_F(SettingsPageTest, TheCheckboxGoesRoundThroughANewPage) {
    // Reads the state where Tk keeps it: the checkbox names its Tcl variable in -variable, and
    // that variable holds "1" when ticked.
    auto ticked_on = [&](const tk::Widget& top) {
        tk::Widget box = find_by_text(top, "对自动巡检发现的故障自动执行一次自愈操作");
        return interp().get_var(box.cget("-variable")) == "1";
    };
    // The box has to start ticked, since the invoke below toggles it; from an unticked start the
    // save would store "1".
    ASSERT_TRUE(ticked_on(frame()));
    invoke(find_by_text(frame(), "对自动巡检发现的故障自动执行一次自愈操作"));
    press("💾 保存设置");
    EXPECT_EQ(stored("auto_heal_enabled"), "0");

    // A second page built in the same content frame has to take its values from the database. The
    // lookups start at its own frame, so they cannot hit the widgets of the first page, which
    // still exists.
    ui::SettingsPage fresh(window().get_content_frame());
    EXPECT_FALSE(ticked_on(fresh.get_frame()));
    EXPECT_EQ(tk::Entry(beside(fresh.get_frame(), "数据采集间隔:").path()).get(),
              stored("collect_interval"));
}

// The switch shows what the patrol does with the stored value, a missing or unreadable one too.
TEST_F(SettingsPageTest, TheAutomaticHealSwitchShowsWhatThePatrolReads) {
    auto ticked_on = [&](const tk::Widget& top) {
        tk::Widget box = find_by_text(top, "对自动巡检发现的故障自动执行一次自愈操作");
        return interp().get_var(box.cget("-variable")) == "1";
    };
    // Four states of the row: missing, "1", "0" and a text that is neither. Only "1" may tick the
    // box, because nullopt == "1" is false as well.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("1"),
          std::optional<std::string>("0"), std::optional<std::string>("是")}) {
        SCOPED_TRACE(value.value_or("(no row)"));
        // Removes what the round before left; for the missing value this removal is itself the
        // state under test.
        get_db().execute("DELETE FROM system_config WHERE config_key = 'auto_heal_enabled'");
        if (value) {
            get_db().execute(
                "INSERT INTO system_config (config_key, config_value) "
                "VALUES ('auto_heal_enabled', ?)",
                {*value});
        }
        ui::SettingsPage fresh(window().get_content_frame());
        // This line ties the page to the patrol's own reader, the next one fixes the value. With
        // the first alone, both could be wrong in the same way and still agree.
        EXPECT_EQ(ticked_on(fresh.get_frame()), read_patrol_settings(get_db()).auto_heal);
        EXPECT_EQ(ticked_on(fresh.get_frame()), value == "1");
    }
}

// Covers the press with nothing selected first, which must give the hint and no success, and then
// one level applied to two selected rules at once.
TEST_F(SettingsPageTest, LevelEditorNeedsASelectionAndReloads) {
    press("💾 保存阈值");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择要修改的规则"));
    EXPECT_EQ(dialogs().count("成功"), 0);

    std::vector<std::string> items = rules().children();
    ASSERT_GE(items.size(), 2u);
    // The selection takes the tree's item names, not rule ids; the ids are in cell kId.
    rules().selection_set({items[0], items[1]});
    // The first combobox found in the page's frame is the level chooser, so a combobox placed
    // before it in the widget tree would break this lookup.
    choose(find_by_class(frame(), "TCombobox").at(0), "紧急");
    press("💾 保存阈值");
    EXPECT_TRUE(dialogs().saw("成功", "阈值级别已更新（已选中的规则）"));
    // The rows are asked for again because saving reloads the list, and item names from before it
    // may be gone. Rows 0 and 1 are expected to be the same two rules as before.
    EXPECT_EQ(count("SELECT COUNT(*) FROM alarm_rules WHERE alarm_level = '紧急' AND id IN (?, ?)",
                    {rules().item_values(rules().children()[0])[kId],
                     rules().item_values(rules().children()[1])[kId]}),
              2);
    // The list shows what is stored.
    for (const auto& row : rules().rows()) {
        auto level = get_db().query_one("SELECT alarm_level FROM alarm_rules WHERE id = ?",
                                        {row.values[kId]});
        EXPECT_EQ(row.values[kLevel], level->get_text("alarm_level"));
    }
}

TEST_F(SettingsPageTest, RuleFormChecksStoresAndTheEngineFollows) {
    // Brackets, a dollar sign and an unbalanced brace all mean something to Tcl. If the name were
    // ever evaluated as script, the bracketed part would create a file named x, which the last
    // check of this test looks for.
    const std::string name = "[exec touch x] $y {";
    std::int64_t rule = add_rule(name, "cpu_temp", 10.0, 80.0);
    // With all other rules off, each alarm counted below can come from this rule alone.
    get_db().execute("UPDATE alarm_rules SET is_enabled = 0 WHERE id <> ?", {rule});
    // The rule was written past the page, so the list has to be reloaded before its row can be
    // found.
    press("🔄 重新加载");
    rules().selection_set({rule_item(name)});
    EXPECT_EQ(rules().item_values(rule_item(name))[kMin], "10.0");

    press("✏️ 编辑规则");
    ui::RuleDialog* form = page().get_rule_dialog();
    ASSERT_NE(form, nullptr);
    tk::Widget dialog = form->get_dialog();
    find_by_text(dialog, name);  // the name as typed, not run

    struct Case {
        std::string min, max, warning;
    };
    // The second upper bound is the digit 8 followed by the letter O, so a parser that stops at
    // the first bad character and keeps 8 would not give this warning. 80 and 80 shows that equal
    // bounds are refused too.
    const std::vector<Case> refused{
        {"abc", "80", "下限必须是数字（留空表示不设下限）"},
        {"10", "8O", "上限必须是数字（留空表示不设上限）"},
        {"80", "80", "下限必须小于上限"},
        {"90", "80", "下限必须小于上限"},
    };
    // A refusal leaves the form open, which lets the same dialog serve each round and the valid
    // save further down.
    for (const Case& c : refused) {
        dialogs().clear();
        set_entry(beside(dialog, "下限:"), c.min);
        set_entry(beside(dialog, "上限:"), c.max);
        invoke(find_by_text(dialog, "💾 保存"));
        EXPECT_TRUE(dialogs().saw("校验失败", c.warning)) << c.min << " " << c.max;
        EXPECT_TRUE(form->is_open());
    }

    // A sample at 85 °C: above the old upper bound, inside the new one.
    std::int64_t device =
        *get_db().query_one("SELECT MIN(id) AS id FROM devices")->values().at(0).opt_int();
    testing::SampleValues hot;
    hot.cpu_temp = 85.0;
    // A date far ahead keeps this sample later than the ones the database already holds for the
    // device.
    hot.timestamp = "2099-01-01 00:00:00";
    testing::insert_sample(device, hot);
    // This engine reads the rule as it stands before the edit: 85 is above 80, so there is one
    // alarm. It is kept until after the save to show the same sample judged by the new bounds.
    AlarmEngine engine;
    ASSERT_EQ(engine.check_device(device).size(), 1u);

    dialogs().clear();
    // An empty lower bound means no bound: it is stored as NULL and listed as "—". The upper bound
    // loses its blanks and is stored as 90.5.
    set_entry(beside(dialog, "下限:"), "");
    set_entry(beside(dialog, "上限:"), " 90.5 ");
    choose(find_by_class(dialog, "TCombobox").at(0), "严重");
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功"));
    EXPECT_FALSE(form->is_open());

    auto stored_rule = get_db().query_one("SELECT * FROM alarm_rules WHERE id = ?", {rule});
    EXPECT_TRUE((*stored_rule)["threshold_min"].is_null());
    EXPECT_EQ(stored_rule->get_real("threshold_max"), 90.5);
    EXPECT_EQ(stored_rule->get_text("alarm_level"), "严重");
    // The newest row by id is the entry of this save, as nothing else has written to the log
    // since.
    auto entry = get_db().query_one("SELECT * FROM operation_logs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(entry->get_text("operation_type"), "配置");
    EXPECT_NE(entry->get_text("operation_content").find(name), std::string::npos);

    std::vector<std::string> cells = rules().item_values(rule_item(name));
    EXPECT_EQ(cells[kMin], "—");
    EXPECT_EQ(cells[kMax], "90.5");
    EXPECT_EQ(cells[kLevel], "严重");
    // The engine is local to this test and keeps its rules cached, so it has to be told to read
    // them again. With the stored bound of 90.5 the sample at 85 raises nothing.
    engine.invalidate_cache();
    EXPECT_TRUE(engine.check_device(device).empty());
    EXPECT_FALSE(fs::exists("x"));
}

// The form pointer stays null until a form has been opened, so null here shows that the press
// stopped at the hint.
TEST_F(SettingsPageTest, RuleFormNeedsASelection) {
    press("✏️ 编辑规则");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择要编辑的规则"));
    EXPECT_EQ(page().get_rule_dialog(), nullptr);
}

TEST_F(SettingsPageTest, CancelledDialogsChangeNothing) {
    struct Case {
        std::string button;
        std::deque<bool> answers;
        std::string first_box;  // the question asked first, or "" for a file dialog
        std::size_t file_dialogs;
    };
    // The restore appears twice because it can be left at two points. With the answer false it
    // ends at the question: one message, no file dialog. With true it goes on to the file dialog,
    // which is then cancelled: one message, one file dialog.
    const std::vector<Case> cases{
        {"💾 立即备份数据库", {}, "", 1},
        {"📤 从备份恢复", {false}, "警告", 0},
        {"📤 从备份恢复", {true}, "警告", 1},  // then the file dialog is cancelled
        {"🗑️ 清理过期监控数据", {false}, "确认清理", 0},
    };
    // A sample this old is one that a purge would remove. Without it, an unchanged count could not
    // show that the cancelled purge deleted nothing.
    testing::SampleValues old;
    old.timestamp = "2000-01-01 00:00:00";
    testing::insert_sample(1, old);
    auto samples = [] { return count("SELECT COUNT(*) FROM monitor_data"); };
    std::int64_t before = samples();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        dialogs().clear();
        dialogs().answers = c.answers;
        // nullopt is a file dialog closed without a choice.
        dialogs().file_answers = {std::nullopt};
        press(c.button);
        EXPECT_FALSE(page().purging());
        std::size_t questions = c.first_box.empty() ? 0 : 1;
        // Checked before messages[0] is read, so a missing question fails here instead of indexing
        // an empty list.
        ASSERT_EQ(dialogs().messages.size(), questions);
        if (questions) {
            EXPECT_EQ(dialogs().messages[0].title, c.first_box);
        }
        // The backup asks through a save dialog and the restore through an open dialog; the sum
        // lets one number per case cover both.
        EXPECT_EQ(dialogs().saves.size() + dialogs().opens.size(), c.file_dialogs);
        EXPECT_EQ(samples(), before);
        EXPECT_TRUE(interp().root_exists());
    }
}

TEST_F(SettingsPageTest, BackupWritesACopyAndRestoreRefusesForeignFiles) {
    std::string copy = base_.file("备份.db");
    dialogs().file_answers = {copy};
    press("💾 立即备份数据库");
    // purging() is true while a backup runs too, not just a purge, so it is the condition to wait
    // on here.
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_EQ(dialogs().saves.at(0).title, "备份数据库");
    EXPECT_EQ(dialogs().saves.at(0).initial_file,
              "datacenter_backup_" +
                  local_time::format(local_time::Clock::now(), "%Y%m%d") + ".db");
    EXPECT_TRUE(dialogs().saw("备份成功", "已备份到：\n" + copy));
    EXPECT_TRUE(fs::exists(copy));

    std::string foreign = base_.file("foreign.db");
    // The stream is a temporary, destroyed at the end of the statement. The text is therefore
    // flushed and the file closed before the restore opens it.
    std::ofstream(foreign) << "not a database";
    dialogs().answers = {true};
    dialogs().file_answers = {foreign};
    console::Capture quiet;
    press("📤 从备份恢复");
    EXPECT_TRUE(dialogs().saw("恢复失败", "恢复过程出错"));
    // A failed restore has to leave the application running with its window.
    EXPECT_TRUE(interp().root_exists());
}

// The two roll-up retentions beside the samples' one: checked, then stored.
TEST_F(SettingsPageTest, RollupRetentionsAreCheckedAndStored) {
    struct Case {
        std::string minute, hour;
        std::string field;  // named by the warning; empty: stored
    };
    // The valid case comes last because the refused ones expect no row for the minute key. "90"
    // with "1.5" also shows that a save is all or nothing: the minute value is valid, yet it is
    // not stored when the hour value is refused.
    for (const Case& c : {Case{"0", "730", "分钟汇总保留天数"}, Case{"abc", "730", "分钟汇总保留天数"},
                          Case{"90", "1.5", "小时汇总保留天数"}, Case{"90", "", "小时汇总保留天数"},
                          Case{" 60 ", "365", ""}}) {
        SCOPED_TRACE(c.minute + " / " + c.hour);
        // Both sample settings are set to valid values, so a warning can only concern the roll-up
        // fields.
        set_entry(beside(frame(), "数据采集间隔:"), "5");
        set_entry(beside(frame(), "监控数据保留天数:"), "30");
        set_entry(beside(frame(), "分钟汇总保留天数:"), c.minute);
        set_entry(beside(frame(), "小时汇总保留天数:"), c.hour);
        dialogs().clear();
        press("💾 保存设置");
        ASSERT_EQ(dialogs().messages.size(), 1u);
        if (c.field.empty()) {
            EXPECT_TRUE(dialogs().saw("成功", "设置已保存并生效"));
        } else {
            EXPECT_EQ(dialogs().messages[0].title, "校验失败");
            EXPECT_NE(dialogs().messages[0].text.find(c.field), std::string::npos);
            EXPECT_EQ(stored("rollup_minute_retention"), std::nullopt);
        }
    }
    EXPECT_EQ(stored("rollup_minute_retention"), "60");
    EXPECT_EQ(stored("rollup_hour_retention"), "365");
}

// The patrol's switch and counts: shown with the defaults it runs by, checked, stored.
TEST_F(SettingsPageTest, PatrolSettingsAreCheckedAndStored) {
    // Nothing has been saved yet, so these are the defaults; the refused cases below confirm that
    // the key for the first has no row.
    EXPECT_EQ(tk::Entry(beside(frame(), "越限确认轮数:").path()).get(), "4");
    EXPECT_EQ(tk::Entry(beside(frame(), "恢复确认轮数:").path()).get(), "3");
    struct Case {
        std::string pending, recovery;
        std::string field;  // named by the warning; empty: stored
    };
    for (const Case& c : {Case{"0", "3", "越限确认轮数"}, Case{"101", "3", "越限确认轮数"},
                          Case{"4", "x", "恢复确认轮数"}, Case{"5", "2", ""}}) {
        SCOPED_TRACE(c.pending + " / " + c.recovery);
        set_entry(beside(frame(), "越限确认轮数:"), c.pending);
        set_entry(beside(frame(), "恢复确认轮数:"), c.recovery);
        // Toggled once, just before the valid save. The "1" stored at the end thus means that the
        // switch was off by default; toggling it in each of the four rounds would bring it back to
        // off.
        if (c.field.empty()) invoke(find_by_text(frame(), "每轮采集后自动检查告警规则与诊断规则"));
        dialogs().clear();
        press("💾 保存设置");
        ASSERT_EQ(dialogs().messages.size(), 1u);
        if (c.field.empty()) {
            EXPECT_TRUE(dialogs().saw("成功", "设置已保存并生效"));
        } else {
            EXPECT_EQ(dialogs().messages[0].title, "校验失败");
            EXPECT_NE(dialogs().messages[0].text.find(c.field), std::string::npos);
            EXPECT_EQ(stored("patrol_pending_cycles"), std::nullopt);
        }
    }
    EXPECT_EQ(stored("auto_patrol_enabled"), "1");
    EXPECT_EQ(stored("patrol_pending_cycles"), "5");
    EXPECT_EQ(stored("patrol_recovery_cycles"), "2");
}

// Next to the retentions: the bytes a sample costs on this database and the growth a day.
TEST_F(SettingsPageTest, TheCostOfASampleAndTheGrowthADayAreShown) {
    // With no samples there is nothing to derive a cost from, so the page must show its own text
    // for that instead of a number.
    get_db().execute("DELETE FROM monitor_data");
    page().refresh();
    ASSERT_TRUE(pump_until([&] { return !page().counting(); }));
    EXPECT_EQ(page().cost_text(), "暂无监控数据，无法估算存储增长");
    for (int i = 0; i < 2000; ++i) testing::insert_sample(1);
    page().refresh();
    // The cost text is renewed by the same count in the background as the labels, so it may be
    // read only after counting has ended.
    ASSERT_TRUE(pump_until([&] { return !page().counting(); }));
    const std::string text = page().cost_text();
    EXPECT_TRUE(text.starts_with("本库每条监控数据约 ")) << text;
    EXPECT_NE(text.find("预计每天增长约 "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" MB")) << text;
    const std::string_view lead = "预计每天增长约 ";
    std::size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos);
    // The offset is in bytes, as is lead.size(), so it lands right behind the UTF-8 caption.
    // std::stod then reads the number and stops at the " MB" after it.
    EXPECT_GT(std::stod(text.substr(at + lead.size())), 0.0) << text;
}

TEST_F(SettingsPageTest, PurgeRunsOnItsTaskAndCountsWhatWent) {
    std::int64_t device =
        *get_db().query_one("SELECT MIN(id) AS id FROM devices")->values().at(0).opt_int();
    get_db().execute("DELETE FROM monitor_data");
    // 25,000 samples over three steps of the purge; 15,000 of them old.
    std::vector<Params> rows;
    // i % 5 gives 0, 1 and 2 for old rows, 3 and 4 for new ones: three fifths of 25,000 are 15,000
    // old, and 10,000 stay. Old and new rows alternate through the table, so a purge that simply
    // took the first rows would leave the wrong ones.
    for (int i = 0; i < 25'000; ++i) {
        rows.push_back({device, i % 5 < 3 ? "2000-01-01 00:00:00" : "2099-01-01 00:00:00"});
    }
    get_db().execute_many("INSERT INTO monitor_data (device_id, timestamp) VALUES (?, ?)", rows);
    page().refresh();
    ASSERT_TRUE(pump_until([&] { return count_label("监控记录") == "监控记录: 25000"; }));

    set_entry(beside(frame(), "监控数据保留天数:"), "abc");  // not a number: 30 days
    dialogs().answers = {true};
    press("🗑️ 清理过期监控数据");
    EXPECT_TRUE(dialogs().saw("确认清理", "确定要清理 30 天之前的监控数据吗？"));
    // Nothing has waited on the event loop since the press, so the run must still be open here;
    // the disabled buttons are checked in that span.
    ASSERT_TRUE(page().purging());
    // All three jobs of the tab are locked, not just the one that runs. Tk's "instate disabled"
    // answers "1" when the widget is in that state.
    for (const char* text : {"💾 立即备份数据库", "📤 从备份恢复", "🗑️ 清理过期监控数据"}) {
        EXPECT_EQ(tk::Button(find_by_text(frame(), text).path()).call({"instate", "disabled"}),
                  "1")
            << text;
    }
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_TRUE(dialogs().saw("清理完成", "已清理 15000 条过期监控数据"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_data"), 10'000);
    EXPECT_FALSE(find_all_by_text(frame(), "✅ 已清理 15000 条过期监控数据").empty());
    EXPECT_EQ(tk::Button(find_by_text(frame(), "🗑️ 清理过期监控数据").path())
                  .call({"instate", "disabled"}),
              "0");
    // The counts are read again after the purge, in the background, so the label changes some time
    // after purging() has turned false.
    EXPECT_TRUE(pump_until([&] { return count_label("监控记录") == "监控记录: 10000"; }));
}

TEST_F(SettingsPageTest, ClosingCancelsThePurge) {
    std::int64_t device =
        *get_db().query_one("SELECT MIN(id) AS id FROM devices")->values().at(0).opt_int();
    // The number of rows makes the purge long enough to be caught in the middle. Going by the
    // three steps for 25,000 rows, 200,000 take around twenty.
    std::vector<Params> rows(200'000, Params{device, "2000-01-01 00:00:00"});
    get_db().execute_many("INSERT INTO monitor_data (device_id, timestamp) VALUES (?, ?)", rows);
    dialogs().answers = {true};
    press("🗑️ 清理过期监控数据");
    ASSERT_TRUE(page().purging());
    // What the close sequence does before the database closes.
    ui::BackgroundTask::cancel_all();
    EXPECT_FALSE(page().purging());
    // Handles whatever was queued before the cancel. A completion that still got through would
    // show its dialog here.
    pump();
    EXPECT_EQ(dialogs().count("清理完成"), 0);  // nothing the run posted runs any more
    // Some old rows must be left, which proves that the purge was cut short and had not simply
    // finished before the cancel.
    EXPECT_GT(count("SELECT COUNT(*) FROM monitor_data WHERE timestamp LIKE '2000-%'"), 0);
}

TEST_F(SettingsPageTest, TheSavedMarkGoesAtTheNextEdit) {
    struct Case {
        std::string what;
        std::function<void()> edit;
    };
    const std::vector<Case> cases{
        {"interval", [&] { set_entry(beside(frame(), "数据采集间隔:"), "10"); }},
        {"retention", [&] { set_entry(beside(frame(), "监控数据保留天数:"), "7"); }},
        {"switch", [&] { invoke(find_by_text(frame(), "对自动巡检发现的故障自动执行一次自愈操作")); }},
    };
    // Each round saves again first, which brings the mark back, so that its disappearance can be
    // put down to this one edit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        press("💾 保存设置");
        ASSERT_EQ(find_all_by_text(frame(), "✅ 设置已保存").size(), 1u);
        c.edit();
        EXPECT_TRUE(find_all_by_text(frame(), "✅ 设置已保存").empty());
    }
}

TEST_F(SettingsPageTest, ChangesAreOnRecordInTheOperationLog) {
    // The newest entry by id, as type, content and operator. The row is dereferenced unchecked, so
    // something must have been logged before the call.
    auto last_entry = [] {
        auto row = get_db().query_one(
            "SELECT operation_type, operation_content, operator FROM operation_logs "
            "ORDER BY id DESC LIMIT 1");
        return std::vector<std::string>{row->get_text("operation_type"),
                                        row->get_text("operation_content"),
                                        row->get_text("operator")};
    };
    // The levels: each selected rule with its old and new level.
    get_db().execute("UPDATE alarm_rules SET alarm_level = '一般'");
    press("🔄 重新加载");
    std::vector<std::string> items = rules().children();
    ASSERT_GE(items.size(), 2u);
    rules().selection_set({items[0], items[1]});
    choose(find_by_class(frame(), "TCombobox").at(0), "紧急");
    // Names and ids are taken before the save because the reload after it may replace the items
    // these names refer to.
    std::vector<std::string> first = rules().item_values(items[0]);
    std::vector<std::string> second = rules().item_values(items[1]);
    press("💾 保存阈值");
    EXPECT_EQ(last_entry(),
              (std::vector<std::string>{
                  "配置",
                  fmt::format("修改告警级别：{}（ID={}）一般 → 紧急；{}（ID={}）一般 → 紧急",
                              first[kName], first[kId], second[kName], second[kId]),
                  "管理员"}));

    // The collection settings: what changed, old → new; a save that changes nothing says so.
    set_entry(beside(frame(), "数据采集间隔:"), "5");
    set_entry(beside(frame(), "监控数据保留天数:"), "30");
    // This save fixes the starting point at 5 seconds and 30 days. The next entry can then be
    // expected to read "5 → 10" whatever values the database began with.
    press("💾 保存设置");
    set_entry(beside(frame(), "数据采集间隔:"), "10");
    invoke(find_by_text(frame(), "对自动巡检发现的故障自动执行一次自愈操作"));
    // The entry lists the interval and the switch, the two settings that changed; the retention,
    // still 30, is left out.
    press("💾 保存设置");
    EXPECT_EQ(last_entry(),
              (std::vector<std::string>{
                  "配置", "保存采集设置：数据采集间隔 5 → 10 秒，启用自动自愈 是 → 否", "管理员"}));
    press("💾 保存设置");
    EXPECT_EQ(last_entry(), (std::vector<std::string>{"配置", "保存采集设置：无变更", "管理员"}));

    // The purge: its count.
    testing::SampleValues old;
    old.timestamp = "2000-01-01 00:00:00";
    for (int i = 0; i < 3; ++i) testing::insert_sample(1, old);
    // The 7 is typed but not saved, and the last stored retention is 30. The entry's "7 天"
    // therefore shows that the purge goes by the field on the page, not by the stored setting.
    set_entry(beside(frame(), "监控数据保留天数:"), "7");
    dialogs().answers = {true};
    press("🗑️ 清理过期监控数据");
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_EQ(last_entry(), (std::vector<std::string>{
                                "删除", "清理 7 天之前的监控数据，已删除 3 条", "管理员"}));
}

// A backup runs as a database job: the press returns at once with the progress on the page, and
// the copy it leaves is a whole database.
TEST_F(SettingsPageTest, BackupRunsOffTheWindowWithItsProgress) {
    std::string copy = base_.file("copy.db");
    dialogs().file_answers = {copy};
    press("💾 立即备份数据库");
    // Still running right after the press, which shows that the press did not wait for the copy.
    ASSERT_TRUE(page().purging());
    EXPECT_FALSE(find_all_by_text(frame(), "正在备份数据库…").empty());
    // Its end is told through the event loop, not yet handled: the copy itself may already be
    // whole on a busy machine, so only what the window has shown is certain here.
    EXPECT_FALSE(dialogs().saw("备份成功"));
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_TRUE(dialogs().saw("备份成功", "已备份到：\n" + copy));
    // No file with the .partial suffix may be left beside the finished copy.
    EXPECT_FALSE(fs::exists(copy + ".partial"));
    // Opens the copy as a database of its own. SQLite's integrity_check answers a single "ok" for
    // a sound file, and the equal row counts show that the tables came along whole.
    DatabaseManager backup(copy);
    EXPECT_EQ(backup.query_one("PRAGMA integrity_check")->values().at(0).as_text(), "ok");
    EXPECT_EQ(backup.get_table_count("devices"), get_db().get_table_count("devices"));
    EXPECT_EQ(backup.get_table_count("monitor_data"), get_db().get_table_count("monitor_data"));
}

// One database job at a time, whichever place starts it: while it runs the other places show
// their buttons and menu entries disabled, and calling the pages' actions shows only "提示".
TEST_F(SettingsPageTest, WhileADatabaseJobRunsEveryOtherOneIsRefused) {
    // Shows the log page once so that it exists when its pointer is taken, then returns to the
    // page whose buttons are pressed.
    window().show_page("log");
    window().show_page("settings");
    auto& log = *static_cast<ui::LogPage*>(window().page("log"));
    // The -menu option of the bar's entry 0 is the path of the file menu. Entries 3 and 4 are
    // looked up by position below, so an entry inserted before them would shift the check.
    tk::Menu file(window().get_menu_bar().entry_cget(0, "-menu"));
    auto disabled = [&](const std::string& page, const std::string& text) {
        tk::Button button(find_by_text(page_frame(page), text).path());
        return button.call({"instate", "disabled"}) == "1";
    };
    auto everything_disabled = [&](bool expected) {
        for (const char* text : {"💾 立即备份数据库", "📤 从备份恢复", "🗑️ 清理过期监控数据"}) {
            EXPECT_EQ(disabled("settings", text), expected) << text;
        }
        EXPECT_EQ(disabled("log", "🧹 清理30天前日志"), expected);
        for (int entry : {3, 4}) {
            EXPECT_EQ(file.entry_cget(entry, "-state"), expected ? "disabled" : "normal") << entry;
        }
    };
    struct Start {
        std::string job;
        std::function<void()> start;
    };
    // The name is what DatabaseJob::current() must return. The backup is started from both the
    // button and the menu, and both have to run as the same job.
    const std::vector<Start> starts{
        {"数据库备份", [&] { press("💾 立即备份数据库"); }},
        {"数据库备份", [&] { invoke_menu("文件", "数据库备份"); }},
        {"清理过期监控数据", [&] { press("🗑️ 清理过期监控数据"); }},
        {"清理操作日志", [&] { log._on_clean_old(); }},
    };
    // The handlers are called directly because Tk ignores an invoke on a disabled button. This
    // reaches the refusal inside the actions themselves, behind the disabled controls.
    const std::vector<std::function<void()>> refused{
        [&] { page()._backup_db(); },
        [&] { page()._restore_db(); },
        [&] { page()._clean_old_data(); },
        [&] { log._on_clean_old(); },
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.job);
        dialogs().clear();
        dialogs().answers = {true};
        dialogs().file_answers = {base_.file("copy.db")};
        start.start();
        ASSERT_EQ(ui::DatabaseJob::current(), start.job);
        everything_disabled(true);
        // A job's end is handled by the event loop, which this loop does not wait on, so the job
        // still counts as running for all four calls. A call made for the same job that is running
        // is refused like the others.
        for (std::size_t i = 0; i < refused.size(); ++i) {
            dialogs().clear();
            refused[i]();
            ASSERT_EQ(dialogs().messages.size(), 1u) << i;
            EXPECT_EQ(dialogs().messages[0].title, "提示");
            EXPECT_EQ(dialogs().messages[0].text, start.job + "正在进行中，请等待完成后再试");
            EXPECT_TRUE(dialogs().saves.empty() && dialogs().opens.empty());
        }
        // The job must be over before the next round, or that round's start would itself be
        // refused.
        ASSERT_TRUE(pump_until([&] { return !ui::DatabaseJob::current(); }));
        everything_disabled(false);
    }
}

TEST_F(SettingsPageTest, TabsAndCounts) {
    // The texts are compared whole and in order, including the blanks around each caption.
    EXPECT_EQ(page().notebook().tab_texts(),
              (std::vector<std::string>{" 告警阈值设置 ", " 采集与存储设置 ", " 采集凭据 ",
                                        " 通知设置 ", " 维护窗口 ", " 数据库管理 ",
                                        " 关于系统 "}));
    // Takes captions and tables from the page's own list, so a table added there is checked
    // without a change here.
    for (const auto& counted : ui::SettingsPage::COUNTED_TABLES) {
        EXPECT_EQ(count_label(std::string(counted.caption)),
                  fmt::format("{}: {}", counted.caption,
                              get_db().get_table_count(counted.table)));
    }
    // Read again on every show.
    get_db().execute("DELETE FROM heal_logs");
    // Leaves the page and comes back, since it is the showing that starts a new count. The wait is
    // needed because the count ends later.
    window().show_page("device");
    window().show_page("settings");
    EXPECT_TRUE(pump_until([&] { return count_label("自愈日志") == "自愈日志: 0"; }));
}

TEST_F(SettingsPageTest, MenuOpensTheSettingsFromAnyPage) {
    // The set-up already shows the settings, so another page has to come first; otherwise the
    // check would hold even if the menu did nothing.
    window().show_page("device");
    invoke_menu("操作", "打开系统设置");
    EXPECT_EQ(window().get_current_page(), "settings");
    EXPECT_TRUE(dialogs().messages.empty());
}

}  // namespace
}  // namespace nimbrel
