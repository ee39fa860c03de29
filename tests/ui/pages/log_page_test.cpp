// The log page: the list (cut contents, 1,000 newest, type colours, filters and their checks),
// both exports read back, the purge and its question, and texts shown literally.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "support/ui_fixture.hpp"
#include "support/workbook.hpp"
#include "ui/pages/log_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// Positions in TreeRow::values and item_values(), so the order has to follow the table's columns.
// A column added before the last one shifts each check that uses a later name. The enum is
// unscoped so its names index a vector without a cast.
enum Cell { kId, kTime, kType, kContent, kOperator };

// Binary mode and a whole-buffer copy keep the byte order mark, the line ends and any stray bytes
// as they are on disk. A file that cannot be opened gives an empty string, so a missing export
// shows up as a failed comparison and not as an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One part of a workbook (a zip of XML parts), through Debian's unzip.
std::string zip_member(const std::string& archive, const std::string& member) {
    // The single quotes let the shell pass spaces and Chinese file names through unchanged.
    // Neither argument may contain a single quote itself.
    std::string command = "unzip -p '" + archive + "' '" + member + "'";
    // The pipe is closed by pclose on every way out, and a unique_ptr skips its deleter for a null
    // pipe. The exit status of unzip is dropped: a member that is not in the archive simply yields
    // no output.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    // The pipe is tested before fread, so a failed popen ends the loop at once with an empty
    // result. The last read may be short, therefore n and not the buffer size is appended, and
    // zero ends the loop.
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        out.append(buffer, n);
    }
    return out;
}

class LogPageTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // A skip or a fatal assertion in the base SetUp returns only from that function. Without
        // this test the lines below would go on to use a database and a window that may not have
        // been set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the entries a test writes itself.
        get_db().execute("DELETE FROM operation_logs");
        window().show_page("log");
    }

    // The cast is unchecked: "log" has to stay the name under which the window keeps a LogPage.
    ui::LogPage& page() { return *static_cast<ui::LogPage*>(window().page("log")); }
    tk::Widget frame() { return page_frame("log"); }
    tk::Treeview tree() { return find_tree(frame()); }
    void press(const std::string& text) { invoke(find_by_text(frame(), text)); }
    // Finds a field by the caption next to it. The start date sits beside "日期:" and the end date
    // beside "至", so a changed caption breaks the tests that set these fields.
    tk::Widget entry(const std::string& caption) { return beside(frame(), caption); }

    // `count` entries of `type`, the i-th (from 0) made at `created_at` minus i seconds' worth
    // of ordering: their times are distinct and the first is the newest.
    static void add_entries(int count, const std::string& type = "新增",
                            const std::string& date = local_time::today_text()) {
        std::vector<Params> rows;
        for (int i = 0; i < count; ++i) {
            // Counts back from 23:59:59: i = 3599 gives 23:00:00, i = 3600 gives 22:59:59 and i =
            // 10,049 gives 21:12:30. After 86,400 entries the clock would wrap and times would
            // repeat on the same date, so count must not exceed that if the order matters.
            rows.push_back({type, "条目 " + std::to_string(i), "管理员",
                            fmt::format("{} {:02}:{:02}:{:02}", date, 23 - i / 3600 % 24,
                                        59 - i / 60 % 60, 59 - i % 60)});
        }
        get_db().execute_many(
            "INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
            "VALUES (?, ?, ?, ?)",
            rows);
    }
    // The default time is the present, which the page's initial date range covers. A test that
    // passes a fixed time has to adjust the date fields before it can expect the entry in the
    // table.
    static void add_entry(const std::string& type, const std::string& content,
                          const std::string& created_at = local_time::now_text(),
                          const std::string& operator_name = "系统") {
        get_db().execute(
            "INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
            "VALUES (?, ?, ?, ?)",
            {type, content, operator_name, created_at});
    }
    static std::int64_t entries() {
        // COUNT(*) without GROUP BY yields exactly one row even for an empty table, so the result
        // is dereferenced without a check. The table itself must exist, so this cannot be called
        // after a test has dropped it.
        return get_db().query_one("SELECT COUNT(*) AS n FROM operation_logs")->get_int("n");
    }
};

