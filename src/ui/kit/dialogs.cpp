#include "ui/kit/dialogs.hpp"

#include <deque>

#include "tk/interp.hpp"
#include "utils/console.hpp"

namespace nimbrel::ui {
namespace {

Dialogs* installed = nullptr;  // Tk thread only

// Who has the screen: see "One box at a time" in the header. Tk thread only.
struct BoxState {
    int open = 0;          // boxes and file dialogs open now (nested ones refused, so 0 or 1)
    bool closing = false;  // the close sequence has begun
    std::deque<std::function<void()>> waiting;  // to run once no box is open
    bool flush_posted = false;                  // a run of `waiting` is queued for the loop
};

BoxState& box_state() {
    static BoxState state;
    return state;
}

bool is_notice(MessageKind kind) {
    return kind == MessageKind::info || kind == MessageKind::warning ||
           kind == MessageKind::error;
}

void print_unshown(const std::string& title, const std::string& text) {
    console::print("[界面] {}: {}", title, text);
}

// Runs what waited for the boxes, one at a time, as long as none is open; a notice it shows
// stops the run, and its closing schedules the rest.
void run_waiting() {
    BoxState& state = box_state();
    while (state.open == 0 && !state.waiting.empty()) {
        std::function<void()> job = std::move(state.waiting.front());
        state.waiting.pop_front();
        job();
    }
}

// From the event loop, not from the closing box's caller: that caller goes on after the box
// and must find the window as it left it.
void schedule_waiting() {
    BoxState& state = box_state();
    if (state.flush_posted || state.waiting.empty()) return;
    state.flush_posted = tk::post([] {
        box_state().flush_posted = false;
        run_waiting();
    });
}

// Counts a box as open for its lifetime.
class OpenBox {
  public:
    OpenBox() { ++box_state().open; }
    ~OpenBox() {
        if (--box_state().open == 0) schedule_waiting();
    }
    OpenBox(const OpenBox&) = delete;
    OpenBox& operator=(const OpenBox&) = delete;
};

// True when a file dialog may open now; otherwise says on the console why it did not.
bool file_dialog_allowed(const FileRequest& request) {
    const BoxState& state = box_state();
    if (!state.closing && state.open == 0) return true;
    print_unshown(request.title, "未打开（另一个对话框正在显示或程序正在退出）");
    return false;
}

std::string parent_path(const std::string& parent) {
    return parent.empty() ? "." : parent;
}

std::string file_types_list(const std::vector<FileType>& types) {
    std::vector<std::string> entries;
    for (const auto& type : types) entries.push_back(tk::make_list({type.label, type.pattern}));
    return tk::make_list(entries);
}

// Runs tk_getSaveFile / tk_getOpenFile; nothing when the operator cancels.
std::optional<std::string> run_file_dialog(const std::vector<std::string>& words) {
    try {
        std::string path = tk::Interp::current().call(words);
        if (path.empty()) return std::nullopt;
        return path;
    } catch (const tk::TclError&) {
        return std::nullopt;
    }
}

// Tk's file dialog asks its own questions (a file exists, a folder is missing) with
// tk_messageBox and no -title, so X shows them untitled. Its procedures live in
// ::tk::dialog::file and look commands up there before the global namespace: a tk_messageBox
// of that namespace gives those boxes a title and leaves every other box alone.
void title_file_dialog_boxes() {
    tk::Interp& interp = tk::Interp::current();
    try {
        if (!interp.call({"info", "commands", "::tk::dialog::file::tk_messageBox"}).empty()) return;
        interp.call({"namespace", "eval", "::tk::dialog::file", ""});
        interp.call({"proc", "::tk::dialog::file::tk_messageBox", "args",
                     "if {![dict exists $args -title]} {\n"
                     "    set title 提示\n"
                     "    if {[dict exists $args -type] && [dict get $args -type] eq \"yesno\"} {\n"
                     "        set title 确认覆盖\n"
                     "    }\n"
                     "    lappend args -title $title\n"
                     "}\n"
                     "return [::tk_messageBox {*}$args]"});
    } catch (const tk::TclError&) {
        // Untitled boxes are a blemish, not a reason to refuse the file dialog.
    }
}

}  // namespace

bool Dialogs::message(const Message& message) {
    BoxState& state = box_state();
    if (state.closing) {
        print_unshown(message.title, message.text);
        return false;
    }
    if (state.open > 0) {
        if (is_notice(message.kind)) {
            state.waiting.push_back([message] { dialogs().message(message); });
            return true;
        }
        print_unshown(message.title, message.text);
        return false;
    }
    OpenBox open;
    return show_message(message);
}

std::optional<std::string> Dialogs::save_file(const FileRequest& request) {
    if (!file_dialog_allowed(request)) return std::nullopt;
    OpenBox open;
    return show_save_file(request);
}

std::optional<std::string> Dialogs::open_file(const FileRequest& request) {
    if (!file_dialog_allowed(request)) return std::nullopt;
    OpenBox open;
    return show_open_file(request);
}

void Dialogs::show_info(const std::string& title, const std::string& text,
                        const tk::Widget& parent) {
    message({MessageKind::info, title, text, parent.path()});
}

void Dialogs::show_warning(const std::string& title, const std::string& text,
                           const tk::Widget& parent) {
    message({MessageKind::warning, title, text, parent.path()});
}

void Dialogs::show_error(const std::string& title, const std::string& text,
                         const tk::Widget& parent) {
    message({MessageKind::error, title, text, parent.path()});
}

bool Dialogs::ask_yes_no(const std::string& title, const std::string& text,
                         const tk::Widget& parent) {
    return message({MessageKind::yes_no, title, text, parent.path()});
}

bool Dialogs::ask_ok_cancel(const std::string& title, const std::string& text,
                            const tk::Widget& parent) {
    return message({MessageKind::ok_cancel, title, text, parent.path()});
}

bool TkDialogs::show_message(const Message& message) {
    std::string icon = "info";
    std::string type = "ok";
    switch (message.kind) {
        case MessageKind::info:
            break;
        case MessageKind::warning:
            icon = "warning";
            break;
        case MessageKind::error:
            icon = "error";
            break;
        case MessageKind::yes_no:
            icon = "question";
            type = "yesno";
            break;
        case MessageKind::ok_cancel:
            icon = "question";
            type = "okcancel";
            break;
    }
    try {
        std::string answer = tk::Interp::current().call(
            {"tk_messageBox", "-icon", icon, "-type", type, "-title", message.title, "-message",
             message.text, "-parent", parent_path(message.parent)});
        return answer == "ok" || answer == "yes";
    } catch (const tk::TclError&) {
        // The window went away while the box was open (the program is ending).
        return false;
    }
}

std::optional<std::string> TkDialogs::show_save_file(const FileRequest& request) {
    std::vector<std::string> words{"tk_getSaveFile", "-title", request.title, "-parent",
                                   parent_path(request.parent)};
    if (!request.file_types.empty()) {
        words.insert(words.end(), {"-filetypes", file_types_list(request.file_types)});
    }
    if (!request.default_extension.empty()) {
        words.insert(words.end(), {"-defaultextension", request.default_extension});
    }
    if (!request.initial_file.empty()) {
        words.insert(words.end(), {"-initialfile", request.initial_file});
    }
    if (!request.initial_dir.empty()) {
        words.insert(words.end(), {"-initialdir", request.initial_dir});
    }
    title_file_dialog_boxes();
    return run_file_dialog(words);
}

std::optional<std::string> TkDialogs::show_open_file(const FileRequest& request) {
    std::vector<std::string> words{"tk_getOpenFile", "-title", request.title, "-parent",
                                   parent_path(request.parent)};
    if (!request.file_types.empty()) {
        words.insert(words.end(), {"-filetypes", file_types_list(request.file_types)});
    }
    if (!request.initial_dir.empty()) {
        words.insert(words.end(), {"-initialdir", request.initial_dir});
    }
    title_file_dialog_boxes();
    return run_file_dialog(words);
}

Dialogs& dialogs() {
    static TkDialogs tk_dialogs;
    return installed != nullptr ? *installed : tk_dialogs;
}

void install_dialogs(Dialogs* replacement) {
    installed = replacement;
}

bool dialog_open() {
    return box_state().open > 0;
}

void when_no_dialog_open(std::function<void()> fn) {
    BoxState& state = box_state();
    if (state.open == 0 && state.waiting.empty()) {
        fn();
        return;
    }
    state.waiting.push_back(std::move(fn));
    if (state.open == 0) schedule_waiting();
}

void set_closing(bool closing) {
    BoxState& state = box_state();
    state.closing = closing;
    // Whatever waits now meets the closing state: notices go to the console at once, before
    // the window and the event loop are gone.
    if (closing) run_waiting();
}

bool closing() {
    return box_state().closing;
}

void reset_dialog_queue() {
    box_state() = BoxState{};
}

}  // namespace nimbrel::ui
