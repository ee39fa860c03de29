// The diagnosis page: full and single runs on the background task, the result and fault
// tables, the two detail boxes, heal and mark of the selected fault.
#include "ui/pages/diagnosis_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/db_manager.hpp"
#include "support/heal_seeds.hpp"
#include "support/sample_rows.hpp"
#include "support/ui_fixture.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Cell positions in a result row, left to right. The enums are unscoped so that a name can index
// row.values directly; a column moved in the page has to be moved here too.
enum ResultCell { kName, kType, kFaults, kHealth, kState };
enum FaultCell { kFaultId, kDevice, kFaultType, kLevel, kDesc, kStatus, kTime };

// Holds one page at a time. The widget helpers search the page's frame afresh on each call, so
// after open() has replaced the page they return widgets of the new one.
class DiagnosisPageTest : public testing::UiTest {
  protected:
    void TearDown() override {
        // The page was built inside the window's content frame, so it is destroyed before the base
        // teardown runs.
        page_.reset();
        UiTest::TearDown();
    }

    // A page of the test's own (with a fixed heal seed when given), shown in the content area.
    ui::DiagnosisPage& open(std::optional<std::uint32_t> heal_seed = std::nullopt) {
        // Emptying the pointer first destroys the old page before the new one is built; assigning
        // the make_unique result alone would let both exist for a moment.
        page_.reset();
        page_ = std::make_unique<ui::DiagnosisPage>(window().get_content_frame(), heal_seed);
        show_own_page(*page_);
        return *page_;
    }
    tk::Widget frame() { return page_->get_frame(); }
    // The tables are told apart only by the order in which they are found: results at 0, faults at
    // 1. A Treeview added ahead of them in the page would shift both positions.
    tk::Treeview result_tree() { return tk::Treeview(find_by_class(frame(), "Treeview").at(0).path()); }
    tk::Treeview fault_tree() { return tk::Treeview(find_by_class(frame(), "Treeview").at(1).path()); }
    tk::Combobox device_combo() {
        return tk::Combobox(find_by_class(frame(), "TCombobox").at(0).path());
    }
    // The status line is taken to be the last Label in the frame, so a label placed after it would
    // be read instead.
    std::string status() { return find_by_class(frame(), "Label").back().cget("-text"); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }
    // False means the run did not end within 30 seconds. Callers assert on it, because the result
    // rows and the closing status text can be judged only after the run.
    bool finished() {
        return pump_until([&] { return !page_->diagnosing(); }, std::chrono::seconds(30));
    }

    std::int64_t add_device(const std::string& name) {
        // The name is bound as a parameter, so brackets, quotes and dollar signs reach the table
        // unaltered.
        return testing::insert_row("INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '在线')",
                         {name});
    }
    std::int64_t add_fault(std::int64_t device_id, const std::string& status = "未处理",
                           const std::string& desc = "CPU温度过高") {
        // The year 2099 makes these records later than ordinary ones, which matters because the
        // fault table stops at 200 rows. The shared timestamp also leaves the id as the difference
        // between two records added here.
        return testing::insert_row(
            "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, "
            "diagnosis_result, repair_suggestion, status, created_at) "
            "VALUES (?, '散热故障', '严重', ?, '风扇积灰', '清理灰尘', ?, '2099-01-01 10:00:00')",
            {device_id, desc, status});
    }
    // Selects the fault rows of these record ids.
    void select_faults(const std::vector<std::int64_t>& ids) {
        // Ids are compared as text with the first cell. Items are gathered in table order,
        // whatever the order of `ids`, and an id that is not listed adds nothing.
        std::vector<std::string> items;
        for (const auto& item : fault_tree().children()) {
            for (std::int64_t id : ids) {
                if (fault_tree().item_values(item).at(kFaultId) == std::to_string(id)) {
                    items.push_back(item);
                }
            }
        }
        fault_tree().selection_set(items);
    }
    std::string fault_status(std::int64_t id) {
        // Reads the stored record and not the table on screen. The id must exist, as the row is
        // used without a check for an empty result.
        return get_db().query_one("SELECT status FROM fault_records WHERE id = ?", {id})->get_text(
            "status");
    }

    // Null until a test calls open(); frame() and the helpers built on it need it set.
    std::unique_ptr<ui::DiagnosisPage> page_;
};

