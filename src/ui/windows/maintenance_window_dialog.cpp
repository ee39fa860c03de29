/*
 * Builds the modal form for one maintenance window and turns what is typed back into a
 * MaintenanceWindow. The constructor creates the widgets, _fill loads a stored window into them,
 * and _update_fields then sets which controls can be used. Saving runs the other way: _read
 * collects the controls into a fresh value, check_window judges it, and save_window stores the
 * checked copy. Scopes and kinds pass through the comboboxes as label texts, so reading compares
 * against the same label functions that filled them.
 */
#include "ui/windows/maintenance_window_dialog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/settings/settings_tab.hpp"

namespace nimbrel::ui {
namespace {

using alerting::MaintenanceWindow;

constexpr int kWidth = 620;
constexpr int kHeight = 720;
constexpr int kCaptionWidth = 10;
constexpr int kRowPadding = 5;

const tk::Options kControlPacking{
    {"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", tk::pad(10, 0)}};

// The choices of the scope box in the order shown; the first is preselected in a new form. _read
// maps a label back by walking this same list, so a scope missing here could be neither picked nor
// read back.
constexpr MaintenanceWindow::Scope kScopes[] = {
    MaintenanceWindow::Scope::all, MaintenanceWindow::Scope::devices,
    MaintenanceWindow::Scope::device_type, MaintenanceWindow::Scope::location};

// The id has to stay the first column: _fill and _read both take it from at(0) of a row's values.
const std::array<tk::Column, 4> kDeviceColumns{{
    {"id", "ID", 50},
    {"name", "设备名称", 200, "w", true},
    {"type", "类型", 90},
    {"location", "位置", 160, "w"},
}};

// With `readonly_when_on` a combobox that is on can be picked from but not typed into, so its text
// stays one of the listed values.
void enable(const tk::Widget& widget, bool on, bool readonly_when_on = false) {
    widget.configure({{"-state", on ? (readonly_when_on ? "readonly" : "normal") : "disabled"}});
}

}  // namespace

MaintenanceWindowDialog::MaintenanceWindowDialog(const tk::Widget& parent,
                                                 std::optional<MaintenanceWindow> window,
                                                 std::function<void()> on_save)
    : parent_(parent), window_(std::move(window)), on_save_(std::move(on_save)) {
    _build_ui();
}

// An exception leaving a destructor would end the program, so a failing Tk call stops here.
MaintenanceWindowDialog::~MaintenanceWindowDialog() {
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

// The handle is tested first, so Tk is asked only about a window that was created. exists() is
// needed as well because the window can be destroyed while this object lives on.
bool MaintenanceWindowDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

// Reached from the close request, the cancel button, a successful save and the destructor; the
// test makes a second call do nothing.
void MaintenanceWindowDialog::_close() {
    if (is_open()) dialog_.destroy();
}

void MaintenanceWindowDialog::_build_ui() {
    std::string title = window_ ? "编辑维护窗口" : "新增维护窗口";
    dialog_ = tk::Toplevel(parent_, {{"-background", THEME.bg_dark}});
    dialog_.set_title(title);
    dialog_.set_minsize(560, 640);
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    settings_label(body, title, 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 4)}});
    settings_label(body, "窗口内照常采集并记录故障，但不发送通知、不自动自愈；结束后仍异常的故障通知一次",
                   9, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 10)}});

    auto row = [&body](std::string_view caption) {
        return add_form_row(body, caption, kCaptionWidth, kRowPadding);
    };
    // `values` must not be empty, since its first entry becomes the selection. The returned handle
    // still names the packed widget, which is how the members come to control it.
    auto choice = [&row](std::string_view caption, const std::vector<std::string>& values) {
        tk::Combobox control(row(caption), {{"-state", "readonly"}, {"-width", 28}});
        control.set_values(values);
        control.set(values.front());
        control.pack(kControlPacking);
        return control;
    };
    auto entry = [&row](std::string_view caption) {
        tk::Entry control(row(caption), {{"-width", 30}});
        control.pack(kControlPacking);
        return control;
    };

    name_entry_ = entry("名称");
    std::vector<std::string> scopes;
    for (MaintenanceWindow::Scope scope : kScopes) {
        scopes.emplace_back(alerting::scope_label(scope));
    }
    scope_combo_ = choice("范围", scopes);
    std::vector<std::string> types(DEVICE_TYPES.begin(), DEVICE_TYPES.end());
    type_combo_ = choice("设备类型", types);
    location_entry_ = entry("位置");

    tk::Frame devices = row("设备");
    ScrolledTree::Options list = ScrolledTree::Options::in_panel();
    list.selectmode = "extended";
    list.height = 6;
    tk::Frame device_frame(devices, {{"-background", THEME.bg_dark}});
    device_frame.pack(kControlPacking);
    device_tree_ = ScrolledTree(device_frame, kDeviceColumns, list).tree();
    // The devices are read once, while the form is built; one added later does not appear in a
    // form already open.
    for (const Row& device : DeviceManager().list_devices()) {
        device_tree_.insert({std::to_string(device.get_int("id")), device.get_text("name"),
                             device.get_text("device_type"), device.get_text("location")});
    }

    kind_combo_ = choice("类型", {std::string(alerting::kind_label(MaintenanceWindow::Kind::once)),
                                  std::string(alerting::kind_label(MaintenanceWindow::Kind::weekly))});
    tk::Frame weekdays = row("星期");
    // The variables live in members because the checkbuttons stay tied to them while the form is
    // in use; locals would be gone when this method returns.
    for (std::size_t day = 0; day < weekday_vars_.size(); ++day) {
        weekday_vars_[day] = std::make_unique<tk::BoolVar>(false);
        weekday_checks_[day] =
            dark_checkbutton(weekdays, alerting::WEEKDAY_NAMES[day], *weekday_vars_[day]);
        weekday_checks_[day].pack({{"-side", "left"}, {"-padx", tk::pad(day == 0 ? 10 : 2, 0)}});
    }
    start_entry_ = entry("开始时间");
    end_entry_ = entry("结束时间");
    time_hint_ = settings_label(body, "", 9, false, THEME.fg_gray);
    time_hint_.pack({{"-anchor", "w"}, {"-padx", tk::pad(110, 0)}});
    owner_entry_ = entry("负责人");
    reason_entry_ = entry("原因");

    // Stored values go in before the first _update_fields, which works from the scope and kind
    // then in the boxes. That call has to be explicit: setting a combobox from code raises no
    // selection event in Tk, and a new form needs its states set too.
    if (window_) _fill(*window_);
    for (const tk::Combobox& combo : {scope_combo_, kind_combo_}) {
        combo.on_selected([this] { _update_fields(); });
    }
    _update_fields();

    add_dialog_buttons(body, 15, 12, 5,
                       {{"💾 保存", [this] { _on_save(); }}, {"取消", [this] { _close(); }}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent_.toplevel());
    dialog_.grab_set();
    name_entry_.focus();
}

