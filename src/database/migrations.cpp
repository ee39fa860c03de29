#include "database/migrations.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/db_manager.hpp"
#include "database/search_index.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

// One counted column: the kind's name in row_counts, the table, the column, and whether the
// count is per day of the column's time (DATE(column)) rather than per value.
struct CountedColumn {
    std::string_view kind;
    std::string_view table;
    std::string_view column;
    bool per_day = false;
};

constexpr CountedColumn kCountedColumns[] = {
    {"fault_type", "fault_records", "fault_type"},
    {"fault_level", "fault_records", "fault_level"},
    {"fault_status", "fault_records", "status"},
    {"fault_day", "fault_records", "created_at", true},
    {"heal_result", "heal_logs", "heal_result"},
    {"device_status", "devices", "status"},
};

// The counted value of `row` ("new", "old" or the table's name).
std::string value_of(const CountedColumn& column, std::string_view row) {
    std::string value = fmt::format("{}.{}", row, column.column);
    return column.per_day ? "DATE(" + value + ")" : value;
}

// The statements that count one more row holding the value `value` (an expression over the
// trigger's row), when `condition` holds. "IS" also matches a null value, as GROUP BY does.
std::string count_up(const CountedColumn& column, const std::string& value,
                     const std::string& condition) {
    return fmt::format(
        "INSERT INTO row_counts (kind, value, n) SELECT '{0}', {1}, 0 WHERE {2} AND NOT EXISTS "
        "(SELECT 1 FROM row_counts WHERE kind = '{0}' AND value IS {1}); "
        "UPDATE row_counts SET n = n + 1 WHERE kind = '{0}' AND value IS {1} AND {2}; ",
        column.kind, value, condition);
}

std::string count_down(const CountedColumn& column, const std::string& value,
                       const std::string& condition) {
    return fmt::format(
        "UPDATE row_counts SET n = n - 1 WHERE kind = '{0}' AND value IS {1} AND {2}; ",
        column.kind, value, condition);
}

// The three triggers that keep the counts of `table` in step with its rows.
std::vector<std::string> count_triggers(std::string_view table) {
    std::string on_insert, on_delete, on_update, updated_columns;
    for (const CountedColumn& column : kCountedColumns) {
        if (column.table != table) continue;
        std::string now = value_of(column, "new");
        std::string before = value_of(column, "old");
        on_insert += count_up(column, now, "1");
        on_delete += count_down(column, before, "1");
        // Only a change of the counted value moves a count.
        std::string changed = before + " IS NOT " + now;
        on_update += count_down(column, before, changed) + count_up(column, now, changed);
        if (!updated_columns.empty()) updated_columns += ", ";
        updated_columns += column.column;
    }
    return {
        fmt::format("CREATE TRIGGER {0}_count_insert AFTER INSERT ON {0} BEGIN {1}END", table,
                    on_insert),
        fmt::format("CREATE TRIGGER {0}_count_delete AFTER DELETE ON {0} BEGIN {1}END", table,
                    on_delete),
        fmt::format("CREATE TRIGGER {0}_count_update AFTER UPDATE OF {1} ON {0} BEGIN {2}END",
                    table, updated_columns, on_update),
    };
}

// The FTS5 table of one searched table and the triggers that keep it in step. A row at or
// below the table's fill mark is not in the index yet: the triggers leave it to the fill,
// which reads the row as it then is.
std::vector<std::string> search_statements(const search_index::SearchedTable& searched) {
    const std::string new_values = [&] {
        std::string out;
        for (std::string_view rest = searched.columns; !rest.empty();) {
            std::size_t comma = rest.find(',');
            std::string_view column = rest.substr(0, comma);
            while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
            out += (out.empty() ? "" : ", ") + std::string("{row}.") + std::string(column);
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        }
        return out;
    }();
    auto values = [&](std::string_view row) {
        return fmt::format(fmt::runtime(new_values), fmt::arg("row", row));
    };
    const std::string above_mark =
        fmt::format("> IFNULL((SELECT unfilled_to FROM search_fill WHERE table_name = '{}'), 0)",
                    searched.table);
    const std::string add = fmt::format("INSERT INTO {0} (rowid, {1}) VALUES (new.id, {2}); ",
                                        searched.index, searched.columns, values("new"));
    const std::string remove =
        fmt::format("INSERT INTO {0} ({0}, rowid, {1}) VALUES ('delete', old.id, {2}); ",
                    searched.index, searched.columns, values("old"));
    return {
        // Case folded: LIKE ignores the case of ASCII letters, and the index must find every
        // row LIKE finds (the LIKE check that follows drops the rest).
        fmt::format("CREATE VIRTUAL TABLE {0} USING fts5({1}, content='{2}', content_rowid='id', "
                    "tokenize='trigram case_sensitive 0')",
                    searched.index, searched.columns, searched.table),
        fmt::format("INSERT INTO search_fill (table_name, unfilled_to) "
                    "SELECT '{0}', IFNULL(MAX(id), 0) FROM {0}",
                    searched.table),
        fmt::format("CREATE TRIGGER {0}_insert AFTER INSERT ON {1} WHEN new.id {2} BEGIN {3}END",
                    searched.index, searched.table, above_mark, add),
        fmt::format("CREATE TRIGGER {0}_delete AFTER DELETE ON {1} WHEN old.id {2} BEGIN {3}END",
                    searched.index, searched.table, above_mark, remove),
        fmt::format("CREATE TRIGGER {0}_update AFTER UPDATE OF {1} ON {2} WHEN old.id {3} "
                    "BEGIN {4}{5}END",
                    searched.index, searched.columns, searched.table, above_mark, remove, add),
    };
}

