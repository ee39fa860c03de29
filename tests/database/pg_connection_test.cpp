/*
 * Runs PgConnection against a PostgreSQL server: connecting by socket, TCP and URI, carrying
 * values both ways, turning question marks into numbered parameters, reporting failures, rolling
 * back and reusing prepared statements. The suite keeps one server in a static pointer; each
 * fixture test makes a database of its own on it and connects db_ there, so tables of the same
 * name in two tests do not meet. Where no server can be had, the fixture tests skip, while the
 * placeholder cases, which call a plain function, still run. Tests that need a table create it
 * first and read back through the same connection.
 */
#include "database/pg_connection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include "support/postgres_server.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::PostgresServer;

// One server for the suite, a fresh database for each test.
class PgConnectionTest : public ::testing::Test {
  protected:
    // When no server can be had, server_ stays null; SetUp asks the same question and skips before
    // it would dereference it.
    static void SetUpTestSuite() {
        if (!PostgresServer::unavailable()) server_ = new PostgresServer();
    }
    // Deleting null does nothing, so this also serves a suite whose tests were skipped. The reset
    // to null lets a repeated run in the same process start afresh.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the lines below run only with a server, and gtest
        // leaves out the test body as well. db_ is still null then.
        if (auto why = PostgresServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(server_->running());
        dbname_ = server_->create_database();
        db_ = std::make_unique<PgConnection>(server_->tcp_conninfo(dbname_));
    }

    // Owned by the suite: built in SetUpTestSuite, deleted in TearDownTestSuite, borrowed by the
    // tests in between.
    static PostgresServer* server_;
    // The name create_database() gave for this test. Tests build further connection strings to the
    // same database from it.
    std::string dbname_;
    std::unique_ptr<PgConnection> db_;  // over TCP as "nimbrel", password from the pass file
};

PostgresServer* PgConnectionTest::server_ = nullptr;

// The same database is reached three ways. The socket connection comes in as postgres and the TCP
// one as nimbrel, so the two strings really differ in user. describe() names the host part, a
// socket directory or an address, and then the database; the port and the user are left out.
TEST_F(PgConnectionTest, ConnectsOverTheSocketAndOverTcpWithThePassFile) {
    PgConnection local(server_->socket_conninfo(dbname_));
    EXPECT_EQ(local.describe(), "PostgreSQL " + server_->socket_dir() + "/" + dbname_);
    EXPECT_EQ(local.query("SELECT current_user AS who")[0].get_text("who"), "postgres");

    EXPECT_EQ(db_->describe(), "PostgreSQL 127.0.0.1/" + dbname_);
    EXPECT_EQ(db_->query("SELECT current_user AS who")[0].get_text("who"), "nimbrel");
    // The URI form reads the same way.
    PgConnection uri("postgresql://nimbrel@127.0.0.1:" + std::to_string(server_->port()) + "/" +
                     dbname_);
    EXPECT_EQ(uri.describe(), "PostgreSQL 127.0.0.1/" + dbname_);
}

