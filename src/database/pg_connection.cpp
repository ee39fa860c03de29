#include "database/pg_connection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "utils/console.hpp"

namespace nimbrel {
namespace {

// Column type OIDs (the server's pg_type, fixed since long before version 15).
constexpr Oid kBool = 16;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kOid = 26;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;

// Statements are few and fixed; the cap only guards against unbounded growth (as SQLite's).
constexpr std::size_t kMaxPrepared = 256;

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages end in a newline and may run over several lines ("connection to server
// ... failed: ...\n\tIs the server running...?"): one console line.
std::string one_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// libpq quotes the piece of a connection string it could not read, and that piece can be a
// password or the whole string ("invalid percent-encoded token: "p%zz..."", "...matching "]"
// ...: "postgresql://u:secret@[::1"). Every quoted piece is left out.
std::string without_quoted_pieces(std::string_view text) {
    std::string out;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            if (!quoted) out += "\"…\"";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

// The failure of `result` (or of the connection, when there is no result): the server's
// primary message and its SQLSTATE. The detail line is left out: it repeats the row's values
// ("Key (name)=(...) already exists"), which the caller's parameter line already shows.
PgError error_of(PGconn* conn, const PGresult* result) {
    if (result != nullptr) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (primary != nullptr) return PgError(one_line(primary), state ? state : "");
        const char* message = PQresultErrorMessage(result);
        if (message != nullptr && *message != '\0') return PgError(one_line(message));
    }
    return PgError(one_line(PQerrorMessage(conn)));
}

// Throws unless `result` is one of the statuses a statement may end in.
void check(PGconn* conn, const Result& result) {
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw error_of(conn, result.get());
    }
}

// A real as text the server reads back to the same double: the shortest round-trip form,
// and the names float8in knows for the non-finite ones.
std::string real_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", x);
}

// The parameters as text (null stays a null pointer). `texts` owns what `values` points to.
void to_text(const Params& params, std::vector<std::string>& texts,
             std::vector<const char*>& values) {
    texts.resize(params.size());
    values.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Value& v = params[i];
        if (v.is_null()) {
            values[i] = nullptr;
            continue;
        }
        texts[i] = v.is_real() ? real_text(v.as_real()) : v.as_text();
        values[i] = texts[i].c_str();
    }
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

double real_number(std::string_view text) {
    // float8out writes the non-finite ones as NaN, Infinity, -Infinity; from_chars reads them.
    double x = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), x);
    if (error == std::errc::result_out_of_range) {
        return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    }
    if (error != std::errc()) return std::numeric_limits<double>::quiet_NaN();
    return x;
}

Value column_value(const PGresult* result, int row, int col) {
    if (PQgetisnull(result, row, col)) return Value();
    std::string_view text(PQgetvalue(result, row, col),
                          static_cast<std::size_t>(PQgetlength(result, row, col)));
    switch (PQftype(result, col)) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            if (auto n = whole_number(text)) return Value(static_cast<long long>(*n));
            return Value(std::string(text));
        case kBool:
            return Value(text == "t" ? 1 : 0);
        case kFloat4:
        case kFloat8:
            return Value(real_number(text));
        case kNumeric:
            // SQLite gives SUM of integers as an integer and AVG as a real; the server gives
            // both as numeric, the one without a point.
            if (auto n = whole_number(text)) return Value(static_cast<long long>(*n));
            return Value(real_number(text));
        default:
            return Value(std::string(text));
    }
}

Rows read_rows(const PGresult* result) {
    auto names = std::make_shared<std::vector<std::string>>();
    const int columns = PQnfields(result);
    for (int c = 0; c < columns; ++c) names->emplace_back(PQfname(result, c));
    Row::Names shared = std::move(names);
    Rows rows;
    const int count = PQntuples(result);
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) values.push_back(column_value(result, r, c));
        rows.emplace_back(shared, std::move(values));
    }
    return rows;
}