// A plain TEST: the function is static and is called without a page, so no window or database is
// needed.
TEST(LogPageCells, ContentIsCutAfter100Characters) {
    struct Case {
        std::string content;
        std::string shown;
    };
    // Each of these characters takes three bytes in UTF-8, 300 bytes in all. A limit counted in
    // bytes would cut this text in the middle of the 34th character, while the limit checked here
    // counts characters.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "设";
    const std::vector<Case> cases{
        {"", "—"},
        {"短", "短"},
        {hundred, hundred},                         // exactly 100: whole
        {hundred + "备", hundred + "..."},          // 101: the first 100 and "..."
        {std::string(150, 'a'), std::string(100, 'a') + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::LogPage::_content_cell(c.content), c.shown) << c.content;
    }
}

TEST_F(LogPageTest, ListsTheThousandNewestAndExportsTenThousand) {
    // Fifty more than the export's limit and far more than the table's, so both limits have
    // something to cut. The entries carry today's date and pass the untouched date filter.
    add_entries(10'050);
    press("🔍 查询");
    std::vector<std::string> items = tree().children();
    ASSERT_EQ(items.size(), 1'000u);
    EXPECT_EQ(tree().item_values(items.front())[kContent], "条目 0");  // newest first
    EXPECT_EQ(tree().item_values(items.back())[kContent], "条目 999");

    std::string path = base_.file("logs.csv");
    // The answer has to be queued before the press, because the file dialog is answered while the
    // button's command runs.
    dialogs().file_answers = {path};
    press("📄 导出CSV");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 10000 条日志到：\n" + path));
    std::string csv = read_file(path);
    std::size_t lines = 0;
    // The position is assigned inside the condition and then moved past the two bytes found, so
    // each line end counts once. The generated contents hold no line break of their own, which
    // makes line ends equal to records.
    for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 10'001u);  // the heading and 10,000 entries
}

TEST_F(LogPageTest, RowsAreColouredByType) {
    // The times fall by one second from entry to entry, so the newest-first order equals the order
    // of these calls and shown[0] to shown[3] can be matched to them by position.
    add_entry("删除", "删除设备：服务器-01（ID=3），已清理关联数据", "2030-01-01 10:00:05");
    add_entry("告警处理", "手动忽略故障 ID=7", "2030-01-01 10:00:04");
    add_entry("自愈", "对故障 [CPU过热] 执行自愈操作", "2030-01-01 10:00:03");
    add_entry("其他", "", "2030-01-01 10:00:02");
    set_entry(entry("至"), "");  // the entries lie in the future
    press("🔍 查询");
    std::vector<tk::TreeRow> shown = rows(tree());
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].tags, std::vector<std::string>{"type_删除"});
    EXPECT_TRUE(shown[1].tags.empty());  // 告警处理: the table's own colours
    EXPECT_EQ(shown[2].tags, std::vector<std::string>{"type_自愈"});
    EXPECT_TRUE(shown[3].tags.empty());
    EXPECT_EQ(shown[3].values[kContent], "—");
    EXPECT_EQ(shown[0].values[kTime], "2030-01-01 10:00:05");
    EXPECT_EQ(tree().call({"tag", "configure", "type_删除", "-background"}), "#3a1a1a");
}

