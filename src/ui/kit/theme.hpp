// The dark theme "tokyo-night-dark" and the program's fonts.
//
// Fonts are named once here. font() is "微软雅黑" (Chinese text), glyph_font() is "Segoe UI"
// (the brand mark and the sidebar glyphs); where a family is not installed the nearest
// installed one takes its place (Noto Sans CJK SC, DejaVu Sans). Emoji and symbols that the
// family lacks are drawn from Symbola / Noto Sans Symbols2 by fontconfig's fallback.
// Tk thread only.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::ui {

inline constexpr std::string_view THEME_NAME = "tokyo-night-dark";

// Creates the theme on Tk's built-in `parent` theme with the THEME colours, makes it the
// theme in use and sets the defaults of classic widgets, menus and Tk's own dialogs (dark
// everywhere). Returns false, and leaves the plain theme in use, when it cannot be created.
bool apply_theme(std::string_view parent = "clam");

// A named Tk font for Chinese text ("微软雅黑" or its stand-in) at `size` points.
std::string font(int size, bool bold = false);
// A named Tk font for the brand mark and glyphs ("Segoe UI" or its stand-in).
std::string glyph_font(int size, bool bold = false);

// The installed families standing in for "微软雅黑" and "Segoe UI".
std::string text_family();
std::string glyph_family();

}  // namespace nimbrel::ui
