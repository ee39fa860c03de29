// The menu bar: entries and colours, backup, restore, about, page commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "ui/kit/background_task.hpp"
#include "ui/kit/database_job.hpp"

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "support/ui_fixture.hpp"
#include "ui/main_window.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::UiTest;

// Opens a database file with the sqlite3 library directly, outside the application.
struct RawDb {
    // The result is kept in open_ok instead of being thrown, so each test decides what a failed
    // open means. The create flag makes a missing file open as an empty database, so a successful
    // open proves nothing about its content; the queries that follow have to do that.
    explicit RawDb(const std::string& path) {
        open_ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr) == SQLITE_OK;
    }
    // Closing needs every statement finalized first, which scalar() does before it returns. A null
    // handle is accepted and does nothing.
    ~RawDb() { sqlite3_close(db); }
    // The first column of the first row as an integer, or -1.
    long long scalar(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        long long value = -1;
        // A query that names a missing table already fails in prepare. The value then stays -1 and
        // the statement stays null, which sqlite3_finalize accepts, so one exit path serves
        // success and failure.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            // An SQL NULL in the column reads as 0 here, not as -1.
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return value;
    }
    bool exec(const std::string& sql) {
        // sqlite3_exec runs several statements separated by semicolons, so a table can be created
        // and filled in one call. It stops at the first error.
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db = nullptr;
    bool open_ok = false;
};

