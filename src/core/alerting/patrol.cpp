/*
 * Turns the samples of one collection cycle into fault events by keeping a watch per device and
 * fault key in memory. check() counts breaching and in-range samples on those watches and gathers
 * the database work in a Writes value; _write() then carries it out in one transaction, with the
 * events handed to the sink as its last step. Events are referred to by their index in the cycle's
 * list, which therefore only grows. restore() rebuilds the watches from patrol_state, so after a
 * restart it has to run before the first check.
 */
#include "core/alerting/patrol.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/alerting/outbox.hpp"
#include "core/model/device_status.hpp"
#include "core/settings/settings.hpp"
#include "core/sources/metric_profile.hpp"
#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

using std::chrono::sys_seconds;

// The prefixes keep a diagnosis fault and an alarm rule of the same name apart, and the rule
// prefix alone decides `from_alarm_rule` later. They are stored in patrol_state.fault_key, so a
// changed prefix no longer matches the rows already there.
const std::string kDiagnosisKey = "诊断:";
const std::string kRuleKey = "规则:";
const std::string kStateKey = "状态:";
const std::string kOfflineKey = kStateKey + std::string(OFFLINE_FAULT_TYPE);

// The fault type or rule name of a watch's key.
std::string type_of(const std::string& key) {
    // Cuts at the first colon only, so a rule name with a colon of its own stays whole: "规则:a:b"
    // gives "a:b".
    return key.substr(key.find(':') + 1);
}

// The sample as a monitor_data row, for the rules that read one.
Row row_of(const PatrolSample& sample) {
    // The column names are built once and shared by the rows of later calls. Values are matched to
    // names by position, so the sample's values must be in the order of METRIC_COLUMNS.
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

sys_seconds epoch_now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

sys_seconds from_epoch(std::int64_t seconds) {
    return sys_seconds(std::chrono::seconds(seconds));
}

std::int64_t epoch_of(sys_seconds t) {
    return t.time_since_epoch().count();
}

// The repeat of reminders: 0 (never) for what is not above 0 or not a number; at most the
// setting's maximum (a month).
std::chrono::seconds repeat_of(double hours) {
    if (!std::isfinite(hours) || hours <= 0) return std::chrono::seconds(0);
    hours = std::min(hours, settings::NOTIFY_REPEAT_HOURS.max);
    // At least one second, because 0 means never: 0.5 hours gives 1800, while 0.0001 hours is 0.36
    // seconds, rounds to 0 and is lifted to 1.
    return std::chrono::seconds(std::max<long long>(1, std::llround(hours * 3600)));
}

// Empty both for a metric the sample lacks and for an index past its values, so a watch whose
// column names no metric can be asked for as well.
std::optional<double> value_at(const PatrolSample& sample, std::size_t column) {
    return column < sample.values.size() ? sample.values[column] : std::nullopt;
}

// The side that was broken must have its threshold set, since it is read without a check. A high
// alarm with a maximum of 80 gives "> 80".
std::string bound_of(const AlarmEntry& entry) {
    if (entry.is_high) return fmt::format("> {}", *entry.threshold_max);
    return fmt::format("< {}", *entry.threshold_min);
}

// Two absent holds are the same, one absent and one present are not. The reason counts too: a
// parent hold that now names another device is a changed hold, and its new text gets written.
bool same_hold(const std::optional<PatrolHold>& a, const std::optional<PatrolHold>& b) {
    if (!a || !b) return !a && !b;
    return a->kind == b->kind && a->reason == b->reason;
}

}  // namespace

// Must stay the inverse of hold_kind_of: restore() takes a row whose kind it can't read as not
// held, and such a watch would get reminders again.
std::string hold_kind_key(PatrolHold::Kind kind) {
    return kind == PatrolHold::Kind::maintenance ? "maintenance" : "parent";
}

std::optional<PatrolHold::Kind> hold_kind_of(const std::string& key) {
    if (key == "parent") return PatrolHold::Kind::parent;
    if (key == "maintenance") return PatrolHold::Kind::maintenance;
    return std::nullopt;
}

