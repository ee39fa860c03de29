/*
 * Builds the notification settings form, moves its values between Tk controls and the stored
 * settings, sends test messages, and keeps a list of recent deliveries current. The constructor
 * creates the controls before loading them, because loading writes straight into those widgets.
 * Saving validates the form against a fresh read of the store, writes it in one call, then loads
 * again so the controls show what was kept. Secrets follow a separate path: their entries start
 * blank, and per-secret marks record which stored values to remove. Those marks, the labels and
 * the buttons are parallel arrays indexed by the secret's or channel's enum value, so the lists
 * here must keep the enum's order.
 */
#include "ui/pages/settings/notify_tab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "config.hpp"
#include "core/alerting/channels.hpp"
#include "core/alerting/notifier.hpp"
#include "core/logger.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

using alerting::ChannelKind;
using alerting::MailSecurity;
using alerting::WebhookFormat;

// The mail security choices, in MailSecurity order. Plain SMTP is refused by the sender for
// anything but a relay on this machine; the choice says so.
constexpr std::array<std::string_view, 3> kSecurityNames{"STARTTLS", "SMTPS", "不加密（仅本机）"};
// The list is polled every 3 seconds by a timer that re-arms itself; the same interval applies
// while the tab is hidden, but then nothing is read.
constexpr int kDeliveriesEveryMs = 3000;
constexpr int kCaptionWidth = 11;
constexpr int kEntryWidth = 26;
// The outcome of a test may be a server's long error text: it wraps in its box.
constexpr int kOutcomeWrap = 430;
constexpr std::string_view kOperator = "管理员";
// The level is stored as this text, not as an index. Rewording an entry would leave older stored
// values without a match, and loading would then select the last choice.
constexpr std::array<std::string_view, 3> kLevels{"一般", "严重", "紧急"};

// The result indexes the per-channel arrays of buttons, labels and tasks. It relies on the enum
// values running from 0 without gaps, up to the number of channels.
std::size_t index_of(ChannelKind channel) {
    return static_cast<std::size_t>(channel);
}

// The label is returned unplaced, so the caller chooses its packing, and can keep the handle when
// the text has to change later.
tk::Label text_label(const tk::Widget& parent, std::string_view text, int size, bool bold,
                     std::string_view colour) {
    return tk::Label(parent, {{"-text", text},
                              {"-font", font(size, bold)},
                              {"-foreground", colour},
                              {"-background", THEME.bg_dark}});
}

// The box is returned without a geometry manager, since some callers pack it into a column and
// others grid it beside another box.
tk::LabelFrame channel_box(const tk::Widget& parent, std::string_view title) {
    return tk::LabelFrame(parent, {{"-text", title},
                                   {"-background", THEME.bg_dark},
                                   {"-foreground", THEME.fg_white},
                                   {"-font", font(10, true)},
                                   {"-padx", 10},
                                   {"-pady", 6}});
}

// The text is read and written through `var`, so the constructor can drop the returned handle. The
// variable has to live as long as the entry, which is why callers pass members.
tk::Entry plain_entry(const tk::Frame& row, const tk::StringVar& var, int width) {
    tk::Entry entry(row, {{"-width", width}, {"-textvariable", var.name()}});
    entry.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    return entry;
}

// A rough check for typing slips, not a full address syntax: the first "@" needs at least one
// character on both sides. For "a@b" the position is 1 and 2 < 3 holds, so it passes; "@b" and
// "a@" are refused. Blanks or further "@" signs are not looked at.
bool looks_like_address(std::string_view address) {
    auto at = address.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < address.size();
}

std::string on_off(bool on) {
    return on ? "开" : "关";
}

}  // namespace

// The column order must match the order in which `_load_deliveries` fills a row: time, channel,
// subject, outcome.
const std::array<tk::Column, 4> SettingsNotifyTab::DELIVERY_COLUMNS{{
    {"time", "时间", 160},
    {"channel", "通道", 90},
    {"subject", "主题", 360, "w"},
    {"outcome", "结果", 300, "w"},
}};

// Used for both webhook comboboxes and, indexed by the stored format, for the operation log's
// text, so a new format needs its name here at the same position.
const std::array<std::string_view, 4> SettingsNotifyTab::FORMAT_NAMES{"通用", "钉钉", "企业微信",
                                                                      "飞书"};

