/*
 * Builds the settings tabs on one notebook and owns them through tabs_, which drives both refresh
 * and teardown. The typed pointers are only views into that vector. Construction order matters
 * twice: it sets the order of the tabs on screen, and the database tab needs the collection tab to
 * exist already.
 */
#include "ui/pages/settings_page.hpp"

#include <utility>

#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {

SettingsPage::SettingsPage(const tk::Frame& parent)
    : frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "⚙️ 系统设置");
    notebook_ = tk::Notebook(frame_);
    notebook_.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});
    auto add = [this]<typename Tab>(std::unique_ptr<Tab> tab) {
        // Taken before the move empties `tab`. It stays valid when the vector grows, because only
        // the unique_ptr moves, not the tab.
        Tab* typed = tab.get();
        tabs_.push_back(std::move(tab));
        return typed;
    };
    rules_tab_ = add(std::make_unique<SettingsRulesTab>(notebook_, frame_));
    collection_tab_ = add(std::make_unique<SettingsCollectionTab>(notebook_));
    credentials_tab_ = add(std::make_unique<SettingsCredentialsTab>(notebook_));
    notify_tab_ = add(std::make_unique<SettingsNotifyTab>(notebook_));
    maintenance_tab_ = add(std::make_unique<SettingsMaintenanceTab>(notebook_));
    // Copied into a local so that the callbacks capture the tab's pointer itself rather than the
    // page.
    SettingsCollectionTab* collection = collection_tab_;
    database_tab_ = add(std::make_unique<SettingsDatabaseTab>(
        notebook_, [collection] { return collection->purge_days(); },
        [collection](const std::optional<monitor_queries::StorageCost>& cost,
                     std::int64_t samples) { collection->show_cost(cost, samples); }));
    add(std::make_unique<SettingsAboutTab>(notebook_));
}

SettingsPage::~SettingsPage() {
    // Last built, first gone: the database tab's tasks stop before the tab they report to.
    while (!tabs_.empty()) tabs_.pop_back();
    destroy_quietly(frame_);
}

void SettingsPage::refresh() {
    for (const std::unique_ptr<SettingsTab>& tab : tabs_) tab->refresh();
}

}  // namespace nimbrel::ui
