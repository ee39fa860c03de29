// The settings page: six tabs — the alarm rules (level editor and rule form), the collection
// settings (checked before they are stored), the SNMP credentials and the notifications (each
// a tab of its own module), the database (path, table sizes, backup, restore, purge of old
// samples) and the about panel.
//
// The backup, the restore and the purge of old samples are database jobs (ui/database_job.hpp):
// they run off the Tk thread in small steps with their progress shown (the backup and the purge
// on the page, the restore in a modal window), and the three database buttons are disabled
// while any database job runs, here or elsewhere; closing the window cancels a job at its next
// step. The table sizes are counted off the Tk thread on every show and after a purge, a backup
// or a failed restore. Tk thread only, except the tasks' work.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/queries/monitor_queries.hpp"
#include "core/settings/settings.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/database_job.hpp"
#include "ui/kit/page.hpp"
#include "ui/pages/settings_credentials_tab.hpp"
#include "ui/pages/settings_notify_tab.hpp"
#include "ui/windows/rule_dialog.hpp"

namespace nimbrel::ui {

class SettingsPage : public Page {
  public:
    static const std::array<tk::Column, 7> RULE_COLUMNS;

    // The six tables counted on the database tab, in grid order.
    struct CountedTable {
        std::string_view caption;
        std::string_view table;
    };
    static const std::array<CountedTable, 6> COUNTED_TABLES;

    // Builds the six tabs on a new frame under `parent` and loads the collection settings.
    explicit SettingsPage(const tk::Frame& parent);
    // Cancels and joins the database job and the count (nothing they posted runs afterwards),
    // closes the rule form and destroys the page's widgets.
    ~SettingsPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the rule list and counts the six tables again.
    void refresh() override;

    // Tab 1: the rule list; "💾 保存阈值" (level of the selected rules); the rule form.
    void _load_rules();
    void _save_thresholds();
    void _edit_rule();
    // Tab 2: reads the stored settings into the controls (at construction).
    void _load_settings();
    // Checks the interval (a positive number) and the three retentions (whole numbers ≥ 1),
    // then stores the five settings and applies the interval to the monitor engine.
    void _save_settings();
    // Tab 3.
    void _backup_db();
    void _restore_db();
    void _clean_old_data();
    // Counts the six tables and measures the samples' cost (cost_label_) on a background
    // task; a count asked for while one runs follows it.
    void _refresh_counts();

    // Tests. purging(): a database job of this page (backup, restore or purge) is under way.
    bool purging() const { return db_job_.running(); }
    bool counting() const { return count_task_.running(); }
    RuleDialog* get_rule_dialog() const { return rule_dialog_.get(); }
    const tk::Notebook& notebook() const { return notebook_; }
    SettingsNotifyTab& notify_tab() const { return *notify_tab_; }
    SettingsCredentialsTab& credentials_tab() const { return *credentials_tab_; }
    std::string cost_text() const { return cost_label_.text(); }

  private:
    tk::Frame _add_tab(std::string_view title);
    void _build_rules_tab();
    void _build_collection_tab();
    void _build_database_tab();
    void _build_about_tab();
    // Enables the three database buttons exactly when no database job runs anywhere.
    void _update_database_buttons() const;
    // The progress row: shown with `text` at `fraction` (0..1) while a job runs.
    void _show_progress(double fraction, const std::string& text) const;
    // The cost line from a measured cost and the sample count.
    void _show_cost(const std::optional<monitor_queries::StorageCost>& cost, std::int64_t samples);
    // The purge's end: the outcome in the row and a box, the counts again.
    void _purge_done(std::int64_t deleted, bool failed, const std::optional<std::string>& error);

    // All fields belong to the Tk thread.
    tk::Frame frame_;
    tk::Notebook notebook_;

    tk::Treeview threshold_tree_;
    std::map<std::string, Row> rule_rows_;  // treeview item → its alarm_rules row
    tk::StringVar level_var_{"一般"};
    std::unique_ptr<RuleDialog> rule_dialog_;

    tk::StringVar interval_var_{settings::default_text(settings::COLLECT_INTERVAL)};
    tk::StringVar retention_var_{settings::default_text(settings::DATA_RETENTION)};
    tk::StringVar minute_retention_var_{settings::default_text(settings::MINUTE_RETENTION)};
    tk::StringVar hour_retention_var_{settings::default_text(settings::HOUR_RETENTION)};
    // Bytes per sample on this database and the expected growth a day, after each count.
    tk::Label cost_label_;
    tk::BoolVar auto_heal_var_{settings::AUTO_HEAL.fallback != 0};
    tk::BoolVar patrol_var_{settings::AUTO_PATROL.fallback != 0};
    tk::StringVar pending_cycles_var_{settings::default_text(settings::PATROL_PENDING_CYCLES)};
    tk::StringVar recovery_cycles_var_{settings::default_text(settings::PATROL_RECOVERY_CYCLES)};
    tk::Label status_text_;

    std::unique_ptr<SettingsCredentialsTab> credentials_tab_;
    std::unique_ptr<SettingsNotifyTab> notify_tab_;  // " 通知设置 "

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
