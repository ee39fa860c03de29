/*
 * Sends state messages to the service manager's socket and keeps its watchdog fed. Each
 * notification opens and closes its own socket, so calls share nothing. The observer builds on
 * that: it drops pings until it is armed, then on each one first adjusts the watchdog time when
 * the interval calls for it.
 */
#include "app/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace nimbrel::app {
namespace {

// Accepts digits only, to the end of the text: "30s" stops at the "s" and gives nothing, as do a
// sign, a space or a value beyond 64 bits. The callers treat that like an unset variable.
std::optional<std::uint64_t> unsigned_from(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || at != end) return std::nullopt;
    return value;
}

}  // namespace

bool notify_service_manager(std::string_view state) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || socket_name[0] == '\0') return false;
    std::string name = socket_name;
    // Only a socket path or an abstract name; anything else (vsock:...) is not ours to reach.
    if (name[0] != '/' && name[0] != '@') return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length matters for an abstract name, where trailing zeros would count as part of it:
    // "@abc" is passed as exactly 4 bytes.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '/') length += 1;  // the terminating zero of a path

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

std::uint64_t watchdog_usec_from_environment() {
    auto usec = unsigned_from(std::getenv("WATCHDOG_USEC"));
    if (!usec || *usec == 0) return 0;
    // Set for another process (a child the service started): not ours.
    if (auto pid = unsigned_from(std::getenv("WATCHDOG_PID"));
        pid && *pid != static_cast<std::uint64_t>(::getpid())) {
        return 0;
    }
    return *usec;
}

WatchdogObserver::WatchdogObserver(std::function<double()> interval, std::uint64_t base_usec)
    : interval_(std::move(interval)), base_usec_(base_usec), asked_usec_(base_usec) {}

std::uint64_t WatchdogObserver::needed_usec(double interval_seconds, std::uint64_t base_usec) {
    // Without a watchdog none is introduced, and an infinite or NaN interval cannot be converted
    // to an integer.
    if (base_usec == 0 || !std::isfinite(interval_seconds)) return base_usec;
    // An interval of 60 s needs (2 * 60 + 60) = 180 s: a base of 90 s is raised to that, one of
    // 300 s stays. A negative interval counts as 0.
    const double wanted = (2.0 * std::max(interval_seconds, 0.0) + 60.0) * 1e6;
    return std::max(base_usec, static_cast<std::uint64_t>(wanted));
}

void WatchdogObserver::cycle_finished(const collection::CycleResult&) {
    alive();
}

void WatchdogObserver::alive() {
    if (!armed_.load()) return;
    if (base_usec_ != 0) {
        const std::uint64_t needed = needed_usec(interval_ ? interval_() : 0.0, base_usec_);
        // Compared with the last time asked for, so the message goes out once per change, also
        // when a shorter interval brings the need back down.
        if (needed != asked_usec_.load()) {
            // Said before the ping, so that the ping is counted against the new time.
            notify_service_manager("WATCHDOG_USEC=" + std::to_string(needed));
            asked_usec_.store(needed);
        }
    }
    notify_service_manager("WATCHDOG=1");
}

}  // namespace nimbrel::app