// An empty path is replaced in the initializer list, so loading and saving later both use the one
// resolved file. The body ends with the first load and the timer's start, after all the controls
// they touch exist.
SettingsNotifyTab::SettingsNotifyTab(const tk::Notebook& notebook,
                                     std::filesystem::path credentials_file)
    : credentials_file_(
          credentials_file.empty()
              // Where the notifier reads them (and the collection's credentials live).
              ? secrets::default_credentials_file()
              : std::move(credentials_file)) {
    tk::Frame outer(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(outer, " 通知设置 ");
    // The padding belongs to an inner frame, which leaves the outer one filling the notebook page
    // with the dark background up to its edges.
    tab_ = tk::Frame(outer, {{"-background", THEME.bg_dark}});
    tab_.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});

    text_label(tab_, "🔔 通知设置", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 4)}});
    text_label(
        tab_,
        "自动巡检发现或恢复的故障按以下通道通知；地址、密钥与密码只存入凭据文件，保存后不再显示（留空则保持原值）",
        9, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 8)}});

    // Three pages, so that the form and the list each have the tab's height: the channels,
    // the escalation, the deliveries.
    sections_ = tk::Notebook(tab_);
    sections_.pack({{"-fill", "both"}, {"-expand", 1}});
    // Creates a page and registers it with the inner notebook; the pages appear in the order of
    // the calls below.
    auto page = [&](std::string_view title) {
        tk::Frame frame(sections_, {{"-background", THEME.bg_dark}, {"-padx", 10}, {"-pady", 10}});
        sections_.add(frame, title);
        return frame;
    };
    tk::Frame channels_page = page(" 通知渠道 ");
    tk::Frame escalation_page = page(" 升级通知 ");
    tk::Frame deliveries_page = page(" 发送记录 ");

    // Two columns: desktop and webhook at the left, mail at the right.
    tk::Frame columns(channels_page, {{"-background", THEME.bg_dark}});
    columns.pack({{"-fill", "x"}});
    // Equal weights in one "-uniform" group keep both columns the same width whatever their
    // contents ask for; weight alone would only share out the spare space.
    columns.grid_columnconfigure(0, {{"-weight", 1}, {"-uniform", "channel"}});
    columns.grid_columnconfigure(1, {{"-weight", 1}, {"-uniform", "channel"}});
    tk::Frame left(columns, {{"-background", THEME.bg_dark}});
    // The children of `columns` are placed with grid and those of `left` with pack. Tk does not
    // let both managers arrange the same parent, so a new box has to follow its parent's choice.
    left.grid({{"-row", 0}, {"-column", 0}, {"-sticky", "nsew"}, {"-padx", tk::pad(0, 8)}});
    // Fixes the caption width for all the form rows, so that the entries line up across the boxes.
    auto row = [](const tk::Widget& box, std::string_view caption) {
        return add_form_row(box, caption, kCaptionWidth, 2);
    };

    tk::LabelFrame desktop = channel_box(left, " 桌面通知 ");
    desktop.pack({{"-fill", "x"}});
    dark_checkbutton(row(desktop, "启用:"), "在本机桌面弹出通知（按告警级别区分紧急程度）",
                     desktop_var_)
        .pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    _test_row(desktop, ChannelKind::desktop);

    tk::LabelFrame webhook = channel_box(left, " Webhook ");
    webhook.pack({{"-fill", "x"}, {"-pady", tk::pad(8, 0)}});
    dark_checkbutton(row(webhook, "启用:"), "推送到群机器人或自建接口", webhook_var_)
        .pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    // Read-only, so the user can pick only a listed name and the selected index can be cast to the
    // format enum when saving.
    format_box_ = tk::Combobox(row(webhook, "格式:"), {{"-state", "readonly"}, {"-width", 10}});
    format_box_.set_values({FORMAT_NAMES.begin(), FORMAT_NAMES.end()});
    format_box_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    webhook_url_ = _secret_entry(row(webhook, "地址:"), webhook_url, kEntryWidth);
    webhook_secret_ = _secret_entry(row(webhook, "签名密钥:"), webhook_secret, kEntryWidth);
    _test_row(webhook, ChannelKind::webhook);

    tk::LabelFrame mail = channel_box(columns, " 邮件 ");
    mail.grid({{"-row", 0}, {"-column", 1}, {"-sticky", "nsew"}});
    dark_checkbutton(row(mail, "启用:"), "通过 SMTP 服务器发送邮件", mail_var_)
        .pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    plain_entry(row(mail, "SMTP 服务器:"), host_var_, kEntryWidth);
    tk::Frame port_row = row(mail, "端口:");
    plain_entry(port_row, port_var_, 8);
    // Shares the port's row, since the port and the kind of encryption are usually changed
    // together.
    security_box_ = tk::Combobox(port_row, {{"-state", "readonly"}, {"-width", 16}});
    security_box_.set_values({kSecurityNames.begin(), kSecurityNames.end()});
    security_box_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    plain_entry(row(mail, "用户名:"), user_var_, kEntryWidth);
    mail_password_ = _secret_entry(row(mail, "密码:"), mail_password, kEntryWidth);
    plain_entry(row(mail, "发件人:"), from_var_, kEntryWidth);
    plain_entry(row(mail, "收件人:"), to_var_, kEntryWidth);
    text_label(row(mail, ""), "多个收件人以逗号分隔", 9, false, THEME.fg_gray)
        .pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    _test_row(mail, ChannelKind::mail);

    // Escalation: when, then the second robot at the left and the second mail addresses at the
    // right, as the first ones.
    text_label(escalation_page,
               "所选级别的故障超过设定时间仍无人认领或处理时，再通知以下接收人一次（标记【升级】）",
               9, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 6)}});
    // The level and the minutes form one sentence across this row. The minutes are checked in
    // `_save` against their own setting's rule, and 0 switches the escalation off.
    tk::Frame level_row = row(escalation_page, "升级级别:");
    escalate_level_box_ = tk::Combobox(level_row, {{"-state", "readonly"}, {"-width", 6}});
    escalate_level_box_.set_values({kLevels.begin(), kLevels.end()});
    escalate_level_box_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    text_label(level_row, "超过", 10, false, THEME.fg_gray)
        .pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    plain_entry(level_row, escalate_minutes_var_, 6);
    text_label(level_row, "分钟无人认领或处理则升级（0 表示不升级）", 9, false, THEME.fg_gray)
        .pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    tk::Frame receivers(escalation_page, {{"-background", THEME.bg_dark}});
    receivers.pack({{"-fill", "x"}, {"-pady", tk::pad(8, 0)}});
    receivers.grid_columnconfigure(0, {{"-weight", 1}, {"-uniform", "escalation"}});
    receivers.grid_columnconfigure(1, {{"-weight", 1}, {"-uniform", "escalation"}});
    tk::LabelFrame second = channel_box(receivers, " 升级 Webhook ");
    second.grid({{"-row", 0}, {"-column", 0}, {"-sticky", "nsew"}, {"-padx", tk::pad(0, 8)}});
    dark_checkbutton(row(second, "启用:"), "升级时推送到另一个群机器人", escalate_webhook_var_)
        .pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    escalate_format_box_ =
        tk::Combobox(row(second, "升级格式:"), {{"-state", "readonly"}, {"-width", 10}});
    escalate_format_box_.set_values({FORMAT_NAMES.begin(), FORMAT_NAMES.end()});
    escalate_format_box_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    escalate_url_ = _secret_entry(row(second, "升级地址:"), escalate_webhook_url, kEntryWidth);
    escalate_secret_ =
        _secret_entry(row(second, "升级密钥:"), escalate_webhook_secret, kEntryWidth);
    _test_row(second, ChannelKind::escalation_webhook);
    tk::LabelFrame when = channel_box(receivers, " 升级邮件 ");
    when.grid({{"-row", 0}, {"-column", 1}, {"-sticky", "nsew"}});
    // Escalation mail has no checkbox: filling in recipients is what asks for it. `_save`
    // therefore requires a server and a sender as soon as this field is not empty, even when
    // ordinary mail is switched off.
    plain_entry(row(when, "升级收件人:"), escalate_to_var_, kEntryWidth);
    text_label(row(when, ""), "经“通知渠道”的 SMTP 服务器发送，逗号分隔多个收件人", 9,
               false, THEME.fg_gray)
        .pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    _test_row(when, ChannelKind::escalation_mail);

    // Placed in the tab itself, not on one of the pages, because the button saves the fields of
    // both form pages at once and stays in view whichever page is open.
    tk::Frame save_row(tab_, {{"-background", THEME.bg_dark}});
    save_row.pack({{"-fill", "x"}, {"-pady", tk::pad(10, 0)}});
    text_label(save_row, "重复提醒间隔:", 10, false, THEME.fg_gray).pack({{"-side", "left"}});
    tk::Entry(save_row, {{"-width", 6}, {"-textvariable", repeat_var_.name()}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(10, 4)}});
    text_label(save_row, "小时  （未处理的告警每隔该时长再次通知，0 表示不重复）", 9, false,
               THEME.fg_gray)
        .pack({{"-side", "left"}});
    tk::Button save(save_row, {{"-text", "💾 保存通知设置"}, {"-width", 18}});
    save.on_click([this] { _save(); });
    save.pack({{"-side", "left"}, {"-padx", tk::pad(20, 10)}});
    status_text_ = text_label(save_row, "", 10, false, THEME.fg_green);
    status_text_.pack({{"-side", "left"}});

    text_label(deliveries_page, "最近发送记录（最多 200 条）", 10, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 2)}});
    waiting_text_ = text_label(deliveries_page, "", 10, false, THEME.fg_gray);
    waiting_text_.pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 2)}});
    deliveries_ =
        ScrolledTree(deliveries_page, DELIVERY_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    // Rows are given this tag by `_load_deliveries` when their delivery did not succeed.
    deliveries_.tag_configure("failed", {{"-foreground", THEME.fg_red}});

    // Filled once right away, since the timer's first tick comes only after a full interval.
    _load();
    _load_deliveries();
    _schedule_deliveries();
}

