/*
 * Lets the user pick one registered device, or none, and stores it as the parent of a fixed list
 * of device ids. The constructor builds the modal window and fills choices_ in step with the
 * combo's entries, so _on_save() turns the chosen index back into an id without parsing a caption.
 * The write goes through device_parents::set_in_bulk: a refusal leaves the window open for another
 * choice, a success closes it, reports and then runs on_save_.
 */
#include "ui/windows/bulk_parent_dialog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "core/model/device_parents.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 230;

}  // namespace

BulkParentDialog::BulkParentDialog(const tk::Widget& parent, std::vector<std::int64_t> device_ids,
                                   std::function<void()> on_save)
    : device_ids_(std::move(device_ids)), on_save_(std::move(on_save)) {
    _build_ui(parent);
}

BulkParentDialog::~BulkParentDialog() {
    // A destructor is noexcept by default, so an exception that left it would end the program.
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool BulkParentDialog::is_open() const {
    // dialog_ is an empty handle until _build_ui() assigns it, hence the first test; the second
    // sees a window that has gone while this object lives on.
    return !dialog_.empty() && dialog_.exists();
}

void BulkParentDialog::_close() {
    // The test makes a second call do nothing: the destructor calls this again after a save or a
    // cancel has closed the window.
    if (is_open()) dialog_.destroy();
}

void BulkParentDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    dialog_.set_title("批量设置上级设备");
    dialog_.set_resizable(false, false);
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    tk::Label(body, {{"-text", fmt::format("已选择 {} 台设备", device_ids_.size())},
                     {"-font", font(12, true)},
                     {"-foreground", THEME.fg_white},
                     {"-background", THEME.bg_dark},
                     {"-anchor", "w"}})
        .pack({{"-fill", "x"}, {"-pady", tk::pad(0, 8)}});

    // Every registered device but the selected ones, named with its address where it has one
    // (two devices may share a name).
    std::vector<std::string> values{std::string(NO_PARENT)};
    // choices_ runs parallel to values, so both must grow together. With devices 3, 5 and 8
    // registered and 3 selected, choices_ ends as {0, 5, 8}, and index 0 is the entry for no
    // parent.
    choices_ = {0};
    for (const Row& device : DeviceManager().list_devices()) {
        const std::int64_t id = device["id"].as_int();
        // A selected device offered here could become its own parent, which is the shortest
        // possible cycle.
        if (std::find(device_ids_.begin(), device_ids_.end(), id) != device_ids_.end()) continue;
        const std::string ip = device["ip_address"].as_text();
        values.push_back(ip.empty() ? device["name"].as_text()
                                    : fmt::format("{}（{}）", device["name"].as_text(), ip));
        choices_.push_back(id);
    }
    parent_combo_ = tk::Combobox(add_form_row(body, "上级设备:", 10, 6),
                                 {{"-state", "readonly"}, {"-width", 28}});
    parent_combo_.set_values(values);
    // Index 1 is the first real device; only when there is none does the no-parent entry stand
    // preselected.
    parent_combo_.set_current(values.size() > 1 ? 1 : 0);
    parent_combo_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    dark_checkbutton(body, "替换已有的上级设备（不勾选则追加）", replace_)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(8, 0)}});

    add_dialog_buttons(body, 15, 10, 10,
                       {{"取消", [this] { _close(); }}, {"💾 保存", [this] { _on_save(); }}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent.toplevel());
    dialog_.grab_set();
    dialog_.focus();
}

void BulkParentDialog::_on_save() {
    const int index = parent_combo_.current();
    // Tk gives -1 when the combo's text is none of its entries, so both ends are checked before
    // the index is used.
    if (index < 0 || static_cast<std::size_t>(index) >= choices_.size()) {
        dialogs().show_warning("校验失败", "请选择上级设备", dialog_);
        return;
    }
    const std::int64_t chosen = choices_[static_cast<std::size_t>(index)];
    const bool replace = replace_.get();
    // Id 0 puts nothing into parents, so without the replace tick the save would change nothing
    // and still report success.
    if (chosen == 0 && !replace) {
        dialogs().show_warning("校验失败", "清除上级设备需勾选“替换已有的上级设备”", dialog_);
        return;
    }
    std::vector<std::int64_t> parents;
    if (chosen != 0) parents.push_back(chosen);
    std::string error;
    if (!device_parents::set_in_bulk(get_db(), device_ids_, parents, replace, error)) {
        dialogs().show_warning("校验失败", error, dialog_);
        return;
    }
    // Read before _close(), because the combo is destroyed together with the window.
    const std::string what = chosen == 0 ? std::string("已清除") : parent_combo_.get();
    _close();
    dialogs().show_info("成功", fmt::format("已为 {} 台设备设置上级设备：{}", device_ids_.size(), what));
    if (on_save_) on_save_();
}

}  // namespace nimbrel::ui
