// The heal centre: cards, heal log table, manual heal panel, strategy table.
#include "ui/heal_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/heal_engine.hpp"
#include "database/db_manager.hpp"
#include "support/heal_seeds.hpp"
#include "support/ui_fixture.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Cell positions of the heal log table.
enum LogCell { kId, kDevice, kFaultId, kAction, kResult, kDetail, kTime };

// Starts each test with no heal logs and no fault records, so row counts and card figures are
// exact. The devices table is not emptied here, so tests go by the ids that the add helpers
// return. Widgets are looked up afresh at each call, because open() may have replaced the page
// since the last one.
class HealPageTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the database is touched.
        if (IsSkipped() || HasFatalFailure()) return;
        get_db().execute("DELETE FROM heal_logs");
        get_db().execute("DELETE FROM fault_records");
    }
    void TearDown() override {
        // The page is built inside the window's content frame, so it goes before the base
        // fixture's teardown runs.
        page_.reset();
        UiTest::TearDown();
    }

    // A page of the test's own (a fixed seed), shown in the content area.
    ui::HealPage& open(std::optional<std::uint32_t> seed = std::nullopt) {
        // Assigning the new page alone would destroy the old one only after the new one was built,
        // leaving two pages in the content frame for a while.
        page_.reset();
        page_ = std::make_unique<ui::HealPage>(window().get_content_frame(), seed);
        show_own_page(*page_);
        return *page_;
    }
    tk::Widget frame() { return page_->get_frame(); }
    // Tables, combo boxes and the text box are told apart by their position among the widgets of
    // their class: 0 is the log and 1 the strategies. A further table placed ahead of these would
    // shift the indexes.
    tk::Treeview log_tree() { return tk::Treeview(find_by_class(frame(), "Treeview").at(0).path()); }
    tk::Treeview strategy_tree() {
        return tk::Treeview(find_by_class(frame(), "Treeview").at(1).path());
    }
    tk::Combobox fault_combo() { return tk::Combobox(find_by_class(frame(), "TCombobox").at(0).path()); }
    tk::Combobox action_combo() {
        return tk::Combobox(find_by_class(frame(), "TCombobox").at(1).path());
    }
    tk::Text detail() { return tk::Text(find_by_class(frame(), "Text").at(0).path()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }
    std::string card(const std::string& caption) {
        return beside(frame(), caption).cget("-text");
    }

    std::int64_t add_device(const std::string& name) {
        get_db().execute("INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '告警')",
                         {name});
        return *get_db().get_last_insert_id();
    }
    // The defaults give an open fault whose first listed action is 清理设备灰尘, which the manual heal
    // test expects to find preselected. The device id may belong to no device, as with 9999 below.
    std::int64_t add_fault(std::int64_t device_id, const std::string& type = "散热故障",
                           const std::string& status = "未处理",
                           const std::string& created = "2026-12-01 10:00:00") {
        get_db().execute(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
            "created_at) VALUES (?, ?, '严重', 'CPU温度过高', ?, ?)",
            {device_id, type, status, created});
        return *get_db().get_last_insert_id();
    }
    // The row is dereferenced unchecked, so the fault must exist.
    std::string status_of(std::int64_t fault_id) {
        return get_db()
            .query_one("SELECT status FROM fault_records WHERE id = ?", {fault_id})
            ->get_text("status");
    }

    std::unique_ptr<ui::HealPage> page_;
};

TEST_F(HealPageTest, CardsOnAnEmptyLogAndAfterHeals) {
    open();
    EXPECT_EQ(card("总操作次数"), "0");
    EXPECT_EQ(card("成功次数"), "0");
    EXPECT_EQ(card("失败次数"), "0");
    // With no operations there is nothing to divide by, and the card must still show a rate.
    EXPECT_EQ(card("成功率"), "0.0%");
    EXPECT_TRUE(log_tree().children().empty());

    std::int64_t device = add_device("服务器-甲");
    for (const char* result : {"成功", "成功", "失败"}) {
        get_db().execute(
            "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
            "created_at) VALUES (?, 1, '清理设备灰尘', ?, '', '2026-12-01 10:00:00')",
            {device, result});
    }
    // The rows went straight into the table, past the page, so it has to be told to reload. Two
    // successes out of three give 66.7%.
    press("🔄 刷新");
    EXPECT_EQ(card("总操作次数"), "3");
    EXPECT_EQ(card("成功次数"), "2");
    EXPECT_EQ(card("失败次数"), "1");
    EXPECT_EQ(card("成功率"), "66.7%");
}