PatrolSettings read_patrol_settings(DatabaseManager& db) {
    // One query a cycle: the patrol's keys.
    const settings::Snapshot stored(db, {&settings::AUTO_PATROL, &settings::PATROL_PENDING_CYCLES,
                                         &settings::PATROL_RECOVERY_CYCLES, &settings::AUTO_HEAL,
                                         &settings::NOTIFY_REPEAT_HOURS, &settings::ESCALATE_LEVEL,
                                         &settings::ESCALATE_AFTER_MINUTES,
                                         &settings::ESCALATE_MAIL_TO, &settings::ESCALATE_WEBHOOK});
    PatrolSettings patrol;
    patrol.enabled = stored.on(settings::AUTO_PATROL);
    patrol.pending_cycles = stored.integer(settings::PATROL_PENDING_CYCLES);
    patrol.recovery_cycles = stored.integer(settings::PATROL_RECOVERY_CYCLES);
    patrol.auto_heal = stored.on(settings::AUTO_HEAL);
    patrol.repeat_hours = stored.real(settings::NOTIFY_REPEAT_HOURS);
    patrol.escalate_level = stored.text(settings::ESCALATE_LEVEL);
    // Nobody to escalate to: nothing is escalated (nor marked so), as before the setting.
    const bool receivers = stored.on(settings::ESCALATE_WEBHOOK) ||
                           !text::trim(stored.text(settings::ESCALATE_MAIL_TO)).empty();
    // 0 switches escalation off in check(), so a negative setting and a missing receiver both end
    // up there.
    patrol.escalate_after_minutes =
        receivers ? std::max(0, stored.integer(settings::ESCALATE_AFTER_MINUTES)) : 0;
    return patrol;
}

// The default sink stamps messages with the local time at which it runs, not with the `now` given
// to check().
Patrol::Patrol(DatabaseManager& db)
    : db_(db), sink_([](Transaction& tx, const std::vector<PatrolEvent>& events) {
          alerting::outbox::enqueue(tx, events, local_time::now_text());
      }) {}

// Replaces the sink for later cycles; an empty function is allowed, as _write tests for it before
// the call.
void Patrol::set_event_sink(EventSink sink) {
    sink_ = std::move(sink);
}

void Patrol::restore() {
    watches_.clear();
    restored_alarmed_.clear();
    restored_quiet_.clear();
    // Devices with a raised alarm rule, collected from the rows so the status query below can tell
    // which alarm statuses still have a rule behind them. A raised diagnosis fault does not count,
    // since it isn't what sets that status.
    std::set<std::int64_t> rule_held;
    for (const Row& row : db_.query(
             "SELECT device_id, fault_key, level, metric, metric_column, fault_id, raised_at, "
             "reminded_at, last_value, held_reason, held_kind, escalated_at FROM patrol_state")) {
        const std::int64_t device = row.get_int("device_id");
        const std::string key = row.get_text("fault_key");
        Watch& watch = watches_[{device, key}];
        watch.raised = true;
        watch.raised_at = from_epoch(row.get_int("raised_at"));
        watch.reminded_at = from_epoch(row.get_int("reminded_at"));
        watch.level = row.get_text("level");
        watch.metric = row.get_text("metric");
        // The row keeps the column's name rather than its index, so the index is looked up again
        // here and a reordered METRIC_COLUMNS doesn't shift it.
        watch.column = metric_index(row.get_text("metric_column"));
        watch.last_value = row["last_value"].opt_real();
        if (!row["fault_id"].is_null()) watch.fault_id = row.get_int("fault_id");
        watch.escalated = !row["escalated_at"].is_null();
        // A row without a readable kind leaves the watch not held, whatever its reason says.
        if (std::optional<PatrolHold::Kind> kind = hold_kind_of(row.get_text("held_kind"))) {
            watch.held = PatrolHold{*kind, row.get_text("held_reason")};
        }
        if (key.starts_with(kRuleKey)) rule_held.insert(device);
    }
    for (const Row& device :
         db_.query("SELECT id FROM devices WHERE status = ?", {device_status::ALARM})) {
        if (!rule_held.contains(device.get_int("id"))) restored_alarmed_.insert(device.get_int("id"));
    }
}

