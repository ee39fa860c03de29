#include "database/db_manager.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "config.hpp"
#include "database/backup_check.hpp"
#include "database/checkpointer.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// An error SQLite reported (syntax, constraint, not a database, busy...), with its primary
// result code when known (0 otherwise).
struct SqliteError : std::runtime_error {
    explicit SqliteError(const std::string& message, int code = 0)
        : std::runtime_error(message), code(code) {}
    int code;
};

// Any other failure, such as use after close.
struct OtherError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(sqlite3* conn, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw SqliteError(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc), rc & 0xff);
    }
}

void bind_all(sqlite3* conn, sqlite3_stmt* stmt, const Params& params) {
    int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected) {
        throw SqliteError("Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " +
                          std::to_string(params.size()) + " supplied.");
    }
    for (int i = 0; i < expected; ++i) {
        const Value& v = params[static_cast<std::size_t>(i)];
        int rc = std::visit(
            [&](const auto& x) -> int {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(stmt, i + 1);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(stmt, i + 1, x);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(stmt, i + 1, x);
                } else {
                    return sqlite3_bind_text(stmt, i + 1, x.data(), static_cast<int>(x.size()),
                                             SQLITE_TRANSIENT);
                }
            },
            v.storage());
        check(conn, rc);
    }
}

Value column_value(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(sqlite3_column_int64(stmt, col)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, col));
        case SQLITE_NULL:
            return Value();
        default: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            int size = sqlite3_column_bytes(stmt, col);
            return Value(std::string(data ? data : "", static_cast<std::size_t>(size)));
        }
    }
}

Row::Names column_names(sqlite3_stmt* stmt) {
    auto names = std::make_shared<std::vector<std::string>>();
    int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
    return names;
}

Row read_row(sqlite3_stmt* stmt, const Row::Names& names) {
    std::vector<Value> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) {
        values.push_back(column_value(stmt, i));
    }
    return Row(names, std::move(values));
}

// Resets a cached statement when the call that used it ends, however it ends.
struct StatementUse {
    sqlite3_stmt* stmt;
    ~StatementUse() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Deletes the connection if it is still owned when the scope ends.
struct ConnectionCloser {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

OwnedConnection open_connection(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    OwnedConnection conn(raw);
    if (rc != SQLITE_OK) {
        throw SqliteError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    return conn;
}

// A copy that `should_stop` ended before its end.
struct CopyStopped : std::runtime_error {
    CopyStopped() : std::runtime_error("复制已取消") {}
};

// Runs one step of `copy` (REQUIRES: the lock that guards the source's or the target's
// shared connection); true when the copy is complete. A busy or locked source (another
// process writing) is tried again at the next step.
bool copy_step(sqlite3_backup* copy, const DatabaseManager::CopySteps& steps) {
    int rc = sqlite3_backup_step(copy, std::max(steps.pages_per_step, 1));
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        throw SqliteError(sqlite3_errstr(rc), rc & 0xff);
    }
    return false;
}

void report_progress(sqlite3_backup* copy, const DatabaseManager::CopySteps& steps) {
    if (!steps.on_progress) return;
    int total = sqlite3_backup_pagecount(copy);
    int left = sqlite3_backup_remaining(copy);
    steps.on_progress(total > 0 ? static_cast<double>(total - left) / total : 0.0);
}

// Ends `copy` (rolling the target back when it is unfinished) and throws what the target
// connection reports.
void finish_copy(sqlite3_backup* copy, sqlite3* to) {
    int rc = sqlite3_backup_finish(copy);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errstr(rc), rc & 0xff);
    check(to, sqlite3_errcode(to));
}

// Writes the file's data (or, for a directory, its entries) to the disk.
void sync_path(const fs::path& path, bool directory) {
    int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) throw OtherError("无法打开以同步: " + path.string());
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw OtherError("同步到磁盘失败: " + path.string());
}

std::atomic<DatabaseManager*> instance{nullptr};

