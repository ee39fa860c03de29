// The automatic patrol: every collection cycle's samples, as they are stored, against the
// enabled alarm rules and the diagnosis rules. A breach raises only once it has held for
// `pending_cycles` cycles in a row, and a raised one clears only after `recovery_cycles` in
// range, so a single spike of a metric neither raises nor clears anything.
//
// Raising a diagnosis rule's fault saves it as a manual diagnosis would (the device's open
// record of that fault type, its texts, the health score); raising an alarm rule sets the
// device "告警". Clearing closes nothing (the operator or a heal does that); the device is
// "在线" again once nothing of it is raised and it has no "未处理" record left.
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
};
PatrolSettings read_patrol_settings(DatabaseManager& db);

// One device's sample of the cycle, and beside it the device's status when the cycle read it.
struct PatrolSample : Sample {
    std::string status;
};

// A fault raised or cleared, a reminder of one still unhandled, or a heal that failed, for
// whoever tells the operator or heals.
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
    std::chrono::seconds lasted{0};        // cleared: how long it was raised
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

    // Takes up what the database says is raised: every "未处理" record's (device, fault type),
    // and for a device already "告警" the alarm rules it still breaks at its first sample; one
    // that breaks none is "在线" again after `recovery_cycles` samples breaking none. So a
    // restart neither repeats nor forgets a raised fault, nor keeps a status nothing holds.
    void restore();

    // Checks one cycle; returns what was raised and cleared, in device order.
    std::vector<PatrolEvent> check(const std::vector<PatrolSample>& samples,
                                   const PatrolSettings& settings);

  private:
    // One (device, fault type or rule) under watch.
    struct Watch {
        int breached_cycles = 0;  // in a row, before raising
        int clear_cycles = 0;     // in a row, while raised
        bool raised = false;
        std::chrono::steady_clock::time_point raised_at;
        std::string level;
        std::string metric;
        std::optional<std::int64_t> fault_id;
    };
    using Key = std::pair<std::int64_t, std::string>;  // device, "诊断:" or "规则:" + name

    // A breach seen in this cycle's sample.
    struct Breach {
        std::string key;
        PatrolEvent event;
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
        std::vector<std::int64_t> alarmed;    // "在线" → "告警"
        std::vector<std::int64_t> recovered;  // "告警" → "在线" unless a record is still open
        bool empty() const { return saves.empty() && alarmed.empty() && recovered.empty(); }
    };
    void _write(const Writes& writes, std::vector<PatrolEvent>& events);

    DatabaseManager& db_;
    EventSink sink_;
    AlarmEngine alarms_;
    AIDiagnosisEngine diagnosis_;
    std::map<Key, Watch> watches_;
    std::set<std::int64_t> restored_alarmed_;  // "告警" at restore, first sample not yet seen
    // "告警" at restore and breaking no alarm rule since: cycles in range, toward "在线" (a
    // status an earlier run raised that nothing holds any more).
    std::map<std::int64_t, int> restored_quiet_;
};

}  // namespace nimbrel
