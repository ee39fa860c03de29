// The settings tab " 采集与存储设置 ": the collection interval, the three retentions, the patrol
// (switch and confirmation counts) and the automatic heal, read at construction and stored by
// "💾 保存设置" once each passes its check (core/settings/settings.hpp); the cost of a sample
// on this database with the growth a day. Tk thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/queries/monitor_queries.hpp"
#include "core/settings/settings.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/settings/settings_tab.hpp"

namespace nimbrel::ui {

class SettingsCollectionTab : public SettingsTab {
  public:
    // Adds the tab and loads the stored settings.
    explicit SettingsCollectionTab(const tk::Notebook& notebook);

    // Reads the stored settings into the controls.
    void _load_settings();
    // Checks the interval (a positive number), the three retentions (whole numbers ≥ 1) and
    // the patrol's counts, then stores the settings and applies the interval to the engine.
    void _save_settings();

    // The day count a manual purge offers: the retention as typed when it is a whole number,
    // else the default.
    int purge_days() const;
    // The cost line from a measured cost and the sample count.
    void show_cost(const std::optional<monitor_queries::StorageCost>& cost, std::int64_t samples);
    std::string cost_text() const { return cost_label_.text(); }

  private:
    // All fields belong to the Tk thread.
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
};

}  // namespace nimbrel::ui
