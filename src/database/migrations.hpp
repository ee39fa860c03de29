// The schema's version (PRAGMA user_version) and the steps that bring an older file up to it.
//
//   0  the seven tables and their indexes (every file written before versions existed)
//   1  row_counts: the counts the alarm page and the statistics page show, kept in step with
//      fault_records, heal_logs and devices by triggers; the trigram search indexes of
//      operation_logs and fault_records (search_index.hpp) with their triggers and fill marks
//   2  device_sources: where each device's samples come from (none: simulated);
//      metric_profiles and metric_profile_ways: which OIDs give which metric on an SNMP agent
//      (the built-in profiles are written by sources::seed_builtin_profiles at start-up)
//   3  rollup_minute and rollup_hour: per device and minute / hour, the count, minimum,
//      maximum and sum of each metric (core/history/rollups.hpp); rollup_state and rollup_pending:
//      which samples the roll-ups account for and which are still to be folded in (every
//      sample of an older file is, and is folded in by the background fill)
//   4  no table changes: the seeded rule "网络延迟告警" has the lower bound 0 instead of 1 ms
//      where it is as seeded (a latency below a bound is no fault)
//   5  outbox: every message waiting to go out, per channel, written with the patrol's cycle
//      (core/alerting/outbox.hpp), so a stop or a crash loses none
//   6  patrol_state: what the patrol holds as raised (core/alerting/patrol.hpp), so that a
//      restart neither forgets nor repeats it; an older file starts with nothing raised
//   7  collector_heartbeat: the collector service's one row (host, version, pid, its start,
//      its latest refresh and cycle with the cycle's counts, its clean stop), refreshed every
//      cycle (core/collection/heartbeat.hpp); an older file has none
//   8  device_parents: which devices a device depends on (core/model/device_parents.hpp);
//      fault_records.held_reason and patrol_state.held_reason / held_kind: a raise recorded but
//      held back from the channels, and why (core/alerting/patrol.hpp); an older file has no
//      parents and nothing held
//   9  maintenance_windows and maintenance_window_devices: planned windows during which the
//      patrol records but tells nothing of the devices they cover
//      (core/alerting/maintenance_windows.hpp); an older file has none
//  10  fault_records.acked_by, acked_at, ack_comment: an open fault acknowledged ("认领") by
//      whom, when and why (null: not acknowledged; the handling status is not changed);
//      patrol_state.escalated_at: when the patrol escalated the raise (null: not yet)
//  11 collector_requests: what a window asks of the collector service ("立即采集", start and
//      stop of the collection) and the service's answer (core/collection/requests.hpp); the
//      heartbeat gains `paused` (collection stopped by such a request)
//
// A backup keeps the version of the file it copied; a restored older backup is migrated at the
// next start (a restore ends the run), so every version ever written stays readable.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "database/metric_columns.hpp"

namespace nimbrel {

class DatabaseManager;

inline constexpr int SCHEMA_VERSION = 11;

// The outbox (version 5): one row per message and channel. Only the composed message is kept,
// never an address or any other secret; the service's error texts stay out of it too.
//   kind: "raise", "recovery", "reminder", "heal_failed", "escalation", "backlog", "test"
//   state: "pending", "retrying" (attempts failed so far, next_try_ms: epoch ms of the next
//   try), "sent", "dropped"; priority: lower goes first (raises, then recoveries, then
//   reminders; 紧急 before 严重 before 一般).
inline constexpr std::string_view OUTBOX_TABLE = "outbox";
inline constexpr std::string_view CREATE_OUTBOX_TABLE =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "channel TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "digest INTEGER NOT NULL DEFAULT 0, "
    "level TEXT NOT NULL DEFAULT '', "
    "priority INTEGER NOT NULL, "
    "subject TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "head_lines INTEGER NOT NULL DEFAULT 0, "
    "unlisted INTEGER NOT NULL DEFAULT 0, "
    "faults TEXT NOT NULL DEFAULT '[]', "
    "state TEXT NOT NULL DEFAULT 'pending' "
    "CHECK (state IN ('pending', 'retrying', 'sent', 'dropped')), "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "next_try_ms INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "done_at TEXT)";

// The roll-up tables: per minute, per hour. Each row keeps four columns per metric of
// METRIC_COLUMNS: {metric}_n (values counted, NULLs not), {metric}_min, {metric}_max,
// {metric}_sum.
inline constexpr std::array<std::string_view, 2> ROLLUP_TABLES{"rollup_minute", "rollup_hour"};