// Applied once per connection. A collection commits one sample per active device, and each
// sample lands on its own page of both monitor_data indexes, so a commit writes thousands of
// scattered pages. With the write-ahead log a commit writes them once (instead of into a
// rollback journal and then the file); synchronous=FULL syncs the log at every commit, so
// commits stay durable. The log is checkpointed by a thread of its own (checkpointer.hpp), never
// inside a commit, and a 64 MiB page cache keeps those index pages in memory.
// bench/bench_monitor and bench/bench_history measure the choice.
constexpr const char* kConnectionSettings[] = {
    "PRAGMA foreign_keys = ON",  "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL", "PRAGMA cache_size = -65536",
    "PRAGMA journal_size_limit = 67108864",
};

}  // namespace

std::mutex DatabaseManager::_lock;
std::atomic<std::thread::id> DatabaseManager::transaction_owner_;

std::mutex& DatabaseManager::lock_for_call() {
    // Waiting for the lock this thread holds would never end.
    if (transaction_owner_.load() == std::this_thread::get_id()) {
        throw std::logic_error("数据库操作不能在事务内调用，请使用事务对象");
    }
    return _lock;
}

DatabaseManager::DatabaseManager(std::string db_path)
    : db_path_(db_path.empty() ? paths().DB_PATH : std::move(db_path)) {
    fs::path dir = fs::path(db_path_).parent_path();
    if (!dir.empty() && !fs::exists(dir)) {
        fs::create_directories(dir);
        console::print("[数据库] 已创建数据目录: {}", dir.string());
    }
    OwnedConnection conn = open_connection(db_path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // SQLite quietly opens a file it may not write read-only; every write would then fail.
    if (sqlite3_db_readonly(conn.get(), "main") == 1) {
        throw SqliteError("数据库文件不可写: " + db_path_, SQLITE_READONLY);
    }
    sqlite3_busy_timeout(conn.get(), 30'000);
    for (const char* setting : kConnectionSettings) {
        check(conn.get(), sqlite3_exec(conn.get(), setting, nullptr, nullptr, nullptr));
    }
    // An in-memory or read-only-journal database has no log to checkpoint.
    const bool wal = [&] {
        sqlite3_stmt* mode = nullptr;
        bool is_wal = sqlite3_prepare_v2(conn.get(), "PRAGMA journal_mode", -1, &mode, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_step(mode) == SQLITE_ROW &&
                      std::string_view(reinterpret_cast<const char*>(
                          sqlite3_column_text(mode, 0))) == "wal";
        sqlite3_finalize(mode);
        return is_wal;
    }();
    conn_ = conn.release();
    if (wal) checkpointer_ = std::make_shared<Checkpointer>(conn_, db_path_);
    console::print("[数据库] 连接成功: {}", db_path_);
}

DatabaseManager::~DatabaseManager() {
    std::lock_guard lock(_lock);
    // First: the last connection to close removes the log.
    if (checkpointer_) checkpointer_->stop();
    checkpointer_.reset();
    finalize_cached_locked();
    if (conn_) sqlite3_close_v2(conn_);
}

DatabaseManager& DatabaseManager::get_instance() {
    if (DatabaseManager* existing = instance.load(std::memory_order_acquire)) return *existing;
    std::lock_guard lock(_lock);
    DatabaseManager* existing = instance.load(std::memory_order_relaxed);
    if (!existing) {
        // The constructor takes no lock of its own, so it may run inside this hold.
        existing = new DatabaseManager();
        instance.store(existing, std::memory_order_release);
    }
    return *existing;
}

bool DatabaseManager::has_instance() {
    return instance.load() != nullptr;
}

void DatabaseManager::reset_instance() {
    DatabaseManager* existing = instance.exchange(nullptr);
    delete existing;  // the destructor closes the connection quietly
}

DatabaseManager& get_db() {
    return DatabaseManager::get_instance();
}

std::string contains_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

void DatabaseManager::require_open_locked() const {
    if (conn_ == nullptr) throw OtherError("Cannot operate on a closed database.");
}

sqlite3_stmt* DatabaseManager::prepare_locked(std::string_view sql) {
    require_open_locked();
    std::string key(sql);
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;

    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(conn_, key.c_str(), static_cast<int>(key.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    check(conn_, rc);
    if (stmt == nullptr) throw SqliteError("no SQL statement to run");
    std::string_view rest(tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        throw SqliteError("You can only execute one statement at a time.");
    }
    // Statements are few and fixed; the cap only guards against unbounded growth.
    if (statements_.size() >= 256) finalize_cached_locked();
    statements_.emplace(std::move(key), stmt);
    return stmt;
}

void DatabaseManager::finalize_cached_locked() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
}

void DatabaseManager::rollback_locked() {
    if (conn_ && !sqlite3_get_autocommit(conn_)) {
        sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

namespace {

// The console lines of a failed statement of the operation `name` ("查询", "查询单条",
// "执行"): SQLite's own errors as "错误", with the statement and its parameters when
// `show_statement`; anything else (such as use after close) as "异常".
void report_failure(const std::exception& e, std::string_view name, std::string_view sql,
                    const Params& params, bool show_statement) {
    const auto* error = dynamic_cast<const SqliteError*>(&e);
    if (error == nullptr) {
        console::print("[数据库] {}异常: {}", name, e.what());
        return;
    }
    console::print("[数据库] {}错误: {}", name, e.what());
    if (error->code == SQLITE_CORRUPT || error->code == SQLITE_NOTADB) {
        // The file stays as it is: a repair or a restore is the operator's decision.
        console::print_line("[数据库] ❌ 数据库文件已损坏，请从备份恢复");
    }
    if (show_statement) {
        console::print("  SQL: {}", sql);
        console::print("  参数: {}", repr(params));
    }
}

}  // namespace

Rows DatabaseManager::query_locked(std::string_view sql, const Params& params) {
    sqlite3_stmt* stmt = prepare_locked(sql);
    StatementUse use{stmt};
    bind_all(conn_, stmt, params);
    Rows rows;
    Row::Names names = column_names(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(read_row(stmt, names));
    check(conn_, rc);
    return rows;
}

std::optional<Row> DatabaseManager::query_one_locked(std::string_view sql, const Params& params) {
    sqlite3_stmt* stmt = prepare_locked(sql);
    StatementUse use{stmt};
    bind_all(conn_, stmt, params);
    int rc = sqlite3_step(stmt);
    check(conn_, rc);
    if (rc != SQLITE_ROW) return std::nullopt;
    return read_row(stmt, column_names(stmt));
}

std::int64_t DatabaseManager::execute_locked(std::string_view sql, const Params& params) {
    sqlite3_stmt* stmt = prepare_locked(sql);
    StatementUse use{stmt};
    bind_all(conn_, stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    check(conn_, rc);
    return sqlite3_changes64(conn_);
}

std::optional<Rows> DatabaseManager::try_query(std::string_view sql, const Params& params) {
    std::lock_guard lock(lock_for_call());
    try {
        return query_locked(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询", sql, params, true);
    }
    return std::nullopt;
}

Rows DatabaseManager::query(std::string_view sql, const Params& params) {
    return try_query(sql, params).value_or(Rows{});
}

std::optional<Row> DatabaseManager::query_one(std::string_view sql, const Params& params) {
    std::lock_guard lock(lock_for_call());
    try {
        return query_one_locked(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询单条", sql, params, false);
    }
    return std::nullopt;
}

std::int64_t DatabaseManager::execute(std::string_view sql, const Params& params) {
    std::lock_guard lock(lock_for_call());
    try {
        return execute_locked(sql, params);
    } catch (const std::exception& e) {
        rollback_locked();
        report_failure(e, "执行", sql, params, true);
    }
    return -1;
}

bool DatabaseManager::transaction(const std::function<void(Transaction& tx)>& work) {
    std::lock_guard lock(lock_for_call());
    transaction_owner_.store(std::this_thread::get_id());
    struct OwnerReset {
        ~OwnerReset() { transaction_owner_.store(std::thread::id()); }
    } owner_reset;
    bool begun = false;
    try {
        require_open_locked();
        check(conn_, sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        begun = true;
        Transaction tx(*this);
        work(tx);
        check(conn_, sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr));
        return true;
    } catch (const std::exception& e) {
        // When BEGIN itself failed, an open transaction belongs to someone else.
        if (begun) rollback_locked();
        console::print("[数据库] 事务已回滚: {}", e.what());
    } catch (...) {
        if (begun) rollback_locked();
        throw;
    }
    return false;
}

Rows Transaction::query(std::string_view sql, const Params& params) {
    try {
        return db_.query_locked(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询", sql, params, true);
        throw;
    }
}

std::optional<Row> Transaction::query_one(std::string_view sql, const Params& params) {
    try {
        return db_.query_one_locked(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询单条", sql, params, false);
        throw;
    }
}

std::int64_t Transaction::execute(std::string_view sql, const Params& params) {
    try {
        return db_.execute_locked(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "执行", sql, params, true);
        throw;
    }
}

std::int64_t DatabaseManager::execute_many(std::string_view sql,
                                           const std::vector<Params>& params_list) {
    std::lock_guard lock(lock_for_call());
    try {
        sqlite3_stmt* stmt = prepare_locked(sql);
        // The write lock is taken at the start, where the busy timeout waits for it.
        check(conn_, sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        std::int64_t total = 0;
        for (const Params& params : params_list) {
            StatementUse use{stmt};
            bind_all(conn_, stmt, params);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            check(conn_, rc);
            total += sqlite3_changes64(conn_);
        }
        check(conn_, sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr));
        return total;
    } catch (const SqliteError& e) {
        rollback_locked();
        console::print("[数据库] 批量执行错误: {}", e.what());
    } catch (const std::exception& e) {
        rollback_locked();
        console::print("[数据库] 批量执行异常: {}", e.what());
    }
    return -1;
}

std::optional<std::int64_t> DatabaseManager::get_last_insert_id() {
    std::lock_guard lock(lock_for_call());
    if (conn_ == nullptr) return std::nullopt;
    sqlite3_int64 id = sqlite3_last_insert_rowid(conn_);
    if (id == 0) return std::nullopt;
    return id;
}

void DatabaseManager::wait_for_checkpoint(std::chrono::milliseconds limit) {
    std::shared_ptr<Checkpointer> checkpointer;
    {
        std::lock_guard lock(lock_for_call());
        checkpointer = checkpointer_;
    }
    if (checkpointer) checkpointer->wait_caught_up(limit);
}

void DatabaseManager::close() {
    std::lock_guard lock(lock_for_call());
    if (conn_ == nullptr) return;
    // First: the last connection to close removes the log.
    if (checkpointer_) checkpointer_->stop();
    checkpointer_.reset();
    finalize_cached_locked();
    int rc = sqlite3_close(conn_);
    if (rc != SQLITE_OK) {
        console::print("[数据库] 关闭连接时出错: {}", sqlite3_errmsg(conn_));
        return;
    }
    conn_ = nullptr;
    console::print("[数据库] 连接已关闭");
}

namespace {

// The live database or a file SQLite keeps beside it. A copy renamed over the live file would
// cut the connection off its own file: what it writes afterwards goes to an unlinked one.
bool is_live_file(const std::string& target, const std::string& live) {
    std::error_code error;
    fs::path wanted = fs::weakly_canonical(target, error);
    fs::path database = fs::weakly_canonical(live, error);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (wanted == fs::path(database.string() + suffix)) return true;
    }
    return fs::exists(target, error) && fs::equivalent(target, live, error);  // a hard link
}

}  // namespace

bool DatabaseManager::backup(const std::string& backup_path, std::string* failure,
                             const CopySteps& steps) {
    // Written beside the target and renamed over it, so whatever the target held (even a
    // file that is no database) is replaced only by a complete copy.
    std::string temp_path = backup_path + ".partial";
    OwnedConnection target;
    sqlite3_backup* copy = nullptr;  // used under _lock only
    try {
        {
            std::lock_guard lock(lock_for_call());
            require_open_locked();
            if (is_live_file(backup_path, db_path_)) {
                throw OtherError("不能备份到正在使用的数据库文件: " + backup_path);
            }
            fs::remove(temp_path);
            target = open_connection(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            // Synced once below, after the lock is given back: a sync of the whole copy
            // inside the last step would hold every other user of the connection.
            check(target.get(), sqlite3_exec(target.get(), "PRAGMA synchronous = OFF", nullptr,
                                             nullptr, nullptr));
            copy = sqlite3_backup_init(target.get(), "main", conn_, "main");
            if (copy == nullptr) throw SqliteError(sqlite3_errmsg(target.get()));
        }
        for (bool done = false; !done;) {
            if (steps.should_stop && steps.should_stop()) throw CopyStopped();
            {
                std::lock_guard lock(lock_for_call());
                done = copy_step(copy, steps);
                report_progress(copy, steps);
                if (done) {
                    sqlite3_backup* finished = std::exchange(copy, nullptr);
                    finish_copy(finished, target.get());
                }
            }
            // A thread waiting for the lock gets it before the next step.
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The copy carries the live file's write-ahead-log flag; a backup is one
        // self-contained file that must open anywhere, read-only places included.
        check(target.get(), sqlite3_exec(target.get(), "PRAGMA journal_mode = DELETE", nullptr,
                                         nullptr, nullptr));
        target.reset();
        sync_path(temp_path, false);
        fs::rename(temp_path, backup_path);
        fs::path dir = fs::absolute(backup_path).parent_path();
        sync_path(dir, true);
        console::print("[数据库] 备份成功: {}", backup_path);
        return true;
    } catch (const std::exception& e) {
        if (copy != nullptr) {
            std::lock_guard lock(_lock);
            sqlite3_backup_finish(copy);
        }
        target.reset();
        std::error_code ignored;
        fs::remove(temp_path, ignored);
        console::print("[数据库] 备份失败: {}", e.what());
        if (failure) *failure = e.what();
        return false;
    }
}

bool DatabaseManager::restore(const std::string& backup_path, std::string* failure,
                              const CopySteps& steps) {
    std::lock_guard lock(lock_for_call());
    try {
        require_open_locked();
        if (!fs::is_regular_file(backup_path)) {
            throw OtherError("备份文件不存在: " + backup_path);
        }
        OwnedConnection source = open_connection(backup_path, SQLITE_OPEN_READONLY);
        // Checked before anything changes: "not a database" and a foreign schema end here.
        if (auto problem = nimbrel_schema_problem(source.get())) {
            throw OtherError(fmt::format("不是 {} 数据库: {}", APP_NAME, *problem));
        }
        // An open transaction is unfinished work of someone else's: never commit it. The
        // copy replaces everything anyway.
        rollback_locked();
        finalize_cached_locked();  // the schema may change under cached statements
        sqlite3_backup* copy = sqlite3_backup_init(conn_, "main", source.get(), "main");
        if (copy == nullptr) throw SqliteError(sqlite3_errmsg(conn_));
        try {
            for (bool done = false; !done;) {
                // Unfinished, the copy is rolled back by finish_copy below.
                if (steps.should_stop && steps.should_stop()) throw CopyStopped();
                done = copy_step(copy, steps);
                report_progress(copy, steps);
            }
        } catch (const std::exception&) {
            sqlite3_backup_finish(copy);
            throw;
        }
        finish_copy(copy, conn_);
        console::print("[数据库] 恢复成功: {}", backup_path);
        return true;
    } catch (const std::exception& e) {
        console::print("[数据库] 恢复失败: {}", e.what());
        if (failure) *failure = e.what();
        return false;
    }
}

bool DatabaseManager::check_table_exists(std::string_view table_name) {
    return query_one("SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                     {std::string(table_name)})
        .has_value();
}

std::int64_t DatabaseManager::get_table_count(std::string_view table_name) {
    // The name becomes an identifier in the statement, so only the schema's tables pass.
    if (std::find(std::begin(TABLE_NAMES), std::end(TABLE_NAMES), table_name) ==
        std::end(TABLE_NAMES)) {
        return 0;
    }
    auto row = query_one("SELECT COUNT(*) as cnt FROM " + std::string(table_name));
    return row ? row->get_int("cnt") : 0;
}

}  // namespace nimbrel
