/*
 * Lists the maintenance windows with their scope, schedule and current state, and opens dialogs to
 * add, edit or delete them. _load reads the windows from the database and fills the table and
 * windows_ together, with the table's item id as the key. _selected turns the selected row back
 * into its window through that map. Every change ends in another _load, which makes pointers from
 * _selected invalid, so the handlers copy what they need first.
 */
#include "ui/pages/settings/maintenance_tab.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {
namespace {

using alerting::MaintenanceWindow;

// Gives the text of the scope column; a window for 3 listed devices reads "指定设备 3 台". The switch
// has no default, so a compiler can warn when a new scope is not handled, and the last return
// covers values outside the enumeration.
std::string scope_cell(const MaintenanceWindow& w) {
    switch (w.scope) {
        case MaintenanceWindow::Scope::all:
            return "全部设备";
        case MaintenanceWindow::Scope::devices:
            return fmt::format("指定设备 {} 台", w.device_ids.size());
        case MaintenanceWindow::Scope::device_type:
        case MaintenanceWindow::Scope::location:
            return fmt::format("{}: {}", alerting::scope_label(w.scope), w.scope_value);
    }
    return "";
}

// "进行中", "未开始" or "已结束" (a one-off window past its end); a weekly one out of its
// hours is "未开始" until its next occurrence.
std::string state_cell(const MaintenanceWindow& w, std::chrono::sys_seconds now) {
    if (alerting::in_force(w, now)) return "进行中";
    // The kind is tested first, so the search with no upper end is made for one-off windows and
    // not for weekly ones, which keep recurring. No occurrence from now on means the window is
    // over.
    if (w.kind == MaintenanceWindow::Kind::once &&
        alerting::occurrences(w, now, std::chrono::sys_seconds::max()).empty()) {
        return "已结束";
    }
    return "未开始";
}

}  // namespace

// The order must match the values inserted in _load.
const std::array<tk::Column, 7> SettingsMaintenanceTab::COLUMNS{{
    {"id", "ID", 50},
    {"name", "名称", 150, "w"},
    {"scope", "范围", 150, "w"},
    {"schedule", "时间", 300, "w", true},
    {"owner", "负责人", 90},
    {"reason", "原因", 160, "w"},
    {"state", "状态", 70},
}};

SettingsMaintenanceTab::SettingsMaintenanceTab(const tk::Notebook& notebook)
    : tab_(notebook, {{"-background", THEME.bg_dark}}) {
    notebook.add(tab_, " 维护窗口 ");
    tk::Frame inner(tab_, {{"-background", THEME.bg_dark}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    settings_label(inner, "🛠️ 维护窗口", 14, true, THEME.fg_white).pack({{"-anchor", "w"}});
    tk::Label note = settings_label(
        inner,
        "窗口内的设备照常采集、记录故障，但不发送通知、不自动自愈；窗口结束后仍异常的故障通知一次，"
        "期间已恢复的不再通知。\n设备状态“维护中”另有含义（完全不巡检）。",
        10, false, THEME.fg_gray);
    note.configure({{"-wraplength", 900}, {"-justify", "left"}});
    note.pack({{"-anchor", "w"}, {"-pady", tk::pad(5, 10)}});

    tk::Frame buttons(inner, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-fill", "x"}, {"-pady", tk::pad(0, 10)}});
    auto button = [&buttons](std::string_view text, std::function<void()> fn) {
        tk::Button b(buttons, {{"-text", text}, {"-width", 10}});
        b.on_click(std::move(fn));
        b.pack({{"-side", "left"}, {"-padx", tk::pad(0, 8)}});
    };
    button("新增", [this] { _add(); });
    button("编辑", [this] { _edit(); });
    button("删除", [this] { _delete(); });

    tree_ = ScrolledTree(inner, COLUMNS, ScrolledTree::Options::in_panel()).tree();
    tree_.bind("<Double-1>", [this] { _edit(); });
    _load();
}

SettingsMaintenanceTab::~SettingsMaintenanceTab() {
    // The dialog's parent is tab_ and its callback calls _load here, so it is closed before either
    // goes.
    form_.reset();
}

void SettingsMaintenanceTab::_load() {
    tree_.clear();
    // Cleared along with the table, because the keys are item ids of the rows just removed.
    windows_.clear();
    // Taken once so that all rows are judged at the same moment. The state column stays as of this
    // load until the next one.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (MaintenanceWindow& w : alerting::load_windows(get_db())) {
        std::string item =
            tree_.insert({std::to_string(w.id), w.name, scope_cell(w), alerting::schedule_text(w),
                          w.owner, w.reason, state_cell(w, now)});
        // The window is moved into the map after the row is built, as the cells above still read
        // from it.
        windows_.emplace(item, std::move(w));
    }
}

const MaintenanceWindow* SettingsMaintenanceTab::_selected() const {
    std::vector<std::string> selected = tree_.selection();
    // An empty selection and an id unknown to the map both end at the hint below. With several
    // rows selected, the first one counts.
    auto found = selected.empty() ? windows_.end() : windows_.find(selected.front());
    if (found == windows_.end()) {
        dialogs().show_warning("提示", "请先选择一个维护窗口");
        return nullptr;
    }
    // Points into windows_ and is valid until the next _load clears the map.
    return &found->second;
}

void SettingsMaintenanceTab::_add() {
    form_.reset();  // a form still open from before goes first
    form_ = std::make_unique<MaintenanceWindowDialog>(tab_, std::nullopt, [this] { _load(); });
}

void SettingsMaintenanceTab::_edit() {
    const MaintenanceWindow* window = _selected();
    if (!window) return;
    // The dialog gets its own copy, since a reload while it is open would destroy the original.
    MaintenanceWindow copy = *window;
    form_.reset();
    form_ = std::make_unique<MaintenanceWindowDialog>(tab_, std::move(copy), [this] { _load(); });
}

void SettingsMaintenanceTab::_delete() {
    const MaintenanceWindow* window = _selected();
    if (!window) return;
    // id and name are copied before the question, because a reload while the box is open would
    // leave window pointing at a destroyed entry.
    const std::int64_t id = window->id;
    const std::string name = window->name;
    if (!dialogs().ask_yes_no("确认删除", fmt::format("确定删除维护窗口 \"{}\" 吗？", name))) return;
    if (!alerting::delete_window(get_db(), id, SETTINGS_OPERATOR)) {
        dialogs().show_error("失败", "删除维护窗口失败（窗口不存在或数据库写入失败）");
        // Reloaded on failure as well: if the window no longer exists, its row disappears.
        _load();
        return;
    }
    _load();
    dialogs().show_info("成功", fmt::format("维护窗口 \"{}\" 已删除", name));
}

}  // namespace nimbrel::ui