// The file's schema version; -1 when it cannot be read. Any thread.
int schema_version(DatabaseManager& db);

// Brings a file whose tables exist (init_database) to SCHEMA_VERSION, each step in one
// transaction with its version, so a step is either whole or absent. A file of a later version
// is left alone. Counters are filled within the step (one grouped count per kind); the search
// indexes are filled later by search_index::fill_step. False when a step failed (the console
// says why; the file keeps its previous version).
bool migrate_database(DatabaseManager& db);

// What row_counts counts: the value of one column per row of one table, kept per value.
//   "fault_type", "fault_level", "fault_status" (fault_records.status), "fault_day"
//   (DATE(fault_records.created_at)), "heal_result", "device_status" (devices.status).
// A row's value is the column's value as stored (null included); n the number of rows
// holding it (0 once they are all gone: readers skip those).
inline constexpr std::string_view ROW_COUNTS_TABLE = "row_counts";

// What the patrol holds as raised, one row per device and fault (core/alerting/patrol.hpp):
//   device_id, fault_key ("诊断:" + fault type or "规则:" + rule name), level, metric (as
//   the raise told it), metric_column (the sample's column), bound (as told), fault_id (the open record it raised; null for an alarm rule), raised_at and reminded_at
//   (UTC epoch seconds: the raise, the latest raise or reminder told), last_value,
//   heal_pending (1: to be healed by the automatic heal, also after a restart), heal_action and
//   heal_result (the automatic heal's, once it ran), held_reason and held_kind ("parent",
//   "maintenance"; null: told) while the raise is held back. Goes with its device.
inline constexpr std::string_view PATROL_STATE_TABLE = "patrol_state";

// A device's parents (version 8): one row per device and parent, gone with either of them.
inline constexpr std::string_view DEVICE_PARENTS_TABLE = "device_parents";
inline constexpr std::string_view CREATE_DEVICE_PARENTS_TABLE =
    "CREATE TABLE IF NOT EXISTS device_parents ("
    "device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, "
    "parent_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, "
    "CHECK (device_id <> parent_id), "
    "PRIMARY KEY (device_id, parent_id)) WITHOUT ROWID";

// The maintenance windows (version 9), one row each (core/alerting/maintenance_windows.hpp):
//   scope: 'all', 'devices' (the devices are rows of maintenance_window_devices),
//   'device_type' or 'location' (scope_value: the type, or the start of the location);
//   kind: 'once' (start_at, end_at: local "%Y-%m-%d %H:%M:%S", the end after the start) or
//   'weekly' (weekdays: bit 0 Monday … bit 6 Sunday; start_time, end_time: local "HH:MM", the
//   end "24:00" at most, an end not after the start ends the next day). Every window ends.
inline constexpr std::string_view MAINTENANCE_WINDOWS_TABLE = "maintenance_windows";
inline constexpr std::string_view CREATE_MAINTENANCE_WINDOWS_TABLE =
    "CREATE TABLE IF NOT EXISTS maintenance_windows ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL CHECK (name <> ''), "
    "scope TEXT NOT NULL DEFAULT 'all' "
    "CHECK (scope IN ('all', 'devices', 'device_type', 'location')), "
    "scope_value TEXT NOT NULL DEFAULT '', "
    "kind TEXT NOT NULL CHECK (kind IN ('once', 'weekly')), "
    "start_at TEXT, "
    "end_at TEXT, "
    "weekdays INTEGER NOT NULL DEFAULT 0, "
    "start_time TEXT, "
    "end_time TEXT, "
    "owner TEXT NOT NULL DEFAULT '', "
    "reason TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, "
    "CHECK (kind <> 'once' OR (start_at IS NOT NULL AND end_at IS NOT NULL AND end_at > start_at)), "
    "CHECK (kind <> 'weekly' OR (weekdays BETWEEN 1 AND 127 AND start_time IS NOT NULL AND "
    "end_time IS NOT NULL AND end_time <> start_time)))";
inline constexpr std::string_view MAINTENANCE_WINDOW_DEVICES_TABLE = "maintenance_window_devices";
inline constexpr std::string_view CREATE_MAINTENANCE_WINDOW_DEVICES_TABLE =
    "CREATE TABLE IF NOT EXISTS maintenance_window_devices ("
    "window_id INTEGER NOT NULL REFERENCES maintenance_windows(id) ON DELETE CASCADE, "
    "device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, "
    "PRIMARY KEY (window_id, device_id)) WITHOUT ROWID";

}  // namespace nimbrel
