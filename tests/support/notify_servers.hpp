// Real servers on loopback for the notifier's tests, each started by its object and stopped
// (and waited for) with it: an HTTP receiver that checks the chat robots' payloads and
// signatures, an SMTP server (aiosmtpd) with STARTTLS, SMTPS and login, and a private session
// bus with python3-dbusmock's notification daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_base.hpp"

namespace nimbrel::testing {

// A TCP port on 127.0.0.1 that nothing listens on now.
std::uint16_t free_tcp_port();

class HttpReceiver {
  public:
    struct Options {
        int status = 0;      // answer every request with this HTTP status (0: 200)
        std::string secret;  // check DingTalk's and Feishu's signatures with it
        bool hold = false;   // requests wait until release()
        bool echo = false;   // the answer's body repeats the request line (path and query)
    };
    explicit HttpReceiver(Options options);
    HttpReceiver() : HttpReceiver(Options{}) {}
    ~HttpReceiver();

    // "http://127.0.0.1:{port}/hook/{robot}": the robot's checks run for "dingtalk",
    // "wecom" and "feishu".
    std::string url(const std::string& robot) const;
    // Every request received so far: {path, query, body, valid}.
    std::vector<nlohmann::json> requests() const;
    // True once `count` requests arrived within `deadline`.
    bool wait_for_requests(std::size_t count, std::chrono::seconds deadline) const;
    void release();

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

class MailSink {
  public:
    struct Options {
        std::string mode = "starttls";  // "plain", "starttls", "smtps"
        std::string user;               // with a password: login required
        std::string password;
    };
    explicit MailSink(Options options);
    MailSink() : MailSink(Options{}) {}

    std::uint16_t port() const { return port_; }
    // The server's self-signed certificate (for 127.0.0.1), as a private CA.
    std::string ca_file() const { return dir_.file("cert.pem"); }
    // Every mail accepted so far: {from, to[], content, login}.
    std::vector<nlohmann::json> mails() const;
    bool wait_for_mails(std::size_t count, std::chrono::seconds deadline) const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// A private session bus with the notification daemon of python3-dbusmock on it; the process's
// DBUS_SESSION_BUS_ADDRESS points at it while the object lives.
class NotificationBus {
  public:
    NotificationBus();
    ~NotificationBus();

    bool running() const { return service_ != nullptr; }
    // Stops the notification daemon (the bus stays): "no service runs".
    void stop_service();
    // The daemon's log of method calls (Notify with its arguments).
    std::string calls() const;

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> service_;
    std::string previous_address_;
    bool had_address_ = false;
};

}  // namespace nimbrel::testing