// Looks the watch up without creating one. An offline breach still short of its pending cycles
// gives false.
bool Patrol::is_offline(std::int64_t device_id) const {
    auto watch = watches_.find({device_id, kOfflineKey});
    return watch != watches_.end() && watch->second.raised;
}

// Judges one sample without touching the watches. The alarm rules used are those check() loaded at
// the start of the cycle.
std::vector<Patrol::Breach> Patrol::_breaches(const PatrolSample& sample) {
    std::vector<Breach> breaches;
    if (sample.offline) {
        // Nothing else can be judged of a device that does not answer.
        PatrolEvent event;
        event.device_id = sample.device_id;
        event.fault_type = std::string(OFFLINE_FAULT_TYPE);
        event.level = std::string(OFFLINE_LEVEL);
        event.holds_back = sample.holds_back;
        // METRIC_COUNT stands for no metric: check() then stores an empty column name. There is no
        // finding either, so an offline raise gets no fault record and no heal.
        breaches.push_back({kOfflineKey, std::move(event), METRIC_COUNT, std::nullopt});
        return breaches;
    }
    Row row = row_of(sample);
    for (Finding& finding : diagnosis_.find_faults(row)) {
        PatrolEvent event;
        event.device_id = sample.device_id;
        event.fault_type = finding.fault_type;
        event.level = finding.fault_level;
        event.metric = finding.metric;
        event.value = finding.current_value;
        event.bound = finding.threshold;
        // Taken before the finding is moved into the breach below, as it needs the fault type.
        const std::size_t column = metric_index(AIDiagnosisEngine::metric_key_of(finding.fault_type));
        breaches.push_back(
            {kDiagnosisKey + finding.fault_type, std::move(event), column, std::move(finding)});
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
        breaches.push_back(
            {kRuleKey + entry.rule_name, std::move(event), metric_index(entry.metric), std::nullopt});
    }
    return breaches;
}

// The order of steps matters: records are saved first because the patrol_state rows store their
// ids, clears read a row before deleting it, and reminders and escalations look at the rows as
// this cycle leaves them. The device statuses follow, then the sink.
void Patrol::_write(const Writes& writes, std::vector<PatrolEvent>& events) {
    db_.transaction([&](Transaction& tx) {
        for (const Writes::Save& save : writes.saves) {
            std::map<std::string, std::int64_t> records =
                diagnosis_.save_findings(tx, save.device_id, save.findings, true);
            // Links each raise to its record by fault type. The id goes to the event for this
            // cycle's row and messages, and to the watch so that later reminders, escalations and
            // the clear can name the record.
            for (std::size_t index : save.events) {
                PatrolEvent& event = events[index];
                auto record = records.find(event.fault_type);
                if (record == records.end()) continue;
                event.fault_id = record->second;
                watches_[{save.device_id, kDiagnosisKey + event.fault_type}].fault_id =
                    record->second;
                if (event.held) {
                    tx.execute("UPDATE fault_records SET held_reason = ? WHERE id = ?",
                               {event.held->reason, record->second});
                }
            }
        }
        for (const Writes::Raise& raise : writes.raises) {
            // By now the event carries the id from the saves above. A heal is marked pending only
            // if there is such a record, so an alarm rule's raise is stored with 0.
            const PatrolEvent& event = events[raise.event];
            // A device deleted since the cycle read it has no row to hold.
            tx.execute(
                "INSERT OR REPLACE INTO patrol_state (device_id, fault_key, level, metric, "
                "metric_column, bound, fault_id, raised_at, reminded_at, last_value, heal_pending, "
                "held_reason, held_kind) "
                "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS "
                "(SELECT 1 FROM devices WHERE id = ?)",
                {event.device_id, raise.key, event.level, event.metric, raise.column, event.bound,
                 event.fault_id, epoch_of(event.raised_at), epoch_of(writes.now), event.value,
                 raise.heal && event.fault_id ? 1 : 0,
                 event.held ? Value(event.held->reason) : Value(),
                 event.held ? Value(hold_kind_key(event.held->kind)) : Value(),
                 event.device_id});
        }
        for (const Writes::Hold& hold : writes.holds) {
            // Lifted: told now, so reminders count from now.
            tx.execute(
                "UPDATE patrol_state SET held_reason = ?, held_kind = ?, "
                "reminded_at = CASE WHEN ? THEN ? ELSE reminded_at END "
                "WHERE device_id = ? AND fault_key = ?",
                {hold.hold ? Value(hold.hold->reason) : Value(),
                 hold.hold ? Value(hold_kind_key(hold.hold->kind)) : Value(), hold.hold ? 0 : 1,
                 epoch_of(writes.now), hold.key.first, hold.key.second});
        }
        for (const auto& [index, key] : writes.clears) {
            PatrolEvent& event = events[index];
            const Params where{event.device_id, key};
            // The heal's outcome is kept in the row, so it has to be copied into the cleared event
            // before the delete below.
            if (std::optional<Row> row = tx.query_one(
                    "SELECT heal_action, heal_result FROM patrol_state WHERE device_id = ? AND "
                    "fault_key = ?",
                    where)) {
                event.heal_action = row->get_text("heal_action");
                event.heal_result = row->get_text("heal_result");
            }
            tx.execute("DELETE FROM patrol_state WHERE device_id = ? AND fault_key = ?", where);
        }
        _remind(tx, writes, events);
        _escalate(tx, writes, events);
        for (std::int64_t device : writes.alarmed) {
            mark_device_status(tx, device, device_status::ALARM, device_status::ONLINE);
        }
        for (std::int64_t device : writes.recovered) {
            restore_online_if_clear(tx, device, device_status::ALARM);
        }
        // Last, so the sink sees the events complete: record ids and heal results filled in,
        // reminders and escalations appended.
        if (sink_ && !events.empty()) sink_(tx, events);
    });
}