void MaintenanceWindowDialog::_fill(const MaintenanceWindow& w) {
    name_entry_.set(w.name);
    scope_combo_.set(alerting::scope_label(w.scope));
    if (w.scope == MaintenanceWindow::Scope::device_type) type_combo_.set(w.scope_value);
    if (w.scope == MaintenanceWindow::Scope::location) location_entry_.set(w.scope_value);
    std::vector<std::string> chosen;
    // The tree selects by item, not by device id, so each row's id text is turned back into a
    // number and looked up in the window's list.
    for (const std::string& item : device_tree_.children()) {
        std::int64_t id = std::stoll(device_tree_.item_values(item).at(0));
        if (std::find(w.device_ids.begin(), w.device_ids.end(), id) != w.device_ids.end()) {
            chosen.push_back(item);
        }
    }
    device_tree_.selection_set(chosen);
    if (!chosen.empty()) device_tree_.see(chosen.front());
    kind_combo_.set(alerting::kind_label(w.kind));
    // Bit n of the mask belongs to WEEKDAY_NAMES[n]: a mask of 5 (binary 101) ticks entries 0 and
    // 2 and clears the others.
    for (std::size_t day = 0; day < weekday_vars_.size(); ++day) {
        weekday_vars_[day]->set((w.weekdays & (1u << day)) != 0);
    }
    // Both kinds share the same two entries: a one-off window shows its full dates and times
    // there, a weekly one its times of day.
    const bool once = w.kind == MaintenanceWindow::Kind::once;
    start_entry_.set(once ? w.start_at : w.start_time);
    end_entry_.set(once ? w.end_at : w.end_time);
    owner_entry_.set(w.owner);
    reason_entry_.set(w.reason);
}

