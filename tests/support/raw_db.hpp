// A connection of a test's own to a database file, outside the application (the program
// under test may hold the file in another process).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace nimbrel::testing {

struct RawDb {
    explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
        open_ok = sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK;
        sqlite3_busy_timeout(db, 30'000);
    }
    ~RawDb() { sqlite3_close(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // The first column of every row as text (empty on failure).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char* cell = sqlite3_column_text(statement, 0);
                values.emplace_back(cell ? reinterpret_cast<const char*>(cell) : "");
            }
        }
        sqlite3_finalize(statement);
        return values;
    }
    // The first column of the first row as text ("" when there is none or on failure).
    std::string text(const std::string& sql) {
        std::vector<std::string> values = column(sql);
        return values.empty() ? "" : values.front();
    }
    // The same as a number; -1 when there is none.
    long long scalar(const std::string& sql) {
        std::string value = text(sql);
        return value.empty() ? -1 : std::stoll(value);
    }
    bool exec(const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    sqlite3* db = nullptr;
    bool open_ok = false;
};

}  // namespace nimbrel::testing
