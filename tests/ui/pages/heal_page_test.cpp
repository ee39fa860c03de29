// The heal centre: cards, heal log table, manual heal panel, strategy table.
#include "ui/pages/heal_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/heal_engine.hpp"
#include "database/db_manager.hpp"
#include "support/heal_seeds.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Cell positions of the heal log table.
enum LogCell { kId, kDevice, kFaultId, kAction, kResult, kDetail, kTime };

// Each test writes its rows straight to the database and then looks at the page. The page sees
// them only when it is opened or reloaded, so the order of inserting, opening and refreshing
// matters throughout.
class HealPageTest : public testing::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so this one
        // has to stop by itself before it touches the database.
        if (IsSkipped() || HasFatalFailure()) return;
        // With both tables empty, the tests can expect exact figures, such as "0" on the cards or
        // a single log row after one heal. Devices are left in place.
        get_db().execute("DELETE FROM heal_logs");
        get_db().execute("DELETE FROM fault_records");
    }
    void TearDown() override {
        // The page sits in the window's content frame and is released before the base teardown.
        page_.reset();
        UiTest::TearDown();
    }

    // A page of the test's own (a fixed seed), shown in the content area.
    ui::HealPage& open(std::optional<std::uint32_t> seed = std::nullopt) {
        // Tests that loop over cases call open() again; dropping the old page first keeps two
        // pages from existing together.
        page_.reset();
        page_ = std::make_unique<ui::HealPage>(window().get_content_frame(), seed);
        show_own_page(*page_);
        return *page_;
    }
    tk::Widget frame() { return page_->get_frame(); }
    // Tables and comboboxes are found by position: log before strategies, fault choice before
    // action choice. A new widget of the same class ahead of them would shift the positions.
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
    // A card's figure has no name of its own, so it is reached through the caption next to it.
    std::string card(const std::string& caption) {
        return beside(frame(), caption).cget("-text");
    }

    std::int64_t add_device(const std::string& name) {
        return testing::insert_row("INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '告警')",
                         {name});
    }
    // The defaults give an open record of the type "散热故障", whose first action is "清理设备灰尘"; the
    // heal tests rely on that action being preselected.
    std::int64_t add_fault(std::int64_t device_id, const std::string& type = "散热故障",
                           const std::string& status = "未处理",
                           const std::string& created = "2026-12-01 10:00:00") {
        return testing::insert_row(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
            "created_at) VALUES (?, ?, '严重', 'CPU温度过高', ?, ?)",
            {device_id, type, status, created});
    }
    // `count` open records of one device, a minute apart, the newest last; their ids in
    // insertion order.
    std::vector<std::int64_t> add_open_faults(std::int64_t device_id, int count) {
        std::vector<Params> rows;
        for (int i = 0; i < count; ++i) {
            // The statuses alternate because both count as open. The index is turned into a time:
            // 61 gives 2026-11-01 01:01, 502 gives 08:22 on the same day, and 1440 would start
            // 2026-11-02. Later times thus go with later rows.
            rows.push_back({device_id, i % 2 == 0 ? "未处理" : "处理中",
                            fmt::format("2026-11-{:02} {:02}:{:02}:00", 1 + i / 1440,
                                        i / 60 % 24, i % 60)});
        }
        get_db().execute_many(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
            "created_at) VALUES (?, '网络故障', '一般', '网络延迟过高', ?, ?)",
            rows);
        // The batch insert hands back no ids, so they are read again. The filter on device and
        // type keeps out records made by add_fault with another type.
        std::vector<std::int64_t> ids;
        for (const Row& row : get_db().query("SELECT id FROM fault_records WHERE device_id = ? "
                                             "AND fault_type = '网络故障' ORDER BY id",
                                             {device_id})) {
            ids.push_back(row.get_int("id"));
        }
        return ids;
    }
    tk::Entry id_entry() { return tk::Entry(beside(frame(), "输入故障ID:").path()); }
    std::string status_of(std::int64_t fault_id) {
        // The record must exist, as the row is used unchecked.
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
    // No operations means nothing to divide by; the rate must still read as a number.
    EXPECT_EQ(card("成功率"), "0.0%");
    EXPECT_TRUE(log_tree().children().empty());

    std::int64_t device = add_device("服务器-甲");
    // These rows bypass the page, so its cards keep the old figures until the refresh below.
    for (const char* result : {"成功", "成功", "失败"}) {
        get_db().execute(
            "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
            "created_at) VALUES (?, 1, '清理设备灰尘', ?, '', '2026-12-01 10:00:00')",
            {device, result});
    }
    press("🔄 刷新");
    EXPECT_EQ(card("总操作次数"), "3");
    EXPECT_EQ(card("成功次数"), "2");
    EXPECT_EQ(card("失败次数"), "1");
    // 2 of 3 is 66.666…, rounded to one decimal.
    EXPECT_EQ(card("成功率"), "66.7%");
}

