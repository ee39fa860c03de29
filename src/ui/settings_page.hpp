// The settings page: four tabs — the alarm rules (level editor and rule form), the collection
// settings (checked before they are stored), the database (path, table sizes, backup,
// restore, purge of old samples) and the about panel.
//
// The purge of old samples runs on a background task in small steps, with its progress on the
// page and the three database buttons disabled until it ends; closing the window cancels it at
// its next step. The table sizes are counted off the Tk thread on every show and after a
// purge, a backup or a failed restore. Tk thread only, except the two tasks' work.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tk/widgets.hpp"
#include "ui/background_task.hpp"
#include "ui/page.hpp"
#include "ui/rule_dialog.hpp"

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

    // Builds the four tabs on a new frame under `parent` and loads the collection settings.
    explicit SettingsPage(const tk::Frame& parent);
    // Cancels and joins the purge and the count (nothing they posted runs afterwards), closes
    // the rule form and destroys the page's widgets.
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
    // Checks the interval (a positive number) and the retention (a whole number ≥ 1), then
    // stores the three settings and applies the interval to the monitor engine.
    void _save_settings();
    // Tab 3.
    void _backup_db();
    void _restore_db();
    void _clean_old_data();
    // Counts the six tables on a background task; a count asked for while one runs follows it.
    void _refresh_counts();

    // Tests.
    bool purging() const { return purge_task_.running(); }
    bool counting() const { return count_task_.running(); }
    RuleDialog* get_rule_dialog() const { return rule_dialog_.get(); }
    const tk::Notebook& notebook() const { return notebook_; }

  private:
    tk::Frame _add_tab(std::string_view title);
    void _build_rules_tab();
    void _build_collection_tab();
    void _build_database_tab();
    void _build_about_tab();
    void _set_database_buttons_enabled(bool enabled) const;
    // The purge's end: buttons back, the outcome in a box, the counts again.
    void _purge_done(std::int64_t deleted, bool failed, const std::optional<std::string>& error);

    // All fields belong to the Tk thread.
    tk::Frame frame_;
    tk::Notebook notebook_;

    tk::Treeview threshold_tree_;
    std::map<std::string, Row> rule_rows_;  // treeview item → its alarm_rules row
    tk::StringVar level_var_{"一般"};
    std::unique_ptr<RuleDialog> rule_dialog_;

    tk::StringVar interval_var_{"5"};
    tk::StringVar retention_var_{"30"};
    tk::BoolVar auto_heal_var_{true};
    tk::Label status_text_;

    std::map<std::string, tk::Label, std::less<>> count_labels_;  // table → its label
    std::array<tk::Button, 3> database_buttons_;
    tk::Frame purge_row_;
    tk::Progressbar purge_bar_;
    tk::Label purge_label_;

    BackgroundTask purge_task_;
    BackgroundTask count_task_;
    bool recount_pending_ = false;  // a count was asked for while one ran
};

}  // namespace nimbrel::ui
