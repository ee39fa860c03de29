// The automatic patrol: every collection cycle's samples, as they are stored, against the
// enabled alarm rules and the diagnosis rules. A breach raises only once it has held for
// `pending_cycles` cycles in a row, and a raised one clears only after `recovery_cycles` in
// range, so a single spike of a metric neither raises nor clears anything.
//
// Raising a diagnosis rule's fault saves it as a manual diagnosis would (the device's open
// record of that fault type, its texts, the health score; a record still open keeps when it
// began); raising an alarm rule sets the device "告警". Clearing closes nothing (the operator
// or a heal does that); the device is "在线" again once nothing of it is raised and it has no
// "未处理" record left.
//
// What is raised is kept in patrol_state (database/migrations.hpp), written in the cycle's one
// transaction: a restart takes it up (the pending counts start again), so nothing is raised
// twice, nothing is recovered that this patrol did not raise, and a recovery's duration counts
// from the real raise. Reminders are computed from it too: every notify_repeat_hours, a fault
// still raised and still open (no record, or a record "未处理" or "处理中") is told again. A
// device's rows go with the device, and so do its reminders.
//
// A sample may come with a hold (its parents are down, or a maintenance window covers it):
// what it raises is recorded as always (record, status, patrol_state) but its event carries
// the hold and is not told; the record and patrol_state keep the reason. A held watch gets no
// reminders. Once a sample of the device comes without the hold and the watch still breaches,
// it is told once as a new raise (`after_hold`). A held watch's recovery is told after a
// parent hold, not after a maintenance one. A raise under maintenance is not healed.
//
// A device that depends on others or has dependents (core/alerting/dependencies.hpp) and is
// "离线" without answering comes as an offline sample: it breaches OFFLINE_FAULT_TYPE (raised
// and cleared as any breach, its other faults left as they are), and its raise names the
// devices held back behind it.
//
// Threads: one thread at a time (the collection thread).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ai_diagnosis.hpp"
#include "core/alarm_engine.hpp"
#include "core/model/sample.hpp"
#include "core/settings/settings.hpp"

namespace nimbrel {

class DatabaseManager;
class Transaction;

// The settings the patrol runs by (core/settings/settings.hpp), read once per cycle.
struct PatrolSettings {
    bool enabled = settings::AUTO_PATROL.fallback != 0;
    // A breach held this many cycles raises.
    int pending_cycles = static_cast<int>(settings::PATROL_PENDING_CYCLES.fallback);
    // A raised one in range this many cycles clears.
    int recovery_cycles = static_cast<int>(settings::PATROL_RECOVERY_CYCLES.fallback);
    // What the patrol raises is healed once.
    bool auto_heal = settings::AUTO_HEAL.fallback != 0;
    // A fault still raised and open is told again this often; 0: never.
    double repeat_hours = settings::NOTIFY_REPEAT_HOURS.fallback;
};
PatrolSettings read_patrol_settings(DatabaseManager& db);

// Why a device's raises are held back rather than told.
struct PatrolHold {
    enum class Kind { parent, maintenance };
    Kind kind = Kind::parent;
    std::string reason;  // shown beside the record: "上级设备 核心交换机-01 离线", a window's name
};

// "parent", "maintenance": the kind as patrol_state stores it.
std::string hold_kind_key(PatrolHold::Kind kind);
// The kind `key` names; nothing for any other text.
std::optional<PatrolHold::Kind> hold_kind_of(const std::string& key);

// What a device "离线" without answering raises.
inline constexpr std::string_view OFFLINE_FAULT_TYPE = "设备离线";
inline constexpr std::string_view OFFLINE_LEVEL = "严重";

// One device's sample of the cycle, and beside it the device's status when the cycle read it.
struct PatrolSample : Sample {
    std::string status;
    bool auto_heal = false;  // what it raises with a record is queued for the automatic heal
    // Set by the caller before the check: the device's raises are held back this cycle.
    std::optional<PatrolHold> hold{};
    // The device did not answer and is "离线" (its values are all empty).
    bool offline = false;
    // The devices held back behind this one this cycle, by name, for its offline raise.
    std::vector<std::string> holds_back{};
};

// A fault raised or cleared, told again, or whose automatic heal failed, for whoever tells
// the operator or heals.
struct PatrolEvent {
    enum class Kind { raised, cleared, reminder, heal_failed };
    Kind kind = Kind::raised;
    std::int64_t device_id = 0;
    std::string fault_type;  // a diagnosis fault type, or the alarm rule's name
    bool from_alarm_rule = false;
    std::string level;    // "一般", "严重" or "紧急"
    std::string metric;   // the metric's column
    std::optional<double> value;  // raised: the value that held; cleared: the last value seen
    std::string bound;    // raised: the bound broken, as shown
    std::optional<std::int64_t> fault_id;  // a raised diagnosis fault: its open record
    std::chrono::seconds lasted{0};        // cleared, reminder: how long it was raised
    std::chrono::sys_seconds raised_at{};  // when the patrol raised it
    // cleared, heal_failed: the automatic heal's action and result ("成功", "失败"; empty when
    // none ran) and, for a failure, its detail lines.
    std::string heal_action;
    std::string heal_result;
    std::string heal_detail;
    // Recorded but not told (the outbox skips it).
    std::optional<PatrolHold> held{};
    // raised: a raise held back until now, told once the hold of this kind was lifted.
    std::optional<PatrolHold::Kind> after_hold{};
    // raised, OFFLINE_FAULT_TYPE: the devices held back behind it, by name.
    std::vector<std::string> holds_back{};
};

class Patrol {
  public:
    // Given each cycle's events inside the transaction that writes the cycle, so what is to
    // be told is stored with what was raised or cleared, or neither is.
    using EventSink = std::function<void(Transaction& tx, const std::vector<PatrolEvent>& events)>;

