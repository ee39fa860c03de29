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
//   - a destructor that destroys its root frame (destroy_quietly): the commands of its
//     widgets capture the page, so they go with it, whatever outlives the page.
// A page is built at most once and lives until the end of the run, hidden while another
// page is shown. Its dialogs take the parent (or the root ".") as their parent.
//
// Work off the Tk thread goes through a BackgroundTask member (ui/background_task.hpp): one
// run at a time, a cancellation flag checked between steps, progress and results posted back
// to the Tk thread. The task's destructor cancels and joins the run, and the close sequence
// cancels every task before the database closes; nothing posted runs after the page is gone.
// SQL stays in core/: a page calls named queries (core/queries/monitor_queries.hpp, the engines).
//
// Registering a page: in page_routes.cpp include its header and put `make_page<YourPage>` in
// its row of PAGE_ROUTES (key, module, class, sidebar title and glyph). That is all.
//
// A page in outline (ui/page_pieces.hpp has the title band, filter bar, action row, statistics
// cards and the scrolled table; ui/export_rows.hpp turns query rows into export rows;
// tk/widgets.hpp has the widgets, ui/theme.hpp the fonts, ui/dialogs.hpp the message boxes,
// config.hpp THEME):
//
//     class LogPage : public Page, public ExportingPage {
//       public:
//         explicit LogPage(const tk::Frame& parent)
//             : frame_(parent, {{"-background", THEME.bg_dark}}) {
//             TitleBand(frame_, "📋 日志查询");
//             FilterBar filters(frame_);
//             type_combo_ = filters.add_choice("操作类型:", with_all(LOG_TYPES), "全部", 10);
//             keyword_entry_ = filters.add_entry("关键字:", 15);
//             filters.add_right_button("🔍 查询", [this] { refresh(); });
//             tree_ = ScrolledTree(frame_, TREE_COLUMNS).tree();
//             tree_.tag_configure("删除", {{"-background", "#3a1a1a"}});
//         }
//         ~LogPage() override { destroy_quietly(frame_); }
//         tk::Frame get_frame() override { return frame_; }
//         void refresh() override {
//             tree_.clear();
//             for (const Row& entry : logger.query_logs(...)) tree_.insert({...}, {type});
//         }
//         void do_export() override {
//             ExportRows rows = to_export_rows(logger.query_logs(...), EXPORT_COLUMNS);
//             ... ui::dialogs().save_file(...) ... ExcelHelper::export_to_excel(rows, *path) ...
//         }
//       private:
//         tk::Frame frame_;
//         tk::Combobox type_combo_;
//         tk::Entry keyword_entry_;
//         tk::Treeview tree_;
//     };
//
// A long job in outline (the diagnosis page's full run):
//
//     if (!task_.start(
//             [ids](const BackgroundTask::Run& run) {           // worker: no widgets
//                 for (auto id : ids) {
//                     if (run.cancelled()) return;
//                     auto result = engine.diagnose_device(id);
//                     run.post([this, result] { _append(result); });  // Tk thread
//                 }
//             },
//             [this](const BackgroundTask::Outcome&) { _show_summary(); })) {
//         dialogs().show_warning("提示", "已有诊断任务在运行中，请等待完成");
//     }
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

// Pages whose rows the collection changes (a device's status, its health): after every cycle
// while the page is shown, the main window calls on_collection_cycle() on the Tk thread. It
// updates what changed in place, cheaply (no reload, the selection stays).
class CollectionFollowingPage {
  public:
    virtual ~CollectionFollowingPage() = default;
    virtual void on_collection_cycle() = 0;
};

class DiagnosingPage {
  public:
    virtual ~DiagnosingPage() = default;
    virtual void run_full_diagnosis() = 0;
};

// Destroys `widget` when it and the interpreter still exist; never throws. For destructors:
// an owner destroys the widgets whose commands capture it.
void destroy_quietly(const tk::Widget& widget) noexcept;

// Builds a page on the content frame; throws when it cannot.
using PageFactory = std::unique_ptr<Page> (*)(const tk::Frame& parent);

template <typename PageClass>
std::unique_ptr<Page> make_page(const tk::Frame& parent) {
    return std::make_unique<PageClass>(parent);
}

// One row of the page table: key, module, class, title (= sidebar text), sidebar glyph and
// constructor (nullptr while the page is not built yet: showing it shows the page-load
// failure frame).
struct PageRoute {
    std::string_view key;
    std::string_view module;
    std::string_view class_name;
    std::string_view title;
    std::string_view glyph;
    PageFactory create = nullptr;
};

}  // namespace nimbrel::ui