SettingsNotifyTab::~SettingsNotifyTab() {
    // The timer goes first, so no further refresh can fire on a tab being torn down. Joining the
    // tasks then makes sure that no send is still running when the members they report to are
    // destroyed.
    tk::after_cancel(deliveries_timer_);
    for (BackgroundTask& task : test_tasks_) task.cancel_and_join();
}

// Builds the row's three parts and files the button and the mark under `secret`. Only the entry is
// returned, and the caller has to store it in the member that the entry lists in `_clear_secret`
// and `_load` expect at that position.
tk::Entry SettingsNotifyTab::_secret_entry(const tk::Frame& row, Secret secret, int width) {
    tk::Entry entry(row, {{"-width", width}, {"-show", "•"}});
    entry.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    tk::Button clear(row, {{"-text", "清除"}, {"-width", 5}});
    clear.on_click([this, secret] { _clear_secret(secret); });
    clear.pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    // There is nothing to clear until `_load` finds a stored value and enables the button.
    clear.set_enabled(false);
    clear_buttons_[secret] = clear;
    saved_marks_[secret] = text_label(row, "", 9, false, THEME.fg_green);
    saved_marks_[secret].pack({{"-side", "left"}, {"-padx", tk::pad(6, 0)}});
    return entry;
}

// Only marks the secret; the store is untouched until `_save` succeeds. Whatever was typed is
// emptied as well, because text in the entry would override the mark.
void SettingsNotifyTab::_clear_secret(Secret secret) {
    clearing_[secret] = true;
    // Must follow the order of `Secret`, as the enum value is used directly as the index.
    const tk::Entry* entries[] = {&webhook_url_, &webhook_secret_, &mail_password_,
                                  &escalate_url_, &escalate_secret_};
    entries[secret]->set("");
    saved_marks_[secret].configure({{"-text", "保存后清除"}, {"-foreground", THEME.fg_yellow}});
    clear_buttons_[secret].set_enabled(false);
}

