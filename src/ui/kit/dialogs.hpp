// Message boxes and file dialogs behind one interface.
//
// Pages never call Tk's dialogs directly: they call ui::dialogs(), which is Tk's own
// (tk_messageBox, tk_getSaveFile, tk_getOpenFile) in the application and a scripted recorder
// in tests (tests/support/ui_fixture.hpp). Example:
//
//     if (!ui::dialogs().ask_yes_no("确认删除", text)) return;
//     ui::dialogs().show_info("删除成功", "设备 \"" + name + "\" 已删除");
//
// `parent` is the window a box belongs to ("." the main window when empty). Tk thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tk/widgets.hpp"

namespace nimbrel::ui {

enum class MessageKind { info, warning, error, yes_no, ok_cancel };

struct Message {
    MessageKind kind = MessageKind::info;
    std::string title;
    std::string text;
    std::string parent;  // window path; "." when empty
};

// One entry of a file dialog's type list, such as {"SQLite 数据库", "*.db"}.
struct FileType {
    std::string label;
    std::string pattern;
};

struct FileRequest {
    std::string title;
    std::vector<FileType> file_types;
    std::string default_extension;  // save dialogs: ".db"
    std::string initial_file;       // save dialogs: the proposed file name
    std::string initial_dir;        // empty: the current directory
    std::string parent;             // window path; "." when empty
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // Shows a box and waits for the operator. Returns true for "yes" / "ok" and after an
    // info, warning or error box; false for "no" / "cancel" or a box that could not be shown.
    // One box at a time (see below): a notice asked for while another box is open is shown
    // after it and returns true at once; a question then answers false.
    bool message(const Message& message);
    // The chosen path, or nothing when the operator cancels (or another box is open).
    std::optional<std::string> save_file(const FileRequest& request);
    std::optional<std::string> open_file(const FileRequest& request);

    void show_info(const std::string& title, const std::string& text,
                   const tk::Widget& parent = {});
    void show_warning(const std::string& title, const std::string& text,
                      const tk::Widget& parent = {});
    void show_error(const std::string& title, const std::string& text,
                    const tk::Widget& parent = {});
    bool ask_yes_no(const std::string& title, const std::string& text,
                    const tk::Widget& parent = {});
    bool ask_ok_cancel(const std::string& title, const std::string& text,
                       const tk::Widget& parent = {});

  protected:
    // The box itself, once message() has let it through.
    virtual bool show_message(const Message& message) = 0;
    virtual std::optional<std::string> show_save_file(const FileRequest& request) = 0;
    virtual std::optional<std::string> show_open_file(const FileRequest& request) = 0;
};

// Tk's own dialogs.
class TkDialogs : public Dialogs {
  protected:
    bool show_message(const Message& message) override;
    std::optional<std::string> show_save_file(const FileRequest& request) override;
    std::optional<std::string> show_open_file(const FileRequest& request) override;
};

// ---- One box at a time ----------------------------------------------------------------------
//
// A box waits for its answer in a nested event loop, where posted jobs, timers and key
// bindings go on running. Tk's message box is one window per parent (".__tk__messagebox")
// waited for with vwait, so a second box opened from inside the first (a task's done
// function, say) destroys the first and leaves its caller waiting under a dead grab; and a
// close that runs inside a box destroys the window the box's caller still uses. Hence:
// - a notice (info, warning, error) asked for while a box is open waits in a queue and is
//   shown once the box has closed; a question or a file dialog asked for then is not shown:
//   it answers "no" / nothing and its text goes to the console;
// - work that must not run inside a box waits for the boxes to close (when_no_dialog_open);
// - once the program is closing (set_closing), nothing is shown: a notice's title and text go
//   to the console, "[界面] {title}: {text}", and so do those still queued.

// True while a message box or file dialog is open.
bool dialog_open();

// Runs `fn` at once when no box is open; otherwise after the open box (and the notices queued
// behind it) have closed.
void when_no_dialog_open(std::function<void()> fn);

// The close sequence has begun (true) or a new window starts (false).
void set_closing(bool closing);
bool closing();

// Drops whatever waits for the boxes to close, and the closing state. Tests, between windows.
void reset_dialog_queue();

// The dialogs in force: Tk's unless another implementation is installed.
Dialogs& dialogs();

// Installs `replacement` (not owned; nullptr restores Tk's). Tests use it.
void install_dialogs(Dialogs* replacement);

}  // namespace nimbrel::ui
