/*
 * Shows a modal form for one SNMP credential and writes it to the credentials file. name_ decides
 * the mode: without it a credential is added, with it the name entry is locked and the public
 * parts are filled in from the store's summaries. A choice in one of the three combos runs
 * _update_fields(), which enables the entries that version and protocols use, and _on_save() reads
 * those same entries. The store checks and writes; after that the window closes, on_closed_ runs
 * and on_save_ gets the name last.
 */
#include "ui/windows/credential_dialog.hpp"

#include <fmt/format.h>

#include <exception>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/secrets/credential_store.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 460;
constexpr int kCaptionWidth = 10;
constexpr int kRowPadding = 6;
constexpr std::string_view kBullet = "•";

const tk::Options kControlPacking{
    {"-side", "left"}, {"-fill", "x"}, {"-expand", 1}, {"-padx", tk::pad(10, 0)}};

// Combos pass readonly_when_on: in the normal state a combobox accepts typed text, while readonly
// restricts the user to its list.
void enable(const tk::Widget& widget, bool on, bool readonly_when_on = false) {
    widget.configure({{"-state", on ? (readonly_when_on ? "readonly" : "normal") : "disabled"}});
}

}  // namespace

CredentialDialog::CredentialDialog(const tk::Widget& parent, std::optional<std::string> name,
                                   SaveCallback on_save)
    : parent_(parent), name_(std::move(name)), on_save_(std::move(on_save)) {
    _build_ui();
}

