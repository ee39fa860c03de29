/*
 * Puts the program's dark look on Tk and hands out its fonts. apply_theme creates the ttk theme,
 * makes it the one in use, and only then fills it with the THEME colours, because ttk style
 * commands write into the theme in use. Classic widgets know nothing of ttk styles, so a second
 * step gives them the same colours through Tk's option database. Fonts are made on first request
 * under a name built from kind, size and weight, and later requests get that name back. The styles
 * hold these names, so they share their fonts with the widgets built elsewhere.
 */
#include "ui/kit/theme.hpp"

#include <algorithm>
#include <vector>

#include "config.hpp"
#include "tk/style.hpp"

namespace nimbrel::ui {
namespace {

// Tries the families in the order given and takes the first whose name matches exactly, case
// included. When none is installed the last one is returned all the same and Tk picks a
// substitute, so the list must not be empty and should end with the most widely available family.
std::string first_installed(const std::vector<std::string_view>& wanted) {
    auto families = tk::font_families();
    for (auto family : wanted) {
        if (std::find(families.begin(), families.end(), family) != families.end()) {
            return std::string(family);
        }
    }
    return std::string(wanted.back());
}

// The name is the key by which font() and glyph_font() find a font again: "text", 10, bold gives
// "nimbrel_text_10_bold", and the same without bold gives "nimbrel_text_10". Anything that changes
// the font must be part of it, or two different fonts would share one name.
std::string font_name(std::string_view kind, int size, bool bold) {
    return "nimbrel_" + std::string(kind) + "_" + std::to_string(size) + (bold ? "_bold" : "");
}

// Fills the theme in use, so theme_use must have run before. The "." style is the root that the
// others inherit from; the named styles below set what differs or what the parent theme sets for
// itself. A style_map entry applies by widget state and goes before the configured value.
void configure_styles() {
    const auto& t = THEME;
    const std::string body = font(10);
    tk::style_configure(".", {{"-background", t.bg_dark},
                              {"-foreground", t.fg_white},
                              {"-fieldbackground", t.bg_medium},
                              {"-bordercolor", t.border},
                              {"-lightcolor", t.bg_light},
                              {"-darkcolor", t.bg_dark},
                              {"-troughcolor", t.bg_medium},
                              {"-selectbackground", t.accent},
                              {"-selectforeground", "#ffffff"},
                              {"-insertcolor", t.fg_white},
                              {"-focuscolor", t.accent},
                              {"-arrowcolor", t.fg_white},
                              {"-font", body}});
    // In a map the first matching state wins. With "disabled" in front, a disabled widget under
    // the pointer stays bg_dark instead of lighting up.
    tk::style_map(".", "-background", {{"disabled", t.bg_dark}, {"active", t.bg_light}});
    tk::style_map(".", "-foreground", {{"disabled", t.fg_gray}});

    tk::style_configure("TFrame", {{"-background", t.bg_dark}});
    tk::style_configure("TLabel", {{"-background", t.bg_dark}, {"-foreground", t.fg_white}});
    tk::style_configure("TSeparator", {{"-background", t.border}});
    tk::style_configure("TLabelframe", {{"-background", t.bg_dark}, {"-bordercolor", t.border}});
    tk::style_configure("TLabelframe.Label",
                        {{"-background", t.bg_dark}, {"-foreground", t.fg_white}});

    // Buttons, with a lighter face under the pointer.
    tk::style_configure("TButton", {{"-background", t.button_bg},
                                    {"-foreground", t.fg_white},
                                    {"-bordercolor", t.border},
                                    {"-lightcolor", t.button_bg},
                                    {"-darkcolor", t.button_bg},
                                    {"-focuscolor", t.button_bg},
                                    {"-padding", "10 4"},
                                    {"-anchor", "center"}});
    // A button held down is normally under the pointer too, so "pressed" has to stand before
    // "active"; the other way round the accent face would not show during a click.
    tk::style_map("TButton", "-background",
                  {{"disabled", t.bg_medium}, {"pressed", t.accent}, {"active", t.button_hover}});
    // The light and dark edges follow the face through the same two states. Left at button_bg they
    // would stand out as a frame around the hover and pressed colours.
    tk::style_map("TButton", "-lightcolor", {{"pressed", t.accent}, {"active", t.button_hover}});
    tk::style_map("TButton", "-darkcolor", {{"pressed", t.accent}, {"active", t.button_hover}});
    tk::style_map("TButton", "-foreground", {{"disabled", t.fg_gray}, {"pressed", t.bg_dark}});
    tk::style_map("TButton", "-bordercolor", {{"focus", t.accent}});

    // Entries and comboboxes: a dark field, an accent border when focused.
    for (std::string_view style : {"TEntry", "TCombobox", "TSpinbox"}) {
        // The three field widgets share one set of colours. The light and dark edges equal the
        // field colour, so the border is the only line seen around it.
        tk::style_configure(style, {{"-fieldbackground", t.bg_medium},
                                    {"-foreground", t.fg_white},
                                    {"-background", t.bg_light},
                                    {"-insertcolor", t.fg_white},
                                    {"-bordercolor", t.border},
                                    {"-lightcolor", t.bg_medium},
                                    {"-darkcolor", t.bg_medium},
                                    {"-arrowcolor", t.fg_white},
                                    {"-selectbackground", t.accent},
                                    {"-selectforeground", "#ffffff"},
                                    {"-padding", "4 2"}});
        tk::style_map(style, "-bordercolor", {{"focus", t.accent}});
        tk::style_map(style, "-lightcolor", {{"focus", t.bg_medium}});
        tk::style_map(style, "-fieldbackground",
                      {{"readonly", t.bg_medium}, {"disabled", t.bg_dark}});
        tk::style_map(style, "-foreground", {{"readonly", t.fg_white}, {"disabled", t.fg_gray}});
        tk::style_map(style, "-background", {{"active", t.button_hover}, {"pressed", t.accent}});
    }
    // A read-only combobox does not paint its text as a selection.
    tk::style_map("TCombobox", "-selectbackground", {{"readonly", t.bg_medium}});
    // Both selection colours have to be mapped together. An editable combobox does not match
    // "readonly" and keeps the accent selection configured in the loop above.
    tk::style_map("TCombobox", "-selectforeground", {{"readonly", t.fg_white}});

    for (std::string_view style : {"TCheckbutton", "TRadiobutton"}) {
        tk::style_configure(style, {{"-background", t.bg_dark},
                                    {"-foreground", t.fg_white},
                                    {"-indicatorbackground", t.bg_medium},
                                    {"-indicatorforeground", t.accent},
                                    {"-upperbordercolor", t.border},
                                    {"-lowerbordercolor", t.border},
                                    {"-focuscolor", t.bg_dark}});
        // Overrides the "active" entry of the "." map, which would otherwise lighten the whole
        // widget under the pointer. Only the indicator reacts, through the next map.
        tk::style_map(style, "-background", {{"active", t.bg_dark}});
        tk::style_map(style, "-indicatorbackground",
                      {{"pressed", t.bg_light}, {"active", t.bg_light}});
    }

    // The tab margins are left, top, right and bottom: 5 pixels above the tabs and none below, so
    // that they sit directly on the pane.
    tk::style_configure("TNotebook", {{"-background", t.bg_dark},
                                      {"-bordercolor", t.border},
                                      {"-lightcolor", t.bg_dark},
                                      {"-darkcolor", t.bg_dark},
                                      {"-tabmargins", "2 5 2 0"}});
    tk::style_configure("TNotebook.Tab", {{"-background", t.bg_medium},
                                          {"-foreground", t.fg_gray},
                                          {"-bordercolor", t.border},
                                          {"-lightcolor", t.bg_medium},
                                          {"-padding", "12 6"},
                                          {"-font", body}});
    // "selected" comes first, so the open tab keeps its own face while the pointer is over it.
    tk::style_map("TNotebook.Tab", "-background",
                  {{"selected", t.bg_light}, {"active", t.button_hover}});
    tk::style_map("TNotebook.Tab", "-foreground",
                  {{"selected", t.fg_white}, {"active", t.fg_white}});
    tk::style_map("TNotebook.Tab", "-lightcolor", {{"selected", t.accent}});

    // ttk chooses the style by the widget's orientation, hence the two full names. Trough and
    // border have the page's colour, which leaves only the thumb and the arrows visible, and a
    // grip count of 0 removes the lines on the thumb.
    for (std::string_view style : {"Vertical.TScrollbar", "Horizontal.TScrollbar"}) {
        tk::style_configure(style, {{"-background", t.bg_light},
                                    {"-troughcolor", t.bg_dark},
                                    {"-bordercolor", t.bg_dark},
                                    {"-lightcolor", t.bg_light},
                                    {"-darkcolor", t.bg_light},
                                    {"-arrowcolor", t.fg_gray},
                                    {"-gripcount", 0}});
        tk::style_map(style, "-background", {{"active", t.button_hover}});
    }

    for (std::string_view style : {"Horizontal.TProgressbar", "Vertical.TProgressbar"}) {
        tk::style_configure(style, {{"-background", t.accent},
                                    {"-troughcolor", t.bg_medium},
                                    {"-bordercolor", t.border},
                                    {"-lightcolor", t.accent},
                                    {"-darkcolor", t.accent}});
    }

    // Colours only. MainWindow later adds row height, fonts and padding to the same two style
    // names; configuring a style again changes just the options given, so these colours stay. The
    // field background is the area below the last row.
    tk::style_configure("Treeview", {{"-background", t.bg_medium},
                                     {"-foreground", t.fg_white},
                                     {"-fieldbackground", t.bg_medium},
                                     {"-bordercolor", t.border},
                                     {"-lightcolor", t.bg_medium},
                                     {"-darkcolor", t.bg_medium}});
    tk::style_map("Treeview", "-background", {{"selected", t.accent}});
    tk::style_map("Treeview", "-foreground", {{"selected", "#ffffff"}});
    tk::style_configure("Treeview.Heading", {{"-background", t.bg_light},
                                             {"-foreground", t.fg_white},
                                             {"-bordercolor", t.border},
                                             {"-lightcolor", t.bg_light},
                                             {"-darkcolor", t.bg_light}});
    tk::style_map("Treeview.Heading", "-background", {{"active", t.button_hover}});
}

// Classic widgets, menus, the combobox drop-down list and Tk's own dialogs read these.
void configure_option_database() {
    // Tk reads the option database when a widget is created, so these entries do not reach widgets
    // that exist already. Among matching entries of equal priority the one added last wins, which
    // is why the general patterns stand before those for Menu, Listbox and Text.
    const auto& t = THEME;
    tk::option_add("*Font", font(10));
    tk::option_add("*background", t.bg_dark);
    tk::option_add("*foreground", t.fg_white);
    tk::option_add("*activeBackground", t.bg_light);
    tk::option_add("*activeForeground", t.fg_white);
    tk::option_add("*selectBackground", t.accent);
    tk::option_add("*selectForeground", "#ffffff");
    tk::option_add("*highlightBackground", t.bg_dark);
    tk::option_add("*highlightColor", t.accent);
    tk::option_add("*insertBackground", t.fg_white);
    tk::option_add("*troughColor", t.bg_medium);
    tk::option_add("*disabledForeground", t.fg_gray);
    // For classic check and radio buttons this is the fill of the indicator, not a colour of
    // selected text, so it stays dark like the other fields.
    tk::option_add("*selectColor", t.bg_medium);
    tk::option_add("*Menu.background", t.bg_medium);
    tk::option_add("*Menu.foreground", t.fg_white);
    tk::option_add("*Menu.activeBackground", t.accent);
    tk::option_add("*Menu.activeForeground", "#ffffff");
    // Without this a menu starts with a dashed tear-off entry, which would also shift the index of
    // the entries after it by one.
    tk::option_add("*Menu.tearOff", "0");
    tk::option_add("*Menu.relief", "flat");
    // The drop-down of a ttk combobox is a classic Listbox in a window of its own, so the
    // TCombobox style does not colour its rows.
    tk::option_add("*TCombobox*Listbox.background", t.bg_medium);
    tk::option_add("*TCombobox*Listbox.foreground", t.fg_white);
    tk::option_add("*TCombobox*Listbox.selectBackground", t.accent);
    tk::option_add("*TCombobox*Listbox.selectForeground", "#ffffff");
    tk::option_add("*TCombobox*Listbox.font", font(10));
    tk::option_add("*Listbox.background", t.bg_medium);
    tk::option_add("*Text.background", t.bg_medium);
    tk::option_add("*Canvas.background", t.bg_dark);
    tk::option_add("*Canvas.highlightThickness", "0");
    // The root window was created before the options were set and has to be coloured directly.
    tk::root().configure({{"-background", t.bg_dark}});
}

}  // namespace

// The order is fixed: a theme must exist before it can be used, and must be in use before it is
// styled. A Tcl error in any of the four steps ends in the fallback and false, so a caller need
// not expect that exception.
bool apply_theme(std::string_view parent) {
    try {
        tk::theme_create(THEME_NAME, parent);
        tk::theme_use(THEME_NAME);
        configure_styles();
        configure_option_database();
        return true;
    } catch (const tk::TclError&) {
        // The failure may have come after theme_use, with the new theme in use but only partly
        // styled, so "default" is chosen explicitly. That call can fail as well and has its own
        // handler, which keeps the error from replacing the return value.
        try {
            tk::theme_use("default");
        } catch (const tk::TclError&) {
            // The plain theme is already in use.
        }
        return false;
    }
}

// The first two entries are one typeface under its Chinese and its English name, since the system
// may list it under either.
std::string text_family() {
    return first_installed(
        {"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "DejaVu Sans"});
}

std::string glyph_family() {
    return first_installed({"Segoe UI", "DejaVu Sans"});
}

// Installed families are read only when the name is new; afterwards the existing font is returned.
// Widgets asking for font(10) therefore share one Tk font, while font(10, true) is a second one.
std::string font(int size, bool bold) {
    std::string name = font_name("text", size, bold);
    if (tk::font_exists(name)) return name;
    return tk::named_font(name, text_family(), size, bold);
}

// Works like font(), but "glyph" in the name keeps the two kinds apart: size 13 is
// "nimbrel_glyph_13" here and "nimbrel_text_13" there.
std::string glyph_font(int size, bool bold) {
    std::string name = font_name("glyph", size, bold);
    if (tk::font_exists(name)) return name;
    return tk::named_font(name, glyph_family(), size, bold);
}

}  // namespace nimbrel::ui
