// The main window's menu bar and its commands.
#include <fmt/format.h>

#include <memory>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/main_window.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui {
namespace {

// "-tearoff" 0 is more than looks: a tear-off line would take index 0 of a menu and shift
// kBackupEntry and kRestoreEntry by one.
tk::Options menu_colours() {
    return {{"-tearoff", 0},
            {"-background", THEME.bg_medium},
            {"-foreground", THEME.fg_white},
            {"-activebackground", THEME.accent},
            {"-activeforeground", "#ffffff"}};
}

// The entries of the 文件 menu that start a database job.
constexpr int kBackupEntry = 3;
// Positions count from 0 and include separators: the two exports are 0 and 1, the separator 2,
// backup 3, restore 4. Adding or moving an entry above them in _build_menu_bar means changing both
// constants.
constexpr int kRestoreEntry = 4;

// Local time to the second, so 5 March 2024, 14:07:09 gives "20240305_140709". Names built with it
// sort by time.
std::string stamp() {
    return local_time::format(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
}

}  // namespace

void MainWindow::_build_menu_bar() {
    menu_bar_ = tk::Menu(root_, menu_colours());
    root_.configure({{"-menu", menu_bar_.path()}});

    tk::Menu file_menu(menu_bar_, menu_colours());
    // Kept as a field because the job watch below reconfigures entries long after this method has
    // returned.
    file_menu_ = file_menu;
    file_menu.add_command("导出操作日志", [this] { _on_export_logs(); });
    file_menu.add_command("导出故障记录", [this] { _on_export_faults(); });
    file_menu.add_separator();
    file_menu.add_command("数据库备份", [this] { _on_db_backup(); });
    file_menu.add_command("数据库恢复", [this] { _on_db_restore(); });
    file_menu.add_separator();
    // Tk only displays the accelerator text; the key itself works through the bind_all at the end
    // of this method.
    file_menu.add_command("退出", [this] { _on_window_close(); }, {{"-accelerator", "Ctrl+Q"}});
    menu_bar_.add_cascade("文件", file_menu);

    tk::Menu action_menu(menu_bar_, menu_colours());
    action_menu.add_command("全量 AI 诊断", [this] { _on_full_diagnosis(); });
    action_menu.add_command("立即扫描告警", [this] { _on_scan_alarms(); });
    action_menu.add_separator();
    action_menu.add_command("打开系统设置", [this] { show_page("settings"); });
    menu_bar_.add_cascade("操作", action_menu);

    tk::Menu help_menu(menu_bar_, menu_colours());
    help_menu.add_command("关于", [this] { _on_about(); });
    menu_bar_.add_cascade("帮助", help_menu);

    // A database job started anywhere (here, the settings page, the log page) disables both.
    db_job_watch_ = DatabaseJob::watch([this] {
        // A job may change state when the menu widget is already destroyed, and configuring it
        // then would be a Tcl error.
        if (!file_menu_.exists()) return;
        std::string state = DatabaseJob::current() ? "disabled" : "normal";
        for (int entry : {kBackupEntry, kRestoreEntry}) {
            file_menu_.entry_configure(entry, {{"-state", state}});
        }
    });

    // Every widget, dialogs included; ends with the menu bar, like the menu's own commands.
    tk::bind_all(menu_bar_, "<Control-q>", [this] { _on_window_close(); });
}

void MainWindow::_on_export_logs() {
    // show_page builds the page on its first visit, so it has to come before the lookup. If
    // building failed, page() returns nullptr, the cast yields nullptr too, and the command ends
    // with whatever show_page displayed.
    show_page("log");
    if (auto* exporting = dynamic_cast<ExportingPage*>(page("log"))) exporting->do_export();
}

void MainWindow::_on_export_faults() {
    // Same order as in _on_export_logs: the page must have been built before it can be asked to
    // export.
    show_page("alarm");
    if (auto* exporting = dynamic_cast<ExportingPage*>(page("alarm"))) exporting->do_export();
}

void MainWindow::_on_full_diagnosis() {
    show_page("diagnosis");
    // The cast reaches the diagnosis through an interface, so the menu needs no knowledge of the
    // concrete page class; a page that was not built is skipped.
    if (auto* diagnosing = dynamic_cast<DiagnosingPage*>(page("diagnosis"))) {
        diagnosing->run_full_diagnosis();
    }
}

void MainWindow::_on_scan_alarms() {
    show_page("alarm");
    // Reloads also when the alarm page was already the one shown.
    if (Page* alarm = page("alarm")) alarm->refresh();
}

void MainWindow::_on_db_backup() {
    // Asked before the file dialog, so that nobody picks a target for a job that cannot start.
    if (DatabaseJob::refuse_if_busy(root_)) return;
    FileRequest request;
    request.title = "选择备份位置";
    request.default_extension = ".db";
    request.file_types = {{"SQLite 数据库", "*.db"}};
    // Only a suggestion, for example "datacenter_backup_20240305_140709.db"; the path used is the
    // one the dialog returns.
    request.initial_file = "datacenter_backup_" + stamp() + ".db";
    request.parent = root_.path();
    auto path = dialogs().save_file(request);
    if (!path) return;

    // Written by the worker only; read by the done function, which runs after the work ended.
    auto written = std::make_shared<bool>(false);
    db_job_.show_progress_window("数据库备份", false);
    db_job_.start(
        "数据库备份",
        [this, target = *path, written](const BackgroundTask::Run& run) {
            *written = backup_database(target, copy_steps(run, [this](double done) {
                // The cast cuts off decimals: 0.426 shows 42%, and 0.999 still 99%, so 100%
                // appears only once the fraction reaches 1.
                db_job_.set_progress(done, fmt::format("正在备份数据库… {}%",
                                                       static_cast<int>(done * 100)));
            }));
        },
        [this, target = *path, written](const BackgroundTask::Outcome& outcome) {
            // A finished copy counts as success even if a cancel arrived too late to stop it.
            // Otherwise a cancelled job ends without a box, and an error or a false result from
            // backup_database shows the failure box.
            if (*written && !outcome.error) {
                dialogs().show_info("备份成功", "数据库已备份到：\n" + target, root_);
            } else if (!outcome.cancelled) {
                dialogs().show_error("备份失败", "备份过程中发生错误，请查看日志", root_);
            }
        },
        root_);
}

void MainWindow::_on_db_restore() {
    if (DatabaseJob::refuse_if_busy(root_)) return;
    // The overwrite warning comes before the file choice; declining it or closing the file dialog
    // leaves the database untouched, as the job starts only in the last statement.
    if (!dialogs().ask_yes_no(
            "警告", "恢复数据库会覆盖当前所有数据！\n建议先执行备份操作。\n\n确定要继续吗？",
            root_)) {
        return;
    }
    FileRequest request;
    request.title = "选择备份文件";
    request.file_types = {{"SQLite 数据库", "*.db"}, {"所有文件", "*.*"}};
    request.parent = root_.path();
    auto path = dialogs().open_file(request);
    if (!path) return;
    // Runs on the same db_job_ as the backup. The braces hold the text for a finished restore
    // first, then the one for a failure.
    start_restore(db_job_, *path,
                  {"数据库已恢复，程序将重启以加载新数据",
                   "恢复过程中发生错误，请检查备份文件是否有效"},
                  root_);
}

void MainWindow::_on_about() {
    std::string text = fmt::format(
        "{}\n\n版本：{}\n\n面向中小型数据中心的智能运维管理平台\n\n核心功能：\n"
        "  • 设备资产统一管理\n  • 实时监控与告警\n  • AI 智能故障诊断\n  • 自动化自愈处理\n"
        "  • 数据可视化统计\n\n作者：Zorvik",
        APP_NAME, APP_VERSION);
    dialogs().show_info("关于", text, root_);
}

}  // namespace nimbrel::ui