// Files the button and the label under the channel's index, where `_send_test` finds them. Each
// channel needs this row, or its handles there would refer to no widget.
void SettingsNotifyTab::_test_row(const tk::Widget& parent, ChannelKind channel) {
    tk::Frame line(parent, {{"-background", THEME.bg_dark}});
    line.pack({{"-fill", "x"}, {"-pady", tk::pad(4, 2)}});
    tk::Button button(line, {{"-text", "发送测试消息"}, {"-width", 14}});
    button.on_click([this, channel] { _send_test(channel); });
    button.pack({{"-side", "left"}, {"-anchor", "n"}});
    tk::Label outcome(line, {{"-text", ""},
                             {"-font", font(9)},
                             {"-foreground", THEME.fg_gray},
                             {"-background", THEME.bg_dark},
                             {"-justify", "left"},
                             {"-anchor", "w"},
                             {"-wraplength", kOutcomeWrap}});
    outcome.pack({{"-side", "left"}, {"-fill", "x"}, {"-padx", tk::pad(10, 0)}});
    test_buttons_[index_of(channel)] = button;
    test_labels_[index_of(channel)] = outcome;
}

// ---- Loading and saving ------------------------------------------------------------------

void SettingsNotifyTab::_load() {
    try {
        // Read before any control is touched, so a failing read leaves the whole form as it was.
        alerting::NotifySettings settings =
            alerting::read_notify_settings(get_db(), credentials_file_);
        desktop_var_.set(settings.desktop_enabled);
        webhook_var_.set(settings.webhook.enabled);
        format_box_.set_current(static_cast<int>(settings.webhook.format));
        mail_var_.set(settings.mail.enabled);
        host_var_.set(settings.mail.host);
        port_var_.set(std::to_string(settings.mail.port));
        security_box_.set_current(static_cast<int>(settings.mail.security));
        user_var_.set(settings.mail.user);
        from_var_.set(settings.mail.from);
        // Joins the addresses for editing: the separator is left out while the text is still
        // empty, so "a" and "b" become "a, b". Saving splits the text again.
        std::string to;
        for (const std::string& address : settings.mail.to)
            to += (to.empty() ? "" : ", ") + address;
        to_var_.set(to);
        repeat_var_.set(text::format_real(settings.repeat_hours));
        const alerting::EscalationSettings& escalation = settings.escalation;
        // A stored level that matches none of the choices selects the last one, index 2 "紧急",
        // instead of leaving the box without a selection.
        auto level = std::find(kLevels.begin(), kLevels.end(), escalation.level);
        escalate_level_box_.set_current(
            level == kLevels.end() ? static_cast<int>(kLevels.size()) - 1
                                   : static_cast<int>(level - kLevels.begin()));
        escalate_minutes_var_.set(std::to_string(escalation.after_minutes));
        std::string escalate_to;
        for (const std::string& address : escalation.mail_to)
            escalate_to += (escalate_to.empty() ? "" : ", ") + address;
        escalate_to_var_.set(escalate_to);
        escalate_webhook_var_.set(escalation.webhook.enabled);
        escalate_format_box_.set_current(static_cast<int>(escalation.webhook.format));
        // The secrets themselves never come back into a control: only whether one is kept.
        const std::string* secrets[] = {&settings.webhook.url, &settings.webhook.secret,
                                        &settings.mail.password, &escalation.webhook.url,
                                        &escalation.webhook.secret};
        // The index doubles as the `Secret` value, so the pointer list above must keep the enum's
        // order. Resetting the mark here also drops a clear request that was not saved.
        for (std::size_t i = 0; i < std::size(secrets); ++i) {
            const bool kept = !secrets[i]->empty();
            saved_marks_[i].configure(
                {{"-text", kept ? "已保存" : ""}, {"-foreground", THEME.fg_green}});
            clear_buttons_[i].set_enabled(kept);
            clearing_[i] = false;
        }
        // Removes a secret typed before the save, so that it does not stay in the control and is
        // not submitted again by the next save.
        for (const tk::Entry* entry : {&webhook_url_, &webhook_secret_, &mail_password_,
                                       &escalate_url_, &escalate_secret_}) {
            entry->set("");
        }
    } catch (const std::exception& e) {
        console::print("[设置] 加载通知设置失败: {}", e.what());
    }
}