TEST_F(LogPageTest, FiltersAndTheirChecks) {
    // Each entry is made at 09:00. The end date 2025-03-05 must still admit the second one, so the
    // end covers its whole day: as plain text "2025-03-05 09:00:00" sorts after "2025-03-05".
    add_entry("新增", "新增设备：A（服务器）", "2025-03-01 09:00:00", "管理员");
    add_entry("诊断", "对设备 B 执行 AI 诊断", "2025-03-05 09:00:00", "AI诊断引擎");
    add_entry("修改", "修改设备信息：A", "2025-03-09 09:00:00", "管理员");

    // A case that leaves out the last two fields expects a query and compares the rows. One that
    // sets a warning expects exactly one message, whose text needs only to begin with it.
    struct Case {
        std::string type, keyword, start, end;
        std::vector<std::string> contents;  // newest first; empty: the warning, no query
        std::string warning = "";
        std::string warning_title = "校验失败";
    };
    const std::vector<Case> cases{
        {"全部", "", "", "", {"修改设备信息：A", "对设备 B 执行 AI 诊断", "新增设备：A（服务器）"}},
        {"全部", "   ", "2025-03-02", "", {"修改设备信息：A", "对设备 B 执行 AI 诊断"}},
        {"全部", "", "", "2025-03-05", {"对设备 B 执行 AI 诊断", "新增设备：A（服务器）"}},
        {"诊断", "", "", "", {"对设备 B 执行 AI 诊断"}},
        {"全部", " 管理员 ", "", "", {"修改设备信息：A", "新增设备：A（服务器）"}},  // operator
        {"全部", "", "2025-02-30", "", {}, "开始日期"},
        {"全部", "", "", "2025/03/05", {}, "结束日期"},
        // Month and day of one digit are the dates they name (compared as text, "2025-3-2"
        // would sort after every March date written with two).
        {"全部", "", "2025-3-2", "2025-3-5", {"对设备 B 执行 AI 诊断"}},
        {"全部", "", "2025-03-09", "2025-3-1", {}, "开始日期不能晚于结束日期", "提示"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + "|" + c.keyword + "|" + c.start + "|" + c.end);
        // All four filters are set on every pass, blanks included, so no case inherits a value
        // from the one before. The dialogs are cleared for the same reason, since the messages are
        // counted.
        choose(find_by_class(frame(), "TCombobox").at(0), c.type);
        set_entry(entry("关键字:"), c.keyword);
        set_entry(entry("日期:"), c.start);
        set_entry(entry("至"), c.end);
        dialogs().clear();
        press("🔍 查询");
        if (!c.warning.empty()) {
            ASSERT_EQ(dialogs().messages.size(), 1u);
            EXPECT_EQ(dialogs().messages[0].title, c.warning_title);
            EXPECT_TRUE(dialogs().messages[0].text.starts_with(c.warning));
            // No query: an export asks for no file either.
            press("📄 导出CSV");
            // The export reads the same fields and has to check them before it opens the file
            // dialog. Otherwise the user would pick a name for a file that is not going to be
            // written.
            EXPECT_TRUE(dialogs().saves.empty());
            continue;
        }
        EXPECT_TRUE(dialogs().messages.empty());
        std::vector<std::string> contents;
        for (const auto& row : rows(tree())) contents.push_back(row.values[kContent]);
        // Comparing whole vectors checks the number of rows and their newest-first order along
        // with the contents.
        EXPECT_EQ(contents, c.contents);
    }

    // Reset: every type, no keyword, the last seven days.
    press("↺ 重置");
    EXPECT_EQ(tk::Combobox(find_by_class(frame(), "TCombobox").at(0).path()).get(), "全部");
    EXPECT_EQ(tk::Entry(entry("关键字:").path()).get(), "");
    EXPECT_EQ(tk::Entry(entry("日期:").path()).get(), local_time::date_from_today(-7));
    EXPECT_EQ(tk::Entry(entry("至").path()).get(), local_time::today_text());
    EXPECT_TRUE(tree().children().empty());  // 2025 lies outside the last seven days
}

