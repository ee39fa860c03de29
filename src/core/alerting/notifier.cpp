#include "core/alerting/notifier.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::minutes kRateWindow{1};
constexpr std::chrono::minutes kRepeatCheck{1};

std::mutex instance_mutex;
std::unique_ptr<Notifier> instance;  // guarded by instance_mutex

std::size_t index_of(ChannelKind kind) {
    return static_cast<std::size_t>(kind);
}

bool enabled(const NotifySettings& settings, ChannelKind kind) {
    switch (kind) {
        case ChannelKind::desktop:
            return settings.desktop_enabled;
        case ChannelKind::webhook:
            return settings.webhook.enabled;
        case ChannelKind::mail:
            break;
    }
    return settings.mail.enabled;
}

// The device's name, type and address as the notice shows them.
void describe_device(FaultNotice& notice) {
    std::optional<Row> device = get_db().query_one(
        "SELECT name, device_type, ip_address FROM devices WHERE id = ?", {notice.device_id});
    if (!device) {
        notice.device_name = fmt::format("设备 {}", notice.device_id);
        return;
    }
    notice.device_name = device->get_text("name");
    notice.device_type = device->get_text("device_type");
    notice.ip_address = device->get_text("ip_address");
}

}  // namespace

Notifier::Notifier(std::filesystem::path credentials_file, NotifierOptions options)
    : credentials_file_(std::move(credentials_file)), options_(std::move(options)) {}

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

void Notifier::notify(const std::vector<PatrolEvent>& events) {
    if (events.empty()) return;
    std::string time = local_time::now_text();
    std::lock_guard lock(mutex_);
    incoming_.emplace_back(events, std::move(time));
    wake_ = true;
    quiet_ = false;
    _start_locked();
    changed_.notify_all();
}

SendOutcome Notifier::send_test(ChannelKind channel) {
    std::future<SendOutcome> outcome;
    {
        std::lock_guard lock(mutex_);
        tests_.push_back({channel, {}});
        outcome = tests_.back().outcome.get_future();
        wake_ = true;
        quiet_ = false;
        _start_locked();
    }
    changed_.notify_all();
    return outcome.get();
}

std::vector<Delivery> Notifier::deliveries() const {
    std::lock_guard lock(mutex_);
    return {deliveries_.begin(), deliveries_.end()};
}

void Notifier::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cancel_ = true;
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    incoming_.clear();
    for (TestRequest& test : tests_) test.outcome.set_value({false, "通知服务已停止"});
    tests_.clear();
    for (auto& box : outbox_) box.clear();
    changed_.notify_all();
}

void Notifier::poke() {
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
        quiet_ = false;
    }
    changed_.notify_all();
}

void Notifier::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
        return (quiet_ || !thread_.joinable()) && incoming_.empty() && tests_.empty();
    });
}

void Notifier::_start_locked() {
    if (thread_.joinable()) return;
    stopping_ = false;
    cancel_ = false;
    thread_ = std::thread([this] { _run(); });
}

