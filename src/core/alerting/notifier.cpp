/*
 * Sends the outbox's rows with one worker thread per channel and keeps a short in-memory list of
 * results. Callers set flags or queue a test under mutex_ and signal; _run then answers tests
 * first and lets _step take one row, which _send shapes and delivers, before the row is marked as
 * sent, retrying or dropped. The mutex is released around network and database work, so a slow
 * channel holds up neither the callers nor the other workers. Rows live in the database, so
 * stopping loses none; only the rate window, the counts and the delivery list belong to the
 * running object.
 */
#include "core/alerting/notifier.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "config.hpp"
#include "core/alerting/outbox.hpp"
#include "core/logger.hpp"
#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using Clock = std::chrono::steady_clock;
// The window slides: a send time leaves worker.sent once it is 60 s old, so there is no reset on
// the full minute.
constexpr std::chrono::minutes kRateWindow{1};

// What each way out takes of one message (bytes of what is posted or written); a digest
// beyond it lists fewer faults. The robots' own limits (WeCom's markdown: 4,096 bytes;
// DingTalk's: 20,000; Feishu's request: 20 KB), with room for the signature; our own bound
// for a generic receiver, the mail and the desktop's bubble.
constexpr std::size_t kSignatureRoom = 256;
// Measured against the built payload, not the bare text. WeCom gets 4096 - 256 = 3840 bytes,
// DingTalk and Feishu 20000 - 256 = 19744, and the generic format leaves the switch for 65536.
std::size_t webhook_limit(WebhookFormat format) {
    switch (format) {
        case WebhookFormat::wecom:
            return 4096 - kSignatureRoom;
        case WebhookFormat::dingtalk:
        case WebhookFormat::feishu:
            return 20000 - kSignatureRoom;
        case WebhookFormat::generic:
            break;
    }
    return 64 * 1024;
}
constexpr std::size_t kMailLimit = 64 * 1024;
constexpr std::size_t kDesktopLimit = 2 * 1024;

std::mutex instance_mutex;
std::unique_ptr<Notifier> instance;  // guarded by instance_mutex

// The escalation mail has no switch of its own: one recipient turns it on, even while the ordinary
// mail channel is off.
bool enabled(const NotifySettings& settings, ChannelKind kind) {
    switch (kind) {
        case ChannelKind::desktop:
            return settings.desktop_enabled;
        case ChannelKind::webhook:
            return settings.webhook.enabled;
        case ChannelKind::escalation_webhook:
            return settings.escalation.webhook.enabled;
        case ChannelKind::escalation_mail:
            return !settings.escalation.mail_to.empty();
        case ChannelKind::mail:
            break;
    }
    return settings.mail.enabled;
}

// Counts bytes, so a Chinese character in UTF-8 weighs about three. Each line costs 2 more: a
// 10-byte subject with lines of 20 and 30 bytes gives 10 + 22 + 32 = 64.
std::size_t text_size(const Message& m) {
    std::size_t size = m.subject.size();
    for (const std::string& line : m.lines) size += line.size() + 2;
    return size;
}

}  // namespace

// Starts no thread. _now() reads options_, so options_ has to stay declared before clock_start_ in
// the class. The two start times are taken together because _epoch_ms converts between the clocks
// by their pairing.
Notifier::Notifier(std::filesystem::path credentials_file, NotifierOptions options)
    : credentials_file_(std::move(credentials_file)),
      options_(std::move(options)),
      clock_start_(_now()),
      epoch_start_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count()) {
    for (std::size_t c = 0; c < kChannels; ++c) {
        workers_[c].kind = ALL_CHANNELS[c];
        workers_[c].backlog.channel = ALL_CHANNELS[c];
    }
}

// The workers use the members and must be joined before those go; destroying a joinable
// std::thread would also end the process.
Notifier::~Notifier() {
    stop();
}

NotifySettings Notifier::_settings() const {
    return read_notify_settings(get_db(), credentials_file_.empty()
                                              ? secrets::default_credentials_file()
                                              : credentials_file_);
}

Clock::time_point Notifier::_now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

// The rows' times are wall-clock milliseconds, so that they mean the same after a restart;
// the notifier's own clock moves them (a test's clock included).
std::int64_t Notifier::_epoch_ms(Clock::time_point now) const {
    // With now 90 s past clock_start_, the result is epoch_start_ms_ + 90000. A system clock
    // changed after construction does not shift it.
    return epoch_start_ms_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(now - clock_start_).count();
}

void Notifier::start() {
    {
        std::lock_guard lock(mutex_);
        _start_locked();
    }
}