namespace {

// A record that waits for someone (its row joins fault_records' status and acked_at): open or
// in progress, and not acknowledged.
bool untaken(const Row& row) {
    // With no matching record the joined status is null and the answer is false. Callers ask only
    // when the watch has a record id; otherwise alarm rules and offline faults, which have no
    // record, would never be reminded or escalated.
    std::optional<std::string> status = row["status"].opt_text();
    return status && (*status == fault_status::OPEN || *status == fault_status::PROCESSING) &&
           row["acked_at"].is_null();
}

}  // namespace

// check() names candidates from memory alone; here each is tested again against its row and its
// record, which may have changed outside the patrol.
void Patrol::_remind(Transaction& tx, const Writes& writes, std::vector<PatrolEvent>& events) {
    for (const Key& key : writes.due) {
        auto watch = watches_.find(key);
        if (watch == watches_.end()) continue;
        std::optional<Row> row = tx.query_one(
            "SELECT s.reminded_at, s.bound, f.status, f.acked_at FROM patrol_state s "
            "LEFT JOIN fault_records f ON f.id = s.fault_id "
            "WHERE s.device_id = ? AND s.fault_key = ?",
            {key.first, key.second});
        if (!row) {
            // Its device was deleted (the row went with it): nothing of it is watched any more.
            watches_.erase(watch);
            continue;
        }
        Watch& held = watch->second;
        // The later of the two times wins. With a repeat of 3600 seconds, 10:00 in memory and
        // 10:40 in the row, at 11:00 only 1200 seconds have passed, so nothing is told until
        // 11:40.
        held.reminded_at = std::max(held.reminded_at, from_epoch(row->get_int("reminded_at")));
        if (writes.now - held.reminded_at < writes.repeat) continue;  // told since (a failed heal)
        // Moved on even when the record turns out to be taken below, so a handled fault is looked
        // up once per repeat and not in every cycle.
        held.reminded_at = writes.now;
        tx.execute(
            "UPDATE patrol_state SET reminded_at = ?, last_value = ? WHERE device_id = ? AND "
            "fault_key = ?",
            {epoch_of(writes.now), held.last_value, key.first, key.second});
        // A record handled, ignored or acknowledged (or gone) is reminded no more, though its
        // breach holds.
        if (held.fault_id && !untaken(*row)) continue;
        PatrolEvent event;
        event.kind = PatrolEvent::Kind::reminder;
        event.device_id = key.first;
        event.from_alarm_rule = key.second.starts_with(kRuleKey);
        event.fault_type = type_of(key.second);
        event.level = held.level;
        event.metric = held.metric;
        event.value = held.last_value;
        event.bound = row->get_text("bound");
        event.fault_id = held.fault_id;
        event.raised_at = held.raised_at;
        // Never negative, even if the clock was set back since the raise.
        event.lasted = std::max(std::chrono::seconds(0), writes.now - held.raised_at);
        events.push_back(std::move(event));
    }
}

