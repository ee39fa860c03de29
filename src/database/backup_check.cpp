/*
 * Decides whether an SQLite file has the tables and columns this program needs, and words the
 * first problem found. The file's user_version is read first: a newer one is refused, and an older
 * one narrows the list of required tables and columns. The expected columns come from a reference
 * schema built once in memory and kept for later calls. Read errors travel as std::runtime_error
 * and become the returned text in nimbrel_schema_problem, while a CREATE statement that fails
 * raises std::logic_error, which that handler lets through.
 */
#include "database/backup_check.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"

namespace nimbrel {
namespace {

using Columns = std::vector<std::string>;

// Lets a unique_ptr finalize the statement on the throwing path as well as on return; a statement
// left open would make sqlite3_close refuse to close its connection.
struct StatementCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The columns of `table` in `conn` (none when there is no such table, views excluded).
// Throws std::runtime_error with SQLite's message when the file cannot be read.
Columns table_columns(sqlite3* conn, std::string_view table) {
    const char* sql =
        "SELECT p.name FROM sqlite_master AS m, pragma_table_info(m.name) AS p "
        "WHERE m.type = 'table' AND m.name = ?";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(conn));
    }
    std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(raw);
    // The length is passed because a string_view need not end in a zero byte, and SQLITE_TRANSIENT
    // makes SQLite take its own copy.
    sqlite3_bind_text(raw, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    Columns columns;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    }
    // The loop also stops on an error, and without this test a list cut short would look like a
    // table with missing columns.
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(conn));
    return columns;
}

// The columns of each table as the schema declares them, read from an in-memory database
// built with the program's own CREATE statements, so the check never drifts from them.
const std::map<std::string_view, Columns>& schema_columns() {
    // The lambda runs on the first call, and C++ makes concurrent first callers wait for it. If it
    // throws, nothing is kept and the next call tries again. The string_view keys do not own their
    // text, so the table names must outlive the map.
    static const std::map<std::string_view, Columns> columns = [] {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
        for (std::string_view create :
             {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
              CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE, CREATE_OPERATION_LOGS_TABLE,
              CREATE_SYSTEM_CONFIG_TABLE}) {
            if (sqlite3_exec(raw, std::string(create).c_str(), nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
                throw std::logic_error(sqlite3_errmsg(raw));
            }
        }
        for (std::string_view create :
             {CREATE_OUTBOX_TABLE, CREATE_DEVICE_PARENTS_TABLE, CREATE_MAINTENANCE_WINDOWS_TABLE,
              CREATE_MAINTENANCE_WINDOW_DEVICES_TABLE}) {
            if (sqlite3_exec(raw, std::string(create).c_str(), nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
                throw std::logic_error(sqlite3_errmsg(raw));
            }
        }
        std::map<std::string_view, Columns> out;
        for (std::string_view table : TABLE_NAMES) out[table] = table_columns(raw, table);
        // nimbrel_schema_problem looks tables up with at(), which throws for a missing key, so a
        // table it may require needs its CREATE statement above and an entry here.
        for (std::string_view table : {OUTBOX_TABLE, DEVICE_PARENTS_TABLE, MAINTENANCE_WINDOWS_TABLE,
                                        MAINTENANCE_WINDOW_DEVICES_TABLE}) {
            out[table] = table_columns(raw, table);
        }
        return out;
    }();
    return columns;
}

// Columns later steps add to the seven tables (migrations.hpp), required from their version on.
struct AddedColumn {
    // The first user_version at which a file must have the column; files below it are not tested
    // for it.
    int version;
    std::string_view table;
    std::string_view column;
};
// A version 9 file must have the three columns marked 8, but not yet those marked 10. An absent
// table has an empty column list, so it is reported as lacking the column.
constexpr AddedColumn kAddedColumns[] = {
    {8, "fault_records", "held_reason"},
    {8, "patrol_state", "held_reason"},
    {8, "patrol_state", "held_kind"},
    {10, "fault_records", "acked_by"},
    {10, "fault_records", "acked_at"},
    {10, "fault_records", "ack_comment"},
};

// SQLite reports 0 for a file whose user_version was never set, so such a file is held to the base
// tables alone.
int file_version(sqlite3* conn) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(conn));
    }
    int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return version;
}

}  // namespace

std::string newer_version_text(int version) {
    return fmt::format("数据库版本 {} 高于本程序支持的版本 {}，请使用更新的程序打开", version,
                       SCHEMA_VERSION);
}

std::optional<std::string> nimbrel_schema_problem(sqlite3* conn) {
    try {
        // A later program's file may keep rules this one does not know (triggers, tables).
        const int version = file_version(conn);
        if (version > SCHEMA_VERSION) return newer_version_text(version);
        // The list grows with the version: a version 8 file needs the base tables, the outbox and
        // device_parents, while a version 4 file needs just the base tables.
        std::vector<std::string_view> required(std::begin(TABLE_NAMES), std::end(TABLE_NAMES));
        // An older file gains the later tables when it is migrated at the next start.
        if (version >= 5) required.push_back(OUTBOX_TABLE);
        if (version >= 8) required.push_back(DEVICE_PARENTS_TABLE);
        if (version >= 9) {
            required.push_back(MAINTENANCE_WINDOWS_TABLE);
            required.push_back(MAINTENANCE_WINDOW_DEVICES_TABLE);
        }
        for (std::string_view table : required) {
            Columns present = table_columns(conn, table);
            // An SQLite table has at least one column, so an empty list can only mean that no
            // table of this name exists.
            if (present.empty()) return "缺少表 " + std::string(table);
            // The comparison runs from the schema to the file, so a column unknown to the schema
            // goes unnoticed and causes no refusal.
            for (const std::string& column : schema_columns().at(table)) {
                if (std::find(present.begin(), present.end(), column) == present.end()) {
                    return "表 " + std::string(table) + " 缺少列 " + column;
                }
            }
        }
        for (const AddedColumn& added : kAddedColumns) {
            if (version < added.version) continue;
            Columns present = table_columns(conn, added.table);
            if (std::find(present.begin(), present.end(), added.column) == present.end()) {
                return "表 " + std::string(added.table) + " 缺少列 " + std::string(added.column);
            }
        }
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

bool is_nimbrel_database(const std::string& path) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined gives false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned before rc is
    // looked at.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
    // Opening does not yet read the contents: a file of another format can give SQLITE_OK and is
    // then turned down by the first query of the schema check.
    return rc == SQLITE_OK && !nimbrel_schema_problem(raw);
}

}  // namespace nimbrel
