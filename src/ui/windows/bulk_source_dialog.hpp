// "⚙ 批量设置采集": one collection method, credential and metric profile for every device
// selected on the device page, stored in one transaction with one operation-log entry.
//
// Opens in its constructor over the given parent and takes the input grab; closing the window
// destroys only the window. Tk thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

class BulkSourceDialog {
  public:
    // `on_save` (may be empty) runs after a successful save, once the dialog has closed.
    BulkSourceDialog(const tk::Widget& parent, std::vector<std::int64_t> device_ids,
                     std::function<void()> on_save);
    ~BulkSourceDialog();
    BulkSourceDialog(const BulkSourceDialog&) = delete;
    BulkSourceDialog& operator=(const BulkSourceDialog&) = delete;

    // "💾 保存": SNMP needs a credential ("校验失败" otherwise); then stores and closes.
    void _on_save();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _follow_method();
    void _close();

    std::vector<std::int64_t> device_ids_;
    std::function<void()> on_save_;

    tk::Toplevel dialog_;
    tk::Combobox method_combo_;
    tk::Combobox credential_combo_;
    tk::Combobox profile_combo_;
};

}  // namespace nimbrel::ui
