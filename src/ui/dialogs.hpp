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
    virtual bool message(const Message& message) = 0;
    // The chosen path, or nothing when the operator cancels.
    virtual std::optional<std::string> save_file(const FileRequest& request) = 0;
    virtual std::optional<std::string> open_file(const FileRequest& request) = 0;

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
};

// Tk's own dialogs.
class TkDialogs : public Dialogs {
  public:
    bool message(const Message& message) override;
    std::optional<std::string> save_file(const FileRequest& request) override;
    std::optional<std::string> open_file(const FileRequest& request) override;
};

// The dialogs in force: Tk's unless another implementation is installed.
Dialogs& dialogs();

// Installs `replacement` (not owned; nullptr restores Tk's). Tests use it.
void install_dialogs(Dialogs* replacement);

}  // namespace nimbrel::ui
