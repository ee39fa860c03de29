// The device page and its dialogs: list, filters, summary, add / edit / delete, detail view.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "core/model/device_parents.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"
#include "ui/pages/device_page.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// A box whose parent is the main window.
bool on_main_window(const ui::Message& message) {
    // Tk calls the main window ".", so a box recorded with that path and one recorded with an
    // empty parent both count as standing on it.
    return message.parent.empty() || message.parent == ".";
}

// Cell positions of the device table.
enum Cell { kId, kName, kType, kIp, kLocation, kManufacturer, kStatus, kHealth, kUpdated };

// The fixture holds no widget handles. Each helper looks its widget up again from the page's
// frame, so it still finds the right one after the page rebuilds something. The tests often write
// to the database directly, and such a write reaches the table only after a refresh, a query or a
// monitor update.
class DevicePageTest : public UiTest {
  protected:
    // The cast is unchecked: it relies on the page registered as "device" being a DevicePage.
    ui::DevicePage& page() { return *static_cast<ui::DevicePage*>(window().page("device")); }
    tk::Widget frame() { return page_frame("device"); }
    tk::Treeview tree() { return find_tree(frame()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }

    // The filters, in the order they stand.
    tk::Widget keyword() { return find_by_class(frame(), "TEntry").at(0); }
    // Filters are told apart only by their position among widgets of the same class. An entry or
    // combobox added in front of these shifts the indexes, and at() throws when there are too few.
    tk::Widget location() { return find_by_class(frame(), "TEntry").at(1); }
    tk::Widget type_filter() { return find_by_class(frame(), "TCombobox").at(0); }
    tk::Widget status_filter() { return find_by_class(frame(), "TCombobox").at(1); }

    // The summary label has no name to look up, so it is recognised by the text it starts with.
    // When no label matches, the result is an empty string, which makes the comparison in the test
    // fail with a readable message.
    std::string summary() {
        for (const auto& label : find_by_class(frame(), "Label")) {
            std::string text = label.cget("-text");
            if (text.starts_with("共 ")) return text;
        }
        return "";
    }
    // The condition is pasted into the SQL as it stands, so pass literals or numbers only.
    // COUNT(*) gives one row even for an empty table, which is why the result is dereferenced
    // without a check.
    std::int64_t device_count(const std::string& where = "1 = 1") {
        return get_db().query_one("SELECT COUNT(*) AS n FROM devices WHERE " + where)->get_int("n");
    }
    // Adds a device straight into the table; returns its id.
    std::int64_t add_device(const std::string& name, const std::string& status = "在线") {
        // This goes around the form and its checks, and the page is not told. Press "🔄 刷新" or call
        // refresh() before looking for the new row. Columns not named here keep what the schema
        // gives them.
        return testing::insert_row("INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', ?)",
                         {name, status});
    }
    // Selects the row of a device id; false when it is not listed.
    bool select(std::int64_t id) {
        // Rows are matched by the text of the id cell, because the tree's own item names are not
        // device ids. selection_set replaces whatever was selected before.
        for (const auto& row : rows(tree())) {
            if (row.values.at(kId) == std::to_string(id)) {
                tree().selection_set({row.item});
                return true;
            }
        }
        return false;
    }
    // The row is a copy of what the table showed at the time of the call. Call it again after each
    // change. An id that is not listed gives nullopt, so a test that uses -> directly relies on
    // the row being there.
    std::optional<tk::TreeRow> row_of(std::int64_t id) {
        for (const auto& row : rows(tree())) {
            if (row.values.at(kId) == std::to_string(id)) return row;
        }
        return std::nullopt;
    }
    // The form's window; fails when none is open.
    tk::Widget form() {
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a widget. A missing form therefore records a failure and hands
        // back an empty widget.
        ui::DeviceDialog* form = page().get_form();
        EXPECT_TRUE(form != nullptr && form->is_open());
        return form == nullptr ? tk::Widget() : tk::Widget(form->get_dialog());
    }
    // Two clicks of button 1 in quick succession on a row of the table.
    void double_click(const std::string& item) {
        // Tk gives an empty bbox for a row scrolled out of view, so the row is brought into sight
        // and the pending layout is done first. Without that the four numbers below could be
        // missing.
        tree().see(item);
        tk::update();
        std::vector<std::string> box = tk::split_list(tree().call({"bbox", item}));
        ASSERT_EQ(box.size(), 4u);
        // The box is x, y, width, height. Five pixels in from its corner puts the pointer inside
        // the row and not on its border.
        int x = std::stoi(box[0]) + 5, y = std::stoi(box[1]) + 5;
        // Tk forms the double click itself from two presses close together in time and place, so
        // plain press and release pairs at one point are sent.
        for (int i = 0; i < 2; ++i) {
            generate(tree(), "<ButtonPress-1>", {{"-x", x}, {"-y", y}});
            generate(tree(), "<ButtonRelease-1>", {{"-x", x}, {"-y", y}});
        }
    }
    // The label decides which control is meant and its widget class how it is filled: a combobox
    // gets a choice, anything else is treated as an entry. The form must be open.
    void type_into(const std::string& label, const std::string& text) {
        tk::Widget control = beside(form(), label);
        if (control.widget_class() == "TCombobox") {
            choose(control, text);
        } else {
            set_entry(control, text);
        }
    }
};

// The number of rows is compared with the database and the first row, cell by cell, with what
// DeviceManager returns for the same id. The colours are checked on the tags, which carry them for
// the rows.
TEST_F(DevicePageTest, ListsEveryDeviceWithItsCellsAndStatusColours) {
    auto listed = rows(tree());
    ASSERT_EQ(static_cast<std::int64_t>(listed.size()), device_count());
    auto device = DeviceManager().get_device(std::stoll(listed.front().values.at(kId)));
    ASSERT_TRUE(device.has_value());
    const auto& cells = listed.front().values;
    EXPECT_EQ(cells.at(kName), (*device)["name"].as_text());
    EXPECT_EQ(cells.at(kIp), (*device)["ip_address"].as_text());
    EXPECT_EQ(cells.at(kHealth), (*device)["health_score"].as_text());
    EXPECT_EQ(cells.at(kUpdated), (*device)["updated_at"].as_text());  // the full form
    // The tag of a row is its status text itself. That is the link between a row and the colours
    // configured below, so a renamed status needs its tag renamed too.
    for (const auto& row : listed) EXPECT_EQ(row.tags, std::vector{row.values.at(kStatus)});

    struct Look {
        const char* status;
        const char* background;
    };
    for (Look look : {Look{"在线", "#1a3a2a"}, Look{"离线", "#2a2a2a"}, Look{"告警", "#3a1a1a"},
                      Look{"维护中", "#3a2f1a"}}) {
        EXPECT_EQ(tree().call({"tag", "configure", look.status, "-background"}), look.background);
        EXPECT_EQ(tree().call({"tag", "configure", look.status, "-foreground"}),
                  std::string(THEME.fg_white));
    }
    EXPECT_EQ(tree().cget("-selectmode"), "extended");  // several rows for the bulk set
    // The name column takes the spare width, never less than its own.
    EXPECT_EQ(tree().call({"column", "name", "-minwidth"}), "180");
    EXPECT_EQ(tree().call({"column", "id", "-width"}), "60");
}

// What the collection changes after a cycle (here written as its status writer would) shows on
// the rows listed, colour and summary included, without a reload: the selection stays.
TEST_F(DevicePageTest, RowsFollowTheCollectionAfterACycle) {
    get_monitor_engine().stop();  // the test makes the cycle's changes itself
    // Each device has its own part: the first has a sample and changes, the second is selected and
    // stays as it is, the third changes but has no sample.
    std::int64_t first = add_device("跟随一号");
    std::int64_t second = add_device("跟随二号");
    std::int64_t silent = add_device("从未应答");
    testing::insert_sample(first, {});
    page().refresh();
    ASSERT_TRUE(select(second));
    std::string summary_before = summary();

    // Both devices get the same status and the same score. Any difference in their health cells
    // afterwards comes from the samples alone.
    get_db().execute("UPDATE devices SET status = '离线', health_score = 40 WHERE id IN (?, ?)",
                     {first, silent});
    window()._on_monitor_data_update();  // what the engine calls after a cycle
    // The change is awaited by running the event loop, and the row is read afresh on each try,
    // because a copy taken earlier would not change.
    ASSERT_TRUE(pump_until([&] { return row_of(first)->values.at(kStatus) == "离线"; }));
    EXPECT_EQ(row_of(first)->values.at(kHealth), "40");
    EXPECT_EQ(row_of(first)->tags, std::vector<std::string>{"离线"});
    // A device that never gave a sample still shows no score.
    EXPECT_EQ(row_of(silent)->values.at(kStatus), "离线");
    EXPECT_EQ(row_of(silent)->values.at(kHealth), "—");
    EXPECT_EQ(row_of(second)->values.at(kStatus), "在线");
    EXPECT_EQ(page()._get_selected_device_id(), second);
    // The total is the same, but two devices moved from 在线 to 离线, so the counts per status must
    // differ.
    EXPECT_NE(summary(), summary_before);
}

TEST_F(DevicePageTest, FiltersApplyOnlyOnQueryAndSummaryCountsTheListedRows) {
    std::int64_t total = device_count();
    // Only the total is compared, so the text is cut at the first separator. If there is none,
    // find gives npos and substr keeps the whole text.
    EXPECT_EQ(summary().substr(0, summary().find("  |")), "共 " + std::to_string(total) + " 台");

    // Typing changes nothing until "🔍 查询".
    set_entry(keyword(), "没有这样的设备");
    EXPECT_EQ(static_cast<std::int64_t>(rows(tree()).size()), total);
    press("🔍 查询");
    EXPECT_TRUE(rows(tree()).empty());
    EXPECT_EQ(summary(), "共 0 台");

    // The keyword has to be emptied first, or it would still hide every row in the next query.
    set_entry(keyword(), "");
    get_db().execute("UPDATE devices SET status = '告警' WHERE id IN (1, 2, 3)");
    choose(status_filter(), "告警");
    // The empty list is left over from the query before. It shows that neither the changed rows
    // nor the chosen status takes effect by itself.
    EXPECT_EQ(static_cast<std::int64_t>(rows(tree()).size()), 0);  // not refreshed yet
    press("🔍 查询");
    // The expected number is read from the table and not taken as 3, since sample devices may
    // already be in this status.
    std::int64_t alarms = device_count("status = '告警'");
    EXPECT_EQ(static_cast<std::int64_t>(rows(tree()).size()), alarms);
    EXPECT_EQ(summary(), "共 " + std::to_string(alarms) + " 台  |  告警 " + std::to_string(alarms));

    // Two more filters are set without a query, so the reset has to clear typed entries and chosen
    // types as well as the status applied last. The full list is back without pressing "🔍 查询".
    set_entry(location(), "A区");
    choose(type_filter(), "服务器");
    press("↺ 重置");
    EXPECT_EQ(tk::Combobox(type_filter().path()).get(), "全部");
    EXPECT_EQ(tk::Combobox(status_filter().path()).get(), "全部");
    EXPECT_EQ(tk::Entry(keyword().path()).get(), "");
    EXPECT_EQ(tk::Entry(location().path()).get(), "");
    EXPECT_EQ(static_cast<std::int64_t>(rows(tree()).size()), total);
}

TEST_F(DevicePageTest, SummaryPartsInStatusOrderAndUnknownStatusOnlyInTotal) {
    // The sample devices go first so that the counts below are exact.
    get_db().execute("DELETE FROM devices");
    add_device("甲", "维护中");
    add_device("乙", "在线");
    add_device("丙", "退役");
    add_device("丁", "在线");
    press("🔄 刷新");
    // Four devices give 在线 2 and 维护中 1. The missing one is 退役, which has no part of its own. 在线
    // stands first although the device in 维护中 was added before the others, so the order is that of
    // the statuses and not of the rows.
    EXPECT_EQ(summary(), "共 4 台  |  在线 2  |  维护中 1");
    // Index 2 is the third device added, which holds as long as the list keeps the order in which
    // they were added.
    auto retired = rows(tree()).at(2);
    EXPECT_EQ(retired.tags, std::vector<std::string>{"退役"});
    EXPECT_EQ(tree().call({"tag", "configure", "退役", "-background"}), "");  // default look
}

// A device that never gave a sample has no score to show: its stored 100 measures nothing.
TEST_F(DevicePageTest, ADeviceWithoutSamplesShowsNoHealthScore) {
    std::int64_t silent = add_device("从未应答");
    std::int64_t sampled = add_device("有数据");
    // The value 85 differs from the stored default of 100, so the cell is shown to carry this
    // device's own score.
    get_db().execute("UPDATE devices SET health_score = 85 WHERE id = ?", {sampled});
    testing::insert_sample(sampled, {});
    press("🔄 刷新");
    EXPECT_EQ(row_of(silent)->values.at(kHealth), "—");
    EXPECT_EQ(row_of(sampled)->values.at(kHealth), "85");
}

TEST_F(DevicePageTest, EmptyCellsShowADash) {
    // The cells are empty in different ways: an empty text for the address, NULL for the place and
    // the time, and a manufacturer that add_device does not set. All of them must end as the same
    // dash.
    std::int64_t id = add_device("空白设备");
    get_db().execute(
        "UPDATE devices SET ip_address = '', location = NULL, updated_at = NULL WHERE id = ?",
        {id});
    press("🔄 刷新");
    auto row = row_of(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->values.at(kIp), "—");
    EXPECT_EQ(row->values.at(kLocation), "—");
    EXPECT_EQ(row->values.at(kManufacturer), "—");
    EXPECT_EQ(row->values.at(kUpdated), "—");
}

TEST_F(DevicePageTest, EditAndDeleteWithoutSelectionWarnDifferently) {
    // The boxes are recorded in the order they come, so index 0 belongs to editing and index 1 to
    // deleting.
    press("✏️ 编辑选中");
    press("🗑️ 删除选中");
    ASSERT_EQ(dialogs().messages.size(), 2u);
    EXPECT_EQ(dialogs().messages[0].kind, ui::MessageKind::warning);
    EXPECT_EQ(dialogs().messages[0].title, "提示");
    EXPECT_EQ(dialogs().messages[0].text, "请先选择一台设备");
    EXPECT_EQ(dialogs().messages[1].title, "提示");
    EXPECT_EQ(dialogs().messages[1].text, "请先选择要删除的设备");
    EXPECT_TRUE(on_main_window(dialogs().messages[1]));

    // A refresh drops the selection: editing warns again.
    ASSERT_TRUE(select(1));
    press("🔄 刷新");
    dialogs().clear();
    press("✏️ 编辑选中");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一台设备"));
    // No form has been opened in this test, so the page still has none to give. After a cancelled
    // form the pointer is set and only is_open() turns false.
    EXPECT_EQ(page().get_form(), nullptr);
}

TEST_F(DevicePageTest, DeleteAskedNoKeepsDeviceYesRemovesIt) {
    std::int64_t id = add_device("待删除设备");
    press("🔄 刷新");
    std::size_t listed = rows(tree()).size();

    ASSERT_TRUE(select(id));
    // The reply to the yes/no box is set before the press, since the box is answered from this
    // list while the button's command runs.
    dialogs().answers = {false};
    press("🗑️ 删除选中");
    ASSERT_NE(dialogs().last(), nullptr);
    EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::yes_no);
    EXPECT_EQ(dialogs().last()->title, "确认删除");
    EXPECT_EQ(dialogs().last()->text,
              "确定要删除设备 \"待删除设备\" 吗？\n\n"
              "此操作会同时删除该设备的所有监控数据、故障记录和自愈日志，无法恢复！");
    EXPECT_EQ(device_count("id = " + std::to_string(id)), 1);
    EXPECT_EQ(rows(tree()).size(), listed);
    EXPECT_EQ(tree().selection().size(), 1u);  // untouched, still selected