// Escalates a raise at most once: the time is stored in the row as well as in the watch, so a
// restart doesn't repeat it.
void Patrol::_escalate(Transaction& tx, const Writes& writes, std::vector<PatrolEvent>& events) {
    for (const Key& key : writes.escalate) {
        auto watch = watches_.find(key);
        if (watch == watches_.end()) continue;
        std::optional<Row> row = tx.query_one(
            "SELECT s.bound, s.escalated_at, f.status, f.acked_at FROM patrol_state s "
            "LEFT JOIN fault_records f ON f.id = s.fault_id "
            "WHERE s.device_id = ? AND s.fault_key = ?",
            {key.first, key.second});
        if (!row) {
            watches_.erase(watch);  // its device was deleted
            continue;
        }
        Watch& held = watch->second;
        // The row already has a time, so the watch only catches up and check() stops offering it.
        if (!(*row)["escalated_at"].is_null()) {
            held.escalated = true;
            continue;
        }
        if (held.fault_id && !untaken(*row)) {
            // Kept in memory only. It spares the lookup for the rest of this raise; after a
            // restart the record is simply asked again.
            held.escalation_settled = true;  // someone took it (or it is gone)
            continue;
        }
        held.escalated = true;
        tx.execute(
            "UPDATE patrol_state SET escalated_at = ? WHERE device_id = ? AND fault_key = ?",
            {epoch_of(writes.now), key.first, key.second});
        PatrolEvent event;
        event.kind = PatrolEvent::Kind::escalated;
        event.device_id = key.first;
        event.from_alarm_rule = key.second.starts_with(kRuleKey);
        // An offline key has neither prefix, but "状态:" has as many bytes in UTF-8 as "诊断:", so
        // cutting the latter's length leaves the fault type. A prefix of another length would
        // break this.
        event.fault_type =
            key.second.substr(event.from_alarm_rule ? kRuleKey.size() : kDiagnosisKey.size());
        event.level = held.level;
        event.metric = held.metric;
        event.value = held.last_value;
        event.bound = row->get_text("bound");
        event.fault_id = held.fault_id;
        event.raised_at = held.raised_at;
        event.lasted = std::max(std::chrono::seconds(0), writes.now - held.raised_at);
        events.push_back(std::move(event));
    }
}

std::vector<PatrolEvent> Patrol::check(const std::vector<PatrolSample>& samples,
                                       const PatrolSettings& settings) {
    return check(samples, settings, epoch_now());
}