TEST_F(DiagnosisPageTest, FullRunListsEveryDeviceWithItsFindings) {
    open();
    std::int64_t devices = get_db().get_table_count("devices");
    page_->run_full_diagnosis();
    ASSERT_TRUE(finished());
    auto listed = rows(result_tree());
    ASSERT_EQ(static_cast<std::int64_t>(listed.size()), devices);
    int faulty = 0;
    for (const auto& row : listed) {
        bool has_fault = row.values[kState] == "⚠ 有故障";
        // The bool adds 0 or 1, which gives the count the status line is checked against.
        faulty += has_fault;
        // The state cell serves as the reference: a row reading "⚠ 有故障" must carry the tag
        // "faulty" and must not read "无故障" in the fault cell, and the other way round.
        EXPECT_EQ(row.tags, std::vector<std::string>{has_fault ? "faulty" : "healthy"});
        EXPECT_EQ(row.values[kFaults] == "无故障", !has_fault);
        // A device without samples shows "—" here, so this also demands that each device was
        // really diagnosed.
        EXPECT_TRUE(row.values[kHealth].ends_with(" 分"));
    }
    EXPECT_EQ(status(), "✅ 诊断完成：共 " + std::to_string(devices) + " 台设备，发现 " +
                            std::to_string(faulty) + " 台有故障");
    std::int64_t records = get_db().get_table_count("fault_records");
    // The table is capped at 200: 12 records give 12 rows, 350 give 200. The type of std::min is
    // spelled out because an int literal and a 64-bit count do not deduce to one type.
    EXPECT_EQ(static_cast<std::int64_t>(rows(fault_tree()).size()), std::min<std::int64_t>(records, 200));
    // Results travel in batches: never more posts than devices, the first and last steps and
    // the end.
    EXPECT_LE(page_->posts_made(), devices + 3);
}

TEST_F(DiagnosisPageTest, SecondRunIsRefusedWhileOneIsUnderWay) {
    open();
    page_->run_full_diagnosis();
    page_->run_full_diagnosis();
    press("🔍 单设备诊断");
    // The first call starts the run; the second call and the button press are each answered by one
    // dialog, hence 2.
    EXPECT_EQ(dialogs().count("提示"), 2);
    EXPECT_TRUE(dialogs().saw("提示", "已有诊断任务在运行中，请等待完成"));
    ASSERT_TRUE(finished());
    // One row per device shows that the refused requests added no rows of their own.
    EXPECT_EQ(static_cast<std::int64_t>(rows(result_tree()).size()),
              get_db().get_table_count("devices"));
}

TEST_F(DiagnosisPageTest, NoDevicesEndsAtZero) {
    // The devices go before the page is opened, so its choices are loaded from an empty table too.
    get_db().execute("DELETE FROM devices");
    open();
    page_->run_full_diagnosis();
    ASSERT_TRUE(finished());
    EXPECT_EQ(status(), "✅ 诊断完成：共 0 台设备，发现 0 台有故障");
    EXPECT_TRUE(result_tree().children().empty());
    // With no devices there is no total to take a share of; the bar must stay at 0.0.
    EXPECT_EQ(tk::Progressbar(find_by_class(frame(), "TProgressbar").at(0).path()).value(), 0.0);
}

