// The form of one maintenance window (settings tab "维护窗口"): "名称", "范围" (全部设备 / 指定设备
// / 设备类型 / 位置) with the devices, the type or the location it names, "类型" (一次性: "开始时间"
// and "结束时间" as "YYYY-MM-DD HH:MM:SS"; 每周: the weekdays and "HH:MM" times), "负责人" and
// "原因". The controls the chosen scope and kind do not use are disabled.
//
// Opens in its constructor as a modal window over `parent`; the C++ object may outlive the
// window. Tk thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "core/alerting/maintenance_windows.hpp"
#include "tk/widgets.hpp"

namespace nimbrel::ui {

class MaintenanceWindowDialog {
  public:
    // "新增维护窗口" without `window`, "编辑维护窗口" of the stored `window`. `on_save` (may be
    // empty) runs after a successful save, once the form has closed.
    MaintenanceWindowDialog(const tk::Widget& parent,
                            std::optional<alerting::MaintenanceWindow> window,
                            std::function<void()> on_save);
    ~MaintenanceWindowDialog();
    MaintenanceWindowDialog(const MaintenanceWindowDialog&) = delete;
    MaintenanceWindowDialog& operator=(const MaintenanceWindowDialog&) = delete;

    // The window as the form holds it (not checked).
    alerting::MaintenanceWindow _read() const;
    // "💾 保存": checks and stores with its operation-log entry (alerting::save_window). A failed
    // check is a "校验失败" box naming what is wrong, a failed write a "失败" box; the form stays
    // open with what was typed. Otherwise it closes and runs `on_save`.
    void _on_save();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }
    const tk::Treeview& device_tree() const { return device_tree_; }

  private:
    void _build_ui();
    void _fill(const alerting::MaintenanceWindow& window);
    // Enables what the chosen scope and kind use.
    void _update_fields();
    void _close();

    tk::Widget parent_;
    std::optional<alerting::MaintenanceWindow> window_;  // edit mode
    std::function<void()> on_save_;

    tk::Toplevel dialog_;
    tk::Entry name_entry_;
    tk::Combobox scope_combo_;
    tk::Combobox type_combo_;
    tk::Entry location_entry_;
    tk::Treeview device_tree_;  // item → device id in the first (hidden) column
    tk::Combobox kind_combo_;
    tk::Entry start_entry_;
    tk::Entry end_entry_;
    tk::Label time_hint_;
    std::array<std::unique_ptr<tk::BoolVar>, 7> weekday_vars_;
    std::array<tk::Checkbutton, 7> weekday_checks_;
    tk::Entry owner_entry_;
    tk::Entry reason_entry_;
};

}  // namespace nimbrel::ui