    // The row is still selected from the refused attempt, so the second press needs no new
    // selection.
    dialogs().answers = {true};
    press("🗑️ 删除选中");
    EXPECT_TRUE(dialogs().saw("删除成功", "设备 \"待删除设备\" 已删除"));
    EXPECT_EQ(device_count("id = " + std::to_string(id)), 0);
    EXPECT_EQ(rows(tree()).size(), listed - 1);
    EXPECT_FALSE(row_of(id).has_value());
}

TEST_F(DevicePageTest, DeleteOfAVanishedDeviceSaysSo) {
    std::int64_t id = add_device("将消失");
    press("🔄 刷新");
    ASSERT_TRUE(select(id));
    // The row stays listed because nothing refreshes the table. The page must look the device up
    // when the button is pressed, and find it gone before it asks for a confirmation.
    get_db().execute("DELETE FROM devices WHERE id = ?", {id});
    press("🗑️ 删除选中");
    EXPECT_TRUE(dialogs().saw("错误", "设备不存在"));
    EXPECT_EQ(dialogs().count("确认删除"), 0);
}

// The checks are passed one at a time on the same form: blank name, then missing type, then a
// valid pair. This also fixes their order, since the name is complained about while the type is
// empty too.
TEST_F(DevicePageTest, AddWithOnlyNameAndTypeAfterTheRequiredChecks) {
    std::int64_t before = device_count();
    press("＋ 新增设备");
    tk::Widget dialog = form();
    EXPECT_EQ(tk::Window(dialog.path()).title(), "新增设备");
    EXPECT_TRUE(find_all_by_text(dialog, "设备状态").empty());  // no status row when adding
    // The form holds the grab while it is open, which keeps input from the page behind it. It must
    // be released again on closing, as checked further down, or the main window would stay
    // blocked.
    EXPECT_EQ(interp().call({"grab", "current"}), dialog.path());

    // Three spaces count as no name, because the text is trimmed before it is checked.
    type_into("设备名称*", "   ");
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("校验失败", "请输入设备名称"));
    EXPECT_EQ(dialogs().last()->parent, dialog.path());

    type_into("设备名称*", "  新服务器  ");
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_EQ(dialogs().last()->text, "请选择设备类型");
    EXPECT_TRUE(form().exists());
    EXPECT_EQ(device_count(), before);

    type_into("设备类型*", "交换机");
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_EQ(dialogs().last()->title, "成功");
    EXPECT_EQ(dialogs().last()->text, "新增设备成功");
    EXPECT_EQ(dialogs().last()->parent, dialog.path());
    // The handle only carries a path, so it can still be asked about the window after that has
    // been destroyed.
    EXPECT_FALSE(dialog.exists());
    EXPECT_EQ(interp().call({"grab", "current"}), "");

    ASSERT_EQ(device_count(), before + 1);
    // The highest id is the device just added.
    auto added = get_db().query_one("SELECT * FROM devices ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(added->get_text("name"), "新服务器");  // trimmed
    EXPECT_EQ(added->get_text("status"), "在线");
    EXPECT_EQ(added->get_text("ip_address"), "");
    // The new device is expected in the last row, so this depends on the list order as well as on
    // the refresh.
    auto row = rows(tree()).back();  // the list was refreshed
    EXPECT_EQ(row.values.at(kName), "新服务器");
    EXPECT_EQ(row.values.at(kType), "交换机");
    EXPECT_EQ(row.values.at(kIp), "—");
    EXPECT_EQ(row.values.at(kLocation), "—");
    EXPECT_EQ(row.values.at(kManufacturer), "—");
}

