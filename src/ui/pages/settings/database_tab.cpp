/*
 * Shows the row counts of the tables and runs the backup, restore and purge of the database. Each
 * button handler first refuses if a database job is busy, then asks the operator, then starts its
 * work on db_job_. Results travel from worker to done function through shared_ptr objects that
 * both lambdas hold, and the done function updates the progress row and asks for new counts.
 * Counting runs separately on count_task_, which fills the labels and hands the samples' cost to
 * on_cost_. The destructor joins both tasks before the widgets they update go away.
 */
#include "ui/pages/settings/database_tab.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui {

// purge_days is stored and not called here; _clean_old_data calls it at each purge, so the offered
// number is the one valid at that moment.
SettingsDatabaseTab::SettingsDatabaseTab(const tk::Notebook& notebook,
                                         std::function<int()> purge_days, CostShown on_cost)
    : purge_days_(std::move(purge_days)), on_cost_(std::move(on_cost)) {
    tk::Frame tab = add_settings_tab(notebook, " 数据库管理 ");
    settings_label(tab, "🗄️ 数据库管理", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 10)}});
    settings_label(tab, "当前数据库: " + get_db().db_path(), 10, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 20)}});

    tk::LabelFrame counts(tab, {{"-text", " 数据统计 "},
                                {"-background", THEME.bg_medium},
                                {"-foreground", THEME.fg_white},
                                {"-font", font(10, true)}});
    counts.pack({{"-fill", "x"}});
    for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
        const CountedTable& counted = COUNTED_TABLES[i];
        // The ellipsis stands until a count finishes. The constructor starts none itself;
        // refresh() does.
        tk::Label label = settings_label(counts, fmt::format("{}: …", counted.caption), 10, false,
                                         THEME.fg_white, THEME.bg_medium);
        // Three labels to a row: index 4 gives row 4 / 3 = 1 and column 4 % 3 = 1.
        label.grid({{"-row", static_cast<int>(i / 3)},
                    {"-column", static_cast<int>(i % 3)},
                    {"-sticky", "w"},
                    {"-padx", 20},
                    {"-pady", 10}});
        // Keyed by table name for _refresh_counts, which uses at() and would throw on a missing
        // key. Both loops run over COUNTED_TABLES, so an entry added there gets its label and its
        // count together.
        count_labels_.emplace(std::string(counted.table), label);
    }
    for (int column = 0; column < 3; ++column) {
        counts.grid_columnconfigure(column, {{"-weight", 1}, {"-uniform", "count"}});
    }

    tk::Frame buttons(tab, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-fill", "x"}, {"-pady", tk::pad(20, 0)}});
    struct Action {
        std::string_view text;
        int width;
        std::function<void()> fn;
    };
    const std::array<Action, 3> actions{{
        {"💾 立即备份数据库", 20, [this] { _backup_db(); }},
        {"📤 从备份恢复", 20, [this] { _restore_db(); }},
        {"🗑️ 清理过期监控数据", 22, [this] { _clean_old_data(); }},
    }};
    for (std::size_t i = 0; i < actions.size(); ++i) {
        tk::Button button(buttons, {{"-text", actions[i].text}, {"-width", actions[i].width}});
        button.on_click(actions[i].fn);
        button.pack({{"-side", "left"}, {"-padx", tk::pad(0, 10)}});
        // Kept so that _update_database_buttons can reach it. The array in the header has a fixed
        // size of 3, so a fourth action needs that size changed too.
        database_buttons_[i] = button;
    }
    // Registered after the loop has stored the buttons, because the callback goes through the
    // whole array.
    db_job_watch_ = DatabaseJob::watch([this] { _update_database_buttons(); });
    _update_database_buttons();  // a job may be under way (from the menu) when the page is built

    // A job's progress: shown while it runs; the purge's outcome stays in the label.
    purge_row_ = tk::Frame(tab, {{"-background", THEME.bg_dark}});
    purge_row_.pack({{"-fill", "x"}, {"-pady", tk::pad(15, 0)}});
    purge_bar_ = tk::Progressbar(purge_row_, {{"-length", 300}, {"-mode", "determinate"}});
    // _show_progress scales its 0..1 fraction to this maximum. The bar is not packed here, so the
    // row holds just the empty label until a job reports.
    purge_bar_.set_maximum(100);
    purge_label_ = settings_label(purge_row_, "", 10, false, THEME.fg_gray);
    purge_label_.pack({{"-side", "left"}});
}

