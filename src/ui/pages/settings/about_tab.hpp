// The settings tab " 关于系统 ": the product's name, version, author and what it does.
#pragma once

#include "tk/widgets.hpp"
#include "ui/pages/settings/settings_tab.hpp"

namespace nimbrel::ui {

class SettingsAboutTab : public SettingsTab {
  public:
    explicit SettingsAboutTab(const tk::Notebook& notebook);
};

}  // namespace nimbrel::ui