TEST_F(DevicePageTest, EditShowsTheStoredValuesAndTheStatusRow) {
    std::int64_t id = add_device("旧名称", "离线");
    press("🔄 刷新");
    ASSERT_TRUE(select(id));
    press("✏️ 编辑选中");
    tk::Widget dialog = form();
    EXPECT_EQ(tk::Window(dialog.path()).title(), "编辑设备");
    // The lookup returns a plain widget. Wrapping its path in the matching class gives access to
    // get() and does not create a second widget.
    EXPECT_EQ(tk::Entry(beside(dialog, "设备名称*").path()).get(), "旧名称");
    EXPECT_EQ(tk::Combobox(beside(dialog, "设备类型*").path()).get(), "服务器");
    tk::Combobox status(beside(dialog, "设备状态").path());
    EXPECT_EQ(status.get(), "离线");
    EXPECT_EQ(status.values(), (std::vector<std::string>{"在线", "离线", "告警", "维护中"}));

    type_into("设备名称*", "新名称");
    type_into("设备状态", "维护中");
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "更新设备成功"));
    auto stored = DeviceManager().get_device(id);
    EXPECT_EQ(stored->get_text("name"), "新名称");
    EXPECT_EQ(stored->get_text("status"), "维护中");
    // No refresh is pressed here: saving the form has to reload the list itself.
    EXPECT_EQ(row_of(id)->values.at(kStatus), "维护中");
}

