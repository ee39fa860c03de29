// The program's one SQLite connection. Every database access in the program goes through it.
//
// Failures never reach callers: each operation prints a "[数据库]" line and returns a neutral
// result (empty list, nothing, -1, false). Thread-safe: one class-wide mutex is held for the
// whole of each call, so statements never interleave; a sequence of calls is not atomic.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel {

class DatabaseManager {
public:
    // Opens `db_path` (DB_PATH when empty), creating its directory when missing.
    // Throws std::runtime_error when the file cannot be opened.
    explicit DatabaseManager(std::string db_path = "");
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // The process-wide instance, created on first call (may throw like the constructor;
    // then no instance is stored and the next call tries again).
    static DatabaseManager& get_instance();

    // True once the process-wide instance exists.
    static bool has_instance();

    // Closes and destroys the process-wide instance; the next get_instance() opens a new one.
    // REQUIRES: no other thread uses the instance.
    static void reset_instance();

    // Rows of one statement; empty on failure.
    Rows query(std::string_view sql, const Params& params = {});

    // The first row, or nothing when there is none or on failure.
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});

    // Runs and commits one statement; rows changed, -1 on failure (rolled back).
    std::int64_t execute(std::string_view sql, const Params& params = {});

    // Runs one statement per parameter list in one transaction; total rows changed,
    // -1 on failure (nothing of the batch remains).
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& params_list);

    // The connection's last inserted row id (any thread's), or nothing.
    std::optional<std::int64_t> get_last_insert_id();

    // Closes the connection; later calls fail with their neutral result. Idempotent.
    void close();

    // Copies the whole database to `backup_path`, replacing any file there.
    bool backup(const std::string& backup_path);

    // Replaces the live database's contents with the database in `backup_path`.
    // A missing file or a file that is not a database leaves the live data untouched.
    bool restore(const std::string& backup_path);

    bool check_table_exists(std::string_view table_name);

    // Row count of one of the seven tables; 0 for any other name or on failure.
    std::int64_t get_table_count(std::string_view table_name);

    const std::string& db_path() const { return db_path_; }

private:
    sqlite3_stmt* prepare_locked(std::string_view sql);  // REQUIRES: _lock held
    void finalize_cached_locked();                       // REQUIRES: _lock held
    void rollback_locked();                              // REQUIRES: _lock held
    void require_open_locked() const;                    // REQUIRES: _lock held

    // One lock for the class, held for the whole of each operation. Not re-entrant.
    static std::mutex _lock;

    const std::string db_path_;
    sqlite3* conn_ = nullptr;                                      // guarded by _lock
    std::unordered_map<std::string, sqlite3_stmt*> statements_;    // guarded by _lock
};

// The process-wide DatabaseManager.
DatabaseManager& get_db();

// The seven tables of the schema, in creation order.
inline constexpr std::string_view TABLE_NAMES[] = {
    "devices", "monitor_data", "fault_records", "heal_logs",
    "alarm_rules", "operation_logs", "system_config"};

}  // namespace nimbrel