class MenuBarTest : public UiTest {
  protected:
    // Counts through the application's own connection, so a correct number also shows that this
    // connection is still open. An empty result gives -1; the successful restore below leaves the
    // closed database answering in just that way.
    long long device_count() {
        auto rows = get_db().query("SELECT COUNT(*) AS n FROM devices");
        return rows.empty() ? -1 : rows.front().get_int("n");
    }
    // Goes by the name prefix and leaves the rest of the name unchecked. Directory order is
    // unspecified, so callers may rely on the number of entries but not on their order.
    std::vector<fs::path> safety_copies() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(base_.file("data"))) {
            if (entry.path().filename().string().starts_with("datacenter.before-restore-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    // The answer is queued before the menu entry is invoked, because the command asks for the file
    // while it runs. The path is returned even when the backup fails, and the failure tests use
    // it. EXPECT is needed here, since ASSERT works only in functions returning void.
    std::string backup_to(const std::string& name) {
        std::string path = base_.file(name);
        dialogs().file_answers = {path};
        invoke_menu("文件", "数据库备份");
        // The backup runs as a job beside the event loop, so events are pumped until it ends.
        // Callers can then look at the result box or open the file straight away.
        EXPECT_TRUE(pump_until([&] { return !window().get_db_job().running(); }));
        return path;
    }
};

TEST_F(MenuBarTest, MenusEntriesAndColours) {
    const tk::Menu& bar = window().get_menu_bar();
    EXPECT_EQ(tk::root().cget("-menu"), bar.path());
    // A dash stands for a separator, which has no -label option and so must be recognised by its
    // entry type.
    std::vector<std::vector<std::string>> expected{
        {"导出操作日志", "导出故障记录", "-", "数据库备份", "数据库恢复", "-", "退出"},
        {"全量 AI 诊断", "立即扫描告警", "-", "打开系统设置"},
        {"关于"}};
    std::vector<std::string> titles{"文件", "操作", "帮助"};
    // The loop indexes titles and expected by this count, so a different number of menus has to
    // end the test here.
    ASSERT_EQ(bar.entry_count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bar.entry_cget(i, "-label"), titles[static_cast<std::size_t>(i)]);
        tk::Menu dropdown(bar.entry_cget(i, "-menu"));
        std::vector<std::string> labels;
        for (int j = 0; j < dropdown.entry_count(); ++j) {
            labels.push_back(
                dropdown.entry_type(j) == "separator" ? "-" : dropdown.entry_cget(j, "-label"));
        }
        EXPECT_EQ(labels, expected[static_cast<std::size_t>(i)]);
        for (const tk::Menu& menu : {bar, dropdown}) {
            // With tear-off on, Tk puts an extra entry at index 0 and shifts the others by one.
            // The label lists and the fixed index of the exit entry both depend on it being off.
            EXPECT_EQ(menu.cget("-tearoff"), "0");
            EXPECT_EQ(menu.cget("-background"), std::string(THEME.bg_medium));
            EXPECT_EQ(menu.cget("-foreground"), std::string(THEME.fg_white));
            EXPECT_EQ(menu.cget("-activebackground"), std::string(THEME.accent));
            EXPECT_EQ(menu.cget("-activeforeground"), "#ffffff");
        }
    }
    tk::Menu file(bar.entry_cget(0, "-menu"));
    // Separators count as entries: the two exports are 0 and 1, a separator 2, backup 3, restore
    // 4, a separator 5, and exit 6.
    EXPECT_EQ(file.entry_cget(6, "-accelerator"), "Ctrl+Q");
}

TEST_F(MenuBarTest, BackupWritesADatabaseWithEveryTable) {
    std::string path = backup_to("copy.db");
    ASSERT_EQ(dialogs().saves.size(), 1u);
    const ui::FileRequest& request = dialogs().saves[0];
    EXPECT_EQ(request.title, "选择备份位置");
    EXPECT_EQ(request.default_extension, ".db");
    ASSERT_EQ(request.file_types.size(), 1u);
    EXPECT_EQ(request.file_types[0].label, "SQLite 数据库");
    EXPECT_EQ(request.file_types[0].pattern, "*.db");
    // The proposed name carries the current time, so its shape is checked rather than its text:
    // datacenter_backup_20260102_030405.db would match. regex_match must cover the whole name, so
    // a directory in front would fail.
    EXPECT_TRUE(
        std::regex_match(request.initial_file, std::regex(R"(datacenter_backup_\d{8}_\d{6}\.db)")))
        << request.initial_file;
    EXPECT_TRUE(dialogs().saw("备份成功", "数据库已备份到：\n" + path));

    RawDb copy(path);
    ASSERT_TRUE(copy.open_ok);
    // scalar() gives -1 for a missing table and 0 for an empty one, so "at least 0" asks that the
    // table exists without asking for rows.
    for (auto table : TABLE_NAMES) {
        EXPECT_GE(copy.scalar("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    }
    EXPECT_EQ(copy.scalar("SELECT COUNT(*) FROM devices"), 30);
}

TEST_F(MenuBarTest, BackupCancelledOrFailing) {
    // With no answer queued the dialog counts as cancelled, yet the request is still recorded. A
    // cancel is no failure, hence no message box.
    invoke_menu("文件", "数据库备份");  // no file chosen
    EXPECT_EQ(dialogs().saves.size(), 1u);
    EXPECT_TRUE(dialogs().messages.empty());

    backup_to("no/such/dir/copy.db");
    EXPECT_TRUE(dialogs().saw("备份失败", "备份过程中发生错误，请查看日志"));
}

// The failure boxes send the operator to the log: the reason is there.
TEST_F(MenuBarTest, BackupAndRestoreFailuresAreWrittenToTheSystemLog) {
    // The file is read afresh on each call, so a later call sees lines written since the earlier
    // one. If it cannot be opened the text is empty and the searches below fail.
    auto log_text = [] {
        std::ifstream in(paths().LOG_FILE);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string target = backup_to("no/such/dir/copy.db");
    ASSERT_TRUE(dialogs().saw("备份失败", "备份过程中发生错误，请查看日志"));
    // The pattern asks for some reason text after the path, up to the end of the line, but leaves
    // its wording open.
    EXPECT_TRUE(std::regex_search(
        log_text(), std::regex("\\[ERROR\\] logger - 数据库备份失败: " + target + ": .+\n")))
        << log_text();

    std::string not_db = base_.file("notes.db");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the restore reads it.
    std::ofstream(not_db) << "这不是数据库";
    dialogs().answers = {true};
    dialogs().file_answers = {not_db};
    invoke_menu("文件", "数据库恢复");
    ASSERT_TRUE(dialogs().saw("恢复失败", "恢复过程中发生错误，请检查备份文件是否有效"));
    EXPECT_NE(log_text().find("[ERROR] logger - 数据库恢复失败: " + not_db + ": 不是 Nimbrel 数据库文件"),
              std::string::npos)
        << log_text();
}

TEST_F(MenuBarTest, RestoreFromAGoodBackupEndsTheRunCleanlyAndAsksForARestart) {
    std::string path = backup_to("good.db");
    get_db().execute("DELETE FROM monitor_data");
    get_db().execute("DELETE FROM fault_records");
    get_db().execute("DELETE FROM heal_logs");
    // A count above 0 proves that there were devices to lose, so the 30 found after the restore
    // must have come from the backup.
    ASSERT_GT(get_db().execute("DELETE FROM devices"), 0);
    // Drops the backup's own request and success box, so the exact counts below concern the
    // restore alone.
    dialogs().clear();

    dialogs().answers = {true};
    dialogs().file_answers = {path};
    invoke_menu("文件", "数据库恢复");
    // Success destroys the main window, so its disappearance is the signal to wait for. From here
    // on the test uses recorded dialogs, global state and files, and touches no widget.
    ASSERT_TRUE(pump_until([&] { return !interp().root_exists(); }));
    ASSERT_EQ(dialogs().messages.size(), 2u);
    EXPECT_EQ(dialogs().messages[0].kind, ui::MessageKind::yes_no);
    EXPECT_EQ(dialogs().messages[0].title, "警告");
    EXPECT_EQ(dialogs().messages[0].text,
              "恢复数据库会覆盖当前所有数据！\n建议先执行备份操作。\n\n确定要继续吗？");
    ASSERT_EQ(dialogs().opens.size(), 1u);
    EXPECT_EQ(dialogs().opens[0].title, "选择备份文件");
    ASSERT_EQ(dialogs().opens[0].file_types.size(), 2u);
    EXPECT_EQ(dialogs().opens[0].file_types[1].label, "所有文件");
    EXPECT_EQ(dialogs().opens[0].file_types[1].pattern, "*.*");
    EXPECT_TRUE(dialogs().saw("恢复成功", "数据库已恢复，程序将重启以加载新数据"));

    // A clean end: engine stopped, database closed, window gone, restart requested.
    EXPECT_FALSE(interp().root_exists());
    EXPECT_FALSE(get_monitor_engine().is_running());
    // An open database would answer SELECT 1 with one row, so the empty result means that it is
    // closed.
    EXPECT_TRUE(get_db().query("SELECT 1").empty());
    EXPECT_TRUE(ui::restart_requested());

    // The application's connection is gone by now, so the restored file is read through sqlite3
    // directly.
    RawDb live(base_.file("data/datacenter.db"));
    EXPECT_EQ(live.scalar("SELECT COUNT(*) FROM devices"), 30);
    auto copies = safety_copies();
    ASSERT_EQ(copies.size(), 1u);
    RawDb safety(copies[0].string());
    EXPECT_EQ(safety.scalar("SELECT COUNT(*) FROM devices"), 0);  // the data before the restore
}

// Nothing else may run into the restored data: the restore cancels and joins every task before
// it copies, and shows its progress in a window that keeps the operator out meanwhile.
TEST_F(MenuBarTest, RestoreCancelsEveryTaskBeforeItCopies) {
    std::string path = backup_to("good.db");
    dialogs().clear();
    ui::BackgroundTask other;
    bool other_done = false;
    // Atomic because the worker thread writes it and the test's thread reads it.
    std::atomic<bool> other_stopped{false};
    // The worker loops until it is cancelled and has no other way to end, so other_stopped can
    // become true only through a cancellation.
    ASSERT_TRUE(other.start(
        [&](const ui::BackgroundTask::Run& run) {
            while (!run.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            other_stopped = true;
        },
        [&](const ui::BackgroundTask::Outcome&) { other_done = true; }));

    dialogs().answers = {true};
    dialogs().file_answers = {path};
    invoke_menu("文件", "数据库恢复");
    EXPECT_TRUE(other_stopped);  // joined before the menu command returned
    EXPECT_FALSE(other.running());
    // The test pumps no events between the menu command and these checks, so they see the restore
    // under way: the other task has ended while the restore's own job is running.
    ASSERT_TRUE(window().get_db_job().running());
    EXPECT_EQ(ui::DatabaseJob::current(), "数据库恢复");
    ASSERT_NE(window().get_db_job().progress_window(), nullptr);
    // Tk's "grab current" names the window that holds the input grab. If it is the progress
    // window, clicks and keys cannot reach the main window during the copy.
    EXPECT_EQ(interp().call({"grab", "current"}),
              window().get_db_job().progress_window()->window().path());

    ASSERT_TRUE(pump_until([&] { return !interp().root_exists(); }));
    EXPECT_TRUE(dialogs().saw("恢复成功"));
    EXPECT_FALSE(other_done);  // what the cancelled task would have posted never ran
}

TEST_F(MenuBarTest, RestoreRefusesFilesThatAreNotNimbrelDatabases) {
    std::string not_db = base_.file("notes.db");
    std::ofstream(not_db) << "这不是数据库 [exec rm -rf ~]";
    std::string foreign = base_.file("foreign.db");
    {
        // The inner scope closes the database before the restore opens it. This file is valid
        // SQLite with an unrelated table, so it has to be refused for its content, not for its
        // format.
        RawDb other(foreign);
        ASSERT_TRUE(other.exec("CREATE TABLE things (x INTEGER); INSERT INTO things VALUES (1);"));
    }
    // Three ways to be wrong: plain text, a database of another kind, and a path where no file
    // exists. The dialogs are cleared each round, so a box from one file cannot satisfy the checks
    // of the next.
    for (const std::string& path : {not_db, foreign, base_.file("missing.db")}) {
        dialogs().clear();
        dialogs().answers = {true};
        dialogs().file_answers = {path};
        invoke_menu("文件", "数据库恢复");
        EXPECT_TRUE(dialogs().saw("恢复失败", "恢复过程中发生错误，请检查备份文件是否有效"))
            << path;
        EXPECT_FALSE(dialogs().saw("恢复成功"));
        EXPECT_TRUE(interp().root_exists());
        EXPECT_EQ(device_count(), 30);
        EXPECT_TRUE(safety_copies().empty());
        EXPECT_FALSE(ui::restart_requested());
    }
    // A successful restore stops the engine, so its still running shows that the refusals came
    // before the shutdown steps.
    EXPECT_TRUE(get_monitor_engine().is_running());
}

// A viewer of the collector service's database: the service writes into it, so a restore is
// refused and the data stay as they are.
class ViewerMenuBarTest : public MenuBarTest {
  protected:
    // Overrides the fixture's virtual hook, so tests of this class run as a viewer while the
    // helpers of MenuBarTest stay available.
    bool as_viewer() override { return true; }
};

TEST_F(ViewerMenuBarTest, RestoreIsRefusedWhileTheCollectorServesTheDatabase) {
    std::string path = backup_to("good.db");
    // The deletions make the live data differ from the backup. Had the restore run, the fault
    // records would be back and the final count would not be 0.
    ASSERT_GT(get_db().execute("DELETE FROM heal_logs"), 0);
    ASSERT_GT(get_db().execute("DELETE FROM fault_records"), 0);
    dialogs().clear();
    dialogs().answers = {true};
    dialogs().file_answers = {path};
    invoke_menu("文件", "数据库恢复");
    // Handles events still waiting, so a window closing that had merely been queued would show in
    // the next check.
    pump();
    EXPECT_TRUE(interp().root_exists());
    EXPECT_TRUE(dialogs().saw("恢复失败", "采集服务正在使用此数据库，请先停止采集服务"
                                          "（systemctl stop nimbrel-collector）再恢复。"));
    EXPECT_FALSE(window().get_db_job().running());
    EXPECT_TRUE(safety_copies().empty());
    EXPECT_EQ(get_db().query("SELECT COUNT(*) AS n FROM fault_records").front().get_int("n"), 0);
}

TEST_F(MenuBarTest, RestoreAnsweredNoOrCancelledChangesNothing) {
    // Answering no ends the command before a file is asked for: one question is recorded and no
    // open request.
    dialogs().answers = {false};
    invoke_menu("文件", "数据库恢复");
    EXPECT_TRUE(dialogs().opens.empty());
    EXPECT_EQ(dialogs().messages.size(), 1u);

    dialogs().clear();
    dialogs().answers = {true};
    invoke_menu("文件", "数据库恢复");  // the file dialog is cancelled
    EXPECT_EQ(dialogs().opens.size(), 1u);
    EXPECT_EQ(dialogs().messages.size(), 1u);
    EXPECT_TRUE(interp().root_exists());
    EXPECT_EQ(device_count(), 30);
}

TEST_F(MenuBarTest, AboutBox) {
    invoke_menu("帮助", "关于");
    ASSERT_NE(dialogs().last(), nullptr);
    EXPECT_EQ(dialogs().last()->kind, ui::MessageKind::info);
    EXPECT_EQ(dialogs().last()->title, "关于");
    EXPECT_EQ(dialogs().last()->text,
              "Nimbrel\n\n版本：v1.0.0\n\n面向中小型数据中心的智能运维管理平台\n\n核心功能：\n"
              "  • 设备资产统一管理\n  • 实时监控与告警\n  • AI 智能故障诊断\n"
              "  • 自动化自愈处理\n  • 数据可视化统计\n\n作者：Zorvik");
}

TEST_F(MenuBarTest, ExitEntryRunsTheCloseSequence) {
    // The yes answers the exit question. The window is gone as soon as the command returns, with
    // no pumping by the test.
    dialogs().answers = {true};
    invoke_menu("文件", "退出");
    EXPECT_TRUE(dialogs().saw("退出"));
    EXPECT_FALSE(interp().root_exists());
}

}  // namespace
}  // namespace nimbrel