TEST_F(DevicePageTest, CancelSavesNothing) {
    std::int64_t before = device_count();
    press("＋ 新增设备");
    type_into("设备名称*", "不保存");
    type_into("设备类型*", "空调");
    invoke(find_by_text(form(), "取消"));
    // The page keeps the form object after the window closes, so the pointer is still valid and
    // is_open() tells the state.
    EXPECT_FALSE(page().get_form()->is_open());
    EXPECT_EQ(device_count(), before);
    EXPECT_TRUE(dialogs().messages.empty());
}

// A typed address or purchase date must be readable; the form stays open with the input.
TEST_F(DevicePageTest, TypedAddressAndDateAreChecked) {
    // The expected message comes from the validators themselves, so the form is held to pass on
    // their wording. The check for an empty message below makes sure that each value really is
    // refused.
    struct Case {
        const char* label;
        const char* text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"IP地址", "300.1.1.1", Validators::validate_ip("300.1.1.1").message},
        {"IP地址", "10.0.0", Validators::validate_ip("10.0.0").message},
        {"购入日期", "2024-13-01", Validators::validate_date("2024-13-01").message},
        {"购入日期", "2024/01/05", Validators::validate_date("2024/01/05").message},
    };
    std::int64_t before = device_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(c.message.empty());
        press("＋ 新增设备");
        type_into("设备名称*", "校验设备");
        type_into("设备类型*", "服务器");
        type_into(c.label, c.text);
        // Only boxes raised by the save are to be counted, so earlier ones are dropped just before
        // it.
        dialogs().clear();
        invoke(find_by_text(form(), "💾 保存"));
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::warning);
        EXPECT_EQ(dialogs().last()->title, "校验失败");
        EXPECT_EQ(dialogs().last()->text, c.message);
        EXPECT_TRUE(form().exists());
        EXPECT_EQ(tk::Entry(beside(form(), c.label).path()).get(), c.text);
        EXPECT_EQ(device_count(), before);
    }
    // Well-formed values pass.
    type_into("IP地址", "10.0.0.1");
    type_into("购入日期", "2024-02-29");
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "新增设备成功"));
    EXPECT_EQ(device_count(), before + 1);
}