// Works in stages: parse the numbers, read the stored settings, overlay the form, check the
// fields, collect the secrets to remove, write. Each refusal returns before the write, so a
// rejected form changes nothing and keeps what was typed.
void SettingsNotifyTab::_save() {
    auto refuse = [](const std::string& text) { dialogs().show_warning("校验失败", text); };
    // `value` may be read only after `ok()` has held; that is why the three numbers are checked up
    // front and dereferenced further down.
    settings::Checked repeat = settings::check(settings::NOTIFY_REPEAT_HOURS, repeat_var_.get());
    if (!repeat.ok()) {
        refuse(repeat.refusal);
        return;
    }
    settings::Checked port = settings::check(settings::NOTIFY_MAIL_PORT, port_var_.get());
    if (!port.ok()) {
        refuse(port.refusal);
        return;
    }
    settings::Checked minutes =
        settings::check(settings::ESCALATE_AFTER_MINUTES, escalate_minutes_var_.get());
    if (!minutes.ok()) {
        refuse(minutes.refusal);
        return;
    }

    alerting::NotifySettings stored;
    try {
        // `stored` is kept unchanged beside the edited copy. A blank secret entry does not tell
        // whether a value exists, so the checks for required addresses have to ask the stored
        // settings.
        stored = alerting::read_notify_settings(get_db(), credentials_file_);
    } catch (const std::exception& e) {
        dialogs().show_error("失败", fmt::format("读取通知设置失败: {}", e.what()));
        return;
    }
    // What is kept but not on the form (the private CA) stays as stored.
    alerting::NotifySettings settings = stored;
    settings.desktop_enabled = desktop_var_.get();
    settings.repeat_hours = *repeat.value;

    alerting::WebhookSettings& webhook = settings.webhook;
    webhook.enabled = webhook_var_.get();
    // A combobox without a selection reports -1; it is raised to 0, the first format, before the
    // cast.
    webhook.format = static_cast<WebhookFormat>(std::max(0, format_box_.current()));
    webhook.url = std::string(text::trim(webhook_url_.get()));
    webhook.secret = std::string(text::trim(webhook_secret_.get()));
    // A blank entry skips this check, since it stands for the address already kept.
    if (!webhook.url.empty() && !alerting::webhook_url_allowed(webhook.url)) {
        refuse("Webhook 地址必须以 https:// 开头（http:// 仅限本机地址）");
        return;
    }
    // A blank address is acceptable only if a stored one will survive this save. With one stored
    // and no mark the form passes; after "清除" is pressed, or with none stored, it is refused
    // unless a new address is typed.
    if (webhook.enabled && webhook.url.empty() &&
        (stored.webhook.url.empty() || clearing_[webhook_url])) {
        refuse("启用 Webhook 时必须填写 Webhook 地址");
        return;
    }

    alerting::MailSettings& mail = settings.mail;
    mail.enabled = mail_var_.get();
    mail.host = std::string(text::trim(host_var_.get()));
    mail.port = static_cast<int>(*port.value);
    mail.security = static_cast<MailSecurity>(std::max(0, security_box_.current()));
    mail.user = std::string(text::trim(user_var_.get()));
    mail.password = mail_password_.get();  // a password may well begin or end with a blank
    mail.from = std::string(text::trim(from_var_.get()));
    mail.to = alerting::split_recipients(to_var_.get());
    // These fields are required only while mail is switched on, so a half-filled configuration can
    // be saved with the switch off.
    if (mail.enabled) {
        if (mail.host.empty()) {
            refuse("启用邮件时必须填写 SMTP 服务器");
            return;
        }
        if (mail.from.empty()) {
            refuse("启用邮件时必须填写发件人");
            return;
        }
        if (mail.to.empty()) {
            refuse("启用邮件时必须填写收件人");
            return;
        }
    }
    // Applies even when mail is switched off, as escalation mail goes through the same server.
    if (mail.security == MailSecurity::plain && !mail.host.empty() &&
        !alerting::plain_smtp_allowed(mail.host)) {
        refuse("不加密的 SMTP 仅限本机邮件服务器");
        return;
    }
    if (!mail.from.empty() && !looks_like_address(mail.from)) {
        refuse("发件人地址格式不正确: " + mail.from);
        return;
    }
    // Stops at the first bad recipient and names it, so a long list does not have to be searched
    // by hand.
    for (const std::string& to : mail.to) {
        if (!looks_like_address(to)) {
            refuse("收件人地址格式不正确: " + to);
            return;
        }
    }

    alerting::EscalationSettings& escalation = settings.escalation;
    // The clamp turns a missing selection, -1, into 0 and keeps the index within the three levels
    // before the array is read.
    escalation.level = kLevels[static_cast<std::size_t>(
        std::clamp(escalate_level_box_.current(), 0, static_cast<int>(kLevels.size()) - 1))];
    escalation.after_minutes = static_cast<int>(*minutes.value);
    escalation.mail_to = alerting::split_recipients(escalate_to_var_.get());
    escalation.webhook.enabled = escalate_webhook_var_.get();
    escalation.webhook.format =
        static_cast<WebhookFormat>(std::max(0, escalate_format_box_.current()));
    escalation.webhook.url = std::string(text::trim(escalate_url_.get()));
    escalation.webhook.secret = std::string(text::trim(escalate_secret_.get()));
    if (!escalation.webhook.url.empty() && !alerting::webhook_url_allowed(escalation.webhook.url)) {
        refuse("升级 Webhook 地址必须以 https:// 开头（http:// 仅限本机地址）");
        return;
    }
    // Same rule as for the first webhook, tested against the escalation's own stored address and
    // clear mark.
    if (escalation.webhook.enabled && escalation.webhook.url.empty() &&
        (stored.escalation.webhook.url.empty() || clearing_[escalate_webhook_url])) {
        refuse("启用升级 Webhook 时必须填写升级 Webhook 地址");
        return;
    }
    for (const std::string& to : escalation.mail_to) {
        if (!looks_like_address(to)) {
            refuse("升级收件人地址格式不正确: " + to);
            return;
        }
    }
    // Tests the host and the sender, not the mail switch: escalation recipients may be set while
    // ordinary mail is off, but they still need a server to go through.
    if (!escalation.mail_to.empty() && (mail.host.empty() || mail.from.empty())) {
        refuse("填写升级收件人时必须填写 SMTP 服务器和发件人");
        return;
    }

    // A secret marked "清除" and not typed again is removed.
    const std::pair<const char*, const std::string*> typed[] = {
        {alerting::SECRET_WEBHOOK_URL, &webhook.url},
        {alerting::SECRET_WEBHOOK_SECRET, &webhook.secret},
        {alerting::SECRET_MAIL_PASSWORD, &mail.password},
        {alerting::SECRET_ESCALATE_WEBHOOK_URL, &escalation.webhook.url},
        {alerting::SECRET_ESCALATE_WEBHOOK_SECRET, &escalation.webhook.secret}};
    // Names for the log, in the order of `Secret`; they stand in for the values, which must not
    // appear there.
    constexpr std::array<std::string_view, kSecrets> kSecretNames{
        "Webhook 地址", "签名密钥", "邮件密码", "升级 Webhook 地址", "升级签名密钥"};
    std::vector<std::string> cleared;
    std::string cleared_names;
    for (std::size_t i = 0; i < std::size(typed); ++i) {
        // Skips a secret that is not marked, or that was marked and then typed anew. With the
        // webhook address and the mail password both marked and a new password entered, only the
        // address lands in `cleared`, and the new password is stored as usual.
        if (!clearing_[i] || !typed[i].second->empty()) continue;
        cleared.emplace_back(typed[i].first);
        cleared_names += fmt::format("{}{}", cleared_names.empty() ? "" : "、", kSecretNames[i]);
    }

    std::string error;
    bool written = false;
    try {
        // Failure arrives in two ways, a false result with `error` filled in or an exception; both
        // end in the one branch below.
        written = alerting::write_notify_settings(get_db(), credentials_file_, settings, error,
                                                  cleared);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!written) {
        // Takes away the success note of an earlier save. The form is not reloaded here, so typed
        // secrets and clear marks remain for another attempt.
        status_text_.set_text("");
        dialogs().show_error("失败", "保存通知设置失败: " + error);
        return;
    }
    // The log names the switches and the format, never an address or a secret.
    get_logger().log_operation(
        "配置",
        fmt::format("保存通知设置：桌面通知 {}，Webhook {}（{}），邮件 {}，重复提醒 {} 小时{}{}",
                    on_off(settings.desktop_enabled), on_off(webhook.enabled),
                    FORMAT_NAMES[static_cast<std::size_t>(webhook.format)], on_off(mail.enabled),
                    text::format_real(settings.repeat_hours),
                    escalation.mail_to.empty() && !escalation.webhook.enabled
                        ? std::string()
                        : fmt::format("，升级 {} 级 {} 分钟（升级邮件 {} 人，升级 Webhook {}）",
                                      escalation.level, escalation.after_minutes,
                                      escalation.mail_to.size(),
                                      on_off(escalation.webhook.enabled)),
                    cleared_names.empty() ? "" : "，清除 " + cleared_names),
        kOperator);
    // Has to come after the removal list was built and written, because it resets the clear marks
    // and empties the secret entries.
    _load();
    status_text_.set_text("✅ 通知设置已保存");
    // A channel switched off drops what waits for it now, not at its next turn.
    alerting::get_notifier().poke();
    dialogs().show_info("成功", "通知设置已保存并生效");
}

