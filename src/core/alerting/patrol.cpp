#include "core/alerting/patrol.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/alerting/outbox.hpp"
#include "core/model/device_status.hpp"
#include "core/settings/settings.hpp"
#include "core/sources/metric_profile.hpp"
#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kDiagnosisKey = "诊断:";
const std::string kRuleKey = "规则:";

// The sample as a monitor_data row, for the rules that read one.
Row row_of(const PatrolSample& sample) {
    static const Row::Names names = [] {
        std::vector<std::string> columns;
        for (std::string_view column : METRIC_COLUMNS) columns.emplace_back(column);
        return std::make_shared<const std::vector<std::string>>(std::move(columns));
    }();
    std::vector<Value> values;
    values.reserve(sample.values.size());
    for (const std::optional<double>& v : sample.values) values.emplace_back(v);
    return Row(names, std::move(values));
}

std::string bound_of(const AlarmEntry& entry) {
    if (entry.is_high) return fmt::format("> {}", *entry.threshold_max);
    return fmt::format("< {}", *entry.threshold_min);
}

}  // namespace

PatrolSettings read_patrol_settings(DatabaseManager& db) {
    // One query a cycle: the patrol's keys.
    const settings::Snapshot stored(db, {&settings::AUTO_PATROL, &settings::PATROL_PENDING_CYCLES,
                                         &settings::PATROL_RECOVERY_CYCLES, &settings::AUTO_HEAL});
    PatrolSettings patrol;
    patrol.enabled = stored.on(settings::AUTO_PATROL);
    patrol.pending_cycles = stored.integer(settings::PATROL_PENDING_CYCLES);
    patrol.recovery_cycles = stored.integer(settings::PATROL_RECOVERY_CYCLES);
    patrol.auto_heal = stored.on(settings::AUTO_HEAL);
    return patrol;
}

Patrol::Patrol(DatabaseManager& db)
    : db_(db), sink_([](Transaction& tx, const std::vector<PatrolEvent>& events) {
          alerting::outbox::enqueue(tx, events, local_time::now_text());
      }) {}

void Patrol::set_event_sink(EventSink sink) {
    sink_ = std::move(sink);
}

void Patrol::restore() {
    watches_.clear();
    restored_alarmed_.clear();
    restored_quiet_.clear();
    Rows open = db_.query(
        "SELECT device_id, fault_type, MIN(id) AS id, MAX(fault_level) AS fault_level "
        "FROM fault_records WHERE status = ? GROUP BY device_id, fault_type",
        {fault_status::OPEN});
    for (const Row& record : open) {
        Watch& watch = watches_[{record.get_int("device_id"),
                                 kDiagnosisKey + record.get_text("fault_type")}];
        watch.raised = true;
        watch.raised_at = Clock::now();
        watch.level = record.get_text("fault_level");
        watch.fault_id = record.get_int("id");
    }
    for (const Row& device :
         db_.query("SELECT id FROM devices WHERE status = ?", {device_status::ALARM})) {
        restored_alarmed_.insert(device.get_int("id"));
    }
}

std::vector<Patrol::Breach> Patrol::_breaches(const PatrolSample& sample) {
    Row row = row_of(sample);
    std::vector<Breach> breaches;
    for (Finding& finding : diagnosis_.find_faults(row)) {
        PatrolEvent event;
        event.device_id = sample.device_id;
        event.fault_type = finding.fault_type;
        event.level = finding.fault_level;
        event.metric = finding.metric;
        event.value = finding.current_value;
        event.bound = finding.threshold;
        breaches.push_back({kDiagnosisKey + finding.fault_type, std::move(event), std::move(finding)});
    }
    for (const AlarmEntry& entry : alarms_.check_sample(row)) {
        PatrolEvent event;
        event.device_id = sample.device_id;
        event.fault_type = entry.rule_name;
        event.from_alarm_rule = true;
        event.level = entry.alarm_level;
        event.metric = entry.metric;
        event.value = entry.current_value;
        event.bound = bound_of(entry);
        breaches.push_back({kRuleKey + entry.rule_name, std::move(event), std::nullopt});
    }
    return breaches;
}

void Patrol::_write(const Writes& writes, std::vector<PatrolEvent>& events) {
    db_.transaction([&](Transaction& tx) {
        for (const Writes::Save& save : writes.saves) {
            std::map<std::string, std::int64_t> records =
                diagnosis_.save_findings(tx, save.device_id, save.findings);
            for (std::size_t index : save.events) {
                PatrolEvent& event = events[index];
                auto record = records.find(event.fault_type);
                if (record == records.end()) continue;
                event.fault_id = record->second;
                watches_[{save.device_id, kDiagnosisKey + event.fault_type}].fault_id =
                    record->second;
            }
        }
        for (std::int64_t device : writes.alarmed) {
            mark_device_status(tx, device, device_status::ALARM, device_status::ONLINE);
        }
        for (std::int64_t device : writes.recovered) {
            restore_online_if_clear(tx, device, device_status::ALARM);
        }
        if (sink_ && !events.empty()) sink_(tx, events);
    });
}

