// "🔗 批量设置上级": one parent device ("上级设备") for every device selected on the device page,
// added to what each names already or replacing it, in one transaction with one operation-log
// entry; a choice that would form a cycle is refused with its message.
//
// Opens in its constructor over the given parent and takes the input grab; closing the window
// destroys only the window. Tk thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

class BulkParentDialog {
  public:
    // The first choice of the list: no parent (with "替换", the devices' parents are cleared).
    static constexpr std::string_view NO_PARENT = "（无上级设备）";

    // `on_save` (may be empty) runs after a successful save, once the dialog has closed.
    BulkParentDialog(const tk::Widget& parent, std::vector<std::int64_t> device_ids,
                     std::function<void()> on_save);
    ~BulkParentDialog();
    BulkParentDialog(const BulkParentDialog&) = delete;
    BulkParentDialog& operator=(const BulkParentDialog&) = delete;

    // "💾 保存": stores and closes; a refusal is shown over the dialog, which stays open.
    void _on_save();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _close();

    std::vector<std::int64_t> device_ids_;
    std::function<void()> on_save_;
    std::vector<std::int64_t> choices_;  // device id of each entry of parent_combo_ (0: none)

    tk::Toplevel dialog_;
    tk::Combobox parent_combo_;
    tk::BoolVar replace_;
};

}  // namespace nimbrel::ui
