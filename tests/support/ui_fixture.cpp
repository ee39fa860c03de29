/*
 * Drives the real user interface from a test: it sets up the interpreter, the window and the
 * services, finds widgets by walking the widget tree, and acts on them through Tk events. Dialogs
 * do not wait for a person, because ScriptedDialogs records each request and answers from queues
 * the test filled. Set-up goes from the base directory to the interpreter, the demo data, the
 * window and then the services; teardown takes the window away first and the database last.
 * Nothing here runs the Tk main loop, so events are handled only when a helper such as pump() or
 * pump_until() asks for it.
 */
#include "support/ui_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "core/history/retention.hpp"
#include "core/monitor_engine.hpp"
#include "core/settings/settings_queries.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"

namespace nimbrel::testing {

using namespace std::chrono_literals;

// ---- ScriptedDialogs ---------------------------------------------------------------------

bool ScriptedDialogs::show_message(const ui::Message& message) {
    messages.push_back(message);
    // The message is already recorded, so the hook can find it with saw(). The answer queue is
    // read later, so the hook can still push the answer. It runs for one box only, unless it is
    // set again.
    if (while_open) {
        auto hook = while_open;  // a box shown inside the hook must not re-enter it
        while_open = nullptr;
        hook(message);
    }
    // Boxes that ask nothing take no entry from the queue, so tests queue answers for questions
    // only.
    if (message.kind != ui::MessageKind::yes_no && message.kind != ui::MessageKind::ok_cancel) {
        return true;
    }
    if (answers.empty()) return default_answer;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

std::optional<std::string> ScriptedDialogs::show_save_file(const ui::FileRequest& request) {
    saves.push_back(request);
    // Save and open dialogs draw from the same queue, so answers must be queued in the order the
    // dialogs will appear.
    if (file_answers.empty()) return std::nullopt;
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::optional<std::string> ScriptedDialogs::show_open_file(const ui::FileRequest& request) {
    opens.push_back(request);
    if (file_answers.empty()) return std::nullopt;
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

bool ScriptedDialogs::saw(const std::string& title, const std::optional<std::string>& text) const {
    for (const auto& message : messages) {
        if (message.title == title && (!text || message.text == *text)) return true;
    }
    return false;
}

int ScriptedDialogs::count(const std::string& title) const {
    int found = 0;
    for (const auto& message : messages) found += message.title == title ? 1 : 0;
    return found;
}

// ---- TkTest ------------------------------------------------------------------------------

void TkTest::SetUp() {
    TempBaseTest::SetUp();
    // The skip returns from this function only and TearDown still runs, so the teardown code must
    // cope with an interpreter that was never made.
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (make test runs xvfb-run)";
    interp_ = std::make_unique<tk::Interp>();
    ASSERT_TRUE(ui::apply_theme());
    ui::install_dialogs(&dialogs_);
    ui::reset_dialog_queue();
}

void TkTest::TearDown() {
    // Runs a test abandoned end before the next test (and before the database goes).
    ui::BackgroundTask::cancel_all();
    ui::install_dialogs(nullptr);
    ui::reset_dialog_queue();
    // Widgets and timers go with the interpreter, so none is left to run once the base class has
    // shut the database down.
    interp_.reset();
    TempBaseTest::TearDown();
}

// The condition is checked before the deadline, so it is tested at least once even with a deadline
// of zero. It is called many times, and a hit in the inner loop is checked again after another
// update(), so it must bear repeating and stay true.
bool TkTest::pump_until(const std::function<bool()>& condition,
                        std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        interp_->update();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        // Wake up at least every 10 ms to look at the condition again.
        bool woke = false;
        // Without this timer a quiet application would leave do_one_event waiting, and the
        // deadline would not be looked at.
        auto timer = interp_->after(10, [&woke] { woke = true; });
        while (!woke && interp_->do_one_event(true)) {
            if (condition()) break;
        }
        // The callback refers to `woke`, so it must be cancelled before that variable goes out of
        // scope.
        interp_->after_cancel(timer);
    }
}

void TkTest::pump() {
    interp_->update();
}

namespace {

// Tests a widget before its children, so matches come out in depth-first order and the front one
// is the first met from the top.
void collect(const tk::Widget& widget, const std::function<bool(const tk::Widget&)>& match,
             std::vector<tk::Widget>& found, bool first_only) {
    if (first_only && !found.empty()) return;
    if (match(widget)) {
        found.push_back(widget);
        if (first_only) return;
    }
    for (const auto& child : widget.children()) collect(child, match, found, first_only);
}

// An empty optional equals no string, so a widget without -text does not match even a search for
// an empty text.
std::optional<std::string> text_of(const tk::Widget& widget) {
    try {
        return widget.cget("-text");
    } catch (const tk::TclError&) {
        return std::nullopt;  // a widget without a text
    }
}

}  // namespace

tk::Widget TkTest::find_by_text(const tk::Widget& top, const std::string& text) {
    std::vector<tk::Widget> found;
    collect(
        top, [&](const tk::Widget& w) { return text_of(w) == text; }, found, true);
    if (found.empty()) {
        ADD_FAILURE() << "no widget with the text \"" << text << "\" under " << top.path();
        return {};
    }
    return found.front();
}

std::vector<tk::Widget> TkTest::find_all_by_text(const tk::Widget& top, const std::string& text) {
    std::vector<tk::Widget> found;
    collect(
        top, [&](const tk::Widget& w) { return text_of(w) == text; }, found, false);
    return found;
}

std::vector<tk::Widget> TkTest::find_by_class(const tk::Widget& top, const std::string& tk_class) {
    std::vector<tk::Widget> found;
    collect(
        top, [&](const tk::Widget& w) { return w.widget_class() == tk_class; }, found, false);
    return found;
}

// Finding nothing is not a failure here, so a test can also use this to check that a dialog has
// closed.
tk::Window TkTest::find_dialog(const std::string& title) {
    for (const auto& window : find_by_class(tk::root(), "Toplevel")) {
        tk::Window dialog(window.path());
        if (dialog.title() == title) return dialog;
    }
    return {};
}

tk::Treeview TkTest::find_tree(const tk::Widget& top) {
    auto trees = find_by_class(top, "Treeview");
    if (trees.empty()) {
        ADD_FAILURE() << "no treeview under " << top.path();
        return {};
    }
    return tk::Treeview(trees.front().path());
}

// With the siblings label A, entry A, label B, entry B, asking for label B gives entry B. A
// missing label was already reported by find_by_text, so it returns without a second failure.
tk::Widget TkTest::beside(const tk::Widget& top, const std::string& label) {
    tk::Widget found = find_by_text(top, label);
    if (found.empty()) return {};
    std::vector<tk::Widget> siblings = tk::Widget(found.winfo("parent")).children();
    auto at = std::find(siblings.begin(), siblings.end(), found);
    if (at == siblings.end() || std::next(at) == siblings.end()) {
        ADD_FAILURE() << "nothing follows \"" << label << "\"";
        return {};
    }
    return *std::next(at);
}

void TkTest::invoke(const tk::Widget& widget) {
    // The finders return an empty widget when they fail; stopping here avoids a Tcl command on an
    // empty path.
    ASSERT_FALSE(widget.empty());
    std::string tk_class = widget.widget_class();
    if (tk_class == "TButton" || tk_class == "Button" || tk_class == "Checkbutton" ||
        tk_class == "TCheckbutton") {
        widget.call({"invoke"});
        return;
    }
    // Pending layout is settled first, so that the point 2,2 refers to the widget at its final
    // size.
    tk::update_idletasks();
    widget.event_generate("<ButtonPress-1>", {{"-x", 2}, {"-y", 2}});
    widget.event_generate("<ButtonRelease-1>", {{"-x", 2}, {"-y", 2}});
}

void TkTest::set_entry(const tk::Widget& entry, const std::string& text) {
    tk::Entry(entry.path()).set(text);
}

void TkTest::choose(const tk::Widget& combobox, const std::string& text) {
    tk::Combobox(combobox.path()).set(text);
    // Setting a combobox from code does not fire this event in Tk, so the page's handler would not
    // run without it.
    combobox.event_generate("<<ComboboxSelected>>");
}

void TkTest::generate(const tk::Widget& widget, const std::string& sequence,
                      const tk::Options& options) {
    widget.event_generate(sequence, options);
}

void TkTest::double_click_row(const tk::Treeview& tree, const std::string& item) {
    // bbox is empty for a row scrolled out of view, so the row is brought into view and drawn
    // before it is measured.
    tree.see(item);
    pump();
    std::vector<std::string> box = tk::split_list(tree.call({"bbox", item}));
    ASSERT_EQ(box.size(), 4u) << "row not shown: " << item;
    // The box is x, y, width, height: 0 20 200 24 puts the clicks at x 5 and y 32, halfway down
    // the row.
    tk::Options at{{"-x", std::stoi(box[0]) + 5}, {"-y", std::stoi(box[1]) + std::stoi(box[3]) / 2}};
    // Two clicks in quick succession at one place: Tk makes the second a double click.
    for (int click = 0; click < 2; ++click) {
        tree.event_generate("<ButtonPress-1>", at);
        tree.event_generate("<ButtonRelease-1>", at);
    }
    pump();
}

// ---- UiTest ------------------------------------------------------------------------------

void UiTest::show_own_page(ui::Page& page) {
    window().get_current_page_frame().pack_forget();
    page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
    page.refresh();
}

std::span<const ui::PageRoute> UiTest::routes() {
    return std::span(ui::MainWindow::PAGE_ROUTES);
}

void UiTest::SetUp() {
    TkTest::SetUp();
    // A return in the base SetUp ends only that call, so a skip or a fatal failure has to be
    // checked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    create_demo_data();
    // The daily retention counts as just run: on a loaded machine a test may outlast the
    // minute after which it would start, and its record would change what the test counts.
    settings_queries::write_config(retention::LAST_RUN_KEY,
                                   std::to_string(retention::now_epoch()), "");
    ui::set_restart_requested(false);
    services_ = std::make_unique<app::AppServices>();
    window_ = std::make_unique<ui::MainWindow>(tk::root(), *services_, routes());
    if (as_viewer()) {
        services_->start_as_viewer();
    } else {
        services_->start();
    }
    pump();
}

void UiTest::TearDown() {
    // The window was built on *services_, so it must go first. Both pointers are null when SetUp
    // stopped early.
    window_.reset();
    if (services_) services_->stop();
    services_.reset();
    ui::set_restart_requested(false);
    TkTest::TearDown();
}

tk::Widget UiTest::page_frame(const std::string& key) {
    ui::Page* page = window_->page(key);
    if (page == nullptr) {
        ADD_FAILURE() << "the page " << key << " was not built";
        return {};
    }
    return page->get_frame();
}

void UiTest::invoke_menu(const std::string& menu, const std::string& entry) {
    const tk::Menu& bar = window_->get_menu_bar();
    for (int i = 0; i < bar.entry_count(); ++i) {
        if (bar.entry_type(i) != "cascade" || bar.entry_cget(i, "-label") != menu) continue;
        tk::Menu dropdown(bar.entry_cget(i, "-menu"));
        for (int j = 0; j < dropdown.entry_count(); ++j) {
            // The type is tested first because a separator has no -label, and asking for one is a
            // Tcl error.
            if (dropdown.entry_type(j) == "command" && dropdown.entry_cget(j, "-label") == entry) {
                dropdown.invoke(j);
                return;
            }
        }
    }
    ADD_FAILURE() << "no menu entry " << menu << " / " << entry;
}

std::string UiTest::status_text(const std::string& key) {
    return window_->get_status_labels().at(key).text();
}

std::string UiTest::status_colour(const std::string& key) {
    return window_->get_status_labels().at(key).cget("-foreground");
}

void UiTest::take_screenshot(const std::string& file_name, const tk::Widget& window) {
    namespace fs = std::filesystem;
    fs::path directory = fs::path(NIMBREL_SOURCE_DIR) / "docs" / "screenshots";
    fs::create_directories(directory);
    ASSERT_TRUE(pump_until([&] { return (window.empty() ? tk::root() : window).is_mapped(); }));
    tk::update();
    // Without a window manager the menu bar sits in Tk's wrapper above ".": cut the screen
    // from the wrapper's top (the window's position) to the bottom of ".".
    tk::Widget shown = window.empty() ? tk::Widget(".") : window;
    int left = std::stoi(shown.winfo("rootx"));
    int top = std::stoi(shown.winfo("rooty"));
    int bottom = top + std::stoi(shown.winfo("height"));
    if (shown.path() == ".") {
        std::string geometry = interp().call({"wm", "geometry", "."});
        // In 1000x700+10+20 the text after the last plus gives 20. With a rooty of 45 and a height
        // of 700, bottom is 745 and the crop is 725 high.
        top = std::stoi(geometry.substr(geometry.rfind('+') + 1));
    }
    std::string crop = shown.winfo("width") + "x" + std::to_string(bottom - top) + "+" +
                       std::to_string(left) + "+" + std::to_string(top);
    std::string target = (directory / file_name).string();
    std::vector<std::string> words{"import", "-window", "root", "-crop", crop, "+repage", target};
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must stay unchanged until the
    // process has been spawned.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "import", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "import failed";
    EXPECT_TRUE(fs::exists(target));
}

bool TkTest::take_focus(const tk::Widget& widget) {
    // `focus` names the focus window only while this application has the display's focus.
    bool held = pump_until([&] {
        // The focus is asked for again at each check, because another program may take it between
        // two tries.
        interp().call({"focus", "-force", widget.path()});
        pump();
        return interp().call({"focus"}) == widget.path();
    });
    EXPECT_TRUE(held) << "the keyboard focus never reached " << widget.path();
    return held;
}

void UiTest::press_control_key(const tk::Widget& widget, const std::string& keysym) {
    take_focus(widget);
    // State 4: the Control modifier.
    widget.event_generate("<KeyPress>", {{"-keysym", keysym}, {"-state", 4}});
}

}  // namespace nimbrel::testing
