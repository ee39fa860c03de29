// The schema: seven tables, created when missing at every start.
#pragma once

#include <string_view>

namespace nimbrel {

inline constexpr std::string_view CREATE_DEVICES_TABLE = R"(
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    device_type TEXT NOT NULL,
    ip_address TEXT,
    location TEXT,
    serial_number TEXT,
    manufacturer TEXT,
    purchase_date TEXT,
    warranty_status TEXT,
    status TEXT DEFAULT '在线',
    health_score INTEGER DEFAULT 100,
    created_at TEXT DEFAULT (datetime('now','localtime')),
    updated_at TEXT DEFAULT (datetime('now','localtime'))
))";

inline constexpr std::string_view CREATE_MONITOR_DATA_TABLE = R"(
CREATE TABLE IF NOT EXISTS monitor_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id INTEGER,
    cpu_temp REAL,
    memory_usage REAL,
    disk_usage REAL,
    network_latency REAL,
    power_voltage REAL,
    room_temp REAL,
    room_humidity REAL,
    timestamp TEXT
))";

inline constexpr std::string_view CREATE_FAULT_RECORDS_TABLE = R"(
CREATE TABLE IF NOT EXISTS fault_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id INTEGER,
    fault_type TEXT,
    fault_level TEXT,
    fault_desc TEXT,
    diagnosis_result TEXT,
    repair_suggestion TEXT,
    status TEXT DEFAULT '未处理',
    created_at TEXT,
    resolved_at TEXT
))";

inline constexpr std::string_view CREATE_HEAL_LOGS_TABLE = R"(
CREATE TABLE IF NOT EXISTS heal_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id INTEGER,
    fault_id INTEGER,
    heal_action TEXT,
    heal_result TEXT,
    detail TEXT,
    created_at TEXT
))";

inline constexpr std::string_view CREATE_ALARM_RULES_TABLE = R"(
CREATE TABLE IF NOT EXISTS alarm_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_name TEXT,
    metric_type TEXT,
    threshold_min REAL,
    threshold_max REAL,
    alarm_level TEXT,
    is_enabled INTEGER DEFAULT 1
))";

inline constexpr std::string_view CREATE_OPERATION_LOGS_TABLE = R"(
CREATE TABLE IF NOT EXISTS operation_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation_type TEXT,
    operation_content TEXT,
    operator TEXT DEFAULT '系统',
    created_at TEXT
))";

inline constexpr std::string_view CREATE_SYSTEM_CONFIG_TABLE = R"(
CREATE TABLE IF NOT EXISTS system_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_key TEXT UNIQUE,
    config_value TEXT,
    description TEXT
))";

// Look-ups of a device's latest samples: by id (the index entries end in the rowid) and by
// timestamp. Without them every such look-up scans the whole sample table.
inline constexpr std::string_view CREATE_MONITOR_DATA_DEVICE_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_monitor_data_device ON monitor_data(device_id)";
inline constexpr std::string_view CREATE_MONITOR_DATA_DEVICE_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_monitor_data_device_time ON monitor_data(device_id, timestamp)";

// The log page lists the newest operation entries: with this index it reads them newest first
// and stops after its 1,000 instead of sorting the whole log (bench/bench_log_settings.cpp).
inline constexpr std::string_view CREATE_OPERATION_LOGS_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_operation_logs_created_at ON operation_logs(created_at)";

// The heal centre lists the newest 200 heal log entries after every heal: with this index it
// reads them newest first instead of sorting the whole log (20,000 entries: 27 ms → under 1 ms,
// bench/bench_heal_page.cpp).
inline constexpr std::string_view CREATE_HEAL_LOGS_TIME_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_heal_logs_created_at ON heal_logs(created_at)";

// Fault records grow by every diagnosis that finds something. Measured on 200,000 records
// (bench_alarm_page): without these the alarm page's counts and list took ~1 s of scans.
//   open:    the diagnosis's look-up of a device's open record of a type (entries end in the
//            rowid, so "lowest id" needs no sort); also every per-device query.
//   created: the list newest first; date bounds are checked on the index entries.
//   status, level: a filtered list walks them newest first instead of sorting the matches
//            (the planner prefers an equality index to the created_at walk); they also count
//            the pending records and the records per level.
//   type:    the records per type.
// No index on DATE(created_at): the planner would take it for any date range and sort every
// record in the range (0.5 s for 180 days), where the created_at walk stops after 500 rows.
inline constexpr std::string_view CREATE_FAULT_RECORDS_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_fault_records_open "
    "ON fault_records(device_id, fault_type, status)",
    "CREATE INDEX IF NOT EXISTS idx_fault_records_created ON fault_records(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_fault_records_status ON fault_records(status, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_fault_records_level "
    "ON fault_records(fault_level, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_fault_records_type ON fault_records(fault_type)",
};

// Creates every missing table, then the sample, fault-record and operation-log indexes (IF NOT
// EXISTS: an older database gains them at start-up), then migrates the file to SCHEMA_VERSION
// (migrations.hpp). True when all seven tables exist and the migration succeeded.
bool init_database();

}  // namespace nimbrel
