#include "database/backup_check.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace nimbrel {

bool is_nimbrel_database(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    sqlite3* conn = nullptr;
    bool found = false;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const char* sql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'devices'";
        if (sqlite3_prepare_v2(conn, sql, -1, &statement, nullptr) == SQLITE_OK) {
            found = sqlite3_step(statement) == SQLITE_ROW;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(conn);
    return found;
}

}  // namespace nimbrel
