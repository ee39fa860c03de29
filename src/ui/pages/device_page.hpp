// The device page: the register of devices as a table coloured by status, with filters, a
// summary of the rows listed, and add, edit, delete and detail actions.
//
// The list changes only on "🔍 查询", "🔄 刷新", "↺ 重置", a save in the form and showing the
// page; typing in a filter does not refresh it. While shown, the status and health of the rows
// listed follow the collection after each cycle. Tk thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/device_manager.hpp"
#include "tk/widgets.hpp"
#include "ui/windows/bulk_parent_dialog.hpp"
#include "ui/windows/bulk_source_dialog.hpp"
#include "ui/windows/device_dialogs.hpp"
#include "ui/windows/discovery_dialog.hpp"
#include "ui/windows/import_dialog.hpp"
#include "ui/kit/page.hpp"

namespace nimbrel::ui {

class DevicePage : public Page, public CollectionFollowingPage {
  public:
    static const std::array<tk::Column, 9> TREE_COLUMNS;

    // Builds the page's widgets on a new frame under `parent`; loads nothing until refresh().
    explicit DevicePage(const tk::Frame& parent);
    // Closes its dialogs and destroys the page's widgets.
    ~DevicePage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the list and the summary with the current filters. The selection goes.
    void refresh() override;

    // Updates the status (and its colour) and the health of the rows listed whose device
    // changed since, and the summary; one query, and widget calls only for what changed.
    void on_collection_cycle() override;

    // The summary line from the rows now listed.
    void _update_stats();
    // Clears the filters and refreshes.
    void _reset_search();
    // The device id of the selected row, or nothing.
    std::optional<std::int64_t> _get_selected_device_id() const;

    void _on_add();
    void _on_edit();
    void _on_delete();
    void _on_double_click();
    // "🔍 网络发现" and "⚙ 批量设置采集" (enabled while several rows are selected).
    void _on_discover();
    void _on_bulk_source();
    void _on_bulk_parent();
    // The ids of the selected rows.
    std::vector<std::int64_t> _selected_ids();
    // "📥 批量导入" (a file, then the preview), "📤 导出设备" (the register, XLSX or CSV) and
    // "📄 下载模板" (the layout empty, with the allowed values and an example).
    void _on_import();
    void _on_export_devices();
    void _on_download_template();

    // The dialogs last opened (nullptr before the first); tests look into them.
    DeviceDialog* get_form() const { return form_.get(); }
    BulkParentDialog* get_bulk_parent() const { return bulk_parent_.get(); }
    DeviceDetailDialog* get_detail() const { return detail_.get(); }
    DiscoveryDialog* get_discovery() const { return discovery_.get(); }
    ImportDialog* get_import() const { return import_.get(); }

  private:
    void _build_search_band();
    void _build_action_band();
    void _build_list_band();
    void _open_form(std::optional<Row> device);

    tk::Frame parent_;
    DeviceManager device_manager_;
    tk::Frame frame_;

    // The four filters.
    tk::Entry keyword_entry_;
    tk::Combobox type_combo_;
    tk::Combobox status_combo_;
    tk::Entry location_entry_;

    tk::Treeview tree_;
    std::map<std::string, std::int64_t> tree_rows_;  // treeview item → device id
    // What a listed device's row shows of what the collection changes, by device id: one
    // entry per row listed (the summary counts them).
    struct ShownState {
        std::string item;
        std::string status;
        std::string health;
    };
    std::map<std::int64_t, ShownState> shown_states_;
    tk::Label stats_label_;

    std::unique_ptr<DeviceDialog> form_;
    std::unique_ptr<DeviceDetailDialog> detail_;
    std::unique_ptr<DiscoveryDialog> discovery_;
    std::unique_ptr<BulkSourceDialog> bulk_;
    std::unique_ptr<BulkParentDialog> bulk_parent_;
    std::unique_ptr<ImportDialog> import_;
    tk::Button bulk_button_;
    tk::Button bulk_parent_button_;
};

}  // namespace nimbrel::ui
