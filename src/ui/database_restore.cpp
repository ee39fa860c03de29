/*
 * Copies the live database out, puts a backup in its place and ends the run so that start-up can
 * launch again. A restore passes its steps in order: the file is recognised, a safety copy is
 * written, the live database is overwritten; a failure at one returns false before the next.
 * Ending the run is a separate call for after a successful restore, and it leaves its request in
 * restart_flag.
 */
#include "ui/database_restore.hpp"

#include <filesystem>

#include "config.hpp"
#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/backup_check.hpp"
#include "database/db_manager.hpp"
#include "tk/interp.hpp"
#include "ui/background_task.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui {
namespace {

bool restart_flag = false;  // Tk thread only

void log_restore_failure(const std::string& backup_path, const std::string& reason) {
    get_logger().log_system("error", fmt::format("数据库恢复失败: {}: {}", backup_path, reason));
}

}  // namespace

bool backup_database(const std::string& backup_path) {
    std::string reason;
    if (get_db().backup(backup_path, &reason)) return true;
    get_logger().log_system("error", fmt::format("数据库备份失败: {}: {}", backup_path, reason));
    return false;
}

bool restore_database(const std::string& backup_path) {
    // A file of another program would leave the application without its tables.
    if (!is_nimbrel_database(backup_path)) {
        console::print("[主窗口] 不是 {} 数据库文件，拒绝恢复: {}", APP_NAME, backup_path);
        log_restore_failure(backup_path, fmt::format("不是 {} 数据库文件", APP_NAME));
        return false;
    }
    namespace fs = std::filesystem;
    fs::path live(get_db().db_path());
    std::string stamp = local_time::format(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    // The stamp counts whole seconds, so two restores within one second name the same safety file.
    fs::path safety = live.parent_path() / ("datacenter.before-restore-" + stamp + ".db");
    std::string reason;
    if (!get_db().backup(safety.string(), &reason)) {
        console::print("[主窗口] 恢复前的安全副本写入失败: {}", safety.string());
        log_restore_failure(backup_path,
                            fmt::format("安全副本写入失败: {}: {}", safety.string(), reason));
        return false;
    }
    console::print("[主窗口] 恢复前的安全副本: {}", safety.string());
    // If this step fails, the safety copy already written stays on disk beside the live database.
    if (get_db().restore(backup_path, &reason)) return true;
    log_restore_failure(backup_path, reason);
    return false;
}

void end_run_after_restore() {
    try {
        // Workers use the database: they end before it closes.
        BackgroundTask::cancel_all();
        get_monitor_engine().stop();
        get_db().close();
    } catch (const std::exception& e) {
        console::print("[主窗口] 关闭清理异常: {}", e.what());
    }
    // Outside the try: an exception above skips the remaining clean-up steps, but the restart
    // request and the closing of the window still follow.
    restart_flag = true;
    tk::Interp& interp = tk::Interp::current();
    // Tk's commands go away with its main window, so destroy can be called only while the root
    // exists.
    if (interp.root_exists()) interp.call({"destroy", "."});
}

bool restart_requested() {
    return restart_flag;
}
void set_restart_requested(bool requested) {
    restart_flag = requested;
}

}  // namespace nimbrel::ui
