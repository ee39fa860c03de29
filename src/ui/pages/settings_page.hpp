// The settings page: a notebook of seven tabs (ui/pages/settings/, one class each with the
// contract of settings_tab.hpp) — the alarm rules (level editor and rule form), the collection
// settings (checked before they are stored), the SNMP credentials, the notifications, the
// maintenance windows, the database (path, table sizes, backup, restore, purge of old samples) and the about panel.
// Tk thread only, except the tabs' tasks' work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tk/widgets.hpp"
#include "ui/kit/page.hpp"
#include "ui/pages/settings/about_tab.hpp"
#include "ui/pages/settings/collection_tab.hpp"
#include "ui/pages/settings/credentials_tab.hpp"
#include "ui/pages/settings/database_tab.hpp"
#include "ui/pages/settings/maintenance_tab.hpp"
#include "ui/pages/settings/notify_tab.hpp"
#include "ui/pages/settings/rules_tab.hpp"
#include "ui/windows/rule_dialog.hpp"

namespace nimbrel::ui {

class SettingsPage : public Page {
  public:
    static constexpr const auto& RULE_COLUMNS = SettingsRulesTab::RULE_COLUMNS;
    using CountedTable = SettingsDatabaseTab::CountedTable;
    static constexpr const auto& COUNTED_TABLES = SettingsDatabaseTab::COUNTED_TABLES;

    // Builds the seven tabs on a new frame under `parent` (the collection settings are loaded).
    explicit SettingsPage(const tk::Frame& parent);
    // Destroys the tabs (each cancels and joins what it runs; nothing they posted runs
    // afterwards) and then the page's widgets.
    ~SettingsPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Refreshes every tab: the rule list, the credentials and the table counts again.
    void refresh() override;

    SettingsRulesTab& rules_tab() const { return *rules_tab_; }
    SettingsCollectionTab& collection_tab() const { return *collection_tab_; }
    SettingsCredentialsTab& credentials_tab() const { return *credentials_tab_; }
    SettingsNotifyTab& notify_tab() const { return *notify_tab_; }
    SettingsMaintenanceTab& maintenance_tab() const { return *maintenance_tab_; }
    SettingsDatabaseTab& database_tab() const { return *database_tab_; }
    const tk::Notebook& notebook() const { return notebook_; }

    // The database tab's actions, as the menu and the tests reach them.
    void _backup_db() { database_tab_->_backup_db(); }
    void _restore_db() { database_tab_->_restore_db(); }
    void _clean_old_data() { database_tab_->_clean_old_data(); }

    // Tests. purging(): a database job of this page (backup, restore or purge) is under way.
    bool purging() const { return database_tab_->purging(); }
    bool counting() const { return database_tab_->counting(); }
    RuleDialog* get_rule_dialog() const { return rules_tab_->get_rule_dialog(); }
    std::string cost_text() const { return collection_tab_->cost_text(); }

  private:
    // All fields belong to the Tk thread.
    tk::Frame frame_;
    tk::Notebook notebook_;

    // The tabs in notebook order; the typed pointers below point into them.
    std::vector<std::unique_ptr<SettingsTab>> tabs_;
    SettingsRulesTab* rules_tab_ = nullptr;
    SettingsCollectionTab* collection_tab_ = nullptr;
    SettingsCredentialsTab* credentials_tab_ = nullptr;
    SettingsNotifyTab* notify_tab_ = nullptr;
    SettingsMaintenanceTab* maintenance_tab_ = nullptr;
    SettingsDatabaseTab* database_tab_ = nullptr;
};

}  // namespace nimbrel::ui
