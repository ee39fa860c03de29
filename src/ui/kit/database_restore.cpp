#include "ui/kit/database_restore.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/services.hpp"
#include "config.hpp"
#include "core/logger.hpp"
#include "database/backup_check.hpp"
#include "tk/interp.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/dialogs.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui {
namespace {

bool restart_flag = false;  // Tk thread only
app::AppServices* services_of_the_run = nullptr;  // Tk thread only

void log_restore_failure(const std::string& backup_path, const std::string& reason) {
    get_logger().log_system("error", fmt::format("数据库恢复失败: {}: {}", backup_path, reason));
}

// The restore's work on the job's worker: the safety copy, then the copy of the backup.
struct RestoreRun {
    bool restored = false;
    bool engine_stopped = false;  // the engine ran and was stopped for the copy
    std::string failure;          // the reason, when not restored
};

void run_restore(const std::string& backup_path, const BackgroundTask::Run& run,
                 DatabaseJob& job, app::AppServices* services, RestoreRun& result) {
    namespace fs = std::filesystem;
    auto progress = [&run, &job](double from, double share, const char* what) {
        return copy_steps(run, [&job, from, share, what](double done) {
            double fraction = from + share * done;
            job.set_progress(fraction, fmt::format("{}… {}%", what,
                                                   static_cast<int>(std::floor(fraction * 100))));
        });
    };
    DatabaseManager::CopySteps steps;
    fs::path live(get_db().db_path());
    std::string stamp = local_time::format(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    fs::path safety = live.parent_path() / ("datacenter.before-restore-" + stamp + ".db");
    std::string reason;
    steps = progress(0.0, 0.5, "正在写入恢复前的安全副本");
    if (!get_db().backup(safety.string(), &reason, steps)) {
        console::print("[主窗口] 恢复前的安全副本写入失败: {}", safety.string());
        result.failure = fmt::format("安全副本写入失败: {}: {}", safety.string(), reason);
        return;
    }
    console::print("[主窗口] 恢复前的安全副本: {}", safety.string());
    if (run.cancelled()) {
        result.failure = "已取消";
        return;
    }
    // Nothing may write into the live database while the backup is copied in, nor into the
    // restored data afterwards.
    if (services != nullptr) result.engine_stopped = services->stop_collection_for_copy();
    steps = progress(0.5, 0.5, "正在恢复数据库");
    result.restored = get_db().restore(backup_path, &reason, steps);
    if (!result.restored) result.failure = reason;
}

}  // namespace

DatabaseManager::CopySteps copy_steps(const BackgroundTask::Run& run,
                                      std::function<void(double)> show) {
    DatabaseManager::CopySteps steps;
    steps.should_stop = [&run] { return run.cancelled(); };
    auto last = std::make_shared<int>(-1);  // the worker's only
    steps.on_progress = [&run, show = std::move(show), last](double done) {
        int percent = static_cast<int>(std::floor(done * 100));
        if (percent == *last) return;
        *last = percent;
        run.post([show, done] { show(done); });
    };
    return steps;
}

bool backup_database(const std::string& backup_path, const DatabaseManager::CopySteps& steps) {
    std::string reason;
    if (get_db().backup(backup_path, &reason, steps)) return true;
    get_logger().log_system("error", fmt::format("数据库备份失败: {}: {}", backup_path, reason));
    return false;
}

void start_restore(DatabaseJob& job, const std::string& backup_path, const RestoreTexts& texts,
                   const tk::Widget& parent, std::function<void()> on_failed) {
    if (DatabaseJob::refuse_if_busy(parent)) return;
    // The collector service writes into the file: a copy over it would run under its cycles.
    if (services_of_the_run != nullptr && services_of_the_run->viewer()) {
        console::print_line("[主窗口] 采集服务正在使用此数据库，拒绝恢复");
        log_restore_failure(backup_path, "采集服务正在使用此数据库");
        dialogs().show_error("恢复失败",
                             "采集服务正在使用此数据库，请先停止采集服务"
                             "（systemctl stop nimbrel-collector）再恢复。",
                             parent);
        if (on_failed) on_failed();
        return;
    }
    // A file of another program would leave the application without its tables.
    if (!is_nimbrel_database(backup_path)) {
        console::print("[主窗口] 不是 {} 数据库文件，拒绝恢复: {}", APP_NAME, backup_path);
        log_restore_failure(backup_path, fmt::format("不是 {} 数据库文件", APP_NAME));
        dialogs().show_error("恢复失败", texts.failure, parent);
        if (on_failed) on_failed();
        return;
    }
    // No other work may run into the restored data (a purge step, a heal): every task ends
    // before the copy starts.
    BackgroundTask::cancel_all();
    app::AppServices* services = services_of_the_run;
    if (services != nullptr) services->suspend_background_work();
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto result = std::make_shared<RestoreRun>();
    job.show_progress_window("数据库恢复", true);
    job.start(
        "数据库恢复",
        [&job, backup_path, services, result](const BackgroundTask::Run& run) {
            run_restore(backup_path, run, job, services, *result);
        },
        [backup_path, result, texts, parent, on_failed,
         services](const BackgroundTask::Outcome& outcome) {
            if (result->restored) {
                dialogs().show_info("恢复成功", texts.success, parent);
                end_run_after_restore();
                return;
            }
            std::string reason = outcome.error ? *outcome.error : result->failure;
            log_restore_failure(backup_path, reason);
            // The services outlive the window whose job this is.
            if (services != nullptr) services->resume_after_failed_restore(result->engine_stopped);
            dialogs().show_error("恢复失败", texts.failure, parent);
            if (on_failed) on_failed();
        },
        parent);
}

void end_run_after_restore() {
    if (services_of_the_run != nullptr) services_of_the_run->stop();
    restart_flag = true;
    tk::Interp& interp = tk::Interp::current();
    if (interp.root_exists()) interp.call({"destroy", "."});
}

void set_restore_services(app::AppServices* services) {
    services_of_the_run = services;
}

app::AppServices* restore_services() {
    return services_of_the_run;
}

bool restart_requested() {
    return restart_flag;
}
void set_restart_requested(bool requested) {
    restart_flag = requested;
}

}  // namespace nimbrel::ui