// ---- Test messages and deliveries --------------------------------------------------------

void SettingsNotifyTab::_send_test(ChannelKind channel) {
    std::size_t index = index_of(channel);
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto outcome = std::make_shared<alerting::SendOutcome>();
    // The work captures only the outcome and the channel, not the tab, so the worker thread cannot
    // touch a widget; everything that does is in the done function.
    bool started = test_tasks_[index].start(
        [outcome, channel](const BackgroundTask::Run&) {
            *outcome = alerting::get_notifier().send_test(channel);
        },
        [this, outcome, index](const BackgroundTask::Outcome& run) {
            test_buttons_[index].set_enabled(true);
            // A cancelled run has no result to show, so the label and the list are left alone.
            if (run.cancelled) return;
            // Success needs both: the task finished without an error of its own, and the notifier
            // reported the message as sent. The task's error takes precedence in the text, since
            // the outcome may then never have been filled in.
            bool ok = outcome->ok && !run.error;
            std::string why = run.error ? *run.error : outcome->error;
            test_labels_[index].configure(
                {{"-text", ok ? std::string("✅ 测试消息已发送") : "❌ 发送失败: " + why},
                 {"-foreground", ok ? THEME.fg_green : THEME.fg_red}});
            // Shows the attempt in the list at once instead of at the next timer tick.
            _load_deliveries();
        });
    // When the task did not start, the button and the label keep their state, so no "sending" text
    // is left that nothing would replace.
    if (!started) return;
    test_buttons_[index].set_enabled(false);
    test_labels_[index].configure(
        {{"-text", "正在发送（按已保存的设置）…"}, {"-foreground", THEME.fg_gray}});
}

