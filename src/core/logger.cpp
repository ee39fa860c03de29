#include "core/logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <mutex>

#include "config.hpp"
#include "database/db_manager.hpp"
#include "database/search_index.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

// The entries whose content or operator may hold the phrase bound to it (the search index).
constexpr std::string_view kIndexedEntriesSql =
    "SELECT rowid AS id FROM operation_logs_search WHERE operation_logs_search MATCH ?";

// spdlog's own level names are lower case ("warning", "err" in short form); the file shows
// the upper-case names.
class UpperLevelName : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelName>();
    }
};

std::mutex sink_mutex;
std::shared_ptr<spdlog::logger> attached_log;  // guarded by sink_mutex; at most one per process

std::mutex instance_mutex;  // serialises creation and reset
std::atomic<OperationLogger*> instance{nullptr};

// Opens LOG_FILE for appending and builds the system log on it. Throws when it cannot.
std::shared_ptr<spdlog::logger> make_system_log() {
    const Paths& p = paths();
    std::filesystem::create_directories(p.DATA_DIR);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(p.LOG_FILE, false);
    // The module name: every message of the operation logger is written as "logger".
    auto log = std::make_shared<spdlog::logger>("logger", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %n - %v");
    log->set_formatter(std::move(formatter));
    log->set_level(spdlog::level::info);
    // Every line reaches the file at once: the log is read while the program runs.
    log->flush_on(spdlog::level::debug);
    log->set_error_handler(
        [](const std::string& error) { console::print("[日志] 写入系统日志失败: {}", error); });
    return log;
}

spdlog::level::level_enum level_from_name(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "warning" || lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "critical") return spdlog::level::critical;
    return spdlog::level::info;
}

// `text` with its control characters written out ("\n", "\r", "\t", "\x1b"...), and the
// backslash doubled, so that one message stays one line of the file and cannot pass for
// another line (a device name can hold a newline).
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\x{:02x}", byte);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace

OperationLogger::OperationLogger() : db_(get_db()) {
    std::lock_guard lock(sink_mutex);
    if (!attached_log) {
        auto log = make_system_log();
        log->info("系统日志模块初始化完成");
        attached_log = std::move(log);
    }
    system_log_ = attached_log;
}

OperationLogger& OperationLogger::get_instance() {
    if (OperationLogger* existing = instance.load(std::memory_order_acquire)) return *existing;
    std::lock_guard lock(instance_mutex);
    OperationLogger* existing = instance.load(std::memory_order_relaxed);
    if (!existing) {
        existing = new OperationLogger();
        instance.store(existing, std::memory_order_release);
    }
    return *existing;
}

void OperationLogger::reset_for_testing() {
    std::lock_guard lock(instance_mutex);
    delete instance.exchange(nullptr);
    std::lock_guard sink_lock(sink_mutex);
    attached_log.reset();
}

OperationLogger& get_logger() {
    return OperationLogger::get_instance();
}

namespace {

// Inserts an operation entry through `connection` (the shared one, or a transaction, where a
// failed insert undoes itself only) and mirrors it in the system log; a failure becomes a
// console line.
template <typename Connection>
void insert_operation(Connection& connection, spdlog::logger& system_log,
                      std::string_view operation_type, std::string_view operation_content,
                      std::string_view operator_name) {
    try {
        connection.execute(
            "INSERT INTO operation_logs (operation_type, operation_content, operator, "
            "created_at) VALUES (?, ?, ?, ?)",
            {operation_type, operation_content, operator_name, local_time::now_text()});
        system_log.info("[操作] {} - {}: {}", escape_controls(operator_name),
                        escape_controls(operation_type), escape_controls(operation_content));
    } catch (const std::exception& e) {
        console::print("[日志] 写入操作日志失败: {}", e.what());
    }
}

}  // namespace

void OperationLogger::log_operation(std::string_view operation_type,
                                    std::string_view operation_content,
                                    std::string_view operator_name) {
    insert_operation(db_, *system_log_, operation_type, operation_content, operator_name);
}