// The events themselves are not read: their messages are already rows in the outbox, and the list
// only tells whether a look is worthwhile.
void Notifier::notify(const std::vector<PatrolEvent>& events) {
    if (events.empty()) return;
    poke();
}

SendOutcome Notifier::send_test(ChannelKind channel) {
    std::future<SendOutcome> outcome;
    {
        std::lock_guard lock(mutex_);
        // Indexing by the enumerator works only while ALL_CHANNELS lists the channels in
        // enumerator order, starting at zero.
        Worker& worker = workers_[static_cast<std::size_t>(channel)];
        worker.tests.push_back({});
        // The future is taken under the lock, before the worker can move the request out of the
        // queue.
        outcome = worker.tests.back().outcome.get_future();
        worker.quiet = false;
        _start_locked();
        worker.changed.notify_all();
    }
    // Waits without the lock, since the worker needs mutex_ to pick up the test and to answer it.
    return outcome.get();
}

std::vector<Delivery> Notifier::deliveries() const {
    std::lock_guard lock(mutex_);
    return {deliveries_.begin(), deliveries_.end()};
}

std::vector<ChannelBacklog> Notifier::waiting() const {
    std::lock_guard lock(mutex_);
    std::vector<ChannelBacklog> out;
    for (const Worker& worker : workers_) out.push_back(worker.backlog);
    return out;
}

void Notifier::stop() {
    // The threads are moved out under the lock but joined without it: each worker must take mutex_
    // again to see stopping_ and leave its loop.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cancel_ = true;
        for (Worker& worker : workers_) {
            if (worker.thread.joinable()) threads.push_back(std::move(worker.thread));
            worker.changed.notify_all();
        }
    }
    for (std::thread& thread : threads) thread.join();
    std::lock_guard lock(mutex_);
    // Cleared only after the joins. Until then _start_locked returns at once, so no second thread
    // is put on a Worker whose first one still runs.
    running_ = false;
    for (Worker& worker : workers_) {
        // A test the worker did not reach before leaving its loop is answered here; otherwise its
        // caller would stay blocked in send_test.
        for (TestRequest& test : worker.tests) test.outcome.set_value({false, "通知服务已停止"});
        worker.tests.clear();
        worker.quiet = false;
    }
    idle_.notify_all();
}

void Notifier::poke() {
    std::lock_guard lock(mutex_);
    _start_locked();
    for (Worker& worker : workers_) {
        // The flag is needed beside the signal: a worker busy sending is not waiting on the
        // condition variable and would miss a bare notify.
        worker.wake = true;
        worker.quiet = false;
        worker.changed.notify_all();
    }
}

void Notifier::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] {
        if (!running_) return true;
        return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) {
            return w.quiet && w.tests.empty();
        });
    });
}

// The caller holds mutex_, so the new threads block at their first lock until it lets go and then
// see the flags set here. Each thread keeps a reference to its array element.
void Notifier::_start_locked() {
    if (running_) return;
    running_ = true;
    stopping_ = false;
    cancel_ = false;
    for (Worker& worker : workers_) {
        worker.wake = true;
        worker.quiet = false;
        worker.thread = std::thread([this, &worker] { _run(worker); });
    }
}

