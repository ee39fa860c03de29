#include "database/change_watch.hpp"

#include <sqlite3.h>

namespace nimbrel {
namespace {

// -1 when it cannot be read (the file went away, a restore holds it).
std::int64_t data_version(sqlite3* conn) {
    if (conn == nullptr) return -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA data_version", -1, &stmt, nullptr) != SQLITE_OK) {
        return -1;
    }
    std::int64_t version = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return version;
}

}  // namespace

void ChangeWatch::Close::operator()(sqlite3* conn) const {
    sqlite3_close_v2(conn);
}

ChangeWatch::ChangeWatch(const std::string& db_path) {
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return;
    }
    // A writer's checkpoint may hold the log's header for a moment.
    sqlite3_busy_timeout(conn, 1000);
    conn_.reset(conn);
    version_ = data_version(conn_.get());
}

ChangeWatch::~ChangeWatch() = default;

bool ChangeWatch::changed() {
    const std::int64_t version = data_version(conn_.get());
    if (version < 0 || version_ < 0) {
        version_ = version;
        return true;
    }
    if (version == version_) return false;
    version_ = version;
    return true;
}

}  // namespace nimbrel
