// Plain sqlite3 helpers for the benchmark fixtures and floors (outside DatabaseManager on purpose).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "database/init_db.hpp"

namespace nimbrel::bench {

inline void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}

inline void exec(sqlite3* db, const std::string& sql) {
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

inline sqlite3* open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.c_str(), &db));
    sqlite3_busy_timeout(db, 30'000);
    return db;
}

// The database file of a fixture's base directory, laid out as the program lays it out.
inline std::filesystem::path db_file(const std::filesystem::path& base) {
    return base / "data" / "datacenter.db";
}

// A new fixture file at `path` (replacing any) with the program's seven tables, opened without a
// journal or syncing: fixtures are rebuilt when lost, and building them fast matters.
inline sqlite3* create_fixture_file(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    sqlite3* db = open(path);
    exec(db, "PRAGMA journal_mode = OFF");
    exec(db, "PRAGMA synchronous = OFF");
    for (auto table : {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
                       CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE,
                       CREATE_OPERATION_LOGS_TABLE, CREATE_SYSTEM_CONFIG_TABLE}) {
        exec(db, std::string(table));
    }
    return db;
}

}  // namespace nimbrel::bench
