/*
 * Shows the SNMP credentials in a table and opens dialogs to add, edit or delete them. The rows
 * come from the credentials file, which is opened anew for each load and each deletion, so no
 * store object is kept between calls. The database is asked for one thing, how many devices use a
 * credential about to be deleted. The add and edit dialogs get a callback that reloads the table,
 * and a deletion reloads it directly. Each load also sets the notice about the state of the file.
 */
#include "ui/pages/settings/credentials_tab.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/real_collection.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {

// The order must match the values inserted in _load. The name has to stay first, because
// _selected_name reads value 0 of the row as the key for editing and deleting.
const std::array<tk::Column, 5> SettingsCredentialsTab::COLUMNS{{
    {"name", "名称", 180, "w"},
    {"version", "SNMP版本", 90},
    {"user", "用户名", 150},
    {"auth", "认证协议", 100},
    {"priv", "加密协议", 100},
}};

SettingsCredentialsTab::SettingsCredentialsTab(const tk::Notebook& notebook)
    : tab_(notebook, {{"-background", THEME.bg_dark}}) {
    notebook.add(tab_, " 采集凭据 ");
    tk::Frame inner(tab_, {{"-background", THEME.bg_dark}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    tk::Label(inner, {{"-text", "🔑 SNMP 采集凭据"},
                      {"-font", font(14, true)},
                      {"-foreground", THEME.fg_white},
                      {"-background", THEME.bg_dark}})
        .pack({{"-anchor", "w"}});
    tk::Label(inner, {{"-text",
                       "团体名与密码只保存在数据目录的凭据文件中（0600），不进入数据库与备份，"
                       "保存后不再显示"},
                      {"-font", font(10)},
                      {"-foreground", THEME.fg_gray},
                      {"-background", THEME.bg_dark}})
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(5, 10)}});
    // Packed above the buttons while the file is unreadable or open to others.
    notice_ = tk::Label(inner, {{"-font", font(10, true)},
                                {"-background", THEME.bg_dark},
                                {"-justify", "left"},
                                {"-anchor", "w"},
                                {"-wraplength", 900}});

    // Kept as a member because _show_condition needs this frame's path to put the notice back
    // above it.
    buttons_ = tk::Frame(inner, {{"-background", THEME.bg_dark}});
    buttons_.pack({{"-fill", "x"}, {"-pady", tk::pad(0, 10)}});
    auto button = [this](std::string_view text, std::function<void()> fn) {
        tk::Button b(buttons_, {{"-text", text}, {"-width", 10}});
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

SettingsCredentialsTab::~SettingsCredentialsTab() {
    // The dialog has tab_ as its parent and a callback that calls _load on this object, so it goes
    // while both still exist.
    form_.reset();
}

void SettingsCredentialsTab::_load() {
    // Cleared before the file is opened, so an unreadable file leaves an empty table rather than
    // rows from an earlier load.
    tree_.clear();
    secrets::CredentialStore store(secrets::default_credentials_file());
    // Comes before the ok() check so that the notice is set in both cases; the early return below
    // would otherwise skip it for an unreadable file.
    _show_condition(store);
    if (!store.ok()) {
        dialogs().show_error("错误", store.error());
        return;
    }
    for (const secrets::CredentialSummary& c : store.list()) {
        tree_.insert({c.name, c.version, c.user, c.auth_protocol, c.priv_protocol});
    }
}

void SettingsCredentialsTab::_show_condition(const secrets::CredentialStore& store) {
    // The console and the system log hear of it too, once however often the tab is shown.
    std::string problem = secrets::report_file_condition(store);
    // An empty text means nothing to report. The text is cleared as well as the label unpacked,
    // since notice() returns the label's text whether or not it is visible.
    if (problem.empty()) {
        notice_.set_text("");
        notice_.pack_forget();
        return;
    }
    // A problem with a store that is not ok() means collection is paused, shown in red. A problem
    // with a store that still reads is a yellow warning that tells the operator how to restore the
    // file mode.
    if (!store.ok()) {
        notice_.configure({{"-text", fmt::format("⚠ {}，SNMP 设备暂停采集: {}",
                                                 sources::CREDENTIALS_UNREADABLE, problem)},
                           {"-foreground", THEME.fg_red}});
    } else {
        notice_.configure(
            {{"-text", fmt::format("⚠ {}。保存任一凭据即改回 0600，或执行 chmod 600", problem)},
             {"-foreground", THEME.fg_yellow}});
    }
    // pack_forget drops the label's place in the packing order, so all options are given again and
    // -before puts it above the buttons instead of at the end.
    notice_.pack({{"-anchor", "w"},
                  {"-fill", "x"},
                  {"-pady", tk::pad(0, 10)},
                  {"-before", buttons_.path()}});
}

std::string SettingsCredentialsTab::_selected_name() const {
    std::vector<std::string> selected = tree_.selection();
    if (selected.empty()) {
        dialogs().show_warning("提示", "请先选择一个凭据");
        return "";
    }
    // With several rows selected, the first one counts.
    return tree_.item_values(selected.front()).at(0);
}

void SettingsCredentialsTab::_add() {
    form_ = std::make_unique<CredentialDialog>(tab_, std::nullopt,
                                               [this](const std::string&) { _load(); });
}

void SettingsCredentialsTab::_edit() {
    std::string name = _selected_name();
    if (name.empty()) return;
    form_ = std::make_unique<CredentialDialog>(tab_, name, [this](const std::string&) { _load(); });
}

void SettingsCredentialsTab::_delete() {
    std::string name = _selected_name();
    if (name.empty()) return;
    // Counted before the question so the operator sees the effect: with 3 users the box names 3
    // devices and carries the in-use title, with 0 it is the plain confirmation. A count above
    // zero warns but does not block the deletion.
    std::int64_t users = sources::count_devices_using_credential(get_db(), name);
    std::string question =
        users > 0 ? fmt::format(
                        "凭据 \"{}\" 正被 {} 台设备使用，删除后这些设备将无法采集。\n确定删除吗？",
                        name, users)
                  : fmt::format("确定删除凭据 \"{}\" 吗？", name);
    if (!dialogs().ask_yes_no(users > 0 ? "凭据正在使用" : "确认删除", question)) return;
    std::string error;
    // Opened after the answer, so the removal works on the file as it is now and not as it was
    // when the table was loaded.
    secrets::CredentialStore store(secrets::default_credentials_file());
    if (!store.ok() || !store.remove(name, error)) {
        // Two failures share this box. If the store could not be read, remove was never called and
        // error is still empty, so the text comes from the store; otherwise remove was given error
        // to fill.
        dialogs().show_error("失败", store.ok() ? error : store.error());
        return;
    }
    // Reached after a successful removal, so a refused or failed deletion leaves no entry here.
    get_logger().log_operation("删除", fmt::format("删除采集凭据：{}", name), "管理员");
    _load();
    dialogs().show_info("成功", fmt::format("凭据 \"{}\" 已删除", name));
}

}  // namespace nimbrel::ui