// The lines DatabaseManager prints for a failed statement of the operation `name`.
void report_failure(const std::exception& e, std::string_view name, std::string_view sql,
                    const Params& params, bool show_statement) {
    if (dynamic_cast<const PgError*>(&e) == nullptr) {
        console::print("[数据库] {}异常: {}", name, e.what());
        return;
    }
    console::print("[数据库] {}错误: {}", name, e.what());
    if (show_statement) {
        console::print("  SQL: {}", sql);
        console::print("  参数: {}", repr(params));
    }
}

// Refuses a string that libpq cannot read or that holds a password, before anything connects.
void check_conninfo(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string reason = error ? one_line(error) : "内存不足";
        PQfreemem(error);
        throw PgError("数据库连接串无法解析: " + without_quoted_pieces(reason));
    }
    bool has_password = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
            has_password = true;
        }
    }
    PQconninfoFree(options);
    if (has_password) {
        throw PgError("数据库连接串中不能写密码，请把密码放在 ~/.pgpass（权限 0600）、"
                      "PGPASSFILE 或服务文件（PGSERVICE）中");
    }
}

}  // namespace

std::string to_numbered_placeholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 8);
    int number = 0;
    std::size_t i = 0;
    const std::size_t n = sql.size();
    // Copies from `i` through the end of a quoted run closed by `quote` (a doubled quote
    // stays inside; with `backslashes`, so does a quote after a backslash).
    auto copy_quoted = [&](char quote, bool backslashes) {
        out += sql[i++];
        while (i < n) {
            char c = sql[i];
            out += c;
            ++i;
            if (backslashes && c == '\\' && i < n) {
                out += sql[i++];
            } else if (c == quote) {
                if (i < n && sql[i] == quote) {
                    out += sql[i++];
                } else {
                    return;
                }
            }
        }
    };
    while (i < n) {
        char c = sql[i];
        if (c == '\'') {
            // E'...' is PostgreSQL's string with backslash escapes.
            bool escaped = !out.empty() && (out.back() == 'E' || out.back() == 'e') &&
                           (out.size() == 1 || !(std::isalnum(static_cast<unsigned char>(
                                                     out[out.size() - 2])) ||
                                                 out[out.size() - 2] == '_'));
            copy_quoted('\'', escaped);
        } else if (c == '"') {
            copy_quoted('"', false);
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            if (end == std::string_view::npos) end = n;
            out.append(sql.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            // The server's block comments nest.
            int depth = 0;
            do {
                if (sql.compare(i, 2, "/*") == 0) {
                    ++depth;
                    out += "/*";
                    i += 2;
                } else if (sql.compare(i, 2, "*/") == 0) {
                    --depth;
                    out += "*/";
                    i += 2;
                } else {
                    out += sql[i++];
                }
            } while (i < n && depth > 0);
        } else if (c == '?') {
            // SQLite's rules: "?NNN" is parameter NNN; a bare "?" is one past the largest
            // number given so far.
            std::size_t digits = i + 1;
            while (digits < n && std::isdigit(static_cast<unsigned char>(sql[digits]))) ++digits;
            int given = 0;
            if (digits > i + 1) {
                std::from_chars(sql.data() + i + 1, sql.data() + digits, given);
            }
            number = given > 0 ? std::max(number, given) : number + 1;
            out += '$';
            out += std::to_string(given > 0 ? given : number);
            i = digits;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

PgConnection::PgConnection(const std::string& conninfo) {
    check_conninfo(conninfo);
    // The string's own settings win over what comes before it; the encoding after it is
    // ours: every text of the program is UTF-8.
    const char* keywords[] = {"fallback_application_name", "dbname", "client_encoding", nullptr};
    const char* values[] = {"nimbrel", conninfo.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) throw PgError("无法连接 PostgreSQL: 内存不足");
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string reason = one_line(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        throw PgError("无法连接 PostgreSQL: " + reason);
    }
}

PgConnection::~PgConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
}

std::string PgConnection::describe() const {
    const char* host = PQhost(conn_);
    const char* db = PQdb(conn_);
    return fmt::format("PostgreSQL {}/{}", host ? host : "", db ? db : "");
}

bool PgConnection::idle() const {
    return PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

const std::string& PgConnection::prepare(std::string_view sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    if (prepared_.size() >= kMaxPrepared) {
        run_command("DEALLOCATE ALL");
        prepared_.clear();
    }
    std::string name = "nimbrel_" + std::to_string(++next_statement_);
    // No parameter types: the server gives each the type its place asks for.
    Result result(PQprepare(conn_, name.c_str(), to_numbered_placeholders(sql).c_str(), 0,
                            nullptr));
    check(conn_, result);
    return prepared_.emplace(std::string(sql), std::move(name)).first->second;
}

Rows PgConnection::run_query(std::string_view sql, const Params& params) {
    const std::string& name = prepare(sql);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    to_text(params, texts, values);
    Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0));
    check(conn_, result);
    return read_rows(result.get());
}

std::int64_t PgConnection::run_execute(std::string_view sql, const Params& params) {
    const std::string& name = prepare(sql);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    to_text(params, texts, values);
    Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0));
    check(conn_, result);
    // Empty for a statement that counts no rows (CREATE TABLE, SET...).
    return whole_number(PQcmdTuples(result.get())).value_or(0);
}

