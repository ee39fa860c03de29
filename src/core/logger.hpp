// The two logs of the system: the operation log (table operation_logs) and the system log
// (the text file LOG_FILE, one levelled line per message).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/row.hpp"

namespace spdlog {
class logger;
}

namespace nimbrel {

class DatabaseManager;
class Transaction;

class OperationLogger {
  public:
    // Binds to the shared database. The first instance in the process attaches the system
    // log file (creating the data directory) and writes "系统日志模块初始化完成"; later
    // instances use the same file and write nothing. Throws when the log file cannot be
    // opened. Any thread.
    OperationLogger();
    OperationLogger(const OperationLogger&) = delete;
    OperationLogger& operator=(const OperationLogger&) = delete;

    // The process-wide instance, created on first call; safe when several threads ask at
    // once. May throw like the constructor (then the next call tries again).
    static OperationLogger& get_instance();

    // Tests: destroys the process-wide instance and detaches the system log file, so that
    // the next logger attaches LOG_FILE of the paths then in force.
    // REQUIRES: no other thread logs meanwhile, and no instance is used afterwards.
    static void reset_for_testing();

    // Inserts one operation entry stamped with the local time, then writes the INFO line
    // "[操作] {operator} - {type}: {content}" whether or not the insert succeeded. Never
    // throws; its own failures become a console line. Any thread.
    void log_operation(std::string_view operation_type, std::string_view operation_content,
                       std::string_view operator_name = "系统");
    // The same as one of `tx`'s statements, for work that writes many things at once.
    void log_operation(Transaction& tx, std::string_view operation_type,
                       std::string_view operation_content, std::string_view operator_name);

    // Writes `message` at the level named by `level` (debug, info, warning/warn, error,
    // critical; any other name means info; case ignored). DEBUG falls below the threshold.
    void log_system(std::string_view level, std::string_view message);

    // Operation entries meeting every given filter, newest first, at most `limit` rows.
    // Empty or missing filters impose nothing; "全部" as the type imposes nothing. Dates are
    // "%Y-%m-%d" and compared with the date part of created_at. The keyword is a literal
    // part ("%" and "_" are plain characters) of the content or the operator. Empty on failure.
    Rows query_operation_logs(const std::optional<std::string>& start_date = std::nullopt,
                              const std::optional<std::string>& end_date = std::nullopt,
                              const std::optional<std::string>& operation_type = std::nullopt,
                              const std::optional<std::string>& keyword = std::nullopt,
                              std::int64_t limit = 500);

    // Deletes entries dated before SQLite's current UTC date minus `before_days` days and
    // returns how many went (0 on failure). Writes the cleaning message to the system log.
    std::int64_t clear_operation_logs(int before_days = 30);

    // The same delete for callers that must tell a failure from "nothing to delete": how many
    // went, or nothing when the delete failed (then the system log says so instead).
    std::optional<std::int64_t> try_clear_operation_logs(int before_days = 30);

  private:
    // The entries `keyword` may be in (search_index::ids_below), when it can be looked up and
    // they are fewer than search_index::MAX_INDEX_HITS; nothing otherwise.
    std::optional<std::string> _indexed_ids(const std::string& keyword);

    // The delete itself: rows deleted, or nothing on failure.
    std::optional<std::int64_t> _delete_old_entries(int before_days);

    DatabaseManager& db_;
    std::shared_ptr<spdlog::logger> system_log_;  // constant after construction
};

// The process-wide OperationLogger (same as OperationLogger::get_instance()).
OperationLogger& get_logger();

}  // namespace nimbrel