TEST_F(LogPageTest, ExportsReadBackWithTheirOwnHeadings) {
    add_entry("删除", "含逗号, 和 \"引号\"", "2030-01-01 10:00:00", "管理员");
    set_entry(entry("至"), "");

    std::string csv_path = base_.file("日志.csv");
    dialogs().file_answers = {csv_path};
    // The query button has not been pressed since the end date was cleared, so the export has to
    // work from the filter fields as they stand and not from the rows in the table.
    press("📄 导出CSV");
    ASSERT_EQ(dialogs().saves.size(), 1u);
    EXPECT_EQ(dialogs().saves[0].title, "导出操作日志");
    EXPECT_EQ(dialogs().saves[0].default_extension, ".csv");
    EXPECT_TRUE(dialogs().saves[0].initial_file.starts_with("operation_logs_"));
    // The id is read back because deleting the earlier entries does not mean that numbering starts
    // again at 1.
    std::string id = get_db().query_one("SELECT id FROM operation_logs")->get_text("id");
    // Byte for byte: the UTF-8 mark, CRLF after each record including the last, and quotes around
    // just the field that holds a comma and quotes, with each inner quote doubled.
    EXPECT_EQ(read_file(csv_path),
              "\xEF\xBB\xBF"
              "ID,时间,类型,内容,操作人\r\n" +
                  id + ",2030-01-01 10:00:00,删除,\"含逗号, 和 \"\"引号\"\"\",管理员\r\n");

    std::string xlsx_path = base_.file("日志.xlsx");
    dialogs().file_answers = {xlsx_path};
    press("📥 导出Excel");
    // The recorded dialogs were not cleared after the CSV export, so this one is the second in the
    // list.
    EXPECT_EQ(dialogs().saves[1].default_extension, ".xlsx");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条日志到：\n" + xlsx_path));
    std::string strings = zip_member(xlsx_path, "xl/sharedStrings.xml");
    for (const char* heading : {"日志ID", "操作时间", "操作类型", "操作内容", "操作人"}) {
        // The angle brackets tie the match to a whole cell text. This also makes the last check
        // below meaningful, as "操作时间" contains "时间" but never ">时间<".
        EXPECT_NE(strings.find(std::string(">") + heading + "<"), std::string::npos) << heading;
    }
    EXPECT_EQ(strings.find(">时间<"), std::string::npos);  // the CSV file's headings only
}

// An entry stored with an agent's bytes (a broken encoding, a control character): both files
// are valid UTF-8 and the workbook stays well-formed.
TEST_F(LogPageTest, AnEntryOfStrayBytesLeavesBothFilesReadable) {
    // A hex escape runs on as long as hex digits follow. The s after \x01 ends it here; a letter
    // from a to f in that place would become part of the escape and change the byte.
    add_entry("新增", "新增设备：core\xFF\x01sw\n01（交换机）", "2030-01-01 10:00:00", "系统");
    set_entry(entry("至"), "");
    std::string csv_path = base_.file("stray.csv");
    dialogs().file_answers = {csv_path};
    press("📄 导出CSV");
    std::string csv = read_file(csv_path);
    // The text is equal to its cleaned form only if there was nothing left to replace. The byte FF
    // has become the replacement character EF BF BD, while the control character 01 is legal UTF-8
    // and stays in the CSV file.
    EXPECT_EQ(text::valid_utf8(csv), csv);
    EXPECT_NE(csv.find("core\xEF\xBF\xBD\x01sw\n01"), std::string::npos) << csv;

    std::string xlsx_path = base_.file("stray.xlsx");
    dialogs().file_answers = {xlsx_path};
    press("📥 导出Excel");
    ASSERT_TRUE(dialogs().saw("导出成功", "已导出 1 条日志到：\n" + xlsx_path));
    std::string strings = zip_member(xlsx_path, "xl/sharedStrings.xml");
    EXPECT_EQ(testing::xml_fault(strings), "");
    // XML 1.0 does not allow the control character 01 at all, so here it is gone, whereas the
    // replacement character and the line feed remain.
    EXPECT_NE(strings.find("core\xEF\xBF\xBDsw\n01"), std::string::npos) << strings;
}