// Holds mutex_ while it looks at the flags and drops it for the work. Each round handles one test
// or one row, so a stop or a new test is noticed between two sends.
void Notifier::_run(Worker& worker) {
    // One desktop notifier at a time, on the thread that shows the notices.
    std::unique_ptr<DesktopNotifier> desktop;
    if (worker.kind == ChannelKind::desktop) desktop = std::make_unique<DesktopNotifier>();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!worker.tests.empty()) {
            TestRequest test = std::move(worker.tests.front());
            worker.tests.pop_front();
            lock.unlock();
            SendOutcome outcome;
            // _settings() runs before _send is entered and so outside its catch; this one ensures
            // that the promise gets an outcome.
            try {
                outcome = _send(worker, _settings(), test_message(), desktop.get());
            } catch (const std::exception& e) {
                outcome = {false, e.what()};
            }
            // Comes before the lock is taken again: _record locks mutex_ itself, and a std::mutex
            // cannot be locked twice by one thread.
            _record(worker.kind, test_message().subject, outcome.ok,
                    outcome.ok ? "成功（测试）" : "失败（测试）: " + outcome.error);
            lock.lock();
            test.outcome.set_value(std::move(outcome));
            idle_.notify_all();
            continue;
        }
        // Cleared before the look at the outbox, not after it: a poke that arrives during the step
        // sets it again and brings another round instead of being lost.
        worker.wake = false;
        lock.unlock();
        Step step;
        try {
            step = _step(worker, desktop.get());
        } catch (const std::exception& e) {
            console::print("[通知] {} 发送队列异常: {}", channel_name(worker.kind), e.what());
            // A look that threw is repeated after a second, which keeps a lasting database error
            // from turning the loop into a busy one.
            step.due = _now() + std::chrono::seconds(1);
        }
        // Counted after the step, so the numbers already include what became of the row just
        // handled.
        ChannelBacklog backlog{worker.kind, 0, 0};
        outbox::Waiting counts = outbox::waiting(get_db(), worker.kind);
        backlog.pending = counts.pending;
        backlog.retrying = counts.retrying;
        lock.lock();
        worker.backlog = backlog;
        // Checked again under the lock, because a stop, a poke or a test may have come in while it
        // was released.
        if (step.worked || stopping_ || worker.wake || !worker.tests.empty()) continue;
        // A worker held up only by the rate limit counts as quiet; one with a failed row awaiting
        // its next try does not, and wait_idle keeps waiting for it.
        worker.quiet = !step.retry_waits;
        idle_.notify_all();
        auto woken = [&] { return stopping_ || worker.wake || !worker.tests.empty(); };
        if (step.due) {
            // The clock may be a test's: wait the span, measured on the real one.
            worker.changed.wait_for(lock, std::max(Clock::duration::zero(), *step.due - _now()),
                                    woken);
        } else {
            worker.changed.wait(lock, woken);
        }
        worker.quiet = false;
    }
    worker.quiet = true;
    idle_.notify_all();
}

// Handles at most one row. It trims the rate window, asks for a due row, drops the whole queue if
// the channel is off, then sends if the limit allows; otherwise it works out when to look again.
Notifier::Step Notifier::_step(Worker& worker, DesktopNotifier* desktop) {
    const ChannelKind kind = worker.kind;
    DatabaseManager& db = get_db();
    const Clock::time_point now = _now();
    const std::int64_t now_ms = _epoch_ms(now);
    // The oldest time is at the front, so the loop can stop at the first one still inside the
    // window. With 20 a minute, a 21st row waits until the first of the 20 sends is 60 s old.
    while (!worker.sent.empty() && now - worker.sent.front() >= kRateWindow) {
        worker.sent.pop_front();
    }
    const bool rate_full = worker.sent.size() >= static_cast<std::size_t>(options_.per_minute);
    Step step;
    std::optional<outbox::Entry> entry = outbox::next_due(db, kind, now_ms);
    NotifySettings settings;
    // Settings and credentials are read only when a row is due, so an idle look costs no access to
    // either.
    if (entry) {
        settings = _settings();
        if (!enabled(settings, kind)) {
            // Switched off since it was queued: what waits is not told later either, and
            // takes no turn of the rate limit.
            step.worked = true;
            std::int64_t dropped = outbox::discard_waiting(db, kind);
            if (dropped > 0) {
                get_logger().log_system(
                    "info", fmt::format("[通知] {} 已关闭，{} 条待发送通知不再发送",
                                        channel_name(kind), dropped));
            }
            return step;
        }
    }
    if (entry && !rate_full) {
        step.worked = true;
        // Recorded before the outcome is known, so a failed try uses up a place in the minute just
        // as a successful one does.
        worker.sent.push_back(now);
        const Message& message = entry->message;
        SendOutcome outcome = _send(worker, settings, message, desktop);
        // No mark is written, so the row's attempt count stays as it was. A send that got through
        // despite the stop goes on to mark_sent; without that it would go out again after the next
        // start.
        if (cancel_ && !outcome.ok) {  // stopping: the row waits for the next start
            _record(kind, message.subject, false, "失败: " + outcome.error);
            return step;
        }
        if (outcome.ok) {
            outbox::mark_sent(db, entry->id);
            outbox::prune(db, kind);
            _record(kind, message.subject, true, "成功");
            return step;
        }
        // With the default waits of 10, 30 and 90 s, the first failure gives 1 and waits
        // retry_delays[0] = 10 s, the third waits 90 s, and the fourth exceeds 3 and drops the
        // row, reported as 3 retries.
        const int failures = entry->attempts + 1;
        // Without a notification service there is nobody to show it to later either.
        const bool last = kind == ChannelKind::desktop ||
                          failures > static_cast<int>(options_.retry_delays.size());
        if (!last) {
            _record(kind, message.subject, false,
                    fmt::format("失败（第 {} 次，稍后重试）: {}", failures, outcome.error));
            const auto delay = options_.retry_delays[static_cast<std::size_t>(failures - 1)];
            // The clock is read anew because the send itself took time: the wait runs from the
            // failure, not from the start of the step.
            outbox::mark_retrying(db, entry->id, failures,
                                  _epoch_ms(_now()) + delay.count());
            return step;
        }
        outbox::mark_dropped(db, entry->id);
        outbox::prune(db, kind);
        if (kind == ChannelKind::desktop) {
            _record(kind, message.subject, false, "失败: " + outcome.error);
            return step;
        }
        _record(kind, message.subject, false,
                fmt::format("失败（已重试 {} 次，放弃）: {}", failures - 1, outcome.error));
        get_logger().log_system(
            "error", fmt::format("[通知] {} 发送失败，重试 {} 次后放弃: {} ({})",
                                 channel_name(kind), failures - 1, message.subject,
                                 outcome.error));
        return step;
    }
    // Reached when no row is due yet or when the rate window is full.
    std::optional<std::int64_t> next = outbox::next_try_ms(db, kind);
    if (!next) return step;  // nothing waits: only a new queue or test wakes the worker
    step.retry_waits = outbox::waiting(db, kind).retrying > 0;
    // A row already due but held by the rate limit gives a negative difference, which is clamped
    // to zero; the next line then moves the time to when a place is free.
    Clock::time_point due = now + std::chrono::milliseconds(std::max<std::int64_t>(0, *next - now_ms));
    // front() needs an element, so per_minute must be at least 1.
    if (rate_full) due = std::max(due, worker.sent.front() + kRateWindow);
    step.due = due;
    return step;
}

