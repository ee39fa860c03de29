/*
 * Builds Tk dialog commands from plain request structs and turns Tk's answers into a bool or an
 * optional path. The show_ and ask_ helpers only fill in a Message and hand it to the virtual
 * message(), so an implementation supplies that and the two file functions. Callers reach the one
 * in force through dialogs(), which reads the pointer that install_dialogs() sets. Tcl errors are
 * caught here and come back as a refusal or as no path.
 */
#include "ui/dialogs.hpp"

namespace nimbrel::ui {
namespace {

// Null selects the built-in Tk dialogs. An installed object must outlive its use here, since
// dialogs() hands out a reference to it.
Dialogs* installed = nullptr;  // Tk thread only

std::string parent_path(const std::string& parent) {
    return parent.empty() ? "." : parent;
}

// Builds a Tcl list of two-element lists, the form -filetypes expects. The inner list keeps a
// label with a space in one piece: {"SQLite 数据库", "*.db"} becomes the single entry {SQLite 数据库}
// *.db.
std::string file_types_list(const std::vector<FileType>& types) {
    std::vector<std::string> entries;
    for (const auto& type : types) entries.push_back(tk::make_list({type.label, type.pattern}));
    return tk::make_list(entries);
}

// Runs tk_getSaveFile / tk_getOpenFile; nothing when the operator cancels.
std::optional<std::string> run_file_dialog(const std::vector<std::string>& words) {
    try {
        std::string path = tk::Interp::current().call(words);
        // Tk reports a cancelled dialog as an empty string. A Tcl error below gives the same empty
        // result, so callers can't tell the two apart.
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
        // Defined once per interpreter: later calls find the command and leave at once, which lets
        // every file dialog call this first.
        if (!interp.call({"info", "commands", "::tk::dialog::file::tk_messageBox"}).empty()) return;
        // Creates the namespace if Tk hasn't loaded its file dialog yet; proc fails when the
        // namespace in its name doesn't exist.
        interp.call({"namespace", "eval", "::tk::dialog::file", ""});
        // Reads args as option and value pairs and adds a title only where none was given: "-type
        // yesno -message m" gains "-title 确认覆盖", other types get 提示. The leading :: in the last
        // line matters, because a bare tk_messageBox would resolve to this procedure again and
        // recurse without end.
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

bool TkDialogs::message(const Message& message) {
    // These defaults are the info box; the other kinds change the icon, and only the two questions
    // change the buttons.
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
        // Tk returns the name of the button pressed, so "ok" covers both the one-button boxes and
        // okcancel, while "no" and "cancel" give false.
        return answer == "ok" || answer == "yes";
    } catch (const tk::TclError&) {
        // The window went away while the box was open (the program is ending).
        return false;
    }
}

std::optional<std::string> TkDialogs::save_file(const FileRequest& request) {
    std::vector<std::string> words{"tk_getSaveFile", "-title", request.title, "-parent",
                                   parent_path(request.parent)};
    // Empty fields add no option, which leaves Tk's own default in force for each.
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
    // Has to come before the dialog runs, because the overwrite question is asked from inside that
    // call.
    title_file_dialog_boxes();
    return run_file_dialog(words);
}

// Takes the same request as save_file but ignores default_extension and initial_file.
std::optional<std::string> TkDialogs::open_file(const FileRequest& request) {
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

// The choice is made on each call, so a reference kept from earlier does not follow a later
// install_dialogs().
Dialogs& dialogs() {
    static TkDialogs tk_dialogs;
    return installed != nullptr ? *installed : tk_dialogs;
}

void install_dialogs(Dialogs* replacement) {
    installed = replacement;
}

}  // namespace nimbrel::ui
