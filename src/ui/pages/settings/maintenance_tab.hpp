// The settings tab " 维护窗口 ": the maintenance windows (core/alerting/maintenance_windows.hpp)
// in a table — name, scope, schedule, owner, reason and whether it is in force now — with
// 新增 / 编辑 / 删除; every change is written with its operation-log entry. Tk thread only.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>

#include "core/alerting/maintenance_windows.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/settings/settings_tab.hpp"
#include "ui/windows/maintenance_window_dialog.hpp"

namespace nimbrel::ui {

class SettingsMaintenanceTab : public SettingsTab {
  public:
    static const std::array<tk::Column, 7> COLUMNS;

    // Adds the tab to `notebook` and lists the windows.
    explicit SettingsMaintenanceTab(const tk::Notebook& notebook);
    ~SettingsMaintenanceTab() override;

    // Lists the windows again.
    void refresh() override { _load(); }

    void _load();
    void _add();
    void _edit();
    // Asks first ("确认删除"), then deletes the selected window.
    void _delete();

    const tk::Frame& frame() const { return tab_; }
    const tk::Treeview& tree() const { return tree_; }
    MaintenanceWindowDialog* get_form() const { return form_.get(); }

  private:
    // The selected window; nothing (after a hint box) when none is selected.
    const alerting::MaintenanceWindow* _selected() const;

    tk::Frame tab_;
    tk::Treeview tree_;
    std::map<std::string, alerting::MaintenanceWindow> windows_;  // treeview item → window
    std::unique_ptr<MaintenanceWindowDialog> form_;
};

}  // namespace nimbrel::ui