// Reports failures as an outcome, exceptions included, so that _step can choose between a retry
// and a drop.
SendOutcome Notifier::_send(Worker& worker, const NotifySettings& settings,
                            const Message& message, DesktopNotifier* desktop) {
    const ChannelKind channel = worker.kind;
    try {
        // Checked again here, though _step has done so for rows. Tests pass it, which lets a
        // channel be tried before it is switched on.
        if (!message.test && !enabled(settings, channel)) return {false, "渠道未启用"};
        switch (channel) {
            case ChannelKind::desktop: {
                if (desktop == nullptr) return {false, "桌面通知不可用"};
                SendOutcome outcome =
                    desktop->send(cut_to(message, kDesktopLimit, text_size));
                // One console line per run of failures: the next success clears desktop_warned,
                // and a later failure is told again.
                if (!outcome.ok && !worker.desktop_warned) {
                    console::print("[通知] {}，桌面通知暂不可用，其他通知照常发送", outcome.error);
                }
                worker.desktop_warned = !outcome.ok;
                return outcome;
            }
            case ChannelKind::webhook:
            case ChannelKind::escalation_webhook: {
                const WebhookSettings& webhook = channel == ChannelKind::webhook
                                                     ? settings.webhook
                                                     : settings.escalation.webhook;
                const WebhookFormat format = webhook.format;
                // The size is taken from the whole payload built for each candidate, so the
                // format's own wrapping and escaping count against the limit too.
                Message fitted = cut_to(message, webhook_limit(format), [format](const Message& m) {
                    return webhook_payload(format, m, "", 0).size();
                });
                return send_webhook(webhook, fitted, &cancel_);
            }
            case ChannelKind::mail:
                return send_mail(settings.mail, cut_to(message, kMailLimit, text_size), &cancel_);
            case ChannelKind::escalation_mail:
                return send_mail(escalation_mail(settings), cut_to(message, kMailLimit, text_size),
                                 &cancel_);
        }
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    return {false, "未知渠道"};
}

// Takes mutex_, so the caller must not hold it. Newest go in front; the 201st entry pushes out the
// oldest.
void Notifier::_record(ChannelKind channel, const std::string& subject, bool ok,
                       const std::string& outcome) {
    std::lock_guard lock(mutex_);
    deliveries_.push_front({local_time::now_text(), channel_name(channel), subject, outcome, ok});
    if (deliveries_.size() > DELIVERIES_KEPT) deliveries_.pop_back();
}

// Creates the object but starts no worker. The reference is valid only until shutdown_notifier.
Notifier& get_notifier() {
    std::lock_guard lock(instance_mutex);
    if (!instance) instance = std::make_unique<Notifier>();
    return *instance;
}

void shutdown_notifier() {
    std::unique_ptr<Notifier> notifier;
    {
        std::lock_guard lock(instance_mutex);
        // Taken out under the lock and stopped outside it, so joining the workers does not block
        // other callers of get_notifier; one that comes meanwhile gets a new instance.
        notifier = std::move(instance);
    }
    if (notifier) notifier->stop();
}

}  // namespace nimbrel::alerting