void MaintenanceWindowDialog::_update_fields() {
    const std::string scope = scope_combo_.get();
    enable(type_combo_, scope == alerting::scope_label(MaintenanceWindow::Scope::device_type),
           true);
    enable(location_entry_, scope == alerting::scope_label(MaintenanceWindow::Scope::location));
    const bool weekly =
        kind_combo_.get() == alerting::kind_label(MaintenanceWindow::Kind::weekly);
    for (const tk::Checkbutton& check : weekday_checks_) enable(check, weekly);
    time_hint_.set_text(weekly ? "每周时间格式 HH:MM；结束时间不晚于开始时间表示到次日结束，最晚 24:00"
                               : "时间格式 YYYY-MM-DD HH:MM:SS，必须填写结束时间");
}

// Starts from an empty value and copies only what the chosen scope and kind use. A location typed
// before the scope was switched to devices therefore does not reach the result.
MaintenanceWindow MaintenanceWindowDialog::_read() const {
    MaintenanceWindow w;
    // An edited window keeps its id and creation time, which the form does not show; a new one
    // keeps the struct's defaults.
    if (window_) {
        w.id = window_->id;
        w.created_at = window_->created_at;
    }
    w.name = name_entry_.get();
    const std::string scope = scope_combo_.get();
    for (MaintenanceWindow::Scope candidate : kScopes) {
        if (scope == alerting::scope_label(candidate)) w.scope = candidate;
    }
    if (w.scope == MaintenanceWindow::Scope::device_type) w.scope_value = type_combo_.get();
    if (w.scope == MaintenanceWindow::Scope::location) w.scope_value = location_entry_.get();
    if (w.scope == MaintenanceWindow::Scope::devices) {
        for (const std::string& item : device_tree_.selection()) {
            w.device_ids.push_back(std::stoll(device_tree_.item_values(item).at(0)));
        }
    }
    const bool weekly =
        kind_combo_.get() == alerting::kind_label(MaintenanceWindow::Kind::weekly);
    w.kind = weekly ? MaintenanceWindow::Kind::weekly : MaintenanceWindow::Kind::once;
    if (weekly) {
        for (std::size_t day = 0; day < weekday_vars_.size(); ++day) {
            // The reverse of _fill's test: ticking entries 0 and 6 adds 1 and 64 to the mask.
            if (weekday_vars_[day]->get()) w.weekdays |= 1u << day;
        }
        w.start_time = start_entry_.get();
        w.end_time = end_entry_.get();
    } else {
        w.start_at = start_entry_.get();
        w.end_at = end_entry_.get();
    }
    w.owner = owner_entry_.get();
    w.reason = reason_entry_.get();
    return w;
}

void MaintenanceWindowDialog::_on_save() {
    MaintenanceWindow w = _read();
    alerting::CheckedWindow checked = alerting::check_window(w);
    if (!checked.window) {
        dialogs().show_warning("校验失败", checked.message, dialog_);
        return;
    }
    std::string error;
    // What is stored is the copy returned by the check, not the raw value read from the form.
    if (!alerting::save_window(get_db(), *checked.window, SETTINGS_OPERATOR, error)) {
        dialogs().show_error("失败", error, dialog_);
        return;
    }
    // The form goes first, releasing its grab, so the message no longer names it as parent.
    // `checked` is a local and outlives the window.
    _close();
    dialogs().show_info("成功", fmt::format("维护窗口 \"{}\" 已保存", checked.window->name));
    if (on_save_) on_save_();
}

}  // namespace nimbrel::ui