SettingsDatabaseTab::~SettingsDatabaseTab() {
    // The lambdas of both tasks hold this and touch the labels and the bar, so both must have
    // ended before the members are destroyed.
    db_job_.cancel_and_join();
    count_task_.cancel_and_join();
}

void SettingsDatabaseTab::_update_database_buttons() const {
    // Asks for the current job of the whole program, not db_job_, so a job started from the menu
    // disables these buttons too.
    bool idle = !DatabaseJob::current();
    for (const tk::Button& button : database_buttons_) button.set_enabled(idle);
}

void SettingsDatabaseTab::_show_progress(double fraction, const std::string& text) const {
    // Called for each report. The first call brings the bar back after pack_forget, and -before
    // keeps it left of the label, which is packed already.
    purge_bar_.pack(
        {{"-side", "left"}, {"-padx", tk::pad(0, 10)}, {"-before", purge_label_.path()}});
    purge_bar_.set_value(fraction * 100);
    purge_label_.configure({{"-text", text}, {"-foreground", THEME.fg_gray}});
}

void SettingsDatabaseTab::_refresh_counts() {
    // Requests during a run are merged: three of them set the flag once and lead to one further
    // count, which starts after the last of them and so sees their changes.
    if (count_task_.running()) {
        recount_pending_ = true;
        return;
    }
    // Cleared before the start, so a request that arrives during this run sets it again and is not
    // lost.
    recount_pending_ = false;
    using Counts = std::array<std::int64_t, COUNTED_TABLES.size()>;
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto counts = std::make_shared<Counts>();
    // Stays empty if the work ends before the measurement, which on_cost_ must accept.
    auto cost = std::make_shared<std::optional<monitor_queries::StorageCost>>();
    count_task_.start(
        [counts, cost](const BackgroundTask::Run& run) {
            // Cancellation is looked at between tables, so a cancel waits for the count in
            // progress to finish.
            for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                if (run.cancelled()) return;
                (*counts)[i] = get_db().get_table_count(COUNTED_TABLES[i].table);
            }
            for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                if (COUNTED_TABLES[i].table == "monitor_data") {
                    *cost = monitor_queries::query_storage_cost();
                }
            }
        },
        [this, counts, cost](const BackgroundTask::Outcome& outcome) {
            // After a cancel or an error the array may be partly filled, so the labels keep their
            // previous text.
            if (!outcome.cancelled && !outcome.error) {
                for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                    count_labels_.at(std::string(COUNTED_TABLES[i].table))
                        .set_text(fmt::format("{}: {}", COUNTED_TABLES[i].caption, (*counts)[i]));
                    // The cost goes out with the count from the same run, so that the receiver
                    // gets a matching pair.
                    if (COUNTED_TABLES[i].table == "monitor_data") on_cost_(*cost, (*counts)[i]);
                }
            }
            // Outside the check above on purpose: a recount asked for during a cancelled or failed
            // run still takes place.
            if (recount_pending_) _refresh_counts();
        });
}

void SettingsDatabaseTab::_backup_db() {
    if (DatabaseJob::refuse_if_busy()) return;
    FileRequest request;
    request.title = "备份数据库";
    request.default_extension = ".db";
    request.file_types = {{"SQLite 数据库", "*.db"}};
    // The day is written as year, month and day without separators, so backups sort by date. Two
    // on the same day get the same suggested name.
    request.initial_file = fmt::format("datacenter_backup_{}.db",
                                       local_time::format(local_time::Clock::now(), "%Y%m%d"));
    request.parent = tk::root().path();
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto written = std::make_shared<bool>(false);
    bool started = db_job_.start(
        "数据库备份",
        [this, target = *path, written](const BackgroundTask::Run& run) {
            *written = backup_database(
                target, copy_steps(run, [this](double done) {
                    // The cast drops the fraction, so 0.999 shows as 99% and 100% appears once
                    // done reaches 1.
                    _show_progress(
                        done, fmt::format("正在备份数据库… {}%", static_cast<int>(done * 100)));
                }));
        },
        [this, target = *path, written](const BackgroundTask::Outcome& outcome) {
            purge_bar_.pack_forget();
            // written starts as false, so work that ended before backup_database returned counts
            // as a failure even without an error text.
            bool ok = *written && !outcome.error;
            purge_label_.configure({{"-text", ok ? "✅ 已备份到：" + target : "❌ 备份失败"},
                                    {"-foreground", ok ? THEME.fg_green : THEME.fg_red}});
            if (ok) {
                dialogs().show_info("备份成功", "已备份到：\n" + target);
            } else {
                dialogs().show_error("备份失败", "备份过程出错");
            }
            _refresh_counts();
        });
    // Shown just when the job was accepted; otherwise the row would announce a backup that nobody
    // ends. The same holds for the purge.
    if (started) _show_progress(0, "正在备份数据库…");
}

