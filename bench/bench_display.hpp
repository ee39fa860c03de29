// The window a page benchmark draws in: a Tk interpreter, a frame the size of the main window's
// content area (1070 x 768 of the 1280 x 800 window), and dialogs that answer for the operator.
#pragma once

#include <optional>
#include <string>

#include "config.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::bench {

// Answers "yes" to every question and counts the boxes; a file dialog gets `path` (or is
// cancelled while it is empty).
class BenchDialogs : public ui::Dialogs {
  public:
    int shown = 0;
    std::string path;

  protected:
    bool show_message(const ui::Message&) override {
        ++shown;
        return true;
    }
    std::optional<std::string> show_save_file(const ui::FileRequest&) override { return chosen(); }
    std::optional<std::string> show_open_file(const ui::FileRequest&) override { return chosen(); }

  private:
    std::optional<std::string> chosen() const {
        if (path.empty()) return std::nullopt;
        return path;
    }
};

struct Display {
    tk::Interp interp;
    tk::Frame content;
    BenchDialogs dialogs;
    Display() {
        ui::apply_theme();
        tk::root().set_geometry("1070x768");
        content = tk::Frame(tk::root(), {{"-background", THEME.bg_dark}});
        content.pack({{"-fill", "both"}, {"-expand", 1}});
        ui::install_dialogs(&dialogs);
        tk::update();
    }
    ~Display() { ui::install_dialogs(nullptr); }
};

}  // namespace nimbrel::bench
