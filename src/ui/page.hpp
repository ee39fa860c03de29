// The page contract every page of the main window follows, and the table of pages.
//
// A page is one class with:
//   - a constructor taking the parent, the main window's content frame (`tk::Frame`). It
//     creates its root frame as a child of the parent, background THEME.bg_dark, and builds
//     every widget inside it. It does not pack, grid or place the root frame.
//   - get_frame(): that root frame, the same on every call.
//   - refresh(): reloads the page's data into its widgets. The main window calls it each time
//     the page becomes the shown page (right after construction too), after every collection
//     cycle for the monitor page while shown, and from menu commands. Exceptions it lets out
//     are reported on the console by the main window; what the operator must see, the page
//     shows itself (through ui::dialogs()).
// A page is built at most once and lives until the end of the run, hidden while another
// page is shown. Its dialogs take the parent (or the root ".") as their parent.
//
// Worker threads: a page that starts one never touches a widget from it; it hands widget
// work to the Tk thread with tk::post(). Its destructor joins (or safely abandons) its
// workers: the main window destroys pages before the interpreter and the database go away,
// and posts arriving after shut-down are dropped unrun.
//
// Registering a page: in page_routes.cpp include its header and put `make_page<YourPage>` in
// its row of PAGE_ROUTES. That is all.
//
// A page in outline (tk/widgets.hpp has the widgets, ui/theme.hpp the fonts, ui/dialogs.hpp
// the message boxes, config.hpp the THEME colours):
//
//     class LogPage : public Page, public ExportingPage {
//     public:
//         explicit LogPage(const tk::Frame& parent)
//             : parent(parent), frame(parent, {{"-background", THEME.bg_dark}}) {
//             tk::Label(frame, {{"-text", "📋 日志查询"}, {"-font", font(16, true)},
//                               {"-foreground", THEME.fg_white}, {"-background", THEME.bg_dark}})
//                 .pack({{"-anchor", "w"}, {"-padx", 15}, {"-pady", tk::pad(15, 10)}});
//             tree = tk::Treeview(frame, {{"-show", "headings"}, {"-selectmode", "browse"}});
//             tree.set_columns({{"id", "ID", 50}, {"content", "操作内容", 300, "w"}});
//             tree.tag_configure("删除", {{"-background", "#3a1a1a"}});
//             tk::Scrollbar scroll(frame, {{"-orient", "vertical"}});
//             scroll.attach(tree);
//             ...
//         }
//         tk::Frame get_frame() override { return frame; }
//         void refresh() override {
//             tree.clear();
//             for (const auto& row : rows) tree.insert({id_text, content}, {type});
//         }
//         void do_export() override { ... ui::dialogs().save_file(...) ... }
//     private:
//         tk::Frame parent, frame;
//         tk::Treeview tree;
//     };
//
// A worker hands its result back with tk::post([this, result] { show(result); }); the page
// joins the worker in its destructor.
#pragma once

#include <memory>
#include <string_view>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

class Page {
  public:
    virtual ~Page() = default;
    virtual tk::Frame get_frame() = 0;
    virtual void refresh() = 0;
};

// Optional operations that menu commands call when the page offers them.
class ExportingPage {
  public:
    virtual ~ExportingPage() = default;
    virtual void do_export() = 0;
};

class DiagnosingPage {
  public:
    virtual ~DiagnosingPage() = default;
    virtual void run_full_diagnosis() = 0;
};

// Builds a page on the content frame; throws when it cannot.
using PageFactory = std::unique_ptr<Page> (*)(const tk::Frame& parent);

template <typename PageClass>
std::unique_ptr<Page> make_page(const tk::Frame& parent) {
    return std::make_unique<PageClass>(parent);
}

// One row of the page table: key, module, class, title (= sidebar text) and constructor
// (nullptr while the page is not built yet: showing it shows the page-load failure frame).
struct PageRoute {
    std::string_view key;
    std::string_view module;
    std::string_view class_name;
    std::string_view title;
    PageFactory create = nullptr;
};

}  // namespace nimbrel::ui