std::vector<PatrolEvent> Patrol::check(const std::vector<PatrolSample>& samples,
                                       const PatrolSettings& settings) {
    std::vector<PatrolEvent> events;
    Writes writes;
    alarms_.load_rules(true);  // the operator may have changed them since the last cycle
    const Clock::time_point now = Clock::now();
    for (const PatrolSample& sample : samples) {
        if (sample.status == "维护中") continue;
        const std::int64_t device = sample.device_id;
        const bool restored_alarmed = restored_alarmed_.erase(device) > 0;

        std::vector<Breach> breaches = _breaches(sample);
        const bool rule_breached =
            std::any_of(breaches.begin(), breaches.end(),
                        [](const Breach& b) { return b.event.from_alarm_rule; });
        if (restored_alarmed && !rule_breached) restored_quiet_[device] = 0;
        std::vector<PatrolEvent> raised;
        std::vector<Finding> to_save;
        bool rule_raised = false;
        for (Breach& breach : breaches) {
            Watch& watch = watches_[{device, breach.key}];
            watch.clear_cycles = 0;
            if (watch.raised) continue;
            // A device already "告警" at start-up was raised before the restart.
            bool silently = restored_alarmed && breach.event.from_alarm_rule;
            if (!silently && ++watch.breached_cycles < settings.pending_cycles) continue;
            watch.raised = true;
            watch.raised_at = now;
            watch.level = breach.event.level;
            watch.metric = breach.event.metric;
            if (silently) continue;
            if (breach.finding) to_save.push_back(*breach.finding);
            rule_raised = rule_raised || breach.event.from_alarm_rule;
            raised.push_back(std::move(breach.event));
        }
        if (!to_save.empty()) {
            Writes::Save save{device, std::move(to_save), {}};
            for (std::size_t i = 0; i < raised.size(); ++i) {
                if (!raised[i].from_alarm_rule) save.events.push_back(events.size() + i);
            }
            writes.saves.push_back(std::move(save));
        }
        if (rule_raised) writes.alarmed.push_back(device);
        events.insert(events.end(), std::make_move_iterator(raised.begin()),
                      std::make_move_iterator(raised.end()));

        // What this sample does not breach: a streak is broken, a raised one counts toward
        // its recovery.
        auto in_breach = [&](const std::string& key) {
            return std::any_of(breaches.begin(), breaches.end(),
                               [&](const Breach& b) { return b.key == key; });
        };
        bool cleared = false;
        bool still_raised = false;
        for (auto it = watches_.lower_bound({device, ""});
             it != watches_.end() && it->first.first == device;) {
            Watch& watch = it->second;
            if (in_breach(it->first.second)) {
                still_raised = still_raised || watch.raised;
                ++it;
                continue;
            }
            if (!watch.raised) {
                it = watches_.erase(it);
                continue;
            }
            if (++watch.clear_cycles < settings.recovery_cycles) {
                still_raised = true;
                ++it;
                continue;
            }
            const std::string& key = it->first.second;
            PatrolEvent event;
            event.kind = PatrolEvent::Kind::cleared;
            event.device_id = device;
            event.from_alarm_rule = key.starts_with(kRuleKey);
            event.fault_type = key.substr(event.from_alarm_rule ? kRuleKey.size() : kDiagnosisKey.size());
            event.level = watch.level;
            event.metric = watch.metric;
            event.fault_id = watch.fault_id;
            event.lasted = std::chrono::duration_cast<std::chrono::seconds>(now - watch.raised_at);
            events.push_back(std::move(event));
            it = watches_.erase(it);
            cleared = true;
        }
        if (cleared && !still_raised) writes.recovered.push_back(device);
        if (auto quiet = restored_quiet_.find(device); quiet != restored_quiet_.end()) {
            if (rule_breached) {
                restored_quiet_.erase(quiet);  // watched from now on like any other breach
            } else if (++quiet->second >= settings.recovery_cycles) {
                restored_quiet_.erase(quiet);
                if (!still_raised) writes.recovered.push_back(device);
            }
        }
    }
    if (!writes.empty() || !events.empty()) _write(writes, events);
    return events;
}

}  // namespace nimbrel
