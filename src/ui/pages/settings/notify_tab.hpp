// The settings page's tab " 通知设置 ": the notifier's channels (desktop, webhook, mail), the
// repeat interval and the escalation (level, minutes, the second receivers: mail addresses and
// a second webhook) as core/alerting/notify_settings stores them, a test message per channel,
// and the notifier's last deliveries.
//
// Secrets (the webhooks' addresses with their tokens, the signing secrets, the SMTP password) are typed
// into entries that show bullets; they are never filled back in: an empty entry keeps what is
// stored, and "已保存" beside it says something is. "清除" beside a kept one removes it at the
// next save ("保存后清除" says so until then; something typed in its place wins). They go to the
// credentials file only.
// A test message is sent through the saved settings on a background task (it may take the
// send's 5 s limit); its outcome shows beside the channel's button. The deliveries list is
// read again every few seconds while the tab is on screen. Tk thread only, except the tasks'
// work.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "core/alerting/notify_settings.hpp"
#include "core/settings/settings.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/pages/settings/settings_tab.hpp"

namespace nimbrel::ui {

class SettingsNotifyTab : public SettingsTab {
  public:
    static const std::array<tk::Column, 4> DELIVERY_COLUMNS;
    // The webhook formats as the combobox shows them, in WebhookFormat order.
    static const std::array<std::string_view, 4> FORMAT_NAMES;

    // Adds the tab to `notebook` and loads the stored settings. `credentials_file`: where the
    // secrets live (empty: the data directory's credentials.json).
    explicit SettingsNotifyTab(const tk::Notebook& notebook,
                               std::filesystem::path credentials_file = {});
    // Cancels and joins the test sends and stops the deliveries' timer.
    ~SettingsNotifyTab() override;

    // Reads the stored settings into the controls; the secret entries stay empty.
    void _load();
    // Checks the form ("校验失败" names the field, nothing is written), then stores it.
    void _save();
    // Sends a test message through `channel` off the Tk thread and shows the outcome.
    void _send_test(alerting::ChannelKind channel);
    // Fills the deliveries list from the notifier.
    void _load_deliveries();

    // Tests.
    const tk::Frame& frame() const { return tab_; }
    // Its pages: " 通知渠道 ", " 升级通知 ", " 发送记录 ".
    const tk::Notebook& sections() const { return sections_; }
    bool testing(alerting::ChannelKind channel) const {
        return test_tasks_[static_cast<std::size_t>(channel)].running();
    }
    std::string test_outcome(alerting::ChannelKind channel) const {
        return test_labels_[static_cast<std::size_t>(channel)].text();
    }

  private:
    // The secrets in the form, in this order.
    enum Secret : std::size_t {
        webhook_url,
        webhook_secret,
        mail_password,
        escalate_webhook_url,
        escalate_webhook_secret,
        kSecrets
    };
    static constexpr std::size_t kChannels = std::size(alerting::ALL_CHANNELS);
    // A secret entry (bullets) with its "清除" button and its "已保存" mark, in a form row.
    tk::Entry _secret_entry(const tk::Frame& row, Secret secret, int width);
    // Marks `secret` to be removed at the next save.
    void _clear_secret(Secret secret);
    // The "发送测试消息" button and its outcome label, under a channel's box.
    void _test_row(const tk::Widget& parent, alerting::ChannelKind channel);
    void _schedule_deliveries();

    std::filesystem::path credentials_file_;

    // All fields belong to the Tk thread.
    tk::Frame tab_;
    tk::Notebook sections_;
    tk::BoolVar desktop_var_{false};
    tk::BoolVar webhook_var_{false};
    tk::Combobox format_box_;
    tk::Entry webhook_url_;
    tk::Entry webhook_secret_;
    tk::BoolVar mail_var_{false};
    tk::StringVar host_var_;
    tk::StringVar port_var_{settings::default_text(settings::NOTIFY_MAIL_PORT)};
    tk::Combobox security_box_;
    tk::StringVar user_var_;
    tk::Entry mail_password_;
    tk::Combobox escalate_level_box_;
    tk::StringVar escalate_minutes_var_{settings::default_text(settings::ESCALATE_AFTER_MINUTES)};
    tk::StringVar escalate_to_var_;
    tk::BoolVar escalate_webhook_var_{false};
    tk::Combobox escalate_format_box_;
    tk::Entry escalate_url_;
    tk::Entry escalate_secret_;
    std::array<tk::Label, kSecrets> saved_marks_;     // by Secret: "已保存" / "保存后清除" / ""
    std::array<tk::Button, kSecrets> clear_buttons_;  // by Secret
    std::array<bool, kSecrets> clearing_{};           // by Secret: removed at the next save
    tk::StringVar from_var_;
    tk::StringVar to_var_;
    tk::StringVar repeat_var_{settings::default_text(settings::NOTIFY_REPEAT_HOURS)};
    tk::Label status_text_;
    tk::Label waiting_text_;  // what waits per channel
    tk::Treeview deliveries_;

    std::array<tk::Button, kChannels> test_buttons_;
    std::array<tk::Label, kChannels> test_labels_;
    std::array<BackgroundTask, kChannels> test_tasks_;
    tk::TimerId deliveries_timer_ = 0;
};

}  // namespace nimbrel::ui
