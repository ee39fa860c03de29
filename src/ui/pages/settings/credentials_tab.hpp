// The settings tab "采集凭据": the SNMP credentials of the credentials file in a table (name,
// version, user or "(团体名)", protocols — never a secret), with 新增 / 编辑 / 删除. Deleting a
// credential that devices collect with asks first, naming how many. A notice above the buttons
// says when the credentials file cannot be read or may be read by others. Tk thread only.
#pragma once

#include <array>
#include <memory>

#include "core/secrets/credential_store.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/settings/settings_tab.hpp"
#include "ui/windows/credential_dialog.hpp"

namespace nimbrel::ui {

class SettingsCredentialsTab : public SettingsTab {
  public:
    static const std::array<tk::Column, 5> COLUMNS;

    // Adds the tab to `notebook` and lists the credentials.
    explicit SettingsCredentialsTab(const tk::Notebook& notebook);
    ~SettingsCredentialsTab() override;

    // Lists the credentials again.
    void refresh() override { _load(); }

    void _load();
    void _add();
    void _edit();
    void _delete();

    const tk::Treeview& tree() const { return tree_; }
    // What the notice says; "" while it is hidden.
    std::string notice() const { return notice_.text(); }
    CredentialDialog* get_form() const { return form_.get(); }

  private:
    // The name of the selected row; empty (after a hint box) when none is selected.
    std::string _selected_name() const;
    void _show_condition(const secrets::CredentialStore& store);

    tk::Frame tab_;
    tk::Label notice_;
    tk::Frame buttons_;
    tk::Treeview tree_;
    std::unique_ptr<CredentialDialog> form_;
};

}  // namespace nimbrel::ui