// Names past the name check's 50 characters and other typed texts past 100 are refused
// before anything is stored; at the limits they pass.
TEST_F(DevicePageTest, OverlongTextsAreRefusedWithAClearMessage) {
    struct Case {
        const char* label;
        std::string text;
        std::string message;
    };
    // Limits count characters and not bytes: 51 of these are 153 bytes in UTF-8, yet the text is
    // only one character too long.
    const std::string name51 = text::repeat("名", 51);
    const std::vector<Case> cases{
        {"设备名称*", name51, Validators::validate_device_name(name51).message},
        {"设备名称*", std::string(3000, 'n'), "设备名称不能超过 50 个字符"},
        {"IP地址", std::string(101, '1'), "IP地址不能超过 100 个字符"},
        {"机柜位置", text::repeat("机", 101), "机柜位置不能超过 100 个字符"},
        {"序列号", std::string(3000, 's'), "序列号不能超过 100 个字符"},
        {"厂商", text::repeat("厂", 101), "厂商不能超过 100 个字符"},
        {"购入日期", std::string(101, '2'), "购入日期不能超过 100 个字符"},
    };
    EXPECT_EQ(cases[0].message, "设备名称不能超过 50 个字符");
    std::int64_t before = device_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        press("＋ 新增设备");
        // A valid name and type are filled in first, so the field under test is the only reason to
        // refuse. For the name cases the next call overwrites the valid name.
        type_into("设备名称*", "长文本设备");
        type_into("设备类型*", "服务器");
        type_into(c.label, c.text);
        dialogs().clear();
        invoke(find_by_text(form(), "💾 保存"));
        ASSERT_EQ(dialogs().messages.size(), 1u);
        EXPECT_EQ(dialogs().last()->title, "校验失败");
        EXPECT_EQ(dialogs().last()->text, c.message);
        EXPECT_EQ(tk::Entry(beside(form(), c.label).path()).get(), c.text);  // nothing lost
        EXPECT_EQ(device_count(), before);
        invoke(find_by_text(form(), "取消"));
    }
    press("＋ 新增设备");
    // Exactly at the limits: 50 characters for the name and 100 for the others. The 100 wide
    // characters take 300 bytes and must still pass.
    type_into("设备名称*", text::repeat("名", 50));
    type_into("设备类型*", "服务器");
    type_into("机柜位置", text::repeat("机", 100));
    type_into("厂商", std::string(100, 'v'));
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "新增设备成功"));
    EXPECT_EQ(device_count(), before + 1);
}

// The form's "上级设备" tab: a choice among the other registered devices, stored with the
// device; a choice that makes a cycle is refused with its message and changes nothing.
TEST_F(DevicePageTest, TheFormChoosesParentsAndRefusesACycle) {
    // The devices make a chain with the core on top. The access switch is put under it here, and
    // the server is hung on both through the form.
    std::int64_t core = add_device("核心交换机-01");
    std::int64_t access = add_device("接入交换机-01");
    std::int64_t server = add_device("服务器-01");
    ASSERT_TRUE(get_db().transaction(
        [&](Transaction& tx) { device_parents::set_parents(tx, access, {core}); }));
    press("🔄 刷新");

    // Items of the view have names of their own, so each is translated to its device id with
    // parent_of_item. The selection is replaced as a whole, and the order of the ids passed in has
    // no effect, because the view's items are walked in their own order.
    auto choose_parents = [&](const std::vector<std::int64_t>& ids) {
        ui::DeviceDialog* form = page().get_form();
        std::vector<std::string> items;
        for (const std::string& item : form->parents_view().children()) {
            if (std::find(ids.begin(), ids.end(), form->parent_of_item(item)) != ids.end()) {
                items.push_back(item);
            }
        }
        // Catches an id that the view does not offer. Inside a lambda, ASSERT leaves only the
        // lambda, and the test goes on with the old selection.
        ASSERT_EQ(items.size(), ids.size());
        form->parents_view().selection_set(items);
    };
    ASSERT_TRUE(select(server));
    press("✏️ 编辑选中");
    tk::Widget dialog = form();
    // Every other device is offered; none is chosen yet.
    EXPECT_EQ(page().get_form()->parents_view().children().size(),
              static_cast<std::size_t>(device_count() - 1));
    EXPECT_TRUE(page().get_form()->parents_view().selection().empty());
    choose_parents({access, core});
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("成功", "更新设备成功"));
    EXPECT_EQ(device_parents::parents_of(get_db(), server), (std::vector{core, access}));

    // The core may not hang on what hangs on it.
    ASSERT_TRUE(select(core));
    press("✏️ 编辑选中");
    dialog = form();
    // The server already has the core as a parent. Making it the parent of the core would close
    // the circle core, server, core.
    choose_parents({server});
    invoke(find_by_text(dialog, "💾 保存"));
    EXPECT_TRUE(dialogs().saw("校验失败",
                              "不能将 服务器-01 设为 核心交换机-01 的上级设备：服务器-01 是 "
                              "核心交换机-01 的下级设备，会形成循环依赖"));
    // A refused choice leaves the form open and the stored parents as they were, so it has to be
    // cancelled before the next edit.
    EXPECT_TRUE(dialog.exists());
    EXPECT_TRUE(device_parents::parents_of(get_db(), core).empty());
    invoke(find_by_text(dialog, "取消"));

    // Editing again shows what is stored.
    ASSERT_TRUE(select(server));
    press("✏️ 编辑选中");
    EXPECT_EQ(page().get_form()->parents_view().selection().size(), 2u);
}

