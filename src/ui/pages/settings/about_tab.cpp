/*
 * Fills one settings tab with fixed, centred texts while it is constructed; nothing on it is
 * loaded, saved or updated later.
 */
#include "ui/pages/settings/about_tab.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {

SettingsAboutTab::SettingsAboutTab(const tk::Notebook& notebook) {
    tk::Frame tab = add_settings_tab(notebook, " 关于系统 ");
    // Creates a label and packs it at once, so the order of the calls below is the order from top
    // to bottom. The caller passes the packing options because only the symbol needs its own
    // spacing.
    auto centred = [&tab](std::string_view text, const std::string& font_name,
                          std::string_view colour, const tk::Options& packing) {
        tk::Label label(tab, {{"-text", text},
                              {"-font", font_name},
                              {"-foreground", colour},
                              {"-background", THEME.bg_dark},
                              {"-justify", "center"}});
        label.pack(packing);
    };
    centred("⚡", glyph_font(48), THEME.fg_green, {{"-pady", tk::pad(20, 10)}});
    centred(APP_NAME, font(20, true), THEME.fg_white, {});
    centred(APP_VERSION, font(12), THEME.fg_gray, {});
    centred(fmt::format("作者: {}", APP_AUTHOR), font(10), THEME.fg_gray, {});
    // An empty frame one pixel high, stretched across the tab, serves as the dividing line.
    tk::Frame(tab, {{"-height", 1}, {"-background", THEME.border}})
        .pack({{"-fill", "x"}, {"-pady", 20}});
    centred(
        "本系统是一款面向中小型数据中心的智能运维管理平台，\n"
        "提供设备资产管理、实时监控、AI智能诊断、自动化自愈、\n"
        "告警管理和数据可视化统计等全方位运维能力。\n\n"
        "技术栈: C++20 · SQLite 3 · Tcl/Tk 8.6 (ttk) · cairo/Pango · libxlsxwriter · spdlog",
        font(10), THEME.fg_white, {});
}

}  // namespace nimbrel::ui
