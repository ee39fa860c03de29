// Tells the operator what the patrol raised, cleared and still holds: the patrol's cycle
// writes the messages into the outbox (outbox.hpp) and this sends them, one worker thread per
// channel, so a channel that hangs (each try may take up to the 5 s limit) never delays another.
// The escalation's second receivers (a second webhook, the escalation mail through the mail
// channel's server) are channels of their own, with their own workers and rows.
//
// A worker sends its channel's waiting rows best first (raises, then recoveries, then
// reminders; 紧急 before 严重 before 一般), at most PER_MINUTE a minute (the chat robots' own
// limit; only what the channel itself tried counts). A failed send is tried again after each
// of the retry delays, then dropped with a system log line; the desktop is not retried (no
// notification service: one console line, the other channels go on). A channel switched off
// drops what waits for it. A stop leaves what is unsent in the outbox; start() sends it. A
// digest longer than a channel takes is cut to it ("另有 N 条"). The last 200 deliveries are
// kept in memory.
#pragma once

#include <array>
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
    int per_minute = 20;  // messages a minute per channel
    // The clock the rate limit and the retries go by (tests move it by hand, then call
    // poke()); empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What waits on one channel, as the list of deliveries shows it.
struct ChannelBacklog {
    ChannelKind channel = ChannelKind::desktop;
    std::size_t pending = 0;   // not tried yet
    std::size_t retrying = 0;  // failed, to be tried again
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

    // Starts the channels' workers when they are not running: what the outbox holds goes out.
    // Any thread.
    void start();

    // The patrol has queued the messages of `events` in the outbox: look at it now (starting
    // the workers when they are not running). Returns at once. Any thread; the collection
    // thread's listener.
    void notify(const std::vector<PatrolEvent>& events);

    // Sends a test message through `channel` now (ahead of the queue and outside the rate
    // limit, not through the outbox) and returns the outcome, with the service's own error
    // text on failure. Blocks until it is sent: never call it on the Tk thread. Any other
    // thread.
    SendOutcome send_test(ChannelKind channel);

    // The last DELIVERIES_KEPT deliveries, newest first. Any thread.
    std::vector<Delivery> deliveries() const;
    // What waits per channel, as the workers last counted it (none counted before they
    // start). Any thread.
    std::vector<ChannelBacklog> waiting() const;

    // Gives up the sends under way and joins the workers (the database is about to close or
    // be replaced); what is unsent stays in the outbox for the next start; a test waiting in
    // send_test gets a failure. A later start or notify starts again. Any thread but the
    // workers'.
    void stop();

    // Tests: the clock has moved; look again at what is due.
    void poke();
    // Tests: blocks until no test waits, nothing queued may be sent now, and no failed send
    // waits for its next try (what waits for the rate limit may).
    void wait_idle();

  private:
    struct TestRequest {
        std::promise<SendOutcome> outcome;
    };
    static constexpr std::size_t kChannels = std::size(ALL_CHANNELS);
    struct Worker {
        ChannelKind kind = ChannelKind::desktop;
        std::thread thread;
        std::condition_variable changed;
        // Guarded by mutex_:
        std::deque<TestRequest> tests;
        bool wake = false;   // something was queued or the clock moved: look again
        bool quiet = false;  // waits, and nothing of it may go now or waits for a retry
        ChannelBacklog backlog;
        // Its thread only:
        std::deque<std::chrono::steady_clock::time_point> sent;  // within the minute
        bool desktop_warned = false;  // the console line for a missing service was written
    };
    // What one look at the outbox found.
    struct Step {
        bool worked = false;  // a row was sent, failed or dropped: look again at once
        std::optional<std::chrono::steady_clock::time_point> due;  // when to look again
        bool retry_waits = false;
    };

    std::chrono::steady_clock::time_point _now() const;
    std::int64_t _epoch_ms(std::chrono::steady_clock::time_point now) const;
    NotifySettings _settings() const;
    void _start_locked();
    void _run(Worker& worker);
    // Sends the best row that may go now, or says when one may. Worker's thread, unlocked.
    Step _step(Worker& worker, DesktopNotifier* desktop);
    SendOutcome _send(Worker& worker, const NotifySettings& settings, const Message& message,
                      DesktopNotifier* desktop);
    void _record(ChannelKind channel, const std::string& subject, bool ok,
                 const std::string& outcome);

    // Constant after construction.
    const std::filesystem::path credentials_file_;
    const NotifierOptions options_;
    const std::chrono::steady_clock::time_point clock_start_;
    const std::int64_t epoch_start_ms_;

    std::atomic<bool> cancel_{false};  // a send under way gives up (stop)

    mutable std::mutex mutex_;
    std::condition_variable idle_;  // a worker went quiet or a test was answered
    // Guarded by mutex_ (but for what Worker says):
    std::array<Worker, kChannels> workers_;
    std::deque<Delivery> deliveries_;  // newest first
    bool stopping_ = false;
    bool running_ = false;
};

// The application's notifier, created on first use. Any thread.
Notifier& get_notifier();
// Stops and destroys it (before the database closes); a later get_notifier() makes a new one.
void shutdown_notifier();

}  // namespace nimbrel::alerting
