// "📥 批量导入": reads a register file (XLSX or CSV) on a background task with progress, then
// previews every row — 新增, 更新 (the fields that change, old → new), 无变化, 错误 (the column
// and the reason) — with counts at the top and a filter by outcome. "导出错误行" writes the
// error rows to a file to mend; "导入" writes the new and changed rows in one transaction,
// asking first when the file has error rows.
//
// Opens in its constructor over the given parent and takes the input grab; closing it while
// the file is read abandons the read. Tk thread only.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/sources/register_import.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"

namespace nimbrel::ui {

class ImportDialog {
  public:
    static const std::array<tk::Column, 5> TREE_COLUMNS;
    // The filter's choices: "全部" and the four outcomes.
    static const std::array<std::string_view, 5> FILTERS;

    // Starts reading `path`. `on_imported` (may be empty) runs after an import wrote rows.
    ImportDialog(const tk::Widget& parent, std::string path, std::function<void()> on_imported);
    // Abandons a read under way and closes the window.
    ~ImportDialog();
    ImportDialog(const ImportDialog&) = delete;
    ImportDialog& operator=(const ImportDialog&) = delete;

    // Shows the rows of the outcome chosen in the filter.
    void _apply_filter();
    // "导出错误行": the error rows with their reasons, to a file the operator chooses.
    void _on_export_errors();
    // "导入": asks when there are error rows, writes, reports, closes.
    void _on_import();

    bool is_open() const;
    bool reading() const { return task_.running(); }
    const sources::ImportPreview& preview() const { return preview_; }
    const tk::Toplevel& get_dialog() const { return dialog_; }
    const tk::Label& summary_label() const { return summary_label_; }
    const tk::Combobox& filter_combo() const { return filter_combo_; }
    const tk::Treeview& tree() const { return tree_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _start_reading();
    void _show_preview();
    void _close();

    std::string path_;
    std::function<void()> on_imported_;
    tk::Toplevel dialog_;
    tk::Label summary_label_;
    tk::Label notes_label_;
    tk::Progressbar progress_;
    tk::Combobox filter_combo_;
    tk::Treeview tree_;
    tk::Button export_button_;
    tk::Button import_button_;
    sources::ImportPreview preview_;
    BackgroundTask task_;  // last: its destructor stops the read before the rest goes
};

}  // namespace nimbrel::ui