// Each connection string must make the constructor throw a PgError whose message has the expected
// words but not the password, wherever in the string the password stood.
TEST_F(PgConnectionTest, RefusedConnectionsNameNoPassword) {
    const std::string& secret = server_->password();
    const std::string port = std::to_string(server_->port());
    struct Case {
        std::string conninfo;
        // Part of the expected message. It tells the stages apart: a password found in the string,
        // a string that cannot be parsed, and a server that refuses.
        std::string says;
    };
    // The first two strings parse and are refused for the password alone. The next three cannot be
    // parsed: %zz is no percent escape, [::1 lacks its closing bracket, and in the key=value form
    // a bare word has no equals sign.
    const Case cases[] = {
        // The right password, but written into the string: refused before connecting.
        {server_->tcp_conninfo(dbname_) + " password=" + secret, "不能写密码"},
        {"postgresql://nimbrel:" + secret + "@127.0.0.1:" + port + "/" + dbname_, "不能写密码"},
        // libpq quotes the piece it cannot read, here the password or the whole string.
        {"postgresql://nimbrel:" + secret + "%zz@127.0.0.1:" + port + "/x", "无法解析"},
        {"postgresql://nimbrel:" + secret + "@[::1/x", "无法解析"},
        {"host=127.0.0.1 " + secret, "无法解析"},
        // No password to give: the server refuses.
        {"host=127.0.0.1 port=" + port + " dbname=" + dbname_ + " user=nimbrel passfile=" +
             server_->pass_file() + ".none",
         "无法连接 PostgreSQL"},
    };
    for (const Case& c : cases) {
        // The trace shows the expected words and not the connection string, which would put the
        // password into the test output.
        SCOPED_TRACE(c.says);
        try {
            PgConnection refused(c.conninfo);
            // Reached only if the constructor returned. ADD_FAILURE records that and lets the loop
            // go on to the next case.
            ADD_FAILURE() << "connected";
        } catch (const PgError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

// Row 1 holds ordinary and largest values, row 2 the smallest integer, a negative zero and empty
// text, row 3 nulls, row 4 infinity and NaN. The query orders by id, so rows[0] is the row with id
// 1, and so on.
TEST_F(PgConnectionTest, EveryValueTypeRoundTrips) {
    // execute() returns the number of rows changed: 0 for CREATE TABLE, 1 for each insert below. A
    // failure gives -1, so these assertions also stop the test at the statement that broke.
    ASSERT_EQ(db_->execute("CREATE TABLE v (id integer PRIMARY KEY, i8 bigint, i4 integer, "
                           "i2 smallint, r8 double precision, r4 real, num numeric, t text, "
                           "vc varchar(40), b boolean)"),
              0);
    const auto big = std::numeric_limits<std::int64_t>::max();
    const auto small = std::numeric_limits<std::int64_t>::min();
    // Holds what could upset quoting: multi-byte characters, both kinds of quote, a question mark
    // and a backslash. It travels as a bound value, so its ? is no placeholder and its quotes need
    // no doubling.
    const std::string chinese = "机房A-机柜03 温度过高 ⚠ 'quoted' ? \\ \"x\"";
    const std::string insert = "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The smallest 32-bit integer is written as -2147483647 - 1 because 2147483648 does not fit an
    // int before the minus is applied. 85.5 has an exact binary form and survives the four-byte
    // column; 0.1 has none and goes into the double precision one.
    ASSERT_EQ(db_->execute(insert, {1, big, -2147483647 - 1, 32767, 0.1, 85.5, "12345678901234",
                                    chinese, "甲乙丙", 1}),
              1);
    ASSERT_EQ(db_->execute(insert, {2, small, 0, -1, 1e300, -0.0, "3.25", "", "", 0}), 1);
    ASSERT_EQ(db_->execute(insert, {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr}),
              1);
    // NaN goes in twice, as a double into the real column and as text into the numeric one. Both
    // must come back as a real NaN.
    ASSERT_EQ(db_->execute(insert, {4, 7, 7, 7, std::numeric_limits<double>::infinity(),
                                    std::nan(""), "NaN", "7", "7", nullptr}),
              1);

    Rows rows = db_->query("SELECT i8, i4, i2, r8, r4, num, t, vc AS short_text, b FROM v "
                           "ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    // columns() gives the names of the result in select order, so the alias short_text appears and
    // vc does not.
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"i8", "i4", "i2", "r8", "r4", "num",
                                                           "t", "short_text", "b"}));
    EXPECT_EQ(rows[0]["i8"], Value(big));
    EXPECT_EQ(rows[0]["i4"], Value(-2147483647LL - 1));
    EXPECT_EQ(rows[0]["i2"], Value(32767));
    EXPECT_EQ(rows[0]["r8"], Value(0.1));
    EXPECT_EQ(rows[0]["r4"], Value(85.5));
    EXPECT_EQ(rows[0]["num"], Value(12345678901234LL));  // whole: an integer
    EXPECT_EQ(rows[0]["t"], Value(chinese));
    EXPECT_EQ(rows[0]["short_text"], Value("甲乙丙"));
    // A boolean comes back as the integer 1 or 0, the form in which it was bound.
    EXPECT_EQ(rows[0]["b"], Value(1));

    EXPECT_EQ(rows[1]["i8"], Value(small));
    EXPECT_EQ(rows[1]["r8"], Value(1e300));
    // -0.0 equals 0.0, so a comparison would pass even with the sign lost; signbit sees it.
    // is_real() comes first because an integer zero has no sign to keep.
    EXPECT_TRUE(rows[1]["r4"].is_real());
    EXPECT_TRUE(std::signbit(rows[1]["r4"].as_real()));
    // The same numeric column gave an integer for 12345678901234 above. The kind of Value follows
    // the number, not the column.
    EXPECT_EQ(rows[1]["num"], Value(3.25));
    EXPECT_EQ(rows[1]["t"], Value(""));  // empty text is text, not null
    EXPECT_EQ(rows[1]["b"], Value(0));

    for (const Value& v : rows[2].values()) EXPECT_TRUE(v.is_null()) << v.repr();

    EXPECT_EQ(rows[3]["r8"], Value(std::numeric_limits<double>::infinity()));
    // NaN is unequal to itself, so EXPECT_EQ cannot be used for it.
    EXPECT_TRUE(rows[3]["r4"].is_real() && std::isnan(rows[3]["r4"].as_real()));
    EXPECT_TRUE(rows[3]["num"].is_real() && std::isnan(rows[3]["num"].as_real()));
    EXPECT_EQ(rows[3]["t"], Value("7"));  // an integer bound to a text column is text

    // Aggregates read back as SQLite gives them: a sum of integers whole, an average real.
    auto totals = db_->query("SELECT SUM(i4) AS s4, SUM(i2) AS s8, AVG(i2) AS mean, "
                             "COUNT(*) AS n FROM v WHERE id IN (1, 4)");
    ASSERT_EQ(totals.size(), 1u);
    // Rows 1 and 4: -2147483648 + 7 = -2147483641, worked out in 64 bits.
    EXPECT_EQ(totals[0]["s4"], Value(-2147483648LL + 7));
    // 32767 + 7 = 32774, more than a smallint holds; PostgreSQL adds smallints up in a wider type.
    EXPECT_EQ(totals[0]["s8"], Value(32774));
    // 32774 / 2 = 16387 is whole, the case where an average could be taken for an integer. The
    // expected value is written as a real.
    EXPECT_EQ(totals[0]["mean"], Value(16387.0));
    EXPECT_EQ(totals[0]["n"], Value(2));
    // A sum of bigints is numeric on the server: whole, it is an integer again.
    EXPECT_EQ(db_->query("SELECT SUM(i8) AS s FROM v WHERE id = 4")[0]["s"], Value(7));

    // A parameter compared with a column takes the column's type.
    auto found = db_->query("SELECT id FROM v WHERE i8 = ? AND t = ?", {big, chinese});
    // The largest bigint and the mixed text must match their columns without a cast in the SQL.
    // Row 1 alone has both.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], Value(1));
}

// to_numbered_placeholders() rewrites ? and ?N as the $N that PostgreSQL expects and leaves the
// rest of the text as it was. Being a plain TEST, this needs no server.
TEST(PlaceholderNumbering, NumbersQuestionMarksOutsideQuotesAndComments) {
    struct Case {
        const char* sqlite;
        const char* postgres;
    };
    const Case cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"SELECT ?", "SELECT $1"},
        {"INSERT INTO t (a, b, c) VALUES (?,?, ?)", "INSERT INTO t (a, b, c) VALUES ($1,$2, $3)"},
        {"SELECT '?' AS q, ? AS p", "SELECT '?' AS q, $1 AS p"},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
        {"SELECT \"odd?name\" FROM t WHERE x = ?", "SELECT \"odd?name\" FROM t WHERE x = $1"},
        {"SELECT \"a\"\"?\" , ?", "SELECT \"a\"\"?\" , $1"},
        // contains_pattern's statements: the backslash of a standard string ends nothing.
        {"WHERE name LIKE ? ESCAPE '\\' AND ip = ?", "WHERE name LIKE $1 ESCAPE '\\' AND ip = $2"},
        {"SELECT E'\\'?' , ?", "SELECT E'\\'?' , $1"},
        {"SELECT name'?' , ?", "SELECT name'?' , $1"},
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
        {"SELECT /* a /* nested? */ still? */ ?", "SELECT /* a /* nested? */ still? */ $1"},
        {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
        // Numbered ones, as the roll-ups write them, and a bare one after them.
        {"SET a = max(IFNULL(a, ?2), ?2), b = ?1 WHERE id = ?3",
         "SET a = max(IFNULL(a, $2), $2), b = $1 WHERE id = $3"},
        {"SELECT ?2, ?, ?1, ?", "SELECT $2, $3, $1, $4"},
        {"SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?",
         "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_numbered_placeholders(c.sqlite), c.postgres) << c.sqlite;
    }
}

// The same rule seen through the server. If the marks inside the two literals counted, the first
// statement would ask for three values and be given one.
TEST_F(PgConnectionTest, QuestionMarkInALiteralIsNoParameter) {
    auto rows = db_->query("SELECT '?' AS q, ? AS p, 'it''s ?' AS r", {"值"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["q"], Value("?"));
    EXPECT_EQ(rows[0]["p"], Value("值"));
    EXPECT_EQ(rows[0]["r"], Value("it's ?"));

    // Two values serve four marks, so they are matched by number and not by position: 甲 is ?1, 乙
    // is ?2, and ?2 || ?1 gives 乙甲.
    auto numbered = db_->query("SELECT ?2 AS two, ?1 AS one, ?2 || ?1 AS both_ways", {"甲", "乙"});
    ASSERT_EQ(numbered.size(), 1u);
    EXPECT_EQ(numbered[0]["two"], Value("乙"));
    EXPECT_EQ(numbered[0]["one"], Value("甲"));
    EXPECT_EQ(numbered[0]["both_ways"], Value("乙甲"));
}

// A failure reaches the caller as a return value and not as an exception: no rows from query(), an
// empty optional from try_query(), -1 from execute(). The details go to the console.
TEST_F(PgConnectionTest, FailedStatementsAreContainedAndNameNoPassword) {
    ASSERT_EQ(db_->execute("CREATE TABLE t (id integer PRIMARY KEY, name text UNIQUE)"), 0);
    ASSERT_EQ(db_->execute("INSERT INTO t VALUES (?, ?)", {1, "甲"}), 1);

    // Opened after the table is filled, so that the first lines caught belong to the first failing
    // query. The indexes 0 to 2 below rely on that.
    console::Capture out;
    EXPECT_TRUE(db_->query("SELECT * FROM no_such_table WHERE id = ?", {5}).empty());
    // The optional tells a failure from a result without rows, which the empty Rows of query()
    // cannot.
    EXPECT_FALSE(db_->try_query("SELECT nope FROM t").has_value());
    // Id 2 is free, but row 1 already has the name 甲, so the UNIQUE constraint refuses the row.
    EXPECT_EQ(db_->execute("INSERT INTO t VALUES (?, ?)", {2, "甲"}), -1);
    EXPECT_EQ(db_->execute("SELECT 1; SELECT 2"), -1);  // one statement per call, as SQLite's
    auto lines = out.lines();
    // Guards the indexing below: with fewer lines the test ends here.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[数据库] 查询错误: relation \"no_such_table\" does not exist");
    // The statement is printed as the caller wrote it, with ? and not $1.
    EXPECT_EQ(lines[1], "  SQL: SELECT * FROM no_such_table WHERE id = ?");
    EXPECT_EQ(lines[2], "  参数: [5]");
    EXPECT_TRUE(out.contains("[数据库] 执行错误: duplicate key value violates unique constraint"));
    EXPECT_TRUE(out.contains("  参数: [2, '甲']"));
    EXPECT_EQ(out.text().find(server_->password()), std::string::npos);
    EXPECT_EQ(out.text().find("127.0.0.1"), std::string::npos);

    // The connection goes on, with nothing of the failed insert.
    auto rows = db_->query("SELECT COUNT(*) AS n FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], Value(1));
    EXPECT_TRUE(db_->idle());
}

// Four ways to lose a transaction, then one that commits. The failing ones use ids 1 to 5 and the
// last one 6 and 7, so the count shows whether anything leaked: 0 after the failures, 2 after the
// commit.
TEST_F(PgConnectionTest, RolledBackTransactionsLeaveNothing) {
    ASSERT_EQ(db_->execute("CREATE TABLE t (id integer PRIMARY KEY, name text)"), 0);
    const std::string insert = "INSERT INTO t VALUES (?, ?)";
    // Called between transactions, so it counts what was committed. Indexing [0] relies on
    // COUNT(*) giving a row even for an empty table.
    auto count = [&] { return db_->query("SELECT COUNT(*) AS n FROM t")[0].get_int("n"); };

    console::Capture out;
    // A failed statement ends the work.
    EXPECT_FALSE(db_->transaction([&](PgConnection::Transaction& tx) {
        tx.execute(insert, {1, "a"});
        tx.execute(insert, {2, "b"});
        // Id 1 is taken by the first insert of this transaction, so the primary key refuses the
        // row, and rows 1 and 2 are undone with it.
        tx.execute(insert, {1, "again"});
    }));
    EXPECT_TRUE(out.contains("[数据库] 执行错误: duplicate key"));
    EXPECT_TRUE(out.contains("[数据库] 事务已回滚: duplicate key"));
    // The work's own failure.
    EXPECT_FALSE(db_->transaction([&](PgConnection::Transaction& tx) {
        tx.execute(insert, {3, "c"});
        // An exception that is not the database's own. transaction() does not let it out: it rolls
        // back, prints its what() as the reason and returns false.
        throw std::runtime_error("放弃");
    }));
    EXPECT_TRUE(out.contains("[数据库] 事务已回滚: 放弃"));
    // A failure caught inside the work still fails the commit: the server rolled it back.
    EXPECT_FALSE(db_->transaction([&](PgConnection::Transaction& tx) {
        tx.execute(insert, {4, "d"});
        // EXPECT_THROW swallows the error, so the lambda returns normally. PostgreSQL answers the
        // COMMIT of a failed transaction with a rollback and no error, so a quiet COMMIT alone
        // does not prove success.
        EXPECT_THROW(tx.query("SELECT nope FROM t"), PgError);
    }));
    // A guard that ends uncommitted.
    {
        // The block bounds the guard's life: tx is destroyed uncommitted at the closing brace,
        // before count() runs. Inside, the count is 1 because a transaction sees its own insert,
        // and the earlier ones left nothing.
        PgConnection::Transaction tx(*db_);
        tx.execute(insert, {5, "e"});
        EXPECT_EQ(tx.query_one("SELECT COUNT(*) AS n FROM t")->get_int("n"), 1);
    }
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(db_->idle());

    EXPECT_TRUE(db_->transaction([&](PgConnection::Transaction& tx) {
        tx.execute(insert, {6, "f"});
        tx.execute(insert, {7, "g"});
    }));
    EXPECT_EQ(count(), 2);
}

// One SQL text run five times with different values must be prepared once, so the count rises by 1
// and not by 5.
TEST_F(PgConnectionTest, PreparedStatementsAreReused) {
    ASSERT_EQ(db_->execute("CREATE TABLE t (id integer PRIMARY KEY, name text)"), 0);
    // Read after CREATE TABLE, so whatever that statement added is already in the starting count.
    const std::size_t before = db_->prepared_count();
    for (int id = 1; id <= 5; ++id) {
        ASSERT_EQ(db_->execute("INSERT INTO t VALUES (?, ?)", {id, "设备" + std::to_string(id)}),
                  1);
    }
    EXPECT_EQ(db_->prepared_count(), before + 1);
    // The server's own list for this session: the insert once, and the asking statement.
    auto rows = db_->query("SELECT COUNT(*) AS n FROM pg_prepared_statements "
                           "WHERE statement LIKE 'INSERT INTO t VALUES ($1, $2)%'");
    // The server lists the text it was given, after the rewrite, hence $1 and $2 in the pattern.
    // The asking statement begins with SELECT and does not match it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], Value(1));
    // One for the insert and one for the query on pg_prepared_statements, which was prepared too.
    EXPECT_EQ(db_->prepared_count(), before + 2);
}

}  // namespace
}  // namespace nimbrel