TEST_F(HealPageTest, LogRowsShowGoneDevicesCutDetailsAndResultColours) {
    // The name is full of Tcl syntax: a command in brackets, a variable and an unmatched brace. If
    // it were ever evaluated as script instead of passed as data, it would create a file named x.
    std::int64_t device = add_device("[exec touch x] $y {");
    const std::string long_detail(70, 'x');
    struct Log {
        std::int64_t device_id;
        const char* result;
        std::string detail;
        const char* created;
    };
    // Inserted out of display order: the second row has the latest time and must come first, and
    // the one with an empty time comes last. Device 9999 does not exist, so its id stands in for
    // the name.
    for (const Log& log : {Log{device, "成功", "清理完成", "2026-12-01 10:00:00"},
                           Log{9999, "失败", long_detail, "2026-12-02 10:00:00"},
                           Log{device, "失败", "", ""}}) {
        get_db().execute(
            "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
            "created_at) VALUES (?, 7, '清理设备灰尘', ?, ?, ?)",
            {log.device_id, log.result, log.detail, log.created});
    }
    // A file left from an earlier run would make the final check fail for no reason.
    fs::remove("x");
    open();
    auto listed = rows(log_tree());
    ASSERT_EQ(listed.size(), 3u);
    // Newest first.
    EXPECT_EQ(listed[0].values[kDevice], "ID=9999");
    // 70 characters are cut to the first 60 plus three dots.
    EXPECT_EQ(listed[0].values[kDetail], std::string(60, 'x') + "...");
    EXPECT_EQ(listed[0].tags, std::vector<std::string>{"fail"});
    EXPECT_EQ(listed[1].values[kDevice], "[exec touch x] $y {");
    EXPECT_EQ(listed[1].values[kTime], "2026-12-01 10:00");
    EXPECT_EQ(listed[1].tags, std::vector<std::string>{"success"});
    EXPECT_EQ(listed[2].values[kDetail], "—");
    EXPECT_EQ(listed[2].values[kTime], "—");
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(HealPageTest, StrategyTableListsEveryTypeOnceInEngineOrder) {
    open();
    auto listed = rows(strategy_tree());
    auto strategies = HealEngine::get_all_strategies();
    ASSERT_EQ(listed.size(), strategies.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].values[0], strategies[i].first);
    }
    // Checks how a type's actions are joined in one cell, and their order.
    EXPECT_EQ(listed[0].values[1], "清理设备灰尘 → 降低CPU运行负载 → 调整风扇转速策略");
}

TEST_F(HealPageTest, ChoicesListOpenFaultsNewestFirstWithTheirActions) {
    std::int64_t device = add_device("[exec touch x] $y {");
    std::int64_t old_fault = add_fault(device, "散热故障", "处理中", "2026-12-01 10:00:00");
    std::int64_t new_fault = add_fault(device, "网络故障", "未处理", "2026-12-02 10:00:00");
    // Handled and ignored faults must stay out of the choices, while 处理中 above still counts as
    // open.
    add_fault(device, "磁盘告警", "已处理");
    add_fault(device, "磁盘告警", "已忽略");
    std::int64_t orphan = add_fault(9999, "电源故障", "未处理", "2026-11-30 10:00:00");
    ui::HealPage& page = open();
    // Dates decide the order, not ids: 12-02, 12-01, then 11-30, although the orphan was inserted
    // last.
    EXPECT_EQ(page.pending_fault_ids(), (std::vector<std::int64_t>{new_fault, old_fault, orphan}));
    EXPECT_EQ(fault_combo().values(),
              (std::vector<std::string>{
                  "[ID=" + std::to_string(new_fault) + "] [exec touch x] $y { - 网络故障",
                  "[ID=" + std::to_string(old_fault) + "] [exec touch x] $y { - 散热故障",
                  "[ID=" + std::to_string(orphan) + "] — - 电源故障"}));
    EXPECT_EQ(fault_combo().current(), 0);
    EXPECT_EQ(action_combo().values(),
              (std::vector<std::string>{"切换到备用链路", "重启网卡接口", "刷新ARP表"}));
    EXPECT_EQ(action_combo().get(), "切换到备用链路");
    EXPECT_EQ(detail().text(),
              "故障类型: 网络故障\n可用操作: 切换到备用链路, 重启网卡接口, 刷新ARP表\n\n"
              "💡 提示：系统会模拟执行自愈操作，真实环境中需要配合远程控制接口。");

    // Picking the second fault, a 散热故障, must replace the action list that belonged to the first.
    choose(fault_combo(), fault_combo().values()[1]);
    EXPECT_EQ(action_combo().get(), "清理设备灰尘");
    // Typing into the detail box changes nothing.
    std::string before = detail().text();
    // Tk sends generated key events to the window with the focus, so without this the key might
    // never reach the box.
    detail().focus();
    generate(detail(), "<KeyPress>", {{"-keysym", "a"}});
    EXPECT_EQ(detail().text(), before);
}

