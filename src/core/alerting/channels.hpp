// The three ways out: the desktop's notification service (libnotify over D-Bus), a webhook
// (generic JSON, or the DingTalk, WeCom and Feishu robots), and mail through an SMTP server.
// Every network send goes through libcurl with TLS verified (never switched off) and a 5 s
// limit; plain http:// and plain SMTP are taken only for a server on this machine.
//
// Errors are the service's own text where it gives one ("sign not match", "550 ...") and
// never hold a secret: the address (whole, and its login, query values and token-like path
// segments wherever they appear), the signing secret and the password are masked out.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "core/alerting/notice.hpp"
#include "core/alerting/notify_settings.hpp"

namespace nimbrel::alerting {

inline constexpr std::chrono::seconds SEND_TIMEOUT{5};

struct SendOutcome {
    bool ok = false;
    std::string error;  // empty when ok
};

// Sends `message` to the webhook. Blocks for at most SEND_TIMEOUT; a send under way gives up
// soon after `cancel` (when given) turns true. Any thread.
SendOutcome send_webhook(const WebhookSettings& settings, const Message& message,
                         const std::atomic<bool>* cancel = nullptr);

// Sends `message` to every recipient. Blocks for at most SEND_TIMEOUT; `cancel` as above.
// Any thread.
SendOutcome send_mail(const MailSettings& settings, const Message& message,
                      const std::atomic<bool>* cancel = nullptr);

// The desktop's notification service. One object per thread that shows notices; libnotify
// keeps one connection for the process, so only one such object may exist at a time.
class DesktopNotifier {
  public:
    // Gives the calling thread a main context of its own (the service's signals are
    // dispatched there after each send, not piled up in the process's default one).
    DesktopNotifier();
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Shows `message` with an urgency by its level (紧急: critical, 严重: normal, otherwise
    // low). Fails when no notification service answers on the session bus, and without
    // connecting when no session bus is named (none is ever started for it); the next send
    // connects again.
    SendOutcome send(const Message& message);

  private:
    void* context_ = nullptr;  // GMainContext*, this thread's default while the object lives
    bool initialised_ = false;
};

// The robots' signatures, as their services check them.
// DingTalk: base64(HMAC-SHA256(key = secret, timestamp_ms + "\n" + secret)), URL-encoded.
std::string dingtalk_signature(long long timestamp_ms, const std::string& secret);
// Feishu: base64(HMAC-SHA256(key = timestamp_s + "\n" + secret, empty message)).
std::string feishu_signature(long long timestamp_s, const std::string& secret);

// The payload posted for `message` (the body only; DingTalk's signature goes in the address).
std::string webhook_payload(WebhookFormat format, const Message& message,
                            const std::string& secret, long long now_ms);

// True for https:// addresses and for http:// to this machine, as libcurl reads the address:
// its host a literal 127.0.0.0/8 or ::1, or "localhost" (a login before the host or a name
// that only begins with "127." is not).
bool webhook_url_allowed(const std::string& url);

// True when plain SMTP may go to `host` (the form's server name): the same rule.
bool plain_smtp_allowed(const std::string& host);

}  // namespace nimbrel::alerting