    // The events' messages go to the outbox (alerting::outbox::enqueue).
    explicit Patrol(DatabaseManager& db);

    // Replaces where the events go inside the cycle's transaction (empty: nowhere).
    void set_event_sink(EventSink sink);

    // Takes up what patrol_state holds as raised, with its raise and reminder times; the
    // pending counts start again. A device "告警" that it holds no alarm rule of is "在线"
    // again after `recovery_cycles` samples breaking no rule (a status nothing holds); one that
    // breaks a rule raises it as any breach. So a restart neither repeats nor forgets a
    // raised fault, nor swallows a new one.
    void restore();

    // Checks one cycle at `now`; returns what was raised and cleared, in device order, then
    // the reminders due.
    std::vector<PatrolEvent> check(const std::vector<PatrolSample>& samples,
                                   const PatrolSettings& settings);
    std::vector<PatrolEvent> check(const std::vector<PatrolSample>& samples,
                                   const PatrolSettings& settings, std::chrono::sys_seconds now);

    // True while the device's OFFLINE_FAULT_TYPE is raised.
    bool is_offline(std::int64_t device_id) const;

  private:
    // One (device, fault type or rule) under watch.
    struct Watch {
        int breached_cycles = 0;  // in a row, before raising
        int clear_cycles = 0;     // in a row, while raised
        bool raised = false;
        std::chrono::sys_seconds raised_at{};
        std::chrono::sys_seconds reminded_at{};  // the raise or the latest reminder told
        std::string level;
        std::string metric;
        std::size_t column = 0;  // the sample's column of the metric
        std::optional<double> last_value;
        std::optional<std::int64_t> fault_id;
        std::optional<PatrolHold> held{};  // raised under a hold and not told since
    };
    using Key = std::pair<std::int64_t, std::string>;  // device, "诊断:" or "规则:" + name

    // A breach seen in this cycle's sample.
    struct Breach {
        std::string key;
        PatrolEvent event;
        std::size_t column = 0;
        std::optional<Finding> finding;  // diagnosis rules only
    };
    std::vector<Breach> _breaches(const PatrolSample& sample);

    // What one cycle writes, gathered while checking and written in one transaction after.
    struct Writes {
        struct Save {
            std::int64_t device_id;
            std::vector<Finding> findings;
            std::vector<std::size_t> events;  // the raises they belong to, in the cycle's events
        };
        std::vector<Save> saves;
        // Rows of patrol_state: written for a raise, removed for a clear, by the event's index.
        struct Raise {
            std::size_t event;
            std::string key;
            std::string column;
            bool heal = false;
        };
        std::vector<Raise> raises;
        std::vector<std::pair<std::size_t, std::string>> clears;
        // Held watches whose hold changed (nothing: lifted, the raise told now).
        struct Hold {
            Key key;
            std::optional<PatrolHold> hold{};
        };
        std::vector<Hold> holds;
        std::vector<Key> due;                 // raised watches whose reminder may be due
        std::vector<std::int64_t> alarmed;    // "在线" → "告警"
        std::vector<std::int64_t> recovered;  // "告警" → "在线" unless a record is still open
        std::chrono::sys_seconds now{};
        std::chrono::seconds repeat{0};
        bool empty() const {
            return saves.empty() && raises.empty() && clears.empty() && holds.empty() &&
                   due.empty() && alarmed.empty() && recovered.empty();
        }
    };
    void _write(const Writes& writes, std::vector<PatrolEvent>& events);
    // The reminders of `writes.due` that are due and still open, appended to `events`.
    void _remind(Transaction& tx, const Writes& writes, std::vector<PatrolEvent>& events);

    DatabaseManager& db_;
    EventSink sink_;
    AlarmEngine alarms_;
    AIDiagnosisEngine diagnosis_;
    std::map<Key, Watch> watches_;
    // "告警" at restore with no alarm rule held, first sample not yet seen.
    std::set<std::int64_t> restored_alarmed_;
    // "告警" at restore with no alarm rule held nor raised since: samples breaking no rule in a
    // row, toward "在线" (a status an earlier run raised that nothing holds any more).
    std::map<std::int64_t, int> restored_quiet_;
};

}  // namespace nimbrel