TEST_F(HealPageTest, ManualHealOutcomes) {
    struct Case {
        const char* name;
        bool success;
        const char* title;
        const char* status_after;
        bool still_listed;
    };
    for (const Case& c : {Case{"success", true, "✅ 自愈成功", "已处理", false},
                          Case{"failure", false, "❌ 自愈失败", "处理中", true}}) {
        SCOPED_TRACE(c.name);
        // Clearing both tables in each round leaves the new fault as the only choice and makes the
        // later count of one log row hold.
        get_db().execute("DELETE FROM fault_records");
        get_db().execute("DELETE FROM heal_logs");
        std::int64_t device = add_device("服务器-乙");
        std::int64_t fault = add_fault(device);
        // The seed fixes the outcome of the simulated heal in advance.
        open(testing::heal_seed(c.success, false));
        dialogs().clear();
        dialogs().answers = {true};
        press("⚡ 执行自愈");
        // One box asks for consent, the next reports the result.
        ASSERT_EQ(dialogs().messages.size(), 2u);
        EXPECT_EQ(dialogs().messages[0].title, "确认执行");
        EXPECT_EQ(dialogs().messages[0].text,
                  "确定要执行自愈操作吗？\n\n故障 ID=" + std::to_string(fault) + "\n操作: 清理设备灰尘");
        EXPECT_EQ(dialogs().messages[1].title, c.title);
        std::string expected_start =
            c.success ? "设备: 服务器-乙\n操作: 清理设备灰尘\n\n" : "操作: 清理设备灰尘\n\n";
        EXPECT_TRUE(dialogs().messages[1].text.starts_with(expected_start))
            << dialogs().messages[1].text;
        EXPECT_EQ(status_of(fault), c.status_after);
        const auto& ids = page_->pending_fault_ids();
        // A failed heal leaves the fault at 处理中, which is still open, so it stays in the reloaded
        // list; a successful one drops out.
        EXPECT_EQ(std::find(ids.begin(), ids.end(), fault) != ids.end(), c.still_listed);
        EXPECT_EQ(card("总操作次数"), "1");
        EXPECT_EQ(rows(log_tree()).size(), 1u);
    }
}

TEST_F(HealPageTest, NoHealWithoutAFaultOrWithoutConsent) {
    open();
    press("⚡ 执行自愈");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一个故障"));

    std::int64_t fault = add_fault(add_device("服务器-丙"));
    // The fault was added after the page loaded, so the list must be reloaded before it can be
    // chosen.
    press("🔄 刷新故障列表");
    // Drops the earlier prompt, so the single message counted below is the confirmation that gets
    // declined.
    dialogs().clear();
    dialogs().answers = {false};
    press("⚡ 执行自愈");
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(status_of(fault), "未处理");
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
}

// A record closed elsewhere after the choices were loaded: the box says why nothing ran.
TEST_F(HealPageTest, RefusedHealShowsTheEngineMessage) {
    std::int64_t fault = add_fault(add_device("服务器-丁"));
    open();
    // Changed behind the page's back: its list still offers the fault, so the refusal comes only
    // after the operator has confirmed.
    get_db().execute("UPDATE fault_records SET status = '已处理' WHERE id = ?", {fault});
    dialogs().answers = {true};
    press("⚡ 执行自愈");
    EXPECT_TRUE(dialogs().saw("❌ 自愈失败", "故障状态为 已处理，跳过自愈\n\n建议人工介入处理。"))
        << (dialogs().last() ? dialogs().last()->text : "");
    EXPECT_TRUE(page_->pending_fault_ids().empty());  // reloaded
}

}  // namespace
}  // namespace nimbrel
