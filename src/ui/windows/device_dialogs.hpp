// The device page's two dialogs: the form that adds or edits a device (DeviceDialog) and the
// read-only view of one device with its latest faults (DeviceDetailDialog).
//
// Both open in their constructor over the given parent, take the input grab (the rest of the
// application takes no input while they are open) and sit in the centre of the screen. The
// C++ object may outlive its window: closing the window (its buttons or the window manager)
// destroys only the window; destroying the object closes a window still open.
// Tk thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/connection_test.hpp"
#include "core/sources/source_settings.hpp"
#include "database/row.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/windows/credential_dialog.hpp"

namespace nimbrel {
class DeviceManager;
}

namespace nimbrel::ui {

// One row of the device form.
struct DeviceFormField {
    std::string_view key;    // devices column
    std::string_view label;  // "*" marks a required field
    bool choice = false;     // read-only combobox instead of an entry
};

class DeviceDialog {
  public:
    using SaveCallback = std::function<void()>;

    // The form's rows, top to bottom; edit mode adds the status row under them.
    static const std::array<DeviceFormField, 8> FIELDS;

    // Opens the form over `parent`: "新增设备" without `device_data`, "编辑设备" with the
    // device row to edit. `on_save` (may be empty) runs after a successful save, once the
    // form has closed. Throws TclError when Tk refuses.
    DeviceDialog(const tk::Widget& parent, DeviceManager& device_manager,
                 std::optional<Row> device_data, SaveCallback on_save);
    ~DeviceDialog();
    DeviceDialog(const DeviceDialog&) = delete;
    DeviceDialog& operator=(const DeviceDialog&) = delete;

    // The "💾 保存" button: checks the required fields, the lengths (a name of at most 50
    // characters, other typed texts of at most 100) and a typed IP address or purchase date,
    // then what the collection method needs (SNMP: an IP address, a credential, port 1–65535,
    // timeout 100–10000 ms, retries 0–5), then that the chosen parents ("上级设备") form no
    // cycle, then adds or updates the device, its collection settings and its parents in one
    // transaction. Another device at the same IP address and port is asked
    // about first ("地址重复": saved only on yes). Every outcome is shown in a box over the
    // form; the form closes only after a successful save.
    void _on_save();

    // "🔌 测试连接": asks the device with the form's settings on a background task (one at a
    // time) and writes the outcome into the box under the button. Closing the form abandons
    // the test without waiting for it: its request gives up within moments, unseen.
    // Where a collector serves the database and this process cannot use the credential (its
    // credentials file cannot be read or lacks the name), the collector tests instead.
    void _on_test();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }
    // Tests.
    const tk::Notebook& notebook() const { return notebook_; }
    bool testing() const { return test_task_.running(); }
    std::string test_text() const { return test_text_.text(); }
    CredentialDialog* get_credential_form() const { return credential_form_.get(); }
    // The "上级设备" tab's list: every other device, the chosen ones selected.
    const tk::Treeview& parents_view() const { return parents_view_; }
    // The device id of a row of parents_view(); 0 for none.
    std::int64_t parent_of_item(const std::string& item) const;

    // The entry of the credential box that opens the credential form.
    static constexpr std::string_view NEW_CREDENTIAL = "新建凭据…";

  private:
    void _build_ui();
    void _build_source_tab(const tk::Widget& tab);
    void _build_parents_tab(const tk::Widget& tab);
    // The chosen parents; nothing after a "校验失败" box (a cycle).
    std::optional<std::vector<std::int64_t>> _read_parents();
    // Enables the controls the chosen method uses and disables the others.
    void _update_source_fields();
    void _load_credentials(const std::string& chosen);
    void _on_credential_chosen();
    // The collection settings of the form, checked; nothing after a "校验失败" box.
    std::optional<sources::DeviceSource> _read_source();
    // The test as a request to the collector service, answered on test_task_.
    void _test_through_collector(const sources::ConnectionRequest& request);
    // The trimmed text of a field's control.
    std::string _field_text(std::string_view key) const;
    // Runs the two required-field checks and the format checks; shows the first failure.
    bool _validate();
    // True when no other device has the form's address and port, or the operator saves anyway.
    bool _confirm_address(const sources::DeviceSource& source);
    void _close();

    // Constant after construction.
    tk::Widget parent_;
    DeviceManager& device_manager_;
    std::optional<Row> device_data_;
    SaveCallback on_save_;
    bool is_edit_;
    std::string title_text_;

    tk::Toplevel dialog_;
    tk::Notebook notebook_;
    std::map<std::string, tk::Widget, std::less<>> fields_;  // field key → entry or combobox
    tk::Combobox status_combo_;                              // edit mode only

    sources::DeviceSource source_;  // as stored (edit) or the defaults (new)
    tk::Combobox method_combo_;
    tk::Combobox credential_combo_;
    std::string chosen_credential_;  // the credential box's text before "新建凭据…"
    tk::Entry port_entry_;
    tk::Entry timeout_entry_;
    tk::Entry retries_entry_;
    tk::Combobox profile_combo_;
    tk::Button test_button_;
    tk::Text test_text_;
    std::unique_ptr<CredentialDialog> credential_form_;
    tk::Treeview parents_view_;
    std::map<std::string, std::int64_t> parent_items_;  // row of parents_view_ → device id
    BackgroundTask test_task_;  // last: destroyed first (abandoned by _close before)
};

class DeviceDetailDialog {
  public:
    // How many fault records the view lists, and how many characters of a description.
    static constexpr int MAX_FAULTS = 20;
    static constexpr std::size_t DESC_LENGTH = 40;

    // Reads the device and opens the view over `parent`; when the device does not exist,
    // shows the error box "设备不存在" over the main window and opens nothing.
    DeviceDetailDialog(const tk::Widget& parent, DeviceManager& device_manager,
                       std::int64_t device_id);
    ~DeviceDetailDialog();
    DeviceDetailDialog(const DeviceDetailDialog&) = delete;
    DeviceDetailDialog& operator=(const DeviceDetailDialog&) = delete;

    // The device's fault records, latest first, at most MAX_FAULTS. On failure prints
    // "[设备详情] 查询故障记录失败: {error}" and gives no rows.
    Rows _get_device_faults();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _build_basic_info(const tk::Widget& body);
    void _build_fault_history(const tk::Widget& body);

    DeviceManager& device_manager_;
    std::optional<Row> device_;  // read at construction; nothing when it did not exist
    tk::Toplevel dialog_;        // empty when nothing opened
};

}  // namespace nimbrel::ui