std::vector<PatrolEvent> Patrol::check(const std::vector<PatrolSample>& samples,
                                       const PatrolSettings& settings, sys_seconds now) {
    std::vector<PatrolEvent> events;
    Writes writes;
    writes.now = now;
    writes.repeat = repeat_of(settings.repeat_hours);
    alarms_.load_rules(true);  // the operator may have changed them since the last cycle
    for (const PatrolSample& sample : samples) {
        // Such a device is passed over whole: its streaks neither grow nor break and nothing of it
        // clears. Its raised watches stay in the map, so the reminder and escalation loops below
        // still reach them.
        if (sample.status == "维护中") continue;
        const std::int64_t device = sample.device_id;
        const bool restored_alarmed = restored_alarmed_.erase(device) > 0;

        std::vector<Breach> breaches = _breaches(sample);
        const bool rule_breached =
            std::any_of(breaches.begin(), breaches.end(),
                        [](const Breach& b) { return b.event.from_alarm_rule; });
        // From its first sample on, the device moves from the restored set to a count of quiet
        // samples, which is settled at the end of this loop.
        if (restored_alarmed) restored_quiet_[device] = 0;
        std::vector<PatrolEvent> raised;
        std::vector<Writes::Raise> rows;
        std::vector<Finding> to_save;
        bool rule_raised = false;
        for (Breach& breach : breaches) {
            Watch& watch = watches_[{device, breach.key}];
            // One breaching sample starts the recovery count over, as clearing needs its cycles in
            // a row.
            watch.clear_cycles = 0;
            watch.last_value = breach.event.value;
            if (watch.raised) {
                // Nothing new to tell. A watch raised without a hold also stops here, so a hold
                // that begins later doesn't silence its reminders.
                if (!watch.held || same_hold(watch.held, sample.hold)) continue;
                if (sample.hold) {
                    // Held still, for another reason (a window began over a parent's outage).
                    watch.held = sample.hold;
                    writes.holds.push_back({{device, breach.key}, sample.hold});
                    continue;
                }
                // The hold is lifted and the breach goes on: told now, once.
                PatrolEvent lifted = std::move(breach.event);
                // The event keeps the current value and bound, but takes level, record and raise
                // time from the watch, so it is the old fault told late and not a second one. No
                // row is inserted for it, only the hold is updated.
                lifted.after_hold = watch.held->kind;
                lifted.level = watch.level;
                lifted.fault_id = watch.fault_id;
                lifted.raised_at = watch.raised_at;
                watch.held.reset();
                watch.reminded_at = now;
                writes.holds.push_back({{device, breach.key}, std::nullopt});
                raised.push_back(std::move(lifted));
                continue;
            }
            // With 3 pending cycles the first two breaches count 1 and 2 and stop here; the third
            // makes 3 and raises. A setting of 1 or less raises at once.
            if (++watch.breached_cycles < settings.pending_cycles) continue;
            watch.raised = true;
            watch.raised_at = now;
            watch.reminded_at = now;
            watch.level = breach.event.level;
            watch.metric = breach.event.metric;
            watch.column = breach.column;
            watch.held = sample.hold;
            if (breach.finding) to_save.push_back(*breach.finding);
            rule_raised = rule_raised || breach.event.from_alarm_rule;
            breach.event.raised_at = now;
            breach.event.held = sample.hold;
            // Maintenance is the operator's own work: no heal meddles with it.
            const bool under_maintenance =
                sample.hold && sample.hold->kind == PatrolHold::Kind::maintenance;
            // The index the event will have once `raised` is appended to `events`: with 4 events
            // and 1 raise so far it is 5. It must be taken before the push below.
            rows.push_back({events.size() + raised.size(), breach.key,
                            breach.column < METRIC_COUNT
                                ? std::string(METRIC_COLUMNS[breach.column])
                                : std::string(),
                            sample.auto_heal && breach.finding.has_value() && !under_maintenance});
            raised.push_back(std::move(breach.event));
        }
        if (!to_save.empty()) {
            Writes::Save save{device, std::move(to_save), {}};
            for (std::size_t i = 0; i < raised.size(); ++i) {
                // A lifted hold is left out, since its record was saved when it was first raised.
                // Alarm rules have no record.
                if (!raised[i].from_alarm_rule && !raised[i].after_hold) {
                    save.events.push_back(events.size() + i);
                }
            }
            writes.saves.push_back(std::move(save));
        }
        if (rule_raised) writes.alarmed.push_back(device);
        writes.raises.insert(writes.raises.end(), std::make_move_iterator(rows.begin()),
                             std::make_move_iterator(rows.end()));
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
        // Keys sort by device and then by text, so the empty string lands on the device's first
        // watch and the loop ends at the next device.
        for (auto it = watches_.lower_bound({device, ""});
             it != watches_.end() && it->first.first == device;) {
            Watch& watch = it->second;
            // An offline sample also leaves pending streaks alone: with 3 pending cycles, two
            // breaches, a silent cycle and one more breach do raise.
            if (in_breach(it->first.second) || sample.offline) {
                // Silence clears nothing but the silence.
                still_raised = still_raised || watch.raised;
                ++it;
                continue;
            }
            if (!watch.raised) {
                // Dropping the watch resets its pending count, which is what makes the count one
                // of breaches in a row.
                it = watches_.erase(it);
                continue;
            }
            if (std::optional<double> value = value_at(sample, watch.column)) {
                watch.last_value = value;
            }
            // With 2 recovery cycles the first sample in range counts 1 and the fault stays
            // raised; the second clears it.
            if (++watch.clear_cycles < settings.recovery_cycles) {
                still_raised = true;
                ++it;
                continue;
            }
            // A reference into the map's node, valid only until the erase below, so everything
            // that needs the key comes before that.
            const std::string& key = it->first.second;
            PatrolEvent event;
            event.kind = PatrolEvent::Kind::cleared;
            event.device_id = device;
            event.from_alarm_rule = key.starts_with(kRuleKey);
            event.fault_type = type_of(key);
            event.level = watch.level;
            event.metric = watch.metric;
            event.value = watch.last_value;
            event.fault_id = watch.fault_id;
            event.raised_at = watch.raised_at;
            event.lasted = std::max(std::chrono::seconds(0), now - watch.raised_at);
            // Recoveries are told, but not of what a maintenance kept quiet from the start.
            if (watch.held && watch.held->kind == PatrolHold::Kind::maintenance) {
                event.held = watch.held;
            }
            // Takes the index before the event is pushed, and copies the key, as the watch is
            // about to go.
            writes.clears.emplace_back(events.size(), key);
            events.push_back(std::move(event));
            it = watches_.erase(it);
            cleared = true;
        }
        // One fault cleared isn't enough: while another watch of the device is raised, diagnosis
        // faults included, its status stays as it is.
        if (cleared && !still_raised) writes.recovered.push_back(device);
        // Deals with an alarm status found at restore that no watch explains. No clear will ever
        // come for it, so samples without a rule breach are counted instead: with 3 recovery
        // cycles, two quiet samples, a spike and three more quiet ones release it at the last.
        if (auto quiet = restored_quiet_.find(device); quiet != restored_quiet_.end()) {
            if (rule_raised) {
                restored_quiet_.erase(quiet);  // held from now on like any other raise
            } else if (rule_breached) {
                quiet->second = 0;  // a spike, or a breach on its way to a raise
            } else if (++quiet->second >= settings.recovery_cycles) {
                restored_quiet_.erase(quiet);
                if (!still_raised) writes.recovered.push_back(device);
            }
        }
    }
    if (writes.repeat > std::chrono::seconds(0)) {
        // Runs over all watches, not only those sampled this cycle. A fault raised just now has a
        // distance of 0 and is not due yet.
        for (const auto& [key, watch] : watches_) {
            if (watch.raised && !watch.held && now - watch.reminded_at >= writes.repeat) {
                writes.due.push_back(key);
            }
        }
    }
    if (settings.escalate_after_minutes > 0) {
        const std::chrono::minutes after(settings.escalate_after_minutes);
        // The age counts from the raise, time under a hold included: with 30 minutes set, a fault
        // held for 50 is escalated in the same cycle that lifts its hold. The level must equal the
        // setting exactly; a higher one does not qualify.
        for (const auto& [key, watch] : watches_) {
            // What is held back was told to nobody: nothing to escalate.
            if (watch.raised && !watch.held && !watch.escalated && !watch.escalation_settled &&
                watch.level == settings.escalate_level && now - watch.raised_at >= after) {
                writes.escalate.push_back(key);
            }
        }
    }
    // Events with no write of their own (a recovery that changes no status) still reach the
    // outbox in a transaction of the cycle.
    if (!writes.empty() || !events.empty()) _write(writes, events);
    // _write has changed this list in place, so callers get the record ids and heal results, and
    // after the raises and clears the reminders, then the escalations.
    return events;
}

}  // namespace nimbrel
