// Plain sqlite3 helpers for the benchmark fixtures and floors (outside DatabaseManager on purpose).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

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

}  // namespace nimbrel::bench
