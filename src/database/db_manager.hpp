// The program's one SQLite connection. Every database access in the program goes through it.
//
// Failures never reach callers: each operation prints a "[数据库]" line and returns a neutral
// result (empty list, nothing, -1, false). Thread-safe: one class-wide mutex is held for the
// whole of each call, so statements never interleave; a sequence of calls is not atomic
// unless it runs inside transaction().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel {

class Checkpointer;
class DatabaseManager;

// The statements of one transaction, handed to the work of DatabaseManager::transaction.
// Each runs under the lock the transaction already holds. A failing statement prints the
// same lines as the manager's operation of that name, then throws std::runtime_error, which
// ends the work and rolls the transaction back. Valid only inside that work, on its thread.
class Transaction {
  public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Rows query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    // Rows changed.
    std::int64_t execute(std::string_view sql, const Params& params = {});

  private:
    friend class DatabaseManager;
    explicit Transaction(DatabaseManager& db) : db_(db) {}

    DatabaseManager& db_;
};

// How DatabaseManager::backup() and restore() copy: SQLite's online backup, `pages_per_step`
// pages at a time. `should_stop` is asked before each step (true abandons the copy: a failure
// that changed nothing); `on_progress` gets the share copied (0..1) after each step. Both run
// on the copying thread and must not use the manager.
struct DatabaseCopySteps {
    int pages_per_step = 256;  // 1 MiB of 4 KiB pages
    std::function<bool()> should_stop;
    std::function<void(double)> on_progress;
};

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

    // Rows of one statement (possibly none); nothing when the statement failed, after the
    // same console lines as query(). For callers that must tell "no rows" from "failed".
    std::optional<Rows> try_query(std::string_view sql, const Params& params = {});

    // The first row, or nothing when there is none or on failure.
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});

    // Runs and commits one statement; rows changed, -1 on failure (rolled back).
    std::int64_t execute(std::string_view sql, const Params& params = {});

    // Runs one statement per parameter list in one transaction; total rows changed,
    // -1 on failure (nothing of the batch remains).
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& params_list);

    // Runs `work` inside one BEGIN IMMEDIATE transaction, holding the class lock for its whole
    // length, so no other thread's statement lands inside it. Commits when `work` returns;
    // rolls back when it throws (a failed statement of `tx` throws) and then prints
    // "[数据库] 事务已回滚: {reason}" and returns false. True when committed. Any thread.
    // REQUIRES: `work` reaches the database only through `tx`. The lock is not re-entrant:
    // an operation of this manager called from inside `work` (directly or through, say, the
    // operation logger) throws std::logic_error instead of waiting forever, which rolls the
    // transaction back. Keep `work` short: every other database user waits for it.
    bool transaction(const std::function<void(Transaction& tx)>& work);

    // Waits, without the lock, until the write-ahead log has been copied into the file, at most
    // `limit` (database/checkpointer.hpp). Long writers (the purges) call it between their
    // transactions, so that the log starts over rather than grows while they run. Any thread
    // outside a transaction.
    void wait_for_checkpoint(std::chrono::milliseconds limit);

    // The connection's last inserted row id (any thread's), or nothing.
    std::optional<std::int64_t> get_last_insert_id();

    // Closes the connection; later calls fail with their neutral result. Idempotent.
    void close();

    using CopySteps = DatabaseCopySteps;

    // Copies the whole database to `backup_path`, replacing any file there only with a complete
    // copy (written beside it, synced, then renamed over it). The lock is taken per step, so
    // other threads go on using the connection between steps; what they change meanwhile is
    // carried into the copy by SQLite. On failure the reason is also stored in `*failure`
    // when given.
    bool backup(const std::string& backup_path, std::string* failure = nullptr,
                const CopySteps& steps = {});

    // Replaces the live database's contents with the database in `backup_path`. A missing
    // file, a file that is not a database, or a database without the seven tables and their
    // columns (is_nimbrel_database) leaves the live data untouched and returns false. When
    // the file is accepted, a transaction left open on the connection (unfinished work) is
    // rolled back, never committed. The lock is held for the whole copy (SQLite allows no other
    // use of the connection it writes into); a copy stopped by `steps.should_stop` is rolled
    // back. On failure the reason is also stored in `*failure` when given.
    bool restore(const std::string& backup_path, std::string* failure = nullptr,
                 const CopySteps& steps = {});

    bool check_table_exists(std::string_view table_name);

    // Row count of one of the seven tables; 0 for any other name or on failure.
    std::int64_t get_table_count(std::string_view table_name);

    const std::string& db_path() const { return db_path_; }

  private:
    friend class Transaction;

    // Each throws on failure. REQUIRES: _lock held.
    Rows query_locked(std::string_view sql, const Params& params);
    std::optional<Row> query_one_locked(std::string_view sql, const Params& params);
    std::int64_t execute_locked(std::string_view sql, const Params& params);

    sqlite3_stmt* prepare_locked(std::string_view sql);  // REQUIRES: _lock held
    void finalize_cached_locked();                       // REQUIRES: _lock held
    void rollback_locked();                              // REQUIRES: _lock held
    void require_open_locked() const;                    // REQUIRES: _lock held

    // _lock, for an operation about to take it; throws std::logic_error when the calling
    // thread runs a transaction (and so already holds it).
    static std::mutex& lock_for_call();

    // One lock for the class, held for the whole of each operation. Not re-entrant.
    static std::mutex _lock;
    // The thread inside transaction(); no thread otherwise. Written under _lock.
    static std::atomic<std::thread::id> transaction_owner_;

    const std::string db_path_;
    sqlite3* conn_ = nullptr;                                    // guarded by _lock
    std::unordered_map<std::string, sqlite3_stmt*> statements_;  // guarded by _lock
    // Checkpoints the write-ahead log off the committing thread; none without a log.
    // Shared with a waiter of wait_for_checkpoint, which may outlive its stop.
    std::shared_ptr<Checkpointer> checkpointer_;  // guarded by _lock
};

// The process-wide DatabaseManager.
DatabaseManager& get_db();

// A LIKE pattern matching any text that contains `text` literally: "%", "_" and the backslash
// in it are escaped with a backslash, so the statement must say `LIKE ? ESCAPE '\'`.
std::string contains_pattern(std::string_view text);

// The seven tables of the schema, in creation order.
inline constexpr std::string_view TABLE_NAMES[] = {"devices",      "monitor_data", "fault_records",
                                                   "heal_logs",    "alarm_rules",  "operation_logs",
                                                   "system_config"};

}  // namespace nimbrel