// Version 1: the counts and the search indexes.
std::vector<std::string> version_1_statements() {
    std::vector<std::string> statements{
        "CREATE TABLE row_counts (kind TEXT NOT NULL, value, n INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX idx_row_counts_kind ON row_counts(kind, value)",
    };
    for (std::string_view table : {"fault_records", "heal_logs", "devices"}) {
        for (std::string& trigger : count_triggers(table)) statements.push_back(trigger);
    }
    for (const CountedColumn& column : kCountedColumns) {
        std::string value = value_of(column, column.table);
        statements.push_back(fmt::format(
            "INSERT INTO row_counts (kind, value, n) SELECT '{}', {}, COUNT(*) FROM {} GROUP BY 2",
            column.kind, value, column.table));
    }
    statements.emplace_back(
        "CREATE TABLE search_fill (table_name TEXT PRIMARY KEY, unfilled_to INTEGER NOT NULL)");
    for (const auto& searched : search_index::SEARCHED_TABLES) {
        for (std::string& statement : search_statements(searched)) statements.push_back(statement);
    }
    return statements;
}

// Version 2: where each device's samples come from, and the metric profiles of SNMP agents.
// A device without a device_sources row is simulated, as every device was before.
std::vector<std::string> version_2_statements() {
    return {
        "CREATE TABLE device_sources ("
        "device_id INTEGER PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE, "
        "method TEXT NOT NULL DEFAULT '模拟' CHECK (method IN ('模拟', 'SNMP', '本机')), "
        "credential_name TEXT, "
        "port INTEGER NOT NULL DEFAULT 161 CHECK (port BETWEEN 1 AND 65535), "
        "timeout_ms INTEGER NOT NULL DEFAULT 1000 CHECK (timeout_ms BETWEEN 100 AND 10000), "
        "retries INTEGER NOT NULL DEFAULT 1 CHECK (retries BETWEEN 0 AND 5), "
        "profile TEXT NOT NULL DEFAULT '自动', "
        "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
        "CREATE TABLE metric_profiles ("
        "name TEXT PRIMARY KEY, "
        "object_id_prefixes TEXT NOT NULL DEFAULT '', "
        "builtin INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE metric_profile_ways ("
        "profile TEXT NOT NULL REFERENCES metric_profiles(name) ON DELETE CASCADE "
        "ON UPDATE CASCADE, "
        "position INTEGER NOT NULL, "
        "metric TEXT NOT NULL, "
        "combine TEXT NOT NULL CHECK (combine IN "
        "('value', 'used_percent', 'share_percent', 'entity_sensor')), "
        "oids TEXT NOT NULL, "
        "key_column TEXT, "
        "key_equals TEXT, "
        "hottest INTEGER NOT NULL DEFAULT 0, "
        "scale REAL NOT NULL DEFAULT 1.0, "
        "PRIMARY KEY (profile, position))",
    };
}