TEST_F(HealPageTest, LogRowsShowGoneDevicesCutDetailsAndResultColours) {
    // Tcl would run the bracketed part if the name were evaluated as script, leaving a file "x"
    // behind; the last check looks for it.
    std::int64_t device = add_device("[exec touch x] $y {");
    const std::string long_detail(70, 'x');
    struct Log {
        std::int64_t device_id;
        const char* result;
        std::string detail;
        const char* created;
    };
    // One row for each kind of fallback: a plain one, one with an unknown device and a detail of
    // 70 characters, and one with neither detail nor time.
    for (const Log& log : {Log{device, "成功", "清理完成", "2026-12-01 10:00:00"},
                           Log{9999, "失败", long_detail, "2026-12-02 10:00:00"},
                           Log{device, "失败", "", ""}}) {
        get_db().execute(
            "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
            "created_at) VALUES (?, 7, '清理设备灰尘', ?, ?, ?)",
            {log.device_id, log.result, log.detail, log.created});
    }
    fs::remove("x");
    open();
    auto listed = rows(log_tree());
    ASSERT_EQ(listed.size(), 3u);
    // Newest first.
    EXPECT_EQ(listed[0].values[kDevice], "ID=9999");
    // 70 characters are cut to the first 60, followed by "...".
    EXPECT_EQ(listed[0].values[kDetail], std::string(60, 'x') + "...");
    EXPECT_EQ(listed[0].tags, std::vector<std::string>{"fail"});
    EXPECT_EQ(listed[1].values[kDevice], "[exec touch x] $y {");
    // The seconds are dropped from the stored "2026-12-01 10:00:00".
    EXPECT_EQ(listed[1].values[kTime], "2026-12-01 10:00");
    EXPECT_EQ(listed[1].tags, std::vector<std::string>{"success"});
    // The row with the empty time sorts last, and both of its empty fields are shown as "—".
    EXPECT_EQ(listed[2].values[kDetail], "—");
    EXPECT_EQ(listed[2].values[kTime], "—");
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(HealPageTest, StrategyTableListsEveryTypeOnceInEngineOrder) {
    open();
    auto listed = rows(strategy_tree());
    // The expected types come from the engine itself, so a new strategy needs no change here; only
    // the action chain of the first one is spelled out below.
    auto strategies = HealEngine::get_all_strategies();
    ASSERT_EQ(listed.size(), strategies.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].values[0], strategies[i].first);
    }
    EXPECT_EQ(listed[0].values[1], "清理设备灰尘 → 降低CPU运行负载 → 调整风扇转速策略");
}