void SettingsNotifyTab::_load_deliveries() {
    std::string waiting;
    for (const alerting::ChannelBacklog& backlog : alerting::get_notifier().waiting()) {
        // The second receivers are named only when something waits for them.
        if (alerting::is_escalation(backlog.channel) && backlog.pending + backlog.retrying == 0) {
            continue;
        }
        // Pending and retrying are separate counts and are added: 2 pending and 1 retrying give "3
        // 条（1 条等待重试）". An ordinary channel is listed even at 0, and the prefix appears only before
        // the first one.
        waiting += fmt::format("{}{} {} 条", waiting.empty() ? "待发送：" : "，",
                               alerting::channel_name(backlog.channel),
                               backlog.pending + backlog.retrying);
        if (backlog.retrying > 0) waiting += fmt::format("（{} 条等待重试）", backlog.retrying);
    }
    waiting_text_.set_text(waiting);
    std::vector<alerting::Delivery> deliveries = alerting::get_notifier().deliveries();
    std::vector<std::vector<std::string>> rows;
    rows.reserve(deliveries.size());
    for (const alerting::Delivery& delivery : deliveries) {
        rows.push_back({delivery.time, delivery.channel, delivery.subject, delivery.outcome});
    }
    // Rewritten only when something changed, so that the selection and the scroll stay.
    std::vector<std::vector<std::string>> shown;
    // The comparison uses the texts now in the tree, so no second copy of the last list has to be
    // kept in step.
    for (const tk::TreeRow& row : deliveries_.rows()) shown.push_back(row.values);
    if (shown == rows) return;
    deliveries_.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> tags;
        if (!deliveries[i].ok) tags.emplace_back("failed");
        deliveries_.insert(rows[i], tags);
    }
}

void SettingsNotifyTab::_schedule_deliveries() {
    deliveries_timer_ = tk::after(kDeliveriesEveryMs, [this] {
        // The timer has fired and its id is spent; zeroing it keeps the member from naming an old
        // timer until the next one is armed.
        deliveries_timer_ = 0;
        // Hidden tabs skip the read, but the timer is armed again regardless, so the list resumes
        // by itself within one interval of the tab being shown.
        if (tab_.is_mapped()) _load_deliveries();
        _schedule_deliveries();
    });
}

}  // namespace nimbrel::ui