void Notifier::_run() {
    DesktopNotifier desktop;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!tests_.empty()) {
            TestRequest test = std::move(tests_.front());
            tests_.pop_front();
            lock.unlock();
            bool channel_enabled = true;
            SendOutcome outcome = _send(test.channel, test_message(), desktop, channel_enabled);
            lock.lock();
            _record_locked(test.channel, test_message().subject, outcome.ok,
                           outcome.ok ? "成功（测试）" : "失败（测试）: " + outcome.error);
            test.outcome.set_value(std::move(outcome));
            continue;
        }
        if (!incoming_.empty()) {
            auto [events, time] = std::move(incoming_.front());
            incoming_.pop_front();
            lock.unlock();
            try {
                _take(events, time);
            } catch (const std::exception& e) {
                console::print("[通知] 处理告警事件异常: {}", e.what());
            }
            lock.lock();
            continue;
        }
        Clock::time_point now = _now();
        if (now >= next_repeat_check_ && !firing_.empty()) {
            next_repeat_check_ = now + kRepeatCheck;
            lock.unlock();
            try {
                _repeat();
            } catch (const std::exception& e) {
                console::print("[通知] 检查未处理故障异常: {}", e.what());
            }
            lock.lock();
            continue;
        }
        if (auto ready = _ready_locked(now)) {
            auto [channel_index, position] = *ready;
            const auto kind = static_cast<ChannelKind>(channel_index);
            Message message = outbox_[channel_index][position].message;
            sent_[channel_index].push_back(now);
            lock.unlock();
            bool channel_enabled = true;
            SendOutcome outcome = _send(kind, message, desktop, channel_enabled);
            lock.lock();
            if (stopping_) {  // stop() drops the queues
                if (!outcome.ok) _record_locked(kind, message.subject, false, "失败: " + outcome.error);
                break;
            }
            std::deque<Outgoing>& box = outbox_[channel_index];
            auto item = box.begin() + static_cast<std::ptrdiff_t>(position);
            if (!channel_enabled) {
                box.erase(item);  // switched off since it was queued
                continue;
            }
            if (outcome.ok) {
                _record_locked(kind, message.subject, true, "成功");
                box.erase(item);
                continue;
            }
            ++item->failures;
            // Without a notification service there is nobody to show it to later either.
            bool last = kind == ChannelKind::desktop ||
                        item->failures > static_cast<int>(options_.retry_delays.size());
            if (last) {
                std::string outcome_text =
                    kind == ChannelKind::desktop
                        ? "失败: " + outcome.error
                        : fmt::format("失败（已重试 {} 次，放弃）: {}", item->failures - 1,
                                      outcome.error);
                _record_locked(kind, message.subject, false, outcome_text);
                if (kind != ChannelKind::desktop) {
                    get_logger().log_system(
                        "error", fmt::format("[通知] {} 发送失败，重试 {} 次后放弃: {} ({})",
                                             channel_name(kind), item->failures - 1,
                                             message.subject, outcome.error));
                }
                box.erase(item);
            } else {
                _record_locked(kind, message.subject, false,
                               fmt::format("失败（第 {} 次，稍后重试）: {}", item->failures,
                                           outcome.error));
                item->not_before = _now() + options_.retry_delays[item->failures - 1];
            }
            continue;
        }
        bool retry_pending = false;
        for (const auto& box : outbox_) {
            for (const Outgoing& item : box) retry_pending = retry_pending || item.failures > 0;
        }
        quiet_ = !retry_pending;
        wake_ = false;
        changed_.notify_all();
        std::optional<Clock::time_point> due = _next_due_locked();
        if (!firing_.empty()) {
            due = due ? std::min(*due, next_repeat_check_) : next_repeat_check_;
        }
        auto woken = [this] { return stopping_ || wake_; };
        if (due) {
            // The clock may be a test's: wait the span, measured on the real one.
            changed_.wait_for(lock, std::max(Clock::duration::zero(), *due - now), woken);
        } else {
            changed_.wait(lock, woken);
        }
        quiet_ = false;
    }
    quiet_ = true;
    changed_.notify_all();
}

void Notifier::_take(const std::vector<PatrolEvent>& events, const std::string& time) {
    NotifySettings settings = _settings();
    std::vector<FaultNotice> raised;
    std::vector<FaultNotice> cleared;
    std::map<std::int64_t, FaultNotice> devices;  // looked up once per device
    for (const PatrolEvent& event : events) {
        auto known = devices.find(event.device_id);
        if (known == devices.end()) {
            FaultNotice described;
            described.device_id = event.device_id;
            describe_device(described);
            known = devices.emplace(event.device_id, std::move(described)).first;
        }
        FaultNotice notice = known->second;
        notice.kind = event.kind;
        notice.fault_type = event.fault_type;
        notice.level = event.level;
        notice.metric = event.metric;
        notice.value = event.value;
        notice.bound = event.bound;
        notice.time = time;
        notice.lasted = event.lasted;
        (event.kind == PatrolEvent::Kind::raised ? raised : cleared).push_back(std::move(notice));
    }
    std::vector<Message> messages;
    if (raised.size() > options_.digest_above) {
        messages.push_back(digest_for(raised));
    } else {
        for (const FaultNotice& n : raised) messages.push_back(message_for(n));
    }
    for (const FaultNotice& n : cleared) messages.push_back(message_for(n));

    const Clock::time_point now = _now();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const PatrolEvent& event = events[i];
        FaultKey key{event.device_id, event.fault_type};
        if (event.kind == PatrolEvent::Kind::cleared) {
            firing_.erase(key);
            continue;
        }
        auto told = std::find_if(raised.begin(), raised.end(), [&](const FaultNotice& n) {
            return n.device_id == event.device_id && n.fault_type == event.fault_type;
        });
        if (told != raised.end()) firing_[key] = {*told, event.fault_id, now};
    }
    for (ChannelKind kind : ALL_CHANNELS) {
        if (!enabled(settings, kind)) continue;
        for (const Message& message : messages) {
            outbox_[index_of(kind)].push_back({message, 0, now});
        }
    }
}