TEST_F(DiagnosisPageTest, SingleRunOfADeviceWithoutSamplesAndOfAGoneDevice) {
    // The name is full of Tcl syntax: brackets run a command, the dollar sign substitutes a
    // variable, a lone brace breaks a list. Were it evaluated as script, a file "x" would appear.
    std::int64_t quiet = add_device("[exec touch x] $y {");
    // A stored score of 77 must not leak into the row: without samples the health cell is expected
    // to be "—".
    get_db().execute("UPDATE devices SET health_score = 77 WHERE id = ?", {quiet});
    std::int64_t gone = add_device("将被删除");
    // Removes a leftover from an earlier run, so the check at the end speaks for this run alone.
    fs::remove("x");
    open();
    choose(device_combo(), "[exec touch x] $y { (ID=" + std::to_string(quiet) + ")");
    press("🔍 单设备诊断");
    ASSERT_TRUE(finished());
    EXPECT_EQ(status(), "✅ 诊断完成");
    auto listed = rows(result_tree());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].values, (std::vector<std::string>{"[exec touch x] $y {", "—",
                                                          "暂无监控数据", "—", "未诊断"}));
    EXPECT_EQ(listed[0].tags, std::vector<std::string>{"healthy"});
    double_click_row(result_tree(), result_tree().children().at(0));
    ASSERT_TRUE(dialogs().last() != nullptr);
    EXPECT_EQ(dialogs().last()->title, "AI 诊断详情");
    EXPECT_TRUE(dialogs().last()->text.ends_with("\n\n暂无监控数据，跳过诊断"));

    // Deleted after the choices were loaded: no row.
    get_db().execute("DELETE FROM devices WHERE id = ?", {gone});
    choose(device_combo(), "将被删除 (ID=" + std::to_string(gone) + ")");
    press("🔍 单设备诊断");
    ASSERT_TRUE(finished());
    EXPECT_EQ(status(), "✅ 诊断完成");
    // Being empty also shows that the row of the previous run was cleared.
    EXPECT_TRUE(result_tree().children().empty());
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(DiagnosisPageTest, DetailTexts) {
    // The value 85.0 is expected with its decimal in the text, while the "75" after it does not
    // appear there.
    Finding hot{"散热故障", "严重", "CPU温度", 85.0, "75", "CPU温度过高", "积灰", "清理"};
    DiagnosisResult::Diagnosed diagnosed;
    diagnosed.device_id = 1;
    diagnosed.device_name = "服务器-01";
    diagnosed.device_type = "服务器";
    diagnosed.has_fault = true;
    diagnosed.faults = {hot};
    diagnosed.health_score = 80;
    diagnosed.diagnosis_time = "2026-12-15 10:00:00";
    // Type and time are left out, and the expected text shows "—" for both.
    DiagnosisResult::NoSample quiet;
    quiet.device_id = 2;
    quiet.device_name = "服务器-02";
    struct Case {
        const char* name;
        DiagnosisResult result;
        std::string text;
    };
    // Parentheses matter: with braces the string would be built from a list of two characters
    // instead of fifty equal signs.
    const std::string rule(50, '=');
    const std::vector<Case> cases{
        {"findings",
         {diagnosed},
         "设备: 服务器-01\n类型: 服务器\n健康度: 80 分\n诊断时间: 2026-12-15 10:00:00\n" + rule +
             "\n\n发现 1 个故障:\n\n--- 故障 1 ---\n类型: 散热故障\n等级: 严重\n"
             "指标: CPU温度 = 85.0\n描述: CPU温度过高\n\nAI诊断: 积灰\n\n修复建议: 清理\n"},
        {"no sample",
         {quiet},
         "设备: 服务器-02\n类型: —\n健康度: 暂无数据\n诊断时间: —\n" + rule +
             "\n\n暂无监控数据，跳过诊断"},
    };
    for (const Case& c : cases) {
        // The function is called on the class, so no page has to be opened.
        EXPECT_EQ(ui::DiagnosisPage::_detail_text(c.result), c.text) << c.name;
    }
}

TEST_F(DiagnosisPageTest, FaultTableAndFaultDetail) {
    std::int64_t device = add_device("[exec touch x] $y {");
    // The pair probes the cut: 50 characters are shown whole, 51 become the first 50 plus "...".
    std::int64_t exact = add_fault(device, "未处理", std::string(50, 'd'));
    std::int64_t longer = add_fault(device, "处理中", std::string(51, 'd'));
    // No device has the id 9999 and the description is empty, so both cells fall back to "—".
    std::int64_t orphan = add_fault(9999, "已忽略", "");
    open();
    auto listed = rows(fault_tree());
    ASSERT_GE(listed.size(), 3u);
    auto row_of = [&](std::int64_t id) {
        for (const auto& row : listed) {
            if (row.values[kFaultId] == std::to_string(id)) return row;
        }
        // ADD_FAILURE is used because the ASSERT_ macros return void, which a lambda returning a
        // row cannot do.
        ADD_FAILURE() << id;
        return tk::TreeRow{};
    };
    EXPECT_EQ(row_of(exact).values[kDesc], std::string(50, 'd'));
    EXPECT_EQ(row_of(exact).tags, std::vector<std::string>{"unhandled"});
    EXPECT_EQ(row_of(longer).values[kDesc], std::string(50, 'd') + "...");
    EXPECT_EQ(row_of(longer).tags, std::vector<std::string>{"processing"});
    EXPECT_EQ(row_of(orphan).values[kDevice], "—");
    EXPECT_EQ(row_of(orphan).values[kDesc], "—");
    EXPECT_EQ(row_of(orphan).tags, std::vector<std::string>{"handled"});
    EXPECT_EQ(row_of(exact).values[kDevice], "[exec touch x] $y {");

    // The fault table is on the second tab, which is brought forward so that the double click
    // meets a drawn row.
    tk::Notebook(find_by_class(frame(), "TNotebook").at(0).path()).select(1);
    for (const auto& item : fault_tree().children()) {
        if (fault_tree().item_values(item).at(kFaultId) == std::to_string(orphan)) {
            double_click_row(fault_tree(), item);
        }
    }
    // Unlike the table cell, the box leaves an empty description blank, which gives the three line
    // breaks after "故障描述:".
    EXPECT_TRUE(dialogs().saw("故障详情 - 散热故障",
                              "设备: 未知设备 (ID=9999)\n故障类型: 散热故障\n故障等级: 严重\n"
                              "处理状态: 已忽略\n发生时间: 2099-01-01 10:00:00\n" +
                                  std::string(50, '=') +
                                  "\n\n故障描述:\n\n\nAI诊断分析:\n风扇积灰\n\n修复建议:\n清理灰尘\n"));
}