// "🔗 批量设置上级": one parent for the selected devices, added to theirs or replacing them,
// logged once; a cycle refused over the dialog.
TEST_F(DevicePageTest, TheBulkSetGivesTheSelectedDevicesAParent) {
    std::int64_t core = add_device("核心交换机-01");
    std::int64_t pdu = add_device("PDU-01");
    std::int64_t one = add_device("服务器-01");
    std::int64_t two = add_device("服务器-02");
    // One server starts with a parent and the other without, so that adding and replacing give
    // different results.
    ASSERT_TRUE(get_db().transaction(
        [&](Transaction& tx) { device_parents::set_parents(tx, one, {pdu}); }));
    press("🔄 刷新");
    auto select_both = [&](std::int64_t a, std::int64_t b) {
        std::vector<std::string> items;
        for (const auto& row : rows(tree())) {
            const std::string id = row.values.at(kId);
            if (id == std::to_string(a) || id == std::to_string(b)) items.push_back(row.item);
        }
        tree().selection_set(items);
        // Selection events are delivered through the event loop, so they are processed here before
        // the bulk button is pressed.
        tk::update();
    };
    // Each call opens the dialog again, with the replace box unticked at first, so one click on it
    // turns replacing on. In the refused case the dialog stays open after the save.
    auto bulk = [&](const std::string& parent, bool replace) {
        press("🔗 批量设置上级");
        ui::BulkParentDialog* dialog = page().get_bulk_parent();
        ASSERT_TRUE(dialog != nullptr && dialog->is_open());
        tk::Widget window = dialog->get_dialog();
        choose(beside(window, "上级设备:"), parent);
        if (replace) invoke(find_by_text(window, "替换已有的上级设备（不勾选则追加）"));
        invoke(find_by_text(window, "💾 保存"));
    };
    select_both(one, two);
    bulk("核心交换机-01", false);
    EXPECT_TRUE(dialogs().saw("成功", "已为 2 台设备设置上级设备：核心交换机-01"));
    // The first server had the PDU and gains the core, which makes two parents. The second had
    // none and ends with the core alone.
    EXPECT_EQ(device_parents::parents_of(get_db(), one), (std::vector{core, pdu}));
    EXPECT_EQ(device_parents::parents_of(get_db(), two), std::vector{core});
    EXPECT_EQ(get_db()
                  .query_one("SELECT operation_content FROM operation_logs ORDER BY id DESC LIMIT 1")
                  ->get_text("operation_content"),
              "批量设置上级设备：2 台设备，上级设备 核心交换机-01（追加）");

    // The rows are selected again by id, so the second run does not depend on the selection
    // outliving the first save.
    select_both(one, two);
    bulk("PDU-01", true);
    // Replacing drops the core from both, so the PDU is the only parent left.
    EXPECT_EQ(device_parents::parents_of(get_db(), one), std::vector{pdu});
    EXPECT_EQ(device_parents::parents_of(get_db(), two), std::vector{pdu});

    // The PDU and the core under a server: the PDU would hang on what hangs on it.
    select_both(pdu, core);
    bulk("服务器-01", false);
    EXPECT_EQ(dialogs().last()->title, "校验失败");
    EXPECT_NE(dialogs().last()->text.find("会形成循环依赖"), std::string::npos);
    EXPECT_TRUE(page().get_bulk_parent()->is_open());
    EXPECT_TRUE(device_parents::parents_of(get_db(), core).empty());
}

// ---- Detail view -------------------------------------------------------------------------

class DeviceDetailTest : public DevicePageTest {
  protected:
    // The detail view is opened with the Return key here, and by double click in the test of the
    // vanished device. Key events go to the widget with the focus, so the table must take it
    // first. The refresh makes devices written straight into the database selectable.
    tk::Widget open_detail(std::int64_t id) {
        press("🔄 刷新");
        EXPECT_TRUE(select(id));
        take_focus(tree());
        generate(tree(), "<Return>");
        ui::DeviceDetailDialog* detail = page().get_detail();
        EXPECT_TRUE(detail != nullptr && detail->is_open());
        return detail == nullptr ? tk::Widget() : tk::Widget(detail->get_dialog());
    }
    // Fault number i is i hours old, so number 0 is the newest and higher numbers lie further
    // back.
    void add_faults(std::int64_t id, int count, const std::string& desc = "描述") {
        for (int i = 0; i < count; ++i) {
            get_db().execute(
                "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, "
                "status, created_at) VALUES (?, '散热故障', '严重', ?, '未处理', ?)",
                {id, desc + std::to_string(i),
                 local_time::format(local_time::Clock::now() - std::chrono::hours(i))});
        }
    }
};

