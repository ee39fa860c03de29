/*
 * Collects one collection method, credential and metric profile and writes them to the devices in
 * device_ids_. The constructor builds a modal window whose lists come from the credential store
 * and from the profiles in the database, and _follow_method() disables the two SNMP lists when
 * another method is picked. _on_save() reads the controls into a BulkSource and hands it to
 * sources::set_sources; when at least one device was set, it closes the window, reports the count
 * and runs on_save_.
 */
#include "ui/windows/bulk_source_dialog.hpp"

#include <fmt/format.h>

#include <exception>

#include "config.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/bulk_source.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 260;

}  // namespace

BulkSourceDialog::BulkSourceDialog(const tk::Widget& parent, std::vector<std::int64_t> device_ids,
                                   std::function<void()> on_save)
    : device_ids_(std::move(device_ids)), on_save_(std::move(on_save)) {
    _build_ui(parent);
}

BulkSourceDialog::~BulkSourceDialog() {
    // Nothing may leave a destructor: an exception that did would end the program.
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool BulkSourceDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void BulkSourceDialog::_close() {
    // Does nothing once the window has gone, so the destructor can call it after a save or a
    // cancel.
    if (is_open()) dialog_.destroy();
}

void BulkSourceDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    dialog_.set_title("批量设置采集");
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

    auto row = [&body](std::string_view caption) { return add_form_row(body, caption, 10, 6); };
    const tk::Options control_packing{{"-side", "left"}, {"-padx", tk::pad(10, 0)}};
    method_combo_ = tk::Combobox(row("采集方式:"), {{"-state", "readonly"}, {"-width", 18}});
    method_combo_.set_values({"模拟", "SNMP", "本机"});
    // SNMP matches the readonly state in which the next two combos are created, so
    // _follow_method() need not run here. Setting a combobox from code does not raise its
    // selection event.
    method_combo_.set("SNMP");
    method_combo_.on_selected([this] { _follow_method(); });
    method_combo_.pack(control_packing);

    credential_combo_ = tk::Combobox(row("凭据:"), {{"-state", "readonly"}, {"-width", 18}});
    std::vector<std::string> names;
    for (const auto& credential :
         secrets::CredentialStore(secrets::default_credentials_file()).list()) {
        names.push_back(credential.name);
    }
    credential_combo_.set_values(names);
    // With no stored credential the combo stays empty, and _on_save() then refuses SNMP while
    // still accepting the other methods.
    if (!names.empty()) credential_combo_.set(names.front());
    credential_combo_.pack(control_packing);

    profile_combo_ = tk::Combobox(row("指标模板:"), {{"-state", "readonly"}, {"-width", 18}});
    // This entry is not a stored profile; it is put first by hand and is also what _on_save()
    // falls back to when the combo is empty.
    std::vector<std::string> profiles{"自动"};
    for (const auto& profile : sources::load_profiles(get_db())) profiles.push_back(profile.name);
    profile_combo_.set_values(profiles);
    profile_combo_.set("自动");
    profile_combo_.pack(control_packing);

    add_dialog_buttons(body, 15, 10, 10,
                       {{"取消", [this] { _close(); }}, {"💾 保存", [this] { _on_save(); }}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent.toplevel());
    dialog_.grab_set();
    dialog_.focus();
}

// A credential and a profile mean something for SNMP only.
void BulkSourceDialog::_follow_method() {
    bool snmp = method_combo_.get() == "SNMP";
    // The braces copy the two Combobox objects, which are handles, so configure() still reaches
    // the widgets on screen.
    for (const tk::Combobox& combo : {credential_combo_, profile_combo_}) {
        combo.configure({{"-state", snmp ? "readonly" : "disabled"}});
    }
}

void BulkSourceDialog::_on_save() {
    sources::BulkSource change;
    change.method = sources::method_from_name(method_combo_.get()).value_or(sources::Method::simulated);
    // For the other methods the credential and profile keep the defaults of BulkSource, so a name
    // still standing in a disabled combo is not passed on.
    if (change.method == sources::Method::snmp) {
        change.credential_name = credential_combo_.get();
        change.profile = profile_combo_.get().empty() ? "自动" : profile_combo_.get();
        if (change.credential_name.empty()) {
            dialogs().show_warning("校验失败", "SNMP 采集需要选择凭据", dialog_);
            return;
        }
    }
    // The result is a count of devices: 0 is treated as failure and leaves the window open, and
    // any other value is the number shown to the user, rather than the size of the selection.
    std::int64_t set = sources::set_sources(get_db(), device_ids_, change);
    if (set == 0) {
        dialogs().show_error("失败", "批量设置采集失败（设备不存在或数据库写入失败）", dialog_);
        return;
    }
    // The window closes before the success box, which is therefore shown without it as parent.
    _close();
    dialogs().show_info("成功", fmt::format("已为 {} 台设备设置采集方式：{}", set,
                                            sources::method_name(change.method)));
    if (on_save_) on_save_();
}

}  // namespace nimbrel::ui