TEST_F(HealPageTest, ChoicesListOpenFaultsNewestFirstWithTheirActions) {
    std::int64_t device = add_device("[exec touch x] $y {");
    std::int64_t old_fault = add_fault(device, "散热故障", "处理中", "2026-12-01 10:00:00");
    std::int64_t new_fault = add_fault(device, "网络故障", "未处理", "2026-12-02 10:00:00");
    add_fault(device, "磁盘告警", "已处理");
    add_fault(device, "磁盘告警", "已忽略");
    // Inserted last but dated earliest. It must come out last in the list, which shows that the
    // order follows the time and not the id.
    std::int64_t orphan = add_fault(9999, "电源故障", "未处理", "2026-11-30 10:00:00");
    ui::HealPage& page = open();
    // The ids and the combobox entries run in the same order, so a position in one names the same
    // fault in the other.
    EXPECT_EQ(page.pending_fault_ids(), (std::vector<std::int64_t>{new_fault, old_fault, orphan}));
    EXPECT_EQ(fault_combo().values(),
              (std::vector<std::string>{
                  "[ID=" + std::to_string(new_fault) + "] [exec touch x] $y { - 网络故障",
                  "[ID=" + std::to_string(old_fault) + "] [exec touch x] $y { - 散热故障",
                  "[ID=" + std::to_string(orphan) + "] — - 电源故障"}));
    // The newest fault is preselected on opening, which is why its actions and detail text are
    // expected before anything is chosen.
    EXPECT_EQ(fault_combo().current(), 0);
    EXPECT_EQ(action_combo().values(),
              (std::vector<std::string>{"切换到备用链路", "重启网卡接口", "刷新ARP表"}));
    EXPECT_EQ(action_combo().get(), "切换到备用链路");
    EXPECT_EQ(detail().text(),
              "故障类型: 网络故障\n可用操作: 切换到备用链路, 重启网卡接口, 刷新ARP表\n\n"
              "💡 提示：系统会模拟执行自愈操作，真实环境中需要配合远程控制接口。");

    // The second entry is the "散热故障" record; choosing it must replace the actions of the network
    // fault.
    choose(fault_combo(), fault_combo().values()[1]);
    EXPECT_EQ(action_combo().get(), "清理设备灰尘");
    // Typing into the detail box changes nothing.
    std::string before = detail().text();
    // Key events go to the widget with the focus, so without this the check could pass for the
    // wrong reason.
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
    // A healed record leaves the list of choices, while a failed one becomes "处理中", still counts
    // as open and is offered again.
    for (const Case& c : {Case{"success", true, "✅ 自愈成功", "已处理", false},
                          Case{"failure", false, "❌ 自愈失败", "处理中", true}}) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, since one operation and one log row are expected at the end of
        // both.
        get_db().execute("DELETE FROM fault_records");
        get_db().execute("DELETE FROM heal_logs");
        std::int64_t device = add_device("服务器-乙");
        std::int64_t fault = add_fault(device);
        // Opened after the fault was added, so that the fault is already the preselected choice.
        // The seed forces the wanted outcome.
        open(testing::heal_seed(c.success, false));
        dialogs().clear();
        // The yes answers the confirmation; the second message is the outcome.
        dialogs().answers = {true};
        press("⚡ 执行自愈");
        ASSERT_EQ(dialogs().messages.size(), 2u);
        EXPECT_EQ(dialogs().messages[0].title, "确认执行");
        EXPECT_EQ(dialogs().messages[0].text,
                  "确定要执行自愈操作吗？\n\n故障 ID=" + std::to_string(fault) + "\n操作: 清理设备灰尘");
        EXPECT_EQ(dialogs().messages[1].title, c.title);
        // Only the success text begins with the device line.
        std::string expected_start =
            c.success ? "设备: 服务器-乙\n操作: 清理设备灰尘\n\n" : "操作: 清理设备灰尘\n\n";
        EXPECT_TRUE(dialogs().messages[1].text.starts_with(expected_start))
            << dialogs().messages[1].text;
        EXPECT_EQ(status_of(fault), c.status_after);
        const auto& ids = page_->pending_fault_ids();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), fault) != ids.end(), c.still_listed);
        // A failed heal is logged and counted as well.
        EXPECT_EQ(card("总操作次数"), "1");
        EXPECT_EQ(rows(log_tree()).size(), 1u);
    }
}

TEST_F(HealPageTest, NoHealWithoutAFaultOrWithoutConsent) {
    open();
    // There is no fault to choose, so the page answers with a hint instead of asking for
    // confirmation.
    press("⚡ 执行自愈");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一个故障"));

    std::int64_t fault = add_fault(add_device("服务器-丙"));
    // The page was opened before the fault existed and has to reload its choices to offer it.
    press("🔄 刷新故障列表");
    dialogs().clear();
    dialogs().answers = {false};
    press("⚡ 执行自愈");
    // Only the confirmation appears: after a no, neither an outcome box nor a log row may follow.
    ASSERT_EQ(dialogs().messages.size(), 1u);
    EXPECT_EQ(status_of(fault), "未处理");
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
}

// A record closed elsewhere after the choices were loaded: the box says why nothing ran.
TEST_F(HealPageTest, RefusedHealShowsTheEngineMessage) {
    std::int64_t fault = add_fault(add_device("服务器-丁"));
    open();
    get_db().execute("UPDATE fault_records SET status = '已处理' WHERE id = ?", {fault});
    // The user agrees, so the refusal comes from the engine, which finds the record already
    // closed.
    dialogs().answers = {true};
    press("⚡ 执行自愈");
    EXPECT_TRUE(dialogs().saw("❌ 自愈失败", "故障状态为 已处理，跳过自愈\n\n建议人工介入处理。"))
        << (dialogs().last() ? dialogs().last()->text : "");
    EXPECT_TRUE(page_->pending_fault_ids().empty());  // reloaded
}