// The chosen name's extension decides what is written, whichever button was pressed; a name
// without one gets the button's format and extension.
TEST_F(LogPageTest, TheChosenNameDecidesTheFormat) {
    add_entry("新增", "一条");
    // Covers the three outcomes: "log_x.csv" overrides the Excel button, "log_e" gains .xlsx from
    // it, and "log_g.txt" keeps its unfamiliar extension but gets the CSV button's format. The
    // upper-case XLSX shows that letter case does not matter.
    struct Case {
        const char* button;
        std::string chosen, written;
        bool workbook;
    };
    const Case cases[] = {
        {"📥 导出Excel", "log_x.csv", "log_x.csv", false},
        {"📄 导出CSV", "log_c.xlsx", "log_c.xlsx", true},
        {"📄 导出CSV", "log_c.XLSX", "log_c.XLSX", true},
        {"📥 导出Excel", "log_e", "log_e.xlsx", true},
        {"📄 导出CSV", "log_f", "log_f.csv", false},
        {"📄 导出CSV", "log_g.txt", "log_g.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        dialogs().clear();
        dialogs().file_answers = {base_.file(c.chosen)};
        press(c.button);
        std::string written = base_.file(c.written);
        EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条日志到：\n" + written));
        EXPECT_EQ(read_file(written).starts_with("PK"), c.workbook);  // a zip: the workbook
    }
    // The extension has to be added before the file is opened, so nothing may appear under the
    // bare name.
    EXPECT_FALSE(fs::exists(base_.file("log_e")));
}

TEST_F(LogPageTest, CancelledDialogsWriteNothingAndNoEntriesWarn) {
    press("📥 导出Excel");  // nothing to export
    EXPECT_TRUE(dialogs().saw("提示", "没有日志可导出"));
    // The check for entries comes before the file dialog, so the user is not asked to name a file
    // that would stay empty.
    EXPECT_TRUE(dialogs().saves.empty());

    add_entry("新增", "一条");
    for (const char* button : {"📥 导出Excel", "📄 导出CSV"}) {
        dialogs().clear();
        // An empty optional stands for a dialog closed without a choice. The page has to treat it
        // as a quiet end: one dialog shown, then neither a message nor a file.
        dialogs().file_answers = {std::nullopt};
        press(button);
        EXPECT_EQ(dialogs().saves.size(), 1u);
        EXPECT_TRUE(dialogs().messages.empty());
    }
    // The search covers the whole temporary directory, so a file written under some default name
    // would be found too.
    for (const auto& file : fs::recursive_directory_iterator(base_.path())) {
        std::string extension = file.path().extension().string();
        EXPECT_TRUE(extension != ".xlsx" && extension != ".csv") << file.path();
    }
}

TEST_F(LogPageTest, PurgeAsksFirstAndReportsWhatHappened) {
    add_entry("新增", "旧的", "2000-01-01 00:00:00");
    add_entry("新增", "新的");
    press("🔍 查询");
    // Only the new entry is listed, because the start date still has its initial value and hides
    // the one from 2000.
    ASSERT_EQ(tree().children().size(), 1u);
    set_entry(entry("日期:"), "");  // the old entry would now be listed, but no reload follows a "no"

    dialogs().answers = {false};
    press("🧹 清理30天前日志");
    EXPECT_TRUE(dialogs().saw("确认清理", "确定要清理 30 天之前的操作日志吗？\n此操作不可恢复！"));
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(tree().children().size(), 1u);

    dialogs().answers = {true};
    press("🧹 清理30天前日志");
    // The purge reports back through the event loop, so the test has to keep pumping events.
    // Dialogs and table are checked only after purging() has turned false.
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_TRUE(dialogs().saw("清理完成", "已清理 1 条过期日志"));
    EXPECT_EQ(entries(), 2);                  // the new one and the purge's own record
    EXPECT_EQ(tree().children().size(), 2u);  // reloaded with the empty start date

    // A purge that fails says so instead of "已清理 0 条".
    get_db().execute("DROP TABLE operation_logs");
    // Without this the "清理完成" message of the successful run would still be counted below.
    dialogs().clear();
    dialogs().answers = {true};
    console::Capture quiet;
    press("🧹 清理30天前日志");
    // The failing run has to end the purging state as well, or the page would refuse nothing but
    // wait forever; the timeout turns that into a failed assertion.
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_EQ(dialogs().count("清理完成"), 0);
    EXPECT_EQ(dialogs().count("失败"), 1);
}

// The purge deletes in steps on a database job: the window stays free meanwhile, the button
// is disabled, and the purge leaves its own "删除" record with the count.
TEST_F(LogPageTest, PurgeRunsInStepsOffTheWindowAndIsOnRecord) {
    // 25,000 entries over three steps of the purge; 15,000 of them old.
    std::vector<Params> rows;
    for (int i = 0; i < 25'000; ++i) {
        // Three of every five entries are old, 15,000 against 10,000 new ones. They alternate
        // through the ids, so a step that deleted by position alone would take new entries with
        // it.
        bool old = i % 5 < 3;
        rows.push_back({"新增", old ? "旧的" : "新的", "管理员",
                        old ? "2000-01-01 00:00:00" : local_time::now_text()});
    }
    get_db().execute_many(
        "INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
        "VALUES (?, ?, ?, ?)",
        rows);
    dialogs().answers = {true};
    press("🧹 清理30天前日志");
    // This must come directly after the press, before pump_until lets the page handle the end of
    // the job.
    ASSERT_TRUE(page().purging());  // the press returned while the purge runs
    EXPECT_EQ(tk::Button(find_by_text(frame(), "🧹 清理30天前日志").path())
                  .call({"instate", "disabled"}),
              "1");
    ASSERT_TRUE(pump_until([&] { return !page().purging(); }));
    EXPECT_TRUE(dialogs().saw("清理完成", "已清理 15000 条过期日志"));
    // The 10,000 new entries plus the record that the purge writes about itself.
    EXPECT_EQ(entries(), 10'001);
    auto left = get_db().query(
        "SELECT operation_type, operation_content, operator FROM operation_logs "
        "WHERE operation_content <> '新的'");
    // The query leaves out the new entries only, so a single row proves both that no old entry
    // survived and that the purge recorded itself once.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get_text("operation_type"), "删除");
    EXPECT_EQ(left[0].get_text("operation_content"), "清理 30 天之前的操作日志，已删除 15000 条");
    EXPECT_EQ(left[0].get_text("operator"), "管理员");
    EXPECT_EQ(tk::Button(find_by_text(frame(), "🧹 清理30天前日志").path())
                  .call({"instate", "disabled"}),
              "0");
}

TEST_F(LogPageTest, TextsShowLiterally) {
    // In Tcl, brackets run a command, $y reads a variable and a lone brace unbalances a list. The
    // name goes through a table cell and an entry field; if either were evaluated as script, a
    // file x would appear in the working directory.
    const std::string name = "[exec touch x] $y {";
    add_entry("新增", "新增设备：" + name + "（服务器）", local_time::now_text(), name);
    press("🔍 查询");
    std::vector<tk::TreeRow> shown = rows(tree());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].values[kContent], "新增设备：" + name + "（服务器）");
    EXPECT_EQ(shown[0].values[kOperator], name);
    set_entry(entry("关键字:"), name);
    press("🔍 查询");
    EXPECT_EQ(tree().children().size(), 1u);
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(LogPageTest, MenuCommandExportsFromAnyPage) {
    add_entry("新增", "一条");
    // Leaving the log page first makes the menu command switch back to it by itself, which the
    // check of the current page confirms.
    window().show_page("device");
    std::string path = base_.file("menu.xlsx");
    dialogs().file_answers = {path};
    invoke_menu("文件", "导出操作日志");
    EXPECT_EQ(window().get_current_page(), "log");
    EXPECT_TRUE(dialogs().saw("导出成功", "已导出 1 条日志到：\n" + path));
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace nimbrel