// Version 3: the roll-ups. One row per device and bucket (UTC epoch seconds of the bucket's
// start): the samples counted, and per metric its non-NULL values counted, their minimum,
// maximum (NULL when none) and sum. Clustered by device, so a device's range is one seek.
// rollup_state.covered_to: every sample with an id up to it is in the roll-ups or in a
// rollup_pending range (first_id..last_id, to be folded in). An older file starts at 0: its
// samples are queued at the first start and folded in by the background fill.
std::vector<std::string> version_3_statements() {
    std::string columns = "device_id INTEGER NOT NULL, bucket INTEGER NOT NULL, n INTEGER NOT NULL";
    for (std::string_view metric : METRIC_COLUMNS) {
        columns += fmt::format(", {0}_n INTEGER NOT NULL, {0}_min REAL, {0}_max REAL, "
                               "{0}_sum REAL NOT NULL",
                               metric);
    }
    std::vector<std::string> statements;
    for (std::string_view table : ROLLUP_TABLES) {
        statements.push_back(fmt::format(
            "CREATE TABLE {} ({}, PRIMARY KEY (device_id, bucket)) WITHOUT ROWID", table, columns));
    }
    // last_minute: the latest minute the collection wrote; hours_from: the first minute it
    // wrote whose hour it has not written yet (core/history/rollups.hpp). A pending range's
    // after_epoch: the time its samples follow (where known), which tells the two readings of a
    // repeated local hour apart for the first samples the fill reads.
    statements.emplace_back(
        "CREATE TABLE rollup_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "covered_to INTEGER NOT NULL, last_minute INTEGER, hours_from INTEGER)");
    statements.emplace_back("INSERT INTO rollup_state (id, covered_to) VALUES (1, 0)");
    statements.emplace_back(
        "CREATE TABLE rollup_pending (first_id INTEGER PRIMARY KEY, last_id INTEGER NOT NULL, "
        "after_epoch INTEGER)");
    return statements;
}

// Version 4: the seeded latency rule loses its lower bound of 1 ms (a LAN answers in a tenth of
// one, and a short round trip is no fault), where the operator has left the rule as it was
// seeded; a rule they changed is theirs.
std::vector<std::string> version_4_statements() {
    return {
        "UPDATE alarm_rules SET threshold_min = 0 WHERE rule_name = '网络延迟告警' "
        "AND metric_type = 'network_latency' AND threshold_min = 1 AND threshold_max = 100 "
        "AND alarm_level = '一般'",
    };
}

// Version 5: the outbox. Its workers look up what waits per channel, best first.
std::vector<std::string> version_5_statements() {
    return {
        std::string(CREATE_OUTBOX_TABLE),
        "CREATE INDEX IF NOT EXISTS idx_outbox_channel ON outbox(channel, state, priority, id)",
    };
}

// Version 6: what the patrol holds as raised. Nothing is taken over from the records: an open
// record may come from a manual diagnosis, and what the patrol did not raise it never recovers.
std::vector<std::string> version_6_statements() {
    return {
        "CREATE TABLE patrol_state ("
        "device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, "
        "fault_key TEXT NOT NULL, "
        "level TEXT NOT NULL, "
        "metric TEXT NOT NULL DEFAULT '', "
        "metric_column TEXT NOT NULL DEFAULT '', "
        "bound TEXT NOT NULL DEFAULT '', "
        "fault_id INTEGER, "
        "raised_at INTEGER NOT NULL, "
        "reminded_at INTEGER NOT NULL, "
        "last_value REAL, "
        "heal_pending INTEGER NOT NULL DEFAULT 0, "
        "heal_action TEXT, "
        "heal_result TEXT, "
        "PRIMARY KEY (device_id, fault_key)) WITHOUT ROWID",
    };
}

// Version 7: the collector service's heartbeat (core/collection/heartbeat.hpp), one row: one
// collector per database. An older file has had no collector.
std::vector<std::string> version_7_statements() {
    return {
        "CREATE TABLE collector_heartbeat ("
        "id INTEGER PRIMARY KEY CHECK (id = 1), "
        "host TEXT NOT NULL, "
        "version TEXT NOT NULL, "
        "pid INTEGER NOT NULL, "
        "started_at INTEGER NOT NULL, "
        "beat_at INTEGER NOT NULL, "
        "interval REAL NOT NULL, "
        "cycle_at INTEGER, "
        "devices INTEGER NOT NULL DEFAULT 0, "
        "samples INTEGER NOT NULL DEFAULT 0, "
        "failed INTEGER NOT NULL DEFAULT 0, "
        "stopped_at INTEGER)",
    };
}

