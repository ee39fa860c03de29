// Tells the operator what the patrol raised and cleared, on a thread of its own: the
// collection thread hands each cycle's events over and never waits on the network.
//
// One pipeline per cycle's events: the devices are looked up, the message written (more
// than DIGEST_ABOVE raises in one cycle become one digest), and one copy queued per enabled
// channel. Each channel sends at most PER_MINUTE messages a minute (the chat robots' own
// limit); the rest wait their turn. A failed send is tried again after each of the retry
// delays, then dropped with a system log line; the desktop is not retried (no notification
// service: one console line, the other channels go on). A raised fault still "未处理" is
// told again every notify_repeat_hours. The last 200 deliveries are kept in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/alerting/channels.hpp"
#include "core/alerting/notice.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/alerting/patrol.hpp"

namespace nimbrel::alerting {

// One send, as the list of deliveries shows it. Never holds a secret.
struct Delivery {
    std::string time;     // local time, "%Y-%m-%d %H:%M:%S"
    std::string channel;  // channel_name()
    std::string subject;
    std::string outcome;  // "成功", or "失败…: {the service's error}"
    bool ok = false;
};

struct NotifierOptions {
    // The waits before each new try of a failed send; their number is the number of retries.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(10),
                                                        std::chrono::seconds(30),
                                                        std::chrono::seconds(90)};
    int per_minute = 20;            // messages a minute per channel
    std::size_t digest_above = 10;  // raises in one cycle beyond which one digest goes out
    // The clock the rate limit, the retries and the repeats go by (tests move it by hand,
    // then call poke()); empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class Notifier {
  public:
    static constexpr std::size_t DELIVERIES_KEPT = 200;

    // Sends through the channels configured in the shared database's system_config and in
    // `credentials_file` (empty: the data directory's credentials.json), read afresh for
    // every send.
    explicit Notifier(std::filesystem::path credentials_file = {}, NotifierOptions options = {});
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues one cycle's events and returns at once (starting the thread when it is not
    // running). Any thread; the collection thread's listener.
    void notify(const std::vector<PatrolEvent>& events);

    // Sends a test message through `channel` now (ahead of the queue and outside the rate
    // limit) and returns the outcome, with the service's own error text on failure. Blocks
    // until it is sent: never call it on the Tk thread. Any other thread.
    SendOutcome send_test(ChannelKind channel);

    // The last DELIVERIES_KEPT deliveries, newest first. Any thread.
    std::vector<Delivery> deliveries() const;

    // Drops what waits, gives up a send under way and joins the thread (the database is
    // about to close or be replaced); a test waiting in send_test gets a failure. A later
    // notify starts again. Any thread but the notifier's.
    void stop();

    // Tests: the clock has moved; look again at what is due.
    void poke();
    // Tests: blocks until nothing handed over waits, nothing queued may be sent now, and no
    // failed send waits for its next try (what waits for the rate limit or a repeat may).
    void wait_idle();

  private:
    struct Outgoing {
        Message message;
        int failures = 0;
        std::chrono::steady_clock::time_point not_before;
    };
    struct TestRequest {
        ChannelKind channel;
        std::promise<SendOutcome> outcome;
    };
    struct Firing {
        FaultNotice notice;
        std::optional<std::int64_t> fault_id;
        std::chrono::steady_clock::time_point told;
    };
    using FaultKey = std::pair<std::int64_t, std::string>;  // device, fault type
    static constexpr std::size_t kChannels = 3;

    std::chrono::steady_clock::time_point _now() const;
    NotifySettings _settings() const;
    void _start_locked();
    void _run();
    // Writes the messages of one cycle's events and queues them. Notifier thread, unlocked.
    void _take(const std::vector<PatrolEvent>& events, const std::string& time);
    // Queues a repeat of every firing fault told longer ago than the repeat interval and
    // still "未处理". Notifier thread, unlocked.
    void _repeat();
    // The index of a channel with a message that may go now and that message's position.
    std::optional<std::pair<std::size_t, std::size_t>> _ready_locked(
        std::chrono::steady_clock::time_point now);
    // When something queued may go next (nothing: only a new event wakes the thread).
    std::optional<std::chrono::steady_clock::time_point> _next_due_locked() const;
    SendOutcome _send(ChannelKind channel, const Message& message, DesktopNotifier& desktop,
                      bool& channel_enabled);
    void _record_locked(ChannelKind channel, const std::string& subject, bool ok,
                        const std::string& outcome);

    // Constant after construction.
    const std::filesystem::path credentials_file_;
    const NotifierOptions options_;

    std::atomic<bool> cancel_{false};  // a send under way gives up (stop)

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::deque<std::pair<std::vector<PatrolEvent>, std::string>> incoming_;  // events, time
    std::deque<TestRequest> tests_;
    std::deque<Outgoing> outbox_[kChannels];
    std::deque<std::chrono::steady_clock::time_point> sent_[kChannels];  // within the minute
    std::map<FaultKey, Firing> firing_;
    std::chrono::steady_clock::time_point next_repeat_check_{};
    std::deque<Delivery> deliveries_;  // newest first
    bool stopping_ = false;
    bool wake_ = false;   // something was handed over or the clock moved: look again
    bool quiet_ = false;  // the thread waits, and no queued message waits for a retry
    std::thread thread_;

    // Notifier thread only.
    bool desktop_warned_ = false;  // the console line for a missing service was written
};

// The application's notifier, created on first use. Any thread.
Notifier& get_notifier();
// Stops and destroys it (before the database closes); a later get_notifier() makes a new one.
void shutdown_notifier();

}  // namespace nimbrel::alerting