CredentialDialog::~CredentialDialog() {
    // Must come before _close(), which would call it. DeviceDialog::_close() destroys this form
    // while that dialog is itself closing, and must not be asked to take the grab back then.
    on_closed_ = nullptr;  // the opener may be going too
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool CredentialDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void CredentialDialog::_build_ui() {
    std::string title = name_ ? "编辑凭据" : "新增凭据";
    dialog_ = tk::Toplevel(parent_, {{"-background", THEME.bg_dark}});
    dialog_.set_title(title);
    dialog_.set_minsize(420, 400);
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    tk::Label(body, {{"-text", title},
                     {"-font", font(14, true)},
                     {"-foreground", THEME.fg_white},
                     {"-background", THEME.bg_dark},
                     {"-anchor", "w"}})
        .pack({{"-fill", "x"}, {"-pady", tk::pad(0, 15)}});

    auto entry = [&body](std::string_view caption, bool secret) {
        tk::Frame row = add_form_row(body, caption, kCaptionWidth, kRowPadding);
        tk::Options options{{"-width", 30}};
        if (secret) options.emplace_back("-show", std::string(kBullet));
        tk::Entry control(row, options);
        control.pack(kControlPacking);
        return control;
    };
    auto choice = [&body](std::string_view caption, const std::vector<std::string>& values) {
        tk::Frame row = add_form_row(body, caption, kCaptionWidth, kRowPadding);
        tk::Combobox control(row, {{"-state", "readonly"}, {"-width", 28}});
        control.set_values(values);
        // Preselects the first value, so the list passed in must not be empty.
        control.set(values.front());
        control.pack(kControlPacking);
        return control;
    };
    name_entry_ = entry("名称", false);
    version_combo_ = choice("SNMP版本", {"v2c", "v3"});
    community_entry_ = entry("团体名", true);
    user_entry_ = entry("用户名", false);
    auth_combo_ = choice("认证协议", {"无", "SHA", "SHA-256"});
    auth_entry_ = entry("认证密码", true);
    priv_combo_ = choice("加密协议", {"无", "AES"});
    priv_entry_ = entry("加密密码", true);

    if (name_) {
        // The text goes in before the state changes, because a readonly entry takes no inserts.
        name_entry_.set(*name_);
        name_entry_.configure({{"-state", "readonly"}});
        // What may be shown of it; the secrets stay in the file.
        for (const secrets::CredentialSummary& summary :
             secrets::CredentialStore(secrets::default_credentials_file()).list()) {
            // When the name is no longer in the store nothing matches, and the form keeps its
            // defaults, v2c with both protocols at "无".
            if (summary.name != *name_) continue;
            version_combo_.set(summary.version);
            if (summary.version == "v3") user_entry_.set(summary.user);
            auth_combo_.set(summary.auth_protocol);
            priv_combo_.set(summary.priv_protocol);
        }
        tk::Label(body, {{"-text", "密码与团体名不再显示；留空表示保持原值"},
                         {"-font", font(9)},
                         {"-foreground", THEME.fg_gray},
                         {"-background", THEME.bg_dark},
                         {"-anchor", "w"}})
            .pack({{"-fill", "x"}, {"-pady", tk::pad(8, 0)}});
    }
    for (const tk::Combobox& combo : {version_combo_, auth_combo_, priv_combo_}) {
        combo.on_selected([this] { _update_fields(); });
    }
    // Setting a combobox from code raises no selection event, so the entries are brought in line
    // with the filled-in values by this call.
    _update_fields();

    add_dialog_buttons(body, 15, 12, 5,
                       {{"💾 保存", [this] { _on_save(); }}, {"取消", [this] { _close(); }}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent_.toplevel());
    dialog_.grab_set();
    (name_ ? tk::Widget(version_combo_) : tk::Widget(name_entry_)).focus();
}

// Follows the version first and the protocols second. With v3, SHA and no encryption, the user,
// both protocol combos and the authentication passphrase are enabled, while the community and the
// encryption passphrase are disabled.
void CredentialDialog::_update_fields() {
    bool v3 = version_combo_.get() == "v3";
    enable(community_entry_, !v3);
    enable(user_entry_, v3);
    enable(auth_combo_, v3, true);
    enable(auth_entry_, v3 && auth_combo_.get() != "无");
    enable(priv_combo_, v3, true);
    enable(priv_entry_, v3 && priv_combo_.get() != "无");
}

void CredentialDialog::_on_save() {
    auto warn = [this](const std::string& message) {
        dialogs().show_warning("校验失败", message, dialog_);
    };
    std::string name(text::trim(name_entry_.get()));
    if (name.empty()) return warn("请输入名称");
    // Counts code points, not bytes: 50 Chinese characters take 150 bytes in UTF-8 and still pass.
    if (text::code_point_length(name) > 50) return warn("名称不能超过 50 个字符");

    snmp::Credential credential;
    bool v3 = version_combo_.get() == "v3";
    credential.version = v3 ? snmp::Version::v3 : snmp::Version::v2c;
    // Reads the entries that _update_fields() has enabled, so text left in a disabled entry never
    // reaches the credential. An empty secret is not refused here, since on an edit it means that
    // the stored one is kept.
    if (v3) {
        credential.user = std::string(text::trim(user_entry_.get()));
        std::string auth = auth_combo_.get();
        credential.auth = auth == "SHA"       ? snmp::AuthProtocol::sha
                          : auth == "SHA-256" ? snmp::AuthProtocol::sha256
                                              : snmp::AuthProtocol::none;
        if (credential.auth != snmp::AuthProtocol::none) {
            credential.auth_passphrase = auth_entry_.get();
        }
        credential.priv =
            priv_combo_.get() == "AES" ? snmp::PrivProtocol::aes : snmp::PrivProtocol::none;
        if (credential.priv != snmp::PrivProtocol::none) {
            credential.priv_passphrase = priv_entry_.get();
        }
    } else {
        credential.community = community_entry_.get();
    }

    secrets::CredentialStore store(secrets::default_credentials_file());
    // Asked before find() and save(), so that a file that cannot be read is reported as such and
    // not taken for one without credentials.
    if (!store.ok()) {
        dialogs().show_error("失败", store.error(), dialog_);
        return;
    }
    // Only a new credential is checked for a duplicate; on an edit the name is expected to be in
    // the store already.
    if (!name_ && store.find(name)) return warn(fmt::format("凭据名称已存在: {}", name));
    std::string error;
    // Bad input and a failed write both come back through error and are told apart by its text: a
    // message containing "凭据文件" gets the error box, any other the warning. The store's messages
    // about fields must therefore not contain that word.
    if (!store.save(name, credential, error)) {
        // The store's checks name the field ("认证密码至少需要 8 个字符"); a failed write is no
        // input fault.
        bool input_fault = error.find("凭据文件") == std::string::npos;
        if (input_fault) return warn(error);
        dialogs().show_error("失败", error, dialog_);
        return;
    }
    get_logger().log_operation(name_ ? "修改" : "新增",
                               fmt::format("{}采集凭据：{}", name_ ? "修改" : "新增", name),
                               "管理员");
    // Shown before _close() because the box uses dialog_ as its parent.
    dialogs().show_info("成功", "保存凭据成功", dialog_);
    _close();
    // Passes the local name, not name_, which is empty for a new credential.
    if (on_save_) on_save_(name);
}

void CredentialDialog::_close() {
    // Makes on_closed_ run at most once: a later call finds the window gone and returns.
    if (!is_open()) return;
    // The window goes first, so its grab is released by the time the callback sets another one.
    dialog_.destroy();
    if (on_closed_) on_closed_();
}

}  // namespace nimbrel::ui
