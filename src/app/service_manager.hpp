// Telling the service manager (systemd) how the collector is: READY=1 once it collects,
// STOPPING=1 when it begins to stop, WATCHDOG=1 after every finished cycle, so that a cycle
// that hangs is ended and restarted by the manager. The notification protocol itself: one
// datagram to the Unix socket named by $NOTIFY_SOCKET (a leading "@" names an abstract one);
// without the variable nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/collection/observer.hpp"

namespace nimbrel::app {

// Sends `state` (lines "KEY=value") to $NOTIFY_SOCKET. False when there is no socket or the
// datagram could not be sent. Any thread.
bool notify_service_manager(std::string_view state);

// The watchdog's time in microseconds when the manager asked for one ($WATCHDOG_USEC, for
// this process by $WATCHDOG_PID when set); 0 otherwise.
std::uint64_t watchdog_usec_from_environment();

// WATCHDOG=1 after each finished cycle. The manager's watchdog time must cover an interval
// and a cycle: when the interval in force needs more than the unit gave, it asks for
// WATCHDOG_USEC twice the interval plus a minute (the cycle's own budget stays far below).
class WatchdogObserver : public collection::CycleObserver {
  public:
    // `interval` gives the collection interval in force, in seconds; `base_usec` is the
    // manager's watchdog time (0: none, and only WATCHDOG=1 is sent).
    WatchdogObserver(std::function<double()> interval, std::uint64_t base_usec);

    // From now on each cycle pings: after READY=1, which the manager wants first. Any thread.
    void arm() { armed_.store(true); }

    void cycle_finished(const collection::CycleResult& cycle) override;
    // The ping of a cycle, for a collector alive with its collection stopped. Any thread.
    void alive();

    // The watchdog time asked for so far (tests).
    std::uint64_t asked_usec() const { return asked_usec_.load(); }

    // The watchdog time an interval of `interval_seconds` needs with a manager's `base_usec`.
    static std::uint64_t needed_usec(double interval_seconds, std::uint64_t base_usec);

  private:
    std::function<double()> interval_;
    const std::uint64_t base_usec_;
    std::atomic<std::uint64_t> asked_usec_;
    std::atomic<bool> armed_{false};
};

}  // namespace nimbrel::app