TEST_F(DeviceDetailTest, ShowsTheLatestTwentyFaultsWithDescriptionsCutToForty) {
    std::int64_t id = add_device("故障多的设备");
    add_faults(id, 25);
    const std::string long_desc(41, 'x');  // 41 characters
    // The newest fault gets the long text so that it stands in the first row.
    get_db().execute(
        "UPDATE fault_records SET fault_desc = ? WHERE device_id = ? AND "
        "fault_desc = '描述0'",
        {"温" + long_desc, id});  // 42 code points, one of them wide
    tk::Widget dialog = open_detail(id);
    EXPECT_EQ(tk::Window(dialog.path()).title(), "设备详情 - 故障多的设备");
    auto faults = rows(find_tree(dialog));
    ASSERT_EQ(faults.size(), 20u);
    // Forty characters are kept: the wide one and 39 of the 41 that follow. A cut by bytes would
    // keep fewer.
    EXPECT_EQ(faults.front().values.at(2), "温" + std::string(39, 'x'));
    EXPECT_EQ(faults.front().values.at(4), "刚刚");
    EXPECT_EQ(faults.at(1).values.at(2), "描述1");
    EXPECT_EQ(faults.at(1).values.at(4), "1小时前");
    // Rows 0 to 19 hold the faults of the same numbers, and 20 to 24 are not shown.
    EXPECT_EQ(faults.back().values.at(2), "描述19");  // the five oldest are left out
    EXPECT_EQ(interp().call({"grab", "current"}), dialog.path());

    invoke(find_by_text(dialog, "关闭"));
    EXPECT_FALSE(dialog.exists());
}

TEST_F(DeviceDetailTest, ShowsItsParentsAndHowManyHangOnIt) {
    std::int64_t core = add_device("核心交换机-01");
    std::int64_t ups = add_device("UPS-01");
    std::int64_t server = add_device("服务器-01");
    ASSERT_TRUE(get_db().transaction([&](Transaction& tx) {
        device_parents::set_parents(tx, server, {core, ups});
    }));
    tk::Widget dialog = open_detail(server);
    EXPECT_EQ(beside(dialog, "上级设备:").cget("-text"), "核心交换机-01、UPS-01");
    EXPECT_EQ(beside(dialog, "下级设备:").cget("-text"), "—");
    // The open view is closed before the next one is asked for, since its grab covers the page.
    invoke(find_by_text(dialog, "关闭"));
    dialog = open_detail(core);
    EXPECT_EQ(beside(dialog, "上级设备:").cget("-text"), "—");
    // The server is the one device with the core as a parent.
    EXPECT_EQ(beside(dialog, "下级设备:").cget("-text"), "1 台");
}

TEST_F(DeviceDetailTest, DeviceWithoutFaultsShowsTheGreenLine) {
    std::int64_t id = add_device("无故障设备");
    tk::Widget dialog = open_detail(id);
    tk::Widget line = find_by_text(dialog, "  该设备暂无历史故障记录  ✓");
    EXPECT_EQ(line.cget("-foreground"), std::string(THEME.fg_green));
    // The line takes the place of the fault table, so no empty table may stand beside it.
    EXPECT_TRUE(find_by_class(dialog, "Treeview").empty());
}

TEST_F(DeviceDetailTest, BasicInformationAndHealthColours) {
    struct Case {
        // A Value and not an int, so that one case can store NULL.
        Value score;
        std::string text;
        std::string_view colour;
    };
    // The cases stand on both sides of each limit: green from 80, yellow from 60 to 79, red from
    // 59 down. NULL is read as 0 and is therefore red.
    const std::vector<Case> cases{
        {80, "80 分", THEME.fg_green},   {79, "79 分", THEME.fg_yellow},
        {60, "60 分", THEME.fg_yellow},  {59, "59 分", THEME.fg_red},
        {nullptr, "0 分", THEME.fg_red},
    };
    std::int64_t id = add_device("健康设备", "告警");
    get_db().execute(
        "UPDATE devices SET ip_address = '10.1.2.3', serial_number = NULL WHERE id = ?", {id});
    testing::insert_sample(id, {});  // a score measures something only once there are samples
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The score is written before the view is opened, as the view has to show what is stored
        // at that moment.
        get_db().execute("UPDATE devices SET health_score = ? WHERE id = ?", {c.score, id});
        tk::Widget dialog = open_detail(id);
        tk::Widget health = beside(dialog, "健康度:");
        EXPECT_EQ(health.cget("-text"), c.text);
        EXPECT_EQ(health.cget("-foreground"), std::string(c.colour));
        EXPECT_EQ(beside(dialog, "IP地址:").cget("-text"), "10.1.2.3");
        // A NULL serial number shows as an empty text here, where the table of the page would use
        // a dash for an empty cell.
        EXPECT_EQ(beside(dialog, "序列号:").cget("-text"), "");
        EXPECT_EQ(beside(dialog, "设备状态:").cget("-foreground"), "#ff4757");
        EXPECT_EQ(beside(dialog, "更新时间:").cget("-text"), "刚刚");
        // Item 9 stands on grid line 4, second pair.
        EXPECT_NE(interp().call({"grid", "info", health.path()}).find("-row 4"), std::string::npos);
        invoke(find_by_text(dialog, "关闭"));
    }
}

