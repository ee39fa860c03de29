// The contract of a tab of the settings page: constructed on the page's notebook, it adds its
// frame as a tab there (in construction order) and builds its widgets; `refresh` is called each
// time the page is shown; the destructor cancels and joins whatever the tab runs in the
// background. Tk thread only.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"
#include "tk/widgets.hpp"

namespace nimbrel::ui {

class SettingsTab {
  public:
    virtual ~SettingsTab() = default;
    SettingsTab() = default;
    SettingsTab(const SettingsTab&) = delete;
    SettingsTab& operator=(const SettingsTab&) = delete;

    // The page is shown again.
    virtual void refresh() {}
};

// Who the operation log names for the changes made on the settings page.
inline constexpr std::string_view SETTINGS_OPERATOR = "管理员";

// Adds a tab titled `title` (" 数据库管理 ") on `bg_dark` to `notebook`; returns its inner frame
// (margins of 20).
tk::Frame add_settings_tab(const tk::Notebook& notebook, std::string_view title);

// A label of the settings tabs: `text` in size `size` (bold or not) and `colour`.
tk::Label settings_label(const tk::Widget& parent, std::string_view text, int size, bool bold,
                         std::string_view colour, std::string_view background = THEME.bg_dark);

}  // namespace nimbrel::ui