TEST_F(DiagnosisPageTest, HealTheSelectedFault) {
    struct Case {
        const char* name;
        std::string status_before;
        bool success;
        std::string title;
        std::string text_start;
        std::string status_after;
    };
    // The third case has a seed for success, yet the record's status decides first: the heal is
    // skipped and the status stays. A failed heal moves an open record to "处理中".
    const std::vector<Case> cases{
        {"success", "未处理", true, "自愈成功", "自愈操作 [", "已处理"},
        {"failure", "未处理", false, "自愈结果", "自愈操作 [", "处理中"},
        {"already handled", "已处理", true, "自愈结果", "故障状态为 已处理，跳过自愈\n\n建议人工介入处理",
         "已处理"},
    };
    std::int64_t device = add_device("服务器-己");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t fault = add_fault(device, c.status_before);
        // The seed fixes the simulated outcome, which would otherwise vary between runs.
        open(testing::heal_seed(c.success, true));
        select_faults({fault});
        dialogs().clear();
        // Answers the confirmation, message 0; message 1 then reports the outcome.
        dialogs().answers = {true};
        press("🛠️ 自愈选中故障");
        ASSERT_EQ(dialogs().messages.size(), 2u);
        EXPECT_EQ(dialogs().messages[0].text,
                  "确定要对故障 ID=" + std::to_string(fault) + " 执行自动自愈操作吗？");
        EXPECT_EQ(dialogs().messages[1].title, c.title);
        EXPECT_TRUE(dialogs().messages[1].text.starts_with(c.text_start))
            << dialogs().messages[1].text;
        EXPECT_EQ(fault_status(fault), c.status_after);
    }
    dialogs().clear();
    fault_tree().selection_set({});
    press("🛠️ 自愈选中故障");
    EXPECT_TRUE(dialogs().saw("提示", "请先选择一条故障记录"));
}

TEST_F(DiagnosisPageTest, MarkResolvedTakesOnlyTheFirstSelectedRow) {
    std::int64_t device = add_device("服务器-庚");
    std::int64_t first = add_fault(device);
    std::int64_t second = add_fault(device);
    open();
    // The ids are given oldest first, but the selection follows the rows, so this order does not
    // decide which record is marked.
    select_faults({first, second});
    press("✓ 标记已处理");
    EXPECT_TRUE(dialogs().saw("成功", "已标记为已处理"));
    // The table lists the newer record (the greater id) first.
    EXPECT_EQ(fault_status(second), "已处理");
    EXPECT_EQ(fault_status(first), "未处理");
}

// Closing the window mid-run: the run stops at its next device and is joined before the
// database closes; nothing more reaches the page.
TEST_F(DiagnosisPageTest, CloseDuringARunCancelsItFirst) {
    open();
    console::Capture capture;
    page_->run_full_diagnosis();
    // If the run had already ended, closing the window would prove nothing about cancelling.
    ASSERT_TRUE(page_->diagnosing());
    dialogs().answers = {true};
    window()._on_window_close();
    // Checked before pump(), so the run has to be over by the time the close handler returns.
    EXPECT_FALSE(page_->diagnosing());
    // Delivers whatever is still queued; a late post that upset the page, or a query after the
    // close, should show in the captured output.
    pump();
    EXPECT_FALSE(capture.contains("closed database")) << capture.text();
    EXPECT_FALSE(capture.contains("[诊断页面]")) << capture.text();
}

}  // namespace
}  // namespace nimbrel