// The heals are simulated: on a device collected for real the page says so, and the record
// stays open.
TEST_F(HealPageTest, AHealOfADeviceCollectedForRealSaysItIsOnlySimulated) {
    std::int64_t device = add_device("核心交换机");
    // This row is what makes the device count as collected for real; the other tests add none, and
    // there the simulated heal runs.
    get_db().execute(
        "INSERT INTO device_sources (device_id, method, credential_name) "
        "VALUES (?, 'SNMP', '机房')",
        {device});
    std::int64_t fault = add_fault(device);
    open();
    dialogs().answers = {true};
    press("⚡ 执行自愈");
    // The pointer is null when no dialog was shown, so it is checked before it is used.
    ASSERT_TRUE(dialogs().last() != nullptr);
    EXPECT_EQ(dialogs().last()->title, "自愈未执行");
    EXPECT_EQ(dialogs().last()->text,
              "设备 核心交换机 为真实采集设备（SNMP），自愈操作目前仅为模拟，不会对设备执行任何"
              "操作；故障记录保持“未处理”，请人工处理");
    EXPECT_EQ(status_of(fault), "未处理");
    // Since nothing was executed, nothing may be logged either.
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
}

// A large table: the choices hold the newest 500 open records, and a last entry says that
// older ones were left out; at 500 exactly nothing is left out and no note is added.
TEST_F(HealPageTest, ChoicesHoldTheNewestFiveHundredAndSayWhenThereAreMore) {
    std::int64_t device = add_device("服务器-戊");
    // The two counts lie on either side of the limit: 500 fits exactly, 503 leaves three records
    // out.
    for (int open_count : {500, 503}) {
        SCOPED_TRACE(open_count);
        get_db().execute("DELETE FROM fault_records");
        std::vector<std::int64_t> ids = add_open_faults(device, open_count);
        // Newer than every open one, but closed: never offered.
        add_fault(device, "磁盘告警", "已处理", "2026-12-30 10:00:00");
        add_fault(device, "磁盘告警", "已忽略", "2026-12-30 11:00:00");
        ui::HealPage& page = open();
        // Walks the ids backwards for 500 steps: with 503 records it takes index 502 down to 3 and
        // leaves out the three oldest. It needs at least 500 ids to be valid.
        std::vector<std::int64_t> newest(ids.rbegin(), ids.rbegin() + 500);
        EXPECT_EQ(page.pending_fault_ids(), newest);
        std::vector<std::string> values = fault_combo().values();
        bool more = open_count > 500;
        // The note is an extra entry in the combobox without a partner among the fault ids: 500
        // ids, 501 entries.
        ASSERT_EQ(values.size(), more ? 501u : 500u);
        EXPECT_EQ(values.front(), "[ID=" + std::to_string(ids.back()) + "] 服务器-戊 - 网络故障");
        // Comparing with `more` covers both directions: the note must be there at 503 and absent
        // at 500.
        EXPECT_EQ(values.back() == ui::HealPage::MORE_FAULTS_NOTE, more);
        if (!more) continue;
        EXPECT_NE(values.back().find("500"), std::string::npos) << values.back();
        // The note is no fault: choosing it offers no action, and nothing runs.
        choose(fault_combo(), values.back());
        EXPECT_TRUE(action_combo().values().empty());
        dialogs().clear();
        press("⚡ 执行自愈");
        EXPECT_TRUE(dialogs().saw("提示", "请先选择一个故障"));
        EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
    }
}

