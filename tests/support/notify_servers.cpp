#include "support/notify_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace nimbrel::testing {
namespace {

const std::string kPython = "/usr/bin/python3";  // Debian's, where aiosmtpd and dbusmock are

std::string support_file(const std::string& name) {
    return std::string(NIMBREL_SOURCE_DIR) + "/tests/support/" + name;
}

// A file that cannot be opened gives an empty string, so a log not yet created reads as having no
// entries.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tests the predicate before the clock, so it is tried at least once even with a deadline of zero,
// then about every 20 ms.
template <typename Predicate>
bool wait_until(Predicate holds, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// The address is zeroed, and binding to port 0 makes the kernel pick a free one, which getsockname
// reads back. The socket is closed again so that a child can bind the port itself.
std::uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

HttpReceiver::HttpReceiver(Options options) {
    std::vector<std::string> args = {support_file("http_receiver.py"), dir_.file("requests.log")};
    // Status 0 and an empty secret mean "not set": the flag is left out.
    if (options.status != 0) args.insert(args.end(), {"--status", std::to_string(options.status)});
    if (!options.secret.empty()) args.insert(args.end(), {"--secret", options.secret});
    if (options.echo) args.emplace_back("--echo");
    if (options.hold) {
        // Created before the child starts, so the file is there from its first request on;
        // release() removes it.
        std::ofstream(dir_.file("hold")) << "hold\n";
        args.insert(args.end(), {"--hold", dir_.file("hold")});
    }
    process_ = std::make_unique<ChildProcess>(kPython, dir_.path().string(),
                                              std::map<std::string, std::optional<std::string>>{},
                                              args);
    // Waits for the end of the line and not just for "PORT", so that the number is complete when
    // it is parsed: "PORT 40123" sets port_ to 40123.
    if (!process_->wait_for_output("\n", SERVER_START_DEADLINE)) {
        ADD_FAILURE() << "HTTP receiver did not start: " << process_->output();
        return;
    }
    std::sscanf(process_->output().c_str(), "PORT %d", &port_);
}

HttpReceiver::~HttpReceiver() {
    // Runs while the child still exists, since process_ is destroyed only after this body.
    release();
}

std::string HttpReceiver::url(const std::string& robot) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hook/" + robot;
}

std::vector<nlohmann::json> HttpReceiver::requests() const {
    std::vector<nlohmann::json> requests;
    std::istringstream lines(read_file(dir_.path() / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        // One JSON document per line; parse throws on a line that is not valid JSON.
        if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
    }
    return requests;
}

bool HttpReceiver::wait_for_requests(std::size_t count, std::chrono::seconds deadline) const {
    return wait_until([&] { return requests().size() >= count; }, deadline);
}

// Ignoring the error makes a second call harmless, such as the destructor's after a test has
// already released.
void HttpReceiver::release() {
    std::error_code ignored;
    std::filesystem::remove(dir_.path() / "hold", ignored);
}

MailSink::MailSink(Options options) {
    port_ = free_tcp_port();
    std::filesystem::create_directories(dir_.path() / "mail");
    std::vector<std::string> args = {support_file("mail_sink.py"), std::to_string(port_),
                                     (dir_.path() / "mail").string(), options.mode};
    if (options.mode != "plain") {
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            dir_.file("key.pem") + "' -out '" + dir_.file("cert.pem") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "openssl could not make a cert";
        args.insert(args.end(), {dir_.file("cert.pem"), dir_.file("key.pem")});
    }
    // These are positional arguments, so they must stay after the certificate and key.
    if (!options.user.empty()) args.insert(args.end(), {options.user, options.password});
    process_ = std::make_unique<ChildProcess>(kPython, dir_.path().string(),
                                              std::map<std::string, std::optional<std::string>>{},
                                              args);
    if (!process_->wait_for_output("READY", SERVER_START_DEADLINE)) {
        ADD_FAILURE() << "SMTP sink did not start: " << process_->output();
    }
}

std::vector<nlohmann::json> MailSink::mails() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "mail")) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // directory_iterator has no fixed order. The sort is by name as text, so "10.json" would come
    // before "2.json".
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> mails;
    for (const auto& file : files) mails.push_back(nlohmann::json::parse(read_file(file)));
    return mails;
}

bool MailSink::wait_for_mails(std::size_t count, std::chrono::seconds deadline) const {
    return wait_until([&] { return mails().size() >= count; }, deadline);
}

// Starts the bus first, because the mock daemon needs its address. The caller's own address is
// remembered, as this process is pointed at the private bus until the destructor runs.
NotificationBus::NotificationBus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        had_address_ = true;
        previous_address_ = address;
    }
    std::string listen = "--address=unix:path=" + dir_.file("bus");
    bus_ = std::make_unique<ChildProcess>(
        "dbus-daemon", dir_.path().string(), std::map<std::string, std::optional<std::string>>{},
        std::vector<std::string>{"--session", "--nofork", "--print-address=1", listen});
    if (!bus_->wait_for_output("\n", SERVER_START_DEADLINE)) {
        ADD_FAILURE() << "dbus-daemon did not start: " << bus_->output();
        return;
    }
    // Only the first line is the address; its newline must not get into the variable.
    std::string address = bus_->output().substr(0, bus_->output().find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    service_ = std::make_unique<ChildProcess>(
        kPython, dir_.path().string(),
        std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", address}},
        std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon", "-l",
                                 dir_.file("calls.log")});
    // Asks the bus whether the notification name has an owner. The pipeline's exit status is that
    // of grep, so it is 0 only once the daemon has claimed the name.
    std::string probe =
        "DBUS_SESSION_BUS_ADDRESS='" + address +
        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null "
        "| grep -q 'boolean true'";
    if (!wait_until([&] { return std::system(probe.c_str()) == 0; }, std::chrono::seconds(15))) {
        ADD_FAILURE() << "notification daemon did not start: " << service_->output();
        service_.reset();
    }
}

// Stops the daemon before the bus it is connected to. had_address_ tells a variable that was unset
// from one that was empty, so each is restored as it was.
NotificationBus::~NotificationBus() {
    service_.reset();
    bus_.reset();
    if (had_address_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

// The bus stays up and the variable still points to it, which leaves a session without a
// notification daemon.
void NotificationBus::stop_service() {
    service_.reset();
}

std::string NotificationBus::calls() const {
    return read_file(dir_.path() / "calls.log");
}

}  // namespace nimbrel::testing