void SettingsDatabaseTab::_restore_db() {
    // Checked before the questions, so the operator does not confirm an overwrite and pick a file
    // for a job that cannot start.
    if (DatabaseJob::refuse_if_busy()) return;
    if (!dialogs().ask_yes_no(
            "警告", "恢复数据库会覆盖当前所有数据！\n建议先执行备份操作。\n\n确定要继续吗？")) {
        return;
    }
    FileRequest request;
    request.title = "选择备份文件";
    request.file_types = {{"SQLite 数据库", "*.db"}, {"所有文件", "*.*"}};
    request.parent = tk::root().path();
    std::optional<std::string> path = dialogs().open_file(request);
    if (!path) return;
    // The restore cancels every task first (the count included) and shows its progress in a
    // window of its own that keeps the operator out of the pages meanwhile.
    start_restore(db_job_, *path, {"数据库已恢复，程序将重启加载新数据", "恢复过程出错"}, {},
                  [this] { _refresh_counts(); });
}

void SettingsDatabaseTab::_clean_old_data() {
    if (DatabaseJob::refuse_if_busy()) return;
    // Read once and captured by value, so the question, the purge and the log entry name the same
    // number of days even if the setting is edited meanwhile.
    int days = purge_days_();
    if (!dialogs().ask_yes_no("确认清理",
                              fmt::format("确定要清理 {} 天之前的监控数据吗？", days))) {
        return;
    }
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto outcome = std::make_shared<sample_purge::Outcome>();
    bool started = db_job_.start(
        "清理过期监控数据",
        [this, days, outcome](const BackgroundTask::Run& run) {
            *outcome = sample_purge::purge_old_samples(
                days, [&run] { return run.cancelled(); },
                [this, &run](const sample_purge::Progress& progress) {
                    // The callback runs on the worker, so the widget update is posted. progress is
                    // copied because the reference may be gone by the time the posted function
                    // runs.
                    run.post([this, progress] {
                        _show_progress(progress.fraction,
                                       fmt::format("正在清理… 已删除 {} 条", progress.deleted));
                    });
                });
            // Written here, so that a purge the close sequence stops is on record too.
            get_logger().log_operation("删除", purge_log_text("监控数据", days, *outcome),
                                       SETTINGS_OPERATOR);
        },
        [this, outcome](const BackgroundTask::Outcome& run) {
            // Failure can arrive in two ways: failed is set by the purge itself, run.error by the
            // task around it. The deleted count is passed in both cases.
            _purge_done(outcome->deleted, outcome->failed, run.error);
        });
    if (started) _show_progress(0, "正在清理…");
}

void SettingsDatabaseTab::_purge_done(std::int64_t deleted, bool failed,
                                      const std::optional<std::string>& error) {
    purge_bar_.pack_forget();
    // The task's error text is preferred because it is specific; failed alone carries no text and
    // gets the general message. The label still gives the rows deleted before the failure.
    if (error || failed) {
        std::string why = error ? *error : "删除监控数据失败，请查看控制台输出";
        purge_label_.configure({{"-text", fmt::format("❌ 清理失败（已删除 {} 条）", deleted)},
                                {"-foreground", THEME.fg_red}});
        dialogs().show_error("错误", why);
    } else {
        purge_label_.configure({{"-text", fmt::format("✅ 已清理 {} 条过期监控数据", deleted)},
                                {"-foreground", THEME.fg_green}});
        dialogs().show_info("清理完成", fmt::format("已清理 {} 条过期监控数据", deleted));
    }
    // Done after a failure too, since part of the rows may be gone already.
    _refresh_counts();
}

}  // namespace nimbrel::ui
