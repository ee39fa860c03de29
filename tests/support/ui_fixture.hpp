// Fixtures and helpers for user-interface tests (run under Xvfb: `make test` wraps them).
//
//   TkTest   a fresh Tk interpreter with the dark theme, a temporary base directory (with the
//            process-wide database inside it) and scripted dialogs installed.
//   UiTest   TkTest + demo data + the main window built and the services started after it
//            (the monitor engine running), as at start-up; the device page (or its failure
//            frame) is shown. TearDown stops the services.
//
// Page tests usually look like:
//
//     class AlarmPageTest : public testing::UiTest {};
//     TEST_F(AlarmPageTest, MarksSelectedResolved) {
//         window().show_page("alarm");
//         auto tree = find_tree(page_frame("alarm"));
//         tree.selection_set({tree.children().front()});
//         dialogs().answers.push_back(true);               // the next yes/no question: yes
//         invoke(find_by_text(page_frame("alarm"), "✓ 标记已处理"));
//         EXPECT_TRUE(dialogs().saw("成功", "已标记 1 条故障为已处理"));
//     }
//
// Fake pages: override routes() to build the window with another page table (see
// tests/ui/main_window_test.cpp). Screenshots: a case in tests/screenshots/ calls
// take_screenshot("device_page.png") after showing its page (`make screenshots`).
//
// Waiting: never sleep; pump_until(condition) handles events until the condition holds or a
// deadline (10 s by default) passes, and returns whether it holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "support/temp_base.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/main_window.hpp"

namespace nimbrel::testing {

// Records every box and file dialog and answers from prepared queues.
class ScriptedDialogs : public ui::Dialogs {
  public:
    // Every box shown, in order (kind, title, text, parent).
    std::vector<ui::Message> messages;
    // Every file dialog opened, in order; `saves` and `opens` tell which was which.
    std::vector<ui::FileRequest> saves;
    std::vector<ui::FileRequest> opens;

    // Answers for yes/no and ok/cancel boxes, first in first out; `default_answer` when empty.
    std::deque<bool> answers;
    bool default_answer = false;
    // Paths for file dialogs (nullopt: the operator cancels); cancel when empty.
    std::deque<std::optional<std::string>> file_answers;

    // Runs while a box is "open", before it is answered (for instance, to press Control-q in
    // it, or to let a task's done function run). Boxes asked for inside the hook meet the
    // one-box-at-a-time rule, as they would in Tk.
    std::function<void(const ui::Message&)> while_open;

  protected:
    bool show_message(const ui::Message& message) override;
    std::optional<std::string> show_save_file(const ui::FileRequest& request) override;
    std::optional<std::string> show_open_file(const ui::FileRequest& request) override;

  public:

    // True when a box with this title (and, when given, this exact text) was shown.
    bool saw(const std::string& title, const std::optional<std::string>& text = {}) const;
    // Boxes shown with this title.
    int count(const std::string& title) const;
    const ui::Message* last() const { return messages.empty() ? nullptr : &messages.back(); }
    void clear() {
        messages.clear();
        saves.clear();
        opens.clear();
    }
};

// A fresh interpreter per test; see the file comment.
class TkTest : public TempBaseTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    tk::Interp& interp() { return *interp_; }
    ScriptedDialogs& dialogs() { return dialogs_; }

    // Handles events until `condition` holds or `deadline` passes; returns the condition.
    bool pump_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Handles every pending event and idle job.
    void pump();
    // Gives `widget` the keyboard focus and waits until the application holds the display's
    // focus: Tk hands key events to the focus and drops them while another program on the
    // display (a test running beside this one) has it. Generate the key event next, with no
    // event handled in between. False (and a failure) when the focus never came back.
    bool take_focus(const tk::Widget& widget);

    // ---- Finding widgets (depth first from `top`, toplevel dialogs included) ----
    // The first widget whose -text is exactly `text`; fails the test and returns an empty
    // widget when there is none.
    tk::Widget find_by_text(const tk::Widget& top, const std::string& text);
    std::vector<tk::Widget> find_all_by_text(const tk::Widget& top, const std::string& text);
    // Every widget of a Tk class ("Treeview", "TCombobox", "TEntry", "Toplevel", ...).
    std::vector<tk::Widget> find_by_class(const tk::Widget& top, const std::string& tk_class);
    // The open toplevel window (dialog) titled `title`; an empty window when there is none.
    tk::Window find_dialog(const std::string& title);
    // The first treeview under `top` (fails the test when there is none).
    tk::Treeview find_tree(const tk::Widget& top);
    // The control that follows the widget with the text `label` among its siblings (the
    // entry of a form row, the value of a "名称:" label); fails the test when there is none.
    tk::Widget beside(const tk::Widget& top, const std::string& label);

    // ---- Acting like the operator ----
    // Buttons and checkbuttons: `invoke`; any other widget: a press and release of button 1.
    void invoke(const tk::Widget& widget);
    void set_entry(const tk::Widget& entry, const std::string& text);
    // Sets the text of a (read-only) combobox and fires <<ComboboxSelected>>.
    void choose(const tk::Widget& combobox, const std::string& text);
    void generate(const tk::Widget& widget, const std::string& sequence,
                  const tk::Options& options = {});
    // A double click with button 1 on a table row (which also selects it).
    void double_click_row(const tk::Treeview& tree, const std::string& item);
    // Cell texts and tags of every row.
    std::vector<tk::TreeRow> rows(const tk::Treeview& tree) { return tree.rows(); }

  private:
    std::unique_ptr<tk::Interp> interp_;
    ScriptedDialogs dialogs_;
};

// TkTest + demo data + the main window built as at start-up (services started after it).
// Override routes() to build the window with other pages (fakes) than PAGE_ROUTES.
class UiTest : public TkTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    virtual std::span<const ui::PageRoute> routes();
    // True: the window starts as the collector service's viewer (start_as_viewer).
    virtual bool as_viewer() { return false; }

    ui::MainWindow& window() { return *window_; }
    app::AppServices& services() { return *services_; }
    // Shows a page the test built itself (with a fixed seed, say) in the content area, in place
    // of the page shown, and refreshes it. The test keeps the page and destroys it first.
    void show_own_page(ui::Page& page);
    // The root frame of a page that was built (fails the test when it was not).
    tk::Widget page_frame(const std::string& key);
    // The menu-bar entry `entry` of the drop-down `menu` ("文件", "数据库备份"), run as a
    // click would run it.
    void invoke_menu(const std::string& menu, const std::string& entry);
    // The label text of a status-bar label ("db", "monitor", "time") and its colour.
    std::string status_text(const std::string& key);
    std::string status_colour(const std::string& key);
    // Writes a PNG of the main window (menu bar included), or of the toplevel `window`, to
    // docs/screenshots/{file_name} once every pending redraw is done (make screenshots).
    void take_screenshot(const std::string& file_name, const tk::Widget& window = {});
    // A key press with Control held ("q" for Control-q) on `widget`'s window, given the focus.
    void press_control_key(const tk::Widget& widget, const std::string& keysym);

  private:
    std::unique_ptr<app::AppServices> services_;
    std::unique_ptr<ui::MainWindow> window_;
};

}  // namespace nimbrel::testing
