// The form of one SNMP credential (settings tab "采集凭据", and "新建凭据…" of the device
// form): "名称", "SNMP版本", "团体名" (v2c) or "用户名" with its protocols and passphrases (v3).
// Secrets are typed into entries that show bullets and are never filled back with what is
// stored: an entry left empty on an edit keeps the stored secret.
//
// Opens in its constructor as a modal window over `parent`; the C++ object may outlive the
// window. Tk thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

class CredentialDialog {
  public:
    // Gets the name saved, after the form has closed.
    using SaveCallback = std::function<void(const std::string& name)>;

    // "新增凭据" without `name`, "编辑凭据" of the stored credential `name` (its name is then
    // fixed). Throws TclError when Tk refuses.
    CredentialDialog(const tk::Widget& parent, std::optional<std::string> name,
                     SaveCallback on_save);
    ~CredentialDialog();
    CredentialDialog(const CredentialDialog&) = delete;
    CredentialDialog& operator=(const CredentialDialog&) = delete;

    // "💾 保存": checks (a "校验失败" box names the field), writes the credentials file, logs
    // the change (the name only) and closes.
    void _on_save();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }

    // Runs after the window closed by a save, its buttons or the window manager (not when the
    // object is destroyed with the window open): a form that opened this one takes the input
    // grab back.
    void set_on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }

  private:
    void _build_ui();
    // Enables the entries the chosen version and protocols use, disables the others.
    void _update_fields();
    void _close();

    tk::Widget parent_;
    std::function<void()> on_closed_;
    std::optional<std::string> name_;  // edit mode
    SaveCallback on_save_;

    tk::Toplevel dialog_;
    tk::Entry name_entry_;
    tk::Combobox version_combo_;
    tk::Entry community_entry_;
    tk::Entry user_entry_;
    tk::Combobox auth_combo_;
    tk::Entry auth_entry_;
    tk::Combobox priv_combo_;
    tk::Entry priv_entry_;
};

}  // namespace nimbrel::ui
