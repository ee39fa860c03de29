// The themed-widget style engine (ttk::style) and named fonts, as word-vector calls.
// Tk thread only; failures throw TclError.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tk/widgets.hpp"

namespace nimbrel::tk {

// (state, value) pairs for style_map, such as {"active", "#3d4466"} or
// {"!disabled pressed", "#7aa2f7"}.
using StateMap = std::vector<Opt>;  // name: the widget state, value: the value

// `ttk::style theme create {name} -parent {parent}`.
void theme_create(std::string_view name, std::string_view parent);
// `ttk::style theme use {name}`; later style calls change that theme.
void theme_use(std::string_view name);
// The theme in use.
std::string theme_in_use();
// `ttk::style configure {style} {options}`; "." is the root style every style inherits.
void style_configure(std::string_view style, const Options& options);
// `ttk::style map {style} {option} {state value ...}`.
void style_map(std::string_view style, std::string_view option, const StateMap& states);
// `ttk::style lookup {style} {option}`.
std::string style_lookup(std::string_view style, std::string_view option);

// `option add {pattern} {value}`: defaults for widgets created later (classic widgets, the
// drop-down list of comboboxes, Tk's own dialogs).
void option_add(std::string_view pattern, std::string_view value);

// True when a named font `name` exists.
bool font_exists(std::string_view name);
// `font create {name} -family ... -size ... -weight ...` unless a font of that name exists;
// returns the name.
std::string named_font(std::string_view name, std::string_view family, int size, bool bold);

}  // namespace nimbrel::tk
