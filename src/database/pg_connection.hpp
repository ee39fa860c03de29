// One connection to a PostgreSQL server through libpq, with the same values and rows as the
// SQLite side (database/row.hpp).
//
// Statements are written as for SQLite, with "?" placeholders; they are numbered ($1..$n) once,
// prepared once per connection and reused. Parameters go to the server as text and take the
// type the statement gives them there (a column's, an operator's), as SQLite's affinity does.
// Result values by their column's type: int2/int4/int8/oid and bool (1/0) as integers,
// float4/float8 as reals, numeric as an integer when it is whole and fits (SUM of integers)
// and a real otherwise, NULL as null, everything else (text, varchar, dates...) as text.
//
// Failures are contained like DatabaseManager's: a "[数据库]" console line and a neutral
// result. No line ever carries the connection string or a password: a string that holds a
// password is refused (libpq's ~/.pgpass, PGPASSFILE or a service file holds it instead).
//
// Not thread-safe: one thread at a time uses a connection (a thread that needs the server
// opens its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/row.hpp"

struct pg_conn;

namespace nimbrel {

// A failure libpq or the server reported. `sqlstate` is the server's five-character code
// ("42P01" no such table, "23505" unique violation, "25006" a read-only server...), empty
// for a failure of the client or the connection.
struct PgError : std::runtime_error {
    PgError(const std::string& message, std::string sqlstate = {})
        : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
    std::string sqlstate;
};

// `sql` with SQLite's placeholders numbered for PostgreSQL: "?NNN" becomes "$NNN", and each
// bare "?" "$n" with n one past the largest number given before it (SQLite's own numbering),
// so "?, ?" is "$1, $2" and "?2 ... ?1" stays "$2 ... $1". A "?" inside a quoted string or
// identifier ('...', E'...', "...") or a comment stays as it is.
std::string to_numbered_placeholders(std::string_view sql);

class PgConnection {
  public:
    // Connects with a libpq connection string ("host=... dbname=..." or
    // "postgresql://user@host/db?sslmode=verify-full"); the environment's PG* variables and
    // ~/.pgpass apply as libpq defines. The client encoding is UTF-8. Throws PgError when the
    // string holds a password, cannot be read, or the server cannot be reached or refuses;
    // the message names neither the string nor a password.
    explicit PgConnection(const std::string& conninfo);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Rows of one statement; empty on failure, after "[数据库] 查询错误: {e}" and the
    // statement's "  SQL:" and "  参数:" lines.
    Rows query(std::string_view sql, const Params& params = {});

    // The same, but nothing when the statement failed (for callers that must tell).
    std::optional<Rows> try_query(std::string_view sql, const Params& params = {});

    // Rows changed by one statement (0 for one that changes none, such as CREATE TABLE);
    // -1 on failure, after "[数据库] 执行错误: {e}" and the statement's lines. Outside a
    // transaction each statement commits by itself; inside a failed one changes nothing.
    std::int64_t execute(std::string_view sql, const Params& params = {});

    // A transaction on this connection, open while the guard lives: BEGIN when made,
    // COMMIT by commit(), ROLLBACK when destroyed uncommitted (never throws there). Its
    // statements throw PgError after printing the manager's lines for them, since the server
    // refuses every further statement of a failed transaction anyway.
    class Transaction {
      public:
        // Throws PgError when BEGIN fails (a transaction already open, a lost connection).
        explicit Transaction(PgConnection& connection);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        Rows query(std::string_view sql, const Params& params = {});
        std::optional<Row> query_one(std::string_view sql, const Params& params = {});
        std::int64_t execute(std::string_view sql, const Params& params = {});

        // Throws PgError when COMMIT fails; the transaction is over either way.
        void commit();

      private:
        PgConnection& connection_;
        bool open_ = true;
    };

    // Runs `work` inside one transaction: commits when it returns; rolls back when it throws,
    // then prints "[数据库] 事务已回滚: {reason}" and returns false. True when committed.
    bool transaction(const std::function<void(Transaction& tx)>& work);

    // "PostgreSQL {host}/{dbname}" for the start-up line: the server as libpq reached it (a
    // socket's directory for a local one) and the database. Never a user or a password.
    std::string describe() const;

    // True when no transaction is open (the connection is idle).
    bool idle() const;

    // The statements prepared on this connection so far.
    std::size_t prepared_count() const { return prepared_.size(); }

  private:
    // Each throws PgError.
    Rows run_query(std::string_view sql, const Params& params);
    std::int64_t run_execute(std::string_view sql, const Params& params);
    void run_command(const char* command);
    const std::string& prepare(std::string_view sql);

    pg_conn* conn_ = nullptr;  // owned; open from construction to destruction
    // Statement names by the statement's text as the caller wrote it.
    std::map<std::string, std::string, std::less<>> prepared_;
    std::uint64_t next_statement_ = 0;
};

}  // namespace nimbrel
