// The settings tab " 数据库管理 ": the database's path, the sizes of six tables, and backup,
// restore and the purge of old samples.
//
// The backup, the restore and the purge are database jobs (ui/kit/database_job.hpp): they run
// off the Tk thread in small steps with their progress shown (the backup and the purge on the
// tab, the restore in a modal window), and the three buttons are disabled while any database
// job runs, here or elsewhere; closing the window cancels a job at its next step. The table
// sizes are counted off the Tk thread on every show and after a purge, a backup or a failed
// restore. Tk thread only, except the tasks' work.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/queries/monitor_queries.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/database_job.hpp"
#include "ui/pages/settings/settings_tab.hpp"

namespace nimbrel::ui {

class SettingsDatabaseTab : public SettingsTab {
  public:
    // The six tables counted, in grid order.
    struct CountedTable {
        std::string_view caption;
        std::string_view table;
    };
    static constexpr std::array<CountedTable, 6> COUNTED_TABLES{{
        {"设备数量", "devices"},
        {"监控记录", "monitor_data"},
        {"故障记录", "fault_records"},
        {"自愈日志", "heal_logs"},
        {"告警规则", "alarm_rules"},
        {"操作日志", "operation_logs"},
    }};

    // `purge_days`: the day count the purge offers. `on_cost`: the samples' cost after each
    // count (nothing when it could not be measured) with the number of samples.
    using CostShown =
        std::function<void(const std::optional<monitor_queries::StorageCost>&, std::int64_t)>;
    SettingsDatabaseTab(const tk::Notebook& notebook, std::function<int()> purge_days,
                        CostShown on_cost);
    // Cancels and joins the database job and the count (nothing they posted runs afterwards).
    ~SettingsDatabaseTab() override;

    // Counts the six tables again.
    void refresh() override { _refresh_counts(); }

    void _backup_db();
    void _restore_db();
    void _clean_old_data();
    // Counts the six tables and measures the samples' cost on a background task; a count
    // asked for while one runs follows it.
    void _refresh_counts();

    // Tests. purging(): a database job of this tab (backup, restore or purge) is under way.
    bool purging() const { return db_job_.running(); }
    bool counting() const { return count_task_.running(); }

  private:
    // Enables the three database buttons exactly when no database job runs anywhere.
    void _update_database_buttons() const;
    // The progress row: shown with `text` at `fraction` (0..1) while a job runs.
    void _show_progress(double fraction, const std::string& text) const;
    // The purge's end: the outcome in the row and a box, the counts again.
    void _purge_done(std::int64_t deleted, bool failed, const std::optional<std::string>& error);

    std::function<int()> purge_days_;
    CostShown on_cost_;

    // All fields belong to the Tk thread.
    std::map<std::string, tk::Label, std::less<>> count_labels_;  // table → its label
    std::array<tk::Button, 3> database_buttons_;
    tk::Frame purge_row_;
    tk::Progressbar purge_bar_;
    tk::Label purge_label_;

    DatabaseJob db_job_;
    DatabaseJob::Watch db_job_watch_;
    BackgroundTask count_task_;
    bool recount_pending_ = false;  // a count was asked for while one ran
};

}  // namespace nimbrel::ui
