// The settings tab "采集凭据": the SNMP credentials of the credentials file in a table (name,
// version, user or "(团体名)", protocols — never a secret), with 新增 / 编辑 / 删除. Deleting a
// credential that devices collect with asks first, naming how many. Tk thread only.
#pragma once

#include <array>
#include <memory>

#include "tk/widgets.hpp"
#include "ui/windows/credential_dialog.hpp"

namespace nimbrel::ui {

class SettingsCredentialsTab {
  public:
    static const std::array<tk::Column, 5> COLUMNS;

    // Adds the tab to `notebook` and lists the credentials.
    explicit SettingsCredentialsTab(const tk::Notebook& notebook);
    ~SettingsCredentialsTab();
    SettingsCredentialsTab(const SettingsCredentialsTab&) = delete;
    SettingsCredentialsTab& operator=(const SettingsCredentialsTab&) = delete;

    void _load();
    void _add();
    void _edit();
    void _delete();

    const tk::Treeview& tree() const { return tree_; }
    CredentialDialog* get_form() const { return form_.get(); }

  private:
    // The name of the selected row; empty (after a hint box) when none is selected.
    std::string _selected_name() const;

    tk::Frame tab_;
    tk::Treeview tree_;
    std::unique_ptr<CredentialDialog> form_;
};

}  // namespace nimbrel::ui