void Notifier::_repeat() {
    NotifySettings settings = _settings();
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::ratio<3600>>(std::max(0.0, settings.repeat_hours)));
    if (interval <= Clock::duration::zero()) return;  // 0: never repeat
    std::vector<std::pair<FaultKey, Firing>> due;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = _now();
        for (const auto& [key, firing] : firing_) {
            if (now - firing.told >= interval) due.emplace_back(key, firing);
        }
    }
    std::vector<FaultKey> handled;
    std::vector<Message> messages;
    for (auto& [key, firing] : due) {
        if (firing.fault_id) {
            std::optional<Row> record = get_db().query_one(
                "SELECT status FROM fault_records WHERE id = ?", {*firing.fault_id});
            if (!record || record->get_text("status") != fault_status::OPEN) {
                handled.push_back(key);
                continue;
            }
        }
        FaultNotice notice = firing.notice;
        notice.repeated = true;
        notice.time = local_time::now_text();
        messages.push_back(message_for(notice));
    }
    std::lock_guard lock(mutex_);
    const Clock::time_point now = _now();
    for (const FaultKey& key : handled) firing_.erase(key);
    for (auto& [key, firing] : due) {
        auto still = firing_.find(key);
        if (still != firing_.end()) still->second.told = now;
    }
    for (ChannelKind kind : ALL_CHANNELS) {
        if (!enabled(settings, kind)) continue;
        for (const Message& message : messages) {
            outbox_[index_of(kind)].push_back({message, 0, now});
        }
    }
}

std::optional<std::pair<std::size_t, std::size_t>> Notifier::_ready_locked(Clock::time_point now) {
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::deque<Clock::time_point>& sent = sent_[c];
        while (!sent.empty() && now - sent.front() >= kRateWindow) sent.pop_front();
        if (outbox_[c].empty() || sent.size() >= static_cast<std::size_t>(options_.per_minute)) {
            continue;
        }
        for (std::size_t i = 0; i < outbox_[c].size(); ++i) {
            if (outbox_[c][i].not_before <= now) return std::pair{c, i};
        }
    }
    return std::nullopt;
}

std::optional<Clock::time_point> Notifier::_next_due_locked() const {
    std::optional<Clock::time_point> next;
    auto earliest = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (outbox_[c].empty()) continue;
        if (sent_[c].size() >= static_cast<std::size_t>(options_.per_minute)) {
            earliest(sent_[c].front() + kRateWindow);
        }
        for (const Outgoing& item : outbox_[c]) earliest(item.not_before);
    }
    return next;
}

SendOutcome Notifier::_send(ChannelKind channel, const Message& message,
                            DesktopNotifier& desktop, bool& channel_enabled) {
    try {
        NotifySettings settings = _settings();
        channel_enabled = message.test || enabled(settings, channel);
        if (!channel_enabled) return {false, "渠道未启用"};
        switch (channel) {
            case ChannelKind::desktop: {
                SendOutcome outcome = desktop.send(message);
                if (!outcome.ok && !desktop_warned_) {
                    console::print("[通知] {}，桌面通知暂不可用，其他通知照常发送", outcome.error);
                }
                desktop_warned_ = !outcome.ok;
                return outcome;
            }
            case ChannelKind::webhook:
                return send_webhook(settings.webhook, message, &cancel_);
            case ChannelKind::mail:
                return send_mail(settings.mail, message, &cancel_);
        }
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    return {false, "未知渠道"};
}

void Notifier::_record_locked(ChannelKind channel, const std::string& subject, bool ok,
                              const std::string& outcome) {
    deliveries_.push_front({local_time::now_text(), channel_name(channel), subject, outcome, ok});
    if (deliveries_.size() > DELIVERIES_KEPT) deliveries_.pop_back();
}

Notifier& get_notifier() {
    std::lock_guard lock(instance_mutex);
    if (!instance) instance = std::make_unique<Notifier>();
    return *instance;
}

void shutdown_notifier() {
    std::unique_ptr<Notifier> notifier;
    {
        std::lock_guard lock(instance_mutex);
        notifier = std::move(instance);
    }
    if (notifier) notifier->stop();
}

}  // namespace nimbrel::alerting
