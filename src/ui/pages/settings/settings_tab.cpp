/*
 * Builds the pieces the settings tabs share: a notebook tab with a margin, and a themed label that
 * the caller still has to pack.
 */
#include "ui/pages/settings/settings_tab.hpp"

#include "ui/kit/theme.hpp"

namespace nimbrel::ui {

tk::Frame add_settings_tab(const tk::Notebook& notebook, std::string_view title) {
    tk::Frame tab(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(tab, title);
    tk::Frame inner(tab, {{"-background", THEME.bg_dark}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    // The notebook holds the outer frame; callers build on this one and so stay inside the margin.
    return inner;
}

tk::Label settings_label(const tk::Widget& parent, std::string_view text, int size, bool bold,
                         std::string_view colour, std::string_view background) {
    return tk::Label(parent, {{"-text", text},
                              {"-font", font(size, bold)},
                              {"-foreground", colour},
                              {"-background", background}});
}

}  // namespace nimbrel::ui