// Version 8: dependencies between devices, and raises held back from the channels (the
// record says why). Nothing of an older file is held.
std::vector<std::string> version_8_statements() {
    return {
        std::string(CREATE_DEVICE_PARENTS_TABLE),
        "ALTER TABLE fault_records ADD COLUMN held_reason TEXT",
        "ALTER TABLE patrol_state ADD COLUMN held_reason TEXT",
        "ALTER TABLE patrol_state ADD COLUMN held_kind TEXT",
    };
}

// Version 9: the maintenance windows. An older file has none; a device's rows of a window go
// with the device, and with the window.
std::vector<std::string> version_9_statements() {
    return {
        std::string(CREATE_MAINTENANCE_WINDOWS_TABLE),
        std::string(CREATE_MAINTENANCE_WINDOW_DEVICES_TABLE),
    };
}

// Version 10: an open fault may be acknowledged ("认领"): who, when and why beside the record,
// its handling status untouched; and the patrol keeps when it escalated a fault, so that a
// restart does not escalate it again. An older file has nothing acknowledged nor escalated.
std::vector<std::string> version_10_statements() {
    return {
        "ALTER TABLE fault_records ADD COLUMN acked_by TEXT",
        "ALTER TABLE fault_records ADD COLUMN acked_at TEXT",
        "ALTER TABLE fault_records ADD COLUMN ack_comment TEXT",
        "ALTER TABLE patrol_state ADD COLUMN escalated_at INTEGER",
    };
}

// Version 11: the requests a window writes and the collector service answers
// (core/collection/requests.hpp), and the heartbeat's word that the collection is stopped on
// such a request. Answered requests are kept a day; the latest answered start or stop stays,
// so a restarted collector keeps the operator's stop.
std::vector<std::string> version_11_statements() {
    return {
        "CREATE TABLE collector_requests ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "kind TEXT NOT NULL CHECK (kind IN ('collect_now', 'start', 'stop', 'test', "
        "'discover')), "
        "requested_at INTEGER NOT NULL, "
        "requested_by TEXT NOT NULL DEFAULT '', "
        "params TEXT NOT NULL DEFAULT '{}', "
        "state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'done', 'refused')), "
        "answered_at INTEGER, "
        "answer TEXT NOT NULL DEFAULT '', "
        "result TEXT)",
        "CREATE INDEX IF NOT EXISTS idx_collector_requests_state ON collector_requests(state, id)",
        "ALTER TABLE collector_heartbeat ADD COLUMN paused INTEGER NOT NULL DEFAULT 0",
    };
}

struct Step {
    int version;  // the version the step brings the file to
    std::vector<std::string> (*statements)();
};

constexpr Step kSteps[] = {
    {1, version_1_statements},
    {2, version_2_statements},
    {3, version_3_statements},
    {4, version_4_statements},
    {5, version_5_statements},
    {6, version_6_statements},
    {7, version_7_statements},
    {8, version_8_statements},
    {9, version_9_statements},
    {10, version_10_statements},
    {11, version_11_statements},
};

}  // namespace

int schema_version(DatabaseManager& db) {
    std::optional<Row> row = db.query_one("PRAGMA user_version");
    return row ? static_cast<int>(row->get_int("user_version")) : -1;
}

bool migrate_database(DatabaseManager& db) {
    int version = schema_version(db);
    if (version < 0) return false;
    if (version >= SCHEMA_VERSION) return true;
    // The first step counts over every row (seconds at millions of records): say why the start
    // waits. A new, empty file passes silently.
    std::optional<Row> rows = db.query_one(
        "SELECT EXISTS (SELECT 1 FROM fault_records) OR EXISTS (SELECT 1 FROM operation_logs) "
        "AS any_rows");
    const bool announce = rows && rows->get_int("any_rows") != 0;
    if (announce) {
        console::print("[数据库] 正在升级数据库结构（版本 {} → {}）...", version, SCHEMA_VERSION);
    }
    for (const Step& step : kSteps) {
        if (version >= step.version) continue;
        bool done = db.transaction([&](Transaction& tx) {
            // Read again inside the transaction: only one migration may run.
            if (tx.query_one("PRAGMA user_version")->get_int("user_version") != step.version - 1) {
                return;
            }
            for (const std::string& statement : step.statements()) tx.execute(statement);
            tx.execute(fmt::format("PRAGMA user_version = {}", step.version));
        });
        if (!done) return false;
        version = step.version;
    }
    if (announce) console::print("[数据库] ✅ 数据库结构已升级到版本 {}", SCHEMA_VERSION);
    return true;
}

}  // namespace nimbrel