void PgConnection::run_command(const char* command) {
    Result result(PQexec(conn_, command));
    check(conn_, result);
}

std::optional<Rows> PgConnection::try_query(std::string_view sql, const Params& params) {
    try {
        return run_query(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询", sql, params, true);
    }
    return std::nullopt;
}

Rows PgConnection::query(std::string_view sql, const Params& params) {
    return try_query(sql, params).value_or(Rows{});
}

std::int64_t PgConnection::execute(std::string_view sql, const Params& params) {
    try {
        return run_execute(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "执行", sql, params, true);
    }
    return -1;
}

PgConnection::Transaction::Transaction(PgConnection& connection) : connection_(connection) {
    // BEGIN inside an open transaction is only a warning to the server; here it is a fault.
    if (!connection_.idle()) throw PgError("已有未结束的事务");
    connection_.run_command("BEGIN");
}

PgConnection::Transaction::~Transaction() {
    if (!open_) return;
    // Never throws: a failed ROLLBACK leaves a connection the server has already given up.
    PQclear(PQexec(connection_.conn_, "ROLLBACK"));
}

void PgConnection::Transaction::commit() {
    open_ = false;
    Result result(PQexec(connection_.conn_, "COMMIT"));
    check(connection_.conn_, result);
    // COMMIT of a failed transaction "succeeds" as a ROLLBACK.
    if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
        throw PgError("事务中有语句失败，已回滚");
    }
}

Rows PgConnection::Transaction::query(std::string_view sql, const Params& params) {
    try {
        return connection_.run_query(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "查询", sql, params, true);
        throw;
    }
}

std::optional<Row> PgConnection::Transaction::query_one(std::string_view sql,
                                                        const Params& params) {
    try {
        Rows rows = connection_.run_query(sql, params);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    } catch (const std::exception& e) {
        report_failure(e, "查询单条", sql, params, false);
        throw;
    }
}

std::int64_t PgConnection::Transaction::execute(std::string_view sql, const Params& params) {
    try {
        return connection_.run_execute(sql, params);
    } catch (const std::exception& e) {
        report_failure(e, "执行", sql, params, true);
        throw;
    }
}

bool PgConnection::transaction(const std::function<void(Transaction& tx)>& work) {
    try {
        Transaction tx(*this);
        work(tx);
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        console::print("[数据库] 事务已回滚: {}", e.what());
    }
    return false;
}

}  // namespace nimbrel
