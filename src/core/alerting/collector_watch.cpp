/*
 * Turns stored state into alerts that are told once, by comparing what is read now with what the
 * object remembers from the look before. RaiseTracker does it with a set of keys built afresh from
 * patrol_state, CollectorSilence with one flag that follows the heartbeat. The two share no state,
 * and a new object remembers nothing, so a viewer must keep calling the same one.
 */
#include "core/alerting/collector_watch.hpp"

#include <chrono>
#include <ctime>

#include "database/db_manager.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

constexpr std::string_view kRulePrefix = "规则:";
constexpr std::string_view kDiagnosisPrefix = "诊断:";

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::from_time_t(static_cast<std::time_t>(epoch)));
}

}  // namespace

std::vector<PatrolEvent> RaiseTracker::look(DatabaseManager& db) {
    std::optional<Rows> rows = db.try_query(
        "SELECT device_id, fault_key, level, metric_column, raised_at, fault_id, held_reason, "
        "held_kind FROM patrol_state");
    // Leaves before held_ is replaced, so raises written meanwhile still count as new at the next
    // successful read.
    if (!rows) return {};
    std::set<Held> held;
    std::vector<PatrolEvent> raised;
    for (const Row& row : *rows) {
        std::optional<PatrolHold::Kind> hold = hold_kind_of(row.get_text("held_kind"));
        // Whether a hold exists is part of the key, its kind is not: passing from one kind to
        // another is no new raise.
        Held key{row.get_int("device_id"), row.get_text("fault_key"), row.get_int("raised_at"),
                 hold.has_value()};
        held.insert(key);
        // No value means the first look, unlike an empty set, against which a row is new. Skipped
        // rows are already in the new set, or the next look would report them.
        if (!held_ || held_->contains(key)) continue;
        PatrolEvent event;
        event.kind = PatrolEvent::Kind::raised;
        event.device_id = std::get<0>(key);
        const std::string& fault_key = std::get<1>(key);
        // "规则:温度" gives the type "温度" with the flag set, "诊断:温度" the same type without it; a key
        // with neither prefix is taken whole.
        event.from_alarm_rule = fault_key.starts_with(kRulePrefix);
        if (event.from_alarm_rule) {
            event.fault_type = fault_key.substr(kRulePrefix.size());
        } else if (fault_key.starts_with(kDiagnosisPrefix)) {
            event.fault_type = fault_key.substr(kDiagnosisPrefix.size());
        } else {
            event.fault_type = fault_key;
        }
        event.level = row.get_text("level");
        event.metric = row.get_text("metric_column");
        if (!row["fault_id"].is_null()) event.fault_id = row.get_int("fault_id");
        if (hold) event.held = PatrolHold{*hold, row.get_text("held_reason")};
        event.raised_at = std::chrono::sys_seconds(std::chrono::seconds(std::get<2>(key)));
        raised.push_back(std::move(event));
    }
    held_ = std::move(held);
    return raised;
}

std::optional<CollectorSilence::Alert> CollectorSilence::look(
    const std::optional<collection::Heartbeat>& heartbeat, std::int64_t now) {
    if (!heartbeat) return std::nullopt;
    const bool stopped = heartbeat->stopped_at.has_value();
    const bool silent = stopped || collection::heartbeat_stale(*heartbeat, now);
    if (!silent) {
        silent_ = false;
        return std::nullopt;
    }
    // A collector first found stale and later marked stopped is still one episode and gets no
    // second alert.
    if (silent_) return std::nullopt;
    silent_ = true;
    Alert alert;
    const std::string host = heartbeat->host.empty() ? "" : "（主机 " + heartbeat->host + "）";
    if (stopped) {
        alert.message.subject = COLLECTOR_STOPPED;
        alert.message.lines = {
            "采集服务" + host + "已于 " + local_text(*heartbeat->stopped_at) + " 停止",
            "采集、巡检、自愈与告警通知均已停止，请重新启动采集服务",
        };
    } else {
        alert.message.subject = COLLECTOR_SILENT;
        alert.message.lines = {
            "采集服务" + host + "最后心跳 " + local_text(heartbeat->beat_at) + "，已超过三个采集间隔",
            "采集、巡检、自愈与告警通知可能均已停止，请检查采集服务",
        };
    }
    alert.message.level = "紧急";
    alert.event.kind = PatrolEvent::Kind::raised;
    alert.event.fault_type = alert.message.subject;
    alert.event.level = "紧急";
    alert.event.raised_at = std::chrono::sys_seconds(std::chrono::seconds(now));
    return alert;
}

}  // namespace nimbrel::alerting
