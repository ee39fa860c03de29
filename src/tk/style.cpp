/*
 * Turns requests about themes, styles, option defaults and named fonts into Tcl commands, sent as
 * separate words to the current interpreter. Nothing is stored here: the results live in Tk and
 * are read back from there. Creating a theme does not select it, so theme_use has to follow before
 * style_configure and style_map act on it.
 */
#include "tk/style.hpp"

namespace nimbrel::tk {
namespace {

Interp& tcl() {
    return Interp::current();
}

}  // namespace

void theme_create(std::string_view name, std::string_view parent) {
    tcl().call({"ttk::style", "theme", "create", name, "-parent", parent});
}

void theme_use(std::string_view name) {
    tcl().call({"ttk::style", "theme", "use", name});
}

std::string theme_in_use() {
    return tcl().call({"ttk::style", "theme", "use"});
}

void style_configure(std::string_view style, const Options& options) {
    std::vector<std::string> words{"ttk::style", "configure", std::string(style)};
    for (const auto& option : options) {
        words.push_back(option.name);
        words.push_back(option.value);
    }
    tcl().call(words);
}

void style_map(std::string_view style, std::string_view option, const StateMap& states) {
    std::vector<std::string> pairs;
    for (const auto& state : states) {
        pairs.push_back(state.name);
        pairs.push_back(state.value);
    }
    // The pairs travel as one list word, so a state such as "!disabled pressed" stays one element.
    // Tk applies the first state that matches, so specific states belong before general ones.
    tcl().call({"ttk::style", "map", style, option, make_list(pairs)});
}

std::string style_lookup(std::string_view style, std::string_view option) {
    return tcl().call({"ttk::style", "lookup", style, option});
}

void option_add(std::string_view pattern, std::string_view value) {
    tcl().call({"option", "add", pattern, value});
}

bool font_exists(std::string_view name) {
    for (const auto& font : split_list(tcl().call({"font", "names"}))) {
        if (font == name) return true;
    }
    return false;
}

std::string named_font(std::string_view name, std::string_view family, int size, bool bold) {
    // An existing font is left as it is; family, size and bold are then ignored.
    if (font_exists(name)) return std::string(name);
    tcl().call({"font", "create", name, "-family", family, "-size", std::to_string(size), "-weight",
                bold ? "bold" : "normal"});
    return std::string(name);
}

}  // namespace nimbrel::tk