void OperationLogger::log_operation(Transaction& tx, std::string_view operation_type,
                                    std::string_view operation_content,
                                    std::string_view operator_name) {
    insert_operation(tx, *system_log_, operation_type, operation_content, operator_name);
}

void OperationLogger::log_system(std::string_view level, std::string_view message) {
    try {
        system_log_->log(level_from_name(level), escape_controls(message));
    } catch (const std::exception& e) {
        console::print("[日志] 写入系统日志失败: {}", e.what());
    }
}

Rows OperationLogger::query_operation_logs(const std::optional<std::string>& start_date,
                                           const std::optional<std::string>& end_date,
                                           const std::optional<std::string>& operation_type,
                                           const std::optional<std::string>& keyword,
                                           std::int64_t limit) {
    auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    // A rare keyword is looked up in the search index and its entries sorted by time; the type
    // is then checked on those entries only ("+" keeps the planner off its index). A common or
    // short keyword walks the entries newest first (see search_index).
    const std::optional<std::string> found = given(keyword) ? _indexed_ids(*keyword) : std::nullopt;
    std::string sql =
        "SELECT id, operation_type, operation_content, operator, created_at "
        "FROM operation_logs WHERE 1=1";
    Params params;
    if (given(start_date)) {
        sql += " AND DATE(created_at) >= ?";
        params.emplace_back(*start_date);
    }
    if (given(end_date)) {
        sql += " AND DATE(created_at) <= ?";
        params.emplace_back(*end_date);
    }
    if (given(operation_type) && *operation_type != "全部") {
        sql += found ? " AND +operation_type = ?" : " AND operation_type = ?";
        params.emplace_back(*operation_type);
    }
    if (given(keyword)) {
        if (found) {
            sql += " AND id IN " + std::string(search_index::IDS_IN);
            params.emplace_back(*found);
        }
        // The index only proposes: LIKE decides, so results are LIKE's exactly.
        sql += " AND (operation_content LIKE ? ESCAPE '\\' OR operator LIKE ? ESCAPE '\\')";
        std::string pattern = contains_pattern(*keyword);
        params.emplace_back(pattern);
        params.emplace_back(pattern);
    }
    sql += " ORDER BY created_at DESC LIMIT ?";
    params.emplace_back(static_cast<long long>(limit));
    return db_.query(sql, params);
}

std::optional<std::string> OperationLogger::_indexed_ids(const std::string& keyword) {
    if (!search_index::long_enough(keyword) ||
        !search_index::ready(db_, search_index::OPERATION_LOGS)) {
        return std::nullopt;
    }
    return search_index::ids_below(db_, kIndexedEntriesSql, {search_index::phrase_query(keyword)},
                                   search_index::MAX_INDEX_HITS);
}

std::optional<std::int64_t> OperationLogger::_delete_old_entries(int before_days) {
    std::int64_t deleted =
        db_.execute("DELETE FROM operation_logs WHERE DATE(created_at) < DATE('now', ?)",
                    {fmt::format("-{} days", before_days)});
    if (deleted < 0) return std::nullopt;
    return deleted;
}

std::int64_t OperationLogger::clear_operation_logs(int before_days) {
    try {
        std::int64_t deleted = _delete_old_entries(before_days).value_or(0);
        system_log_->info("已清理 {} 条超过 {} 天的操作日志", deleted, before_days);
        return deleted;
    } catch (const std::exception& e) {
        system_log_->error("清理操作日志失败: {}", escape_controls(e.what()));
        return 0;
    }
}

std::optional<std::int64_t> OperationLogger::try_clear_operation_logs(int before_days) {
    std::optional<std::int64_t> deleted = _delete_old_entries(before_days);
    if (!deleted) {
        log_system("error", "清理操作日志失败: 删除未能执行");
        return std::nullopt;
    }
    log_system("info", fmt::format("已清理 {} 条超过 {} 天的操作日志", *deleted, before_days));
    return deleted;
}

}  // namespace nimbrel