TEST_F(DeviceDetailTest, ADeviceThatNeverAnsweredShowsNoHealthScore) {
    // Without samples the view gives words in grey in place of a number, so the stored score does
    // not pass for a measurement.
    std::int64_t id = add_device("从未应答", "离线");
    tk::Widget dialog = open_detail(id);
    tk::Widget health = beside(dialog, "健康度:");
    EXPECT_EQ(health.cget("-text"), "暂无数据（从未应答）");
    EXPECT_EQ(health.cget("-foreground"), std::string(THEME.fg_gray));
    invoke(find_by_text(dialog, "关闭"));
}

TEST_F(DeviceDetailTest, VanishedDeviceGivesAnErrorAndNoWindow) {
    std::int64_t id = add_device("将消失");
    press("🔄 刷新");
    get_db().execute("DELETE FROM devices WHERE id = ?", {id});
    // The deleted device is still listed, since the refresh came before the deletion. Its old row
    // can be clicked and leads to an id that no longer exists.
    double_click(row_of(id)->item);
    EXPECT_TRUE(dialogs().saw("错误", "设备不存在"));
    EXPECT_TRUE(on_main_window(*dialogs().last()));
    // The page makes the detail object before the lookup fails, so the pointer is set although no
    // window opened. The search for a Toplevel makes sure none was left behind.
    ASSERT_NE(page().get_detail(), nullptr);
    EXPECT_FALSE(page().get_detail()->is_open());
    EXPECT_TRUE(find_by_class(tk::root(), "Toplevel").empty());
}

// Whatever is stored (older data, other tools), the view wraps and cuts long values: a label
// thousands of pixels wide once made X refuse the window's pixmap and end the program.
TEST_F(DeviceDetailTest, LongStoredValuesStayWithinTheScreen) {
    // Wide and narrow characters are mixed to 3000 in all. The wide ones come first, so the
    // shortened name checked below consists of them alone.
    const std::string name = text::repeat("长", 1500) + std::string(1500, 'W');
    std::int64_t id = add_device(name);
    const std::string wide = text::repeat("厂", 3000);
    get_db().execute(
        "UPDATE devices SET device_type = ?, ip_address = ?, location = ?, serial_number = ?, "
        "manufacturer = ?, purchase_date = ?, warranty_status = ?, status = ? WHERE id = ?",
        {wide, wide, std::string(3000, 'L'), wide, wide, wide, wide, wide, id});
    // Geometry is settled only after pending layout work, so the sizes are read after the update.
    tk::Widget dialog = open_detail(id);
    tk::update();
    int screen_width = tk::Window(dialog.path()).screen_width();
    int screen_height = tk::Window(dialog.path()).screen_height();
    EXPECT_LE(std::stoi(dialog.winfo("width")), screen_width);
    EXPECT_LE(std::stoi(dialog.winfo("height")), screen_height);
    // The requested width is checked besides the actual one, because a window can be held to a
    // smaller size while its content still asks for more.
    EXPECT_LE(std::stoi(dialog.winfo("reqwidth")), screen_width);
    for (const tk::Widget& label : find_by_class(dialog, "Label")) {
        EXPECT_LE(std::stoi(label.winfo("reqwidth")), screen_width / 4) << label.cget("-text");
        EXPECT_LE(std::stoi(label.winfo("reqheight")), screen_height / 4) << label.cget("-text");
    }
    std::string shown = beside(dialog, "设备名称:").cget("-text");
    // The first 100 characters are kept and an ellipsis marks the cut. Only the display is
    // shortened.
    EXPECT_EQ(shown, text::repeat("长", 100) + "…");
    EXPECT_EQ(get_db().query_one("SELECT name FROM devices WHERE id = ?", {id})->get_text("name"),
              name);  // the stored value is left as it is
    invoke(find_by_text(dialog, "关闭"));
    EXPECT_FALSE(dialog.exists());
}

// ---- Texts that look like Tcl ------------------------------------------------------------

TEST_F(DeviceDetailTest, ScriptLikeNameIsShownLiterally) {
    // Square brackets start a command substitution in Tcl and the lone brace would unbalance a
    // list. If the name were evaluated anywhere on its way to a widget, a file x would appear in
    // the working directory.
    const std::string name = "[exec touch x] {";
    // A file left from an earlier run would make the last check fail for the wrong reason.
    fs::remove("x");
    std::int64_t id = add_device(name);
    tk::Widget dialog = open_detail(id);
    EXPECT_EQ(row_of(id)->values.at(kName), name);
    EXPECT_EQ(tk::Window(dialog.path()).title(), "设备详情 - " + name);
    EXPECT_EQ(beside(dialog, "设备名称:").cget("-text"), name);
    invoke(find_by_text(dialog, "关闭"));

    ASSERT_TRUE(select(id));
    press("✏️ 编辑选中");
    EXPECT_EQ(tk::Entry(beside(form(), "设备名称*").path()).get(), name);
    // Saving without a change sends the name through the form and back, and it must come out
    // character for character.
    invoke(find_by_text(form(), "💾 保存"));
    EXPECT_EQ(DeviceManager().get_device(id)->get_text("name"), name);

    dialogs().answers = {true};
    ASSERT_TRUE(select(id));
    press("🗑️ 删除选中");
    EXPECT_TRUE(dialogs().saw("删除成功", "设备 \"" + name + "\" 已删除"));
    // Checked last, after the name has passed through the table, the window title, the labels, the
    // form and the message boxes.
    EXPECT_FALSE(fs::exists("x"));
}

}  // namespace
}  // namespace nimbrel