// An open fault older than the 500 listed is reached by its id, typed; the heal runs on it
// whether the id was chosen first ("🔍 按ID选择", Return) or typed straight before "⚡ 执行自愈".
TEST_F(HealPageTest, TypedIdOfAnOpenFaultHealsIt) {
    std::int64_t device = add_device("服务器-己");
    std::vector<std::int64_t> ids = add_open_faults(device, 502);
    // It has the greatest id but the earliest time. Of 503 open records the 500 newest are listed,
    // so this one falls outside.
    std::int64_t oldest = add_fault(device, "散热故障", "处理中", "2026-10-01 10:00:00");
    // Kept for comparison after the heal: the newest record is the preselected one, and it would
    // change if the page healed the list's choice instead of the typed id.
    const std::string newest_status = status_of(ids.back());
    for (const char* how : {"find button", "return key", "execute straight"}) {
        SCOPED_TRACE(how);
        // The previous round closed the record, so it is opened again before the page loads.
        get_db().execute("UPDATE fault_records SET status = '处理中' WHERE id = ?", {oldest});
        open(testing::heal_seed(true, false));
        ASSERT_EQ(page_->pending_fault_ids().size(), 500u);
        // The blanks around the number must be ignored.
        set_entry(id_entry(), " " + std::to_string(oldest) + " ");
        std::string how_text = how;
        if (how_text == "find button") press("🔍 按ID选择");
        if (how_text == "return key") {
            // Keys reach a shown entry with the focus: the manual tab first.
            tk::Notebook(find_by_class(frame(), "TNotebook").at(0).path()).select(1);
            pump();
            take_focus(id_entry());
            generate(id_entry(), "<Return>");
        }
        // When the heal is started directly, the page has not shown the typed fault yet, so there
        // is nothing to check before it.
        if (how_text != "execute straight") {
            // The combobox shows the fault although it is not among the listed entries.
            EXPECT_EQ(fault_combo().get(),
                      "[ID=" + std::to_string(oldest) + "] 服务器-己 - 散热故障");
            EXPECT_EQ(action_combo().get(), "清理设备灰尘");
            EXPECT_TRUE(detail().text().starts_with("故障类型: 散热故障\n"));
        }
        dialogs().clear();
        dialogs().answers = {true};
        press("⚡ 执行自愈");
        ASSERT_GE(dialogs().messages.size(), 2u);
        EXPECT_EQ(dialogs().messages[0].text, "确定要执行自愈操作吗？\n\n故障 ID=" +
                                                  std::to_string(oldest) + "\n操作: 清理设备灰尘");
        EXPECT_EQ(dialogs().messages[1].title, "✅ 自愈成功");
        EXPECT_EQ(status_of(oldest), "已处理");
        // The listed ones are untouched; the entry is cleared with the reload.
        EXPECT_EQ(status_of(ids.back()), newest_status);
        EXPECT_EQ(id_entry().get(), "");
    }
}

// A typed id that is no number, names no record or a closed one: a "提示" says which, and
// no heal runs, neither on it nor on the fault chosen in the list.
TEST_F(HealPageTest, TypedIdThatCannotBeHealedIsRefusedWithAMessage) {
    std::int64_t device = add_device("服务器-庚");
    std::int64_t listed = add_fault(device);
    std::int64_t handled = add_fault(device, "散热故障", "已处理");
    std::int64_t ignored = add_fault(device, "散热故障", "已忽略");
    struct Case {
        std::string typed;
        std::string message;
    };
    // "12x" must not pass as 12, and the twenty-digit number exceeds a 64-bit integer; both get
    // the same message as plain text. The id 987654 is well formed but belongs to no record.
    const std::vector<Case> cases{
        {"abc", "故障ID应为正整数，而不是 'abc'"},
        {"12x", "故障ID应为正整数，而不是 '12x'"},
        {"0", "故障ID应为正整数，而不是 '0'"},
        {"-3", "故障ID应为正整数，而不是 '-3'"},
        {"99999999999999999999", "故障ID应为正整数，而不是 '99999999999999999999'"},
        {"987654", "故障记录 987654 不存在"},
        {std::to_string(handled), "故障记录 " + std::to_string(handled) + " 的状态为 已处理，无需自愈"},
        {std::to_string(ignored), "故障记录 " + std::to_string(ignored) + " 的状态为 已忽略，无需自愈"},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Both buttons read the entry, so each must refuse it with the same words. The entry is
        // filled again for each press.
        for (const char* button : {"🔍 按ID选择", "⚡ 执行自愈"}) {
            set_entry(id_entry(), c.typed);
            dialogs().clear();
            // A yes is ready, so a confirmation asked by mistake would go through and show up as a
            // second message.
            dialogs().answers = {true};
            press(button);
            ASSERT_EQ(dialogs().messages.size(), 1u) << button;
            EXPECT_EQ(dialogs().messages[0].title, "提示");
            EXPECT_EQ(dialogs().messages[0].text, c.message);
        }
        // The list's choice stands.
        EXPECT_EQ(fault_combo().current(), 0);
        EXPECT_EQ(action_combo().get(), "清理设备灰尘");
    }
    // An empty entry gets its own message here; with "⚡ 执行自愈" it means that the list's choice is
    // used.
    set_entry(id_entry(), "");
    dialogs().clear();
    press("🔍 按ID选择");
    EXPECT_TRUE(dialogs().saw("提示", "请输入故障ID"));
    EXPECT_EQ(get_db().get_table_count("heal_logs"), 0);
    // This record was selected all along, so it would have changed if a refused id had fallen back
    // to the list.
    EXPECT_EQ(status_of(listed), "未处理");
    EXPECT_EQ(status_of(handled), "已处理");
}

}  // namespace
}  // namespace nimbrel
