/*
 * Runs DatabaseManager against real SQLite files in a temporary directory and judges it by its
 * return values, the console lines it prints and the state of the files. Most tests share a
 * fixture that opens a manager on a fresh file with one small table, t. Failures are expected to
 * come back as neutral values (no rows, -1, false) with a console line, so the tests wrap such
 * calls in console::Capture and compare the text. Where the file itself matters, a raw sqlite3
 * handle or a second manager reads it independently. The last test covers the shared instance
 * behind get_db() instead.
 */
#include "database/db_manager.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "database/init_db.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::TempDir;

// gtest builds a new fixture for each test, so rows, ids and files do not carry over from one to
// the next.
class DatabaseManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keeps the lines about the new directory and the connection out of the test output. It
        // ends with SetUp, so a test that checks lines makes its own Capture.
        console::Capture quiet;
        db_ = std::make_unique<DatabaseManager>(dir_.file("data/test.db"));
        // UNIQUE on name is what the failure tests run into, and score may be NULL so that an
        // untouched row can be told from an updated one.
        db_->execute(
            "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, "
            "score REAL)");
    }

    // Declared before db_ so that it is destroyed after it: the manager closes its files before
    // their directory goes away.
    TempDir dir_;
    std::unique_ptr<DatabaseManager> db_;
};

TEST_F(DatabaseManagerTest, CreatesMissingDirectoryBeforeConnecting) {
    console::Capture out;
    DatabaseManager other(dir_.file("a/b/c.db"));
    auto lines = out.lines();
    // Fatal, because the next lines index into the list. The order counts too: the directory has
    // to be there before SQLite can create a file in it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[数据库] 已创建数据目录: " + dir_.file("a/b"));
    EXPECT_EQ(lines[1], "[数据库] 连接成功: " + dir_.file("a/b/c.db"));
}

TEST_F(DatabaseManagerTest, RowsKeepColumnOrderTypesAndAliases) {
    db_->execute("INSERT INTO t (name, score) VALUES (?, ?)", {"甲", 1.5});
    db_->execute("INSERT INTO t (name, score) VALUES (?, ?)", {"乙", nullptr});
    // The select order differs from the table's (id, name, score) and one column is renamed, so
    // columns() has to follow the statement and not the table.
    Rows rows = db_->query("SELECT name AS device_name, score, id FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"device_name", "score", "id"}));
    EXPECT_EQ(rows[0].get_text("device_name"), "甲");
    EXPECT_TRUE(rows[0]["score"].is_real());
    EXPECT_TRUE(rows[1]["score"].is_null());
    EXPECT_TRUE(rows[1]["id"].is_int());
    // A NULL value and an unknown column are kept apart: the first comes back as a null value, the
    // second throws. has() is the way to ask without an exception.
    EXPECT_THROW(rows[1]["no_such_column"], std::logic_error);  // a misspelt name is loud
    EXPECT_THROW(rows[1].get_text("naem"), std::logic_error);
    EXPECT_FALSE(rows[1].has("naem"));
    EXPECT_FALSE(db_->query_one("SELECT * FROM t WHERE name = ?", {"丙"}).has_value());
}

TEST_F(DatabaseManagerTest, ExecuteCountsChangedRows) {
    EXPECT_EQ(db_->execute("INSERT INTO t (name) VALUES (?)", {"a"}), 1);
    EXPECT_EQ(db_->execute("UPDATE t SET score = 1 WHERE name = ?", {"nobody"}), 0);
    // An ignored duplicate is a success that changed nothing, hence 0; a failed statement gives
    // -1.
    EXPECT_EQ(db_->execute("INSERT OR IGNORE INTO t (name) VALUES (?)", {"a"}), 0);
    // REPLACE deletes the old row 'a' and inserts a new one. SQLite does not count the rows
    // deleted that way, so the result is 1 and not 2.
    EXPECT_EQ(db_->execute("INSERT OR REPLACE INTO t (name) VALUES (?)", {"a"}), 1);
    EXPECT_TRUE(db_->get_last_insert_id().has_value());
}

// Each failure is contained: a console line and a neutral result.
TEST_F(DatabaseManagerTest, FailuresAreContained) {
    // neutral_result makes the failing call and returns true when the manager answered with its
    // neutral value, so calls of different return types fit one table.
    struct Case {
        const char* name;
        std::function<bool(DatabaseManager&)> neutral_result;
        const char* first_line;
    };
    const Case cases[] = {
        {"query of a missing table",
         [](DatabaseManager& db) { return db.query("SELECT * FROM missing").empty(); },
         "[数据库] 查询错误: no such table: missing"},
        {"query_one of a missing table",
         [](DatabaseManager& db) { return !db.query_one("SELECT * FROM missing"); },
         "[数据库] 查询单条错误: no such table: missing"},
        {"execute violating a constraint",
         [](DatabaseManager& db) {
             // This insert succeeds and stays in t; the second one meets the UNIQUE constraint.
             db.execute("INSERT INTO t (name) VALUES ('x')");
             return db.execute("INSERT INTO t (name) VALUES ('x')") == -1;
         },
         "[数据库] 执行错误: UNIQUE constraint failed: t.name"},
        {"two statements in one call",
         [](DatabaseManager& db) { return db.execute("DELETE FROM t; DELETE FROM t") == -1; },
         "[数据库] 执行错误: You can only execute one statement at a time."},
        {"table count of a missing table",
         [](DatabaseManager& db) { return db.get_table_count("devices") == 0; },
         "[数据库] 查询单条错误: no such table: devices"},
    };
    for (const Case& c : cases) {
        // A new Capture for each case, so front() is the first line of this failure. A failed
        // statement prints its SQL and parameters after the message, which is why back() would not
        // do.
        console::Capture out;
        EXPECT_TRUE(c.neutral_result(*db_)) << c.name;
        ASSERT_FALSE(out.lines().empty()) << c.name;
        EXPECT_EQ(out.lines().front(), c.first_line) << c.name;
    }
}

TEST_F(DatabaseManagerTest, QueryErrorShowsStatementAndParameters) {
    console::Capture out;
    db_->query("SELECT * FROM missing WHERE a = ? AND b = ?", {1, "x"});
    // Parameters are shown in the order they were bound, numbers bare and text in single quotes.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"[数据库] 查询错误: no such table: missing",
                                        "  SQL: SELECT * FROM missing WHERE a = ? AND b = ?",
                                        "  参数: [1, 'x']"}));
}

// SQLite cannot bind a table name as a parameter, so the name is held against the schema's own
// tables first. Even t, which exists, is refused, and the refusal prints nothing.
TEST_F(DatabaseManagerTest, GetTableCountRefusesNamesOutsideTheSchema) {
    console::Capture out;
    EXPECT_EQ(db_->get_table_count("t"), 0);
    EXPECT_EQ(db_->get_table_count("devices; DROP TABLE t"), 0);
    EXPECT_TRUE(out.lines().empty());  // no statement was run
    EXPECT_TRUE(db_->check_table_exists("t"));
}

TEST_F(DatabaseManagerTest, BatchFailureInThirdRowLeavesNothing) {
    // Committed before the batch, so the third row collides after 'one' and 'two' have already
    // gone in. One remaining row then means that both were rolled back.
    db_->execute("INSERT INTO t (name) VALUES ('taken')");
    console::Capture out;
    std::int64_t changed = db_->execute_many("INSERT INTO t (name) VALUES (?)",
                                             {{"one"}, {"two"}, {"taken"}, {"four"}});
    EXPECT_EQ(changed, -1);
    EXPECT_EQ(out.lines().front(), "[数据库] 批量执行错误: UNIQUE constraint failed: t.name");
    EXPECT_EQ(db_->query("SELECT * FROM t").size(), 1u);
    // The connection is clean afterwards.
    EXPECT_EQ(db_->execute_many("INSERT INTO t (name) VALUES (?)", {{"one"}, {"two"}}), 2);
    // An empty batch is a success with 0 changes, not a failure with -1.
    EXPECT_EQ(db_->execute_many("INSERT INTO t (name) VALUES (?)", {}), 0);
}

// Another connection to the same file (a second instance, a tool) is writing when a batch
// starts: the batch waits for that commit within the busy timeout, then lands whole.
TEST_F(DatabaseManagerTest, BatchWaitsForAnotherConnectionsWrite) {
    db_->execute("INSERT INTO t (name) VALUES ('a')");
    struct Case {
        std::string sql;
        std::vector<Params> params;
        std::int64_t changed;
    };
    // The second case is the harder one. In WAL mode a transaction that has read, and wants to
    // write after another connection committed, gets a busy error at once instead of waiting. The
    // batch therefore has to hold the write lock before its first read.
    const std::vector<Case> cases = {
        {"INSERT INTO t (name) VALUES (?)", {{"b"}, {"c"}}, 2},
        // reads the table before it writes
        {"UPDATE t SET score = (SELECT count(*) FROM t) WHERE name = ?", {{"a"}, {"other"}}, 2},
    };
    for (const Case& c : cases) {
        // Removes the row the previous round's connection committed; otherwise UNIQUE would make
        // this round's insert of 'other' fail.
        db_->execute("DELETE FROM t WHERE name = 'other'");
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("data/test.db").c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 30'000);
        // IMMEDIATE takes the write lock at once, and it is held until the COMMIT below, so the
        // batch starts against a locked database.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t (name) VALUES ('other')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        console::Capture out;
        std::int64_t changed = 0;
        std::thread batch([&] { changed = db_->execute_many(c.sql, c.params); });
        // Gives the batch a chance to meet the held lock; the outcome is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        // Only after the join may changed be read, as the batch's thread writes it without a lock.
        batch.join();
        sqlite3_close(other);
        // In the second case the row 'other' becomes visible to the batch only through the other
        // connection's commit, so 2 changes prove that the batch ran after it.
        EXPECT_EQ(changed, c.changed) << c.sql;
        EXPECT_TRUE(out.lines().empty()) << c.sql;
    }
    // The rows are a, b, c and the 'other' of the last round.
    EXPECT_EQ(db_->query("SELECT * FROM t").size(), 4u);
}

TEST_F(DatabaseManagerTest, UseAfterCloseFailsQuietlyWithNeutralResults) {
    console::Capture out;
    db_->close();
    // A second close is harmless and prints nothing more: one line is expected for the two calls.
    db_->close();
    EXPECT_EQ(out.lines(), std::vector<std::string>{"[数据库] 连接已关闭"});
    out.clear();
    EXPECT_TRUE(db_->query("SELECT 1").empty());
    EXPECT_EQ(db_->execute("DELETE FROM t"), -1);
    EXPECT_EQ(db_->execute_many("DELETE FROM t", {{}}), -1);
    EXPECT_FALSE(db_->query_one("SELECT 1"));
    EXPECT_FALSE(db_->get_last_insert_id());
    EXPECT_FALSE(db_->backup(dir_.file("b.db")));
    auto lines = out.lines();
    // Six calls, five lines: get_last_insert_id gives an empty result without printing. The lines
    // say 异常 where a statement rejected by SQLite says 错误, so the two kinds of failure can be told
    // apart in the console.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with("[数据库] 查询异常: "));
    EXPECT_TRUE(lines[1].starts_with("[数据库] 执行异常: "));
    EXPECT_TRUE(lines[2].starts_with("[数据库] 批量执行异常: "));
    EXPECT_TRUE(lines[3].starts_with("[数据库] 查询单条异常: "));
    EXPECT_TRUE(lines[4].starts_with("[数据库] 备份失败: "));
}

TEST_F(DatabaseManagerTest, BackupReplacesAnExistingFileWithACompleteCopy) {
    db_->execute_many("INSERT INTO t (name) VALUES (?)", {{"a"}, {"b"}, {"c"}});
    std::string target = dir_.file("backup.db");
    // The old content is no database, so the copy cannot be written into it page by page; the file
    // has to be replaced as a whole.
    std::ofstream(target) << "an old file that is not a database";
    console::Capture out;
    ASSERT_TRUE(db_->backup(target));
    EXPECT_EQ(out.lines().back(), "[数据库] 备份成功: " + target);

    sqlite3* copy = nullptr;
    // Opened read-only and without the manager, so the file has to be readable as it stands.
    ASSERT_EQ(sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
    sqlite3_finalize(stmt);
    sqlite3_close(copy);
}

// A backup "to" the live file, spelled any way, would rename a copy over the open database and
// send every later write to an unlinked file: refused, and the data stay where they are.
TEST_F(DatabaseManagerTest, ABackupOverTheLiveDatabaseIsRefused) {
    db_->execute_many("INSERT INTO t (name) VALUES (?)", {{"a"}});
    // The same file by its plain path and through dot segments, then the two side files SQLite
    // keeps for the log, which the open connection is using as well.
    for (const std::string& target :
         {dir_.file("data/test.db"), dir_.file("data/../data/./test.db"),
          dir_.file("data/test.db-wal"), dir_.file("data/test.db-shm")}) {
        std::string failure;
        console::Capture out;
        EXPECT_FALSE(db_->backup(target, &failure)) << target;
        // The reason repeats the target as the caller spelled it, not in a normalised form.
        EXPECT_EQ(failure, "不能备份到正在使用的数据库文件: " + target);
    }
    db_->execute_many("INSERT INTO t (name) VALUES (?)", {{"b"}});
    // The new manager opens the path by name while the old one is still alive; the old one is
    // destroyed by the assignment afterwards. A count of 2 shows that the row written after the
    // refusals is in the file at that path and not in an unlinked one.
    db_ = std::make_unique<DatabaseManager>(dir_.file("data/test.db"));
    EXPECT_EQ(db_->query_one("SELECT count(*) AS n FROM t")->get_int("n"), 2);
}

// Commits go through a write-ahead log synced at every commit; backups are plain
// self-contained files all the same.
TEST_F(DatabaseManagerTest, DurableWriteAheadLogAndSelfContainedBackups) {
    EXPECT_EQ(db_->query_one("PRAGMA journal_mode")->values().at(0).as_text(), "wal");
    EXPECT_EQ(db_->query_one("PRAGMA synchronous")->values().at(0).as_int(), 2);  // FULL
    db_->execute("INSERT INTO t (name) VALUES ('a')");
    std::string target = dir_.file("copy.db");
    console::Capture quiet;
    ASSERT_TRUE(db_->backup(target));

    // Reads the bytes directly. A database in WAL mode has 2 in both places, and a copy that kept
    // them would make its readers use a log as well.
    std::ifstream in(target, std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    EXPECT_EQ(header[18], 1);  // file format read/write versions: 1 = rollback journal
    EXPECT_EQ(header[19], 1);
    EXPECT_FALSE(std::filesystem::exists(target + "-wal"));
}

// Commits never checkpoint the log themselves: the manager's own thread copies it into the file
// once a few MiB have gathered (SQLite's automatic checkpoint waited for 64 MiB, inside the
// commit that crossed it). A writer that waits for it between its transactions (the purges)
// lets the log start over each time instead of growing. Closing leaves the one file.
TEST_F(DatabaseManagerTest, TheLogIsCheckpointedOffTheCommitsAndStaysBounded) {
    const std::string file = dir_.file("data/test.db");
    // A missing file counts as size 0, so the waiting loop and the comparison of log sizes need no
    // special case.
    auto size_of = [](const std::string& path) {
        std::error_code ec;
        std::uintmax_t size = std::filesystem::file_size(path, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    db_->execute("CREATE TABLE big (data BLOB)");
    // Each commit adds 128 KiB, and 48 of them make 6 MiB.
    const std::string blob(128 * 1024, 'x');
    constexpr int kCommits = 48;  // 6 MiB, above the checkpoint's 4 MiB
    for (int i = 0; i < kCommits; ++i) {
        ASSERT_EQ(db_->execute("INSERT INTO big (data) VALUES (?)", {blob}), 1);
    }
    // Copied into the database file by the checkpoint thread, nobody asking.
    const std::uintmax_t written = kCommits * blob.size();
    // Commits go to the log first, so the database file grows only when a checkpoint copies them
    // over. The wait is at most 400 times 25 ms, that is 10 seconds, and ends early once the size
    // is reached.
    for (int wait = 0; wait < 400 && size_of(file) < written; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GE(size_of(file), written);

    db_->wait_for_checkpoint(std::chrono::seconds(10));
    // A checkpoint does not normally shorten the log file; the next writer begins again at its
    // start. The size is therefore a high-water mark, and it is taken here after the first 6 MiB.
    const std::uintmax_t log_before = size_of(file + "-wal");
    for (int i = 0; i < kCommits; ++i) {
        ASSERT_EQ(db_->execute("INSERT INTO big (data) VALUES (?)", {blob}), 1);
        // Waiting after each commit lets the next one start the log over. Without it, the second 6
        // MiB could be appended behind what is still uncopied.
        db_->wait_for_checkpoint(std::chrono::seconds(10));
    }
    // The log was written over from its start: it grew by no more than a commit.
    EXPECT_LE(size_of(file + "-wal"), std::max(log_before, std::uintmax_t{1024 * 1024}));
    console::Capture quiet;
    // Closing the last connection makes SQLite copy what is left and delete the log; the count of
    // 96 below shows that nothing was lost with it.
    db_.reset();
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
    EXPECT_EQ(DatabaseManager(file).query_one("SELECT count(*) AS n FROM big")->get_int("n"),
              2 * kCommits);
}

TEST_F(DatabaseManagerTest, RestoreBringsBackTheCopyAndRefusesBadSources) {
    for (std::string_view create :
         {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
          CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE, CREATE_OPERATION_LOGS_TABLE,
          CREATE_SYSTEM_CONFIG_TABLE}) {
        // All seven tables are needed, since restore refuses a source without the whole schema. A
        // CREATE statement changes no rows, hence 0.
        ASSERT_EQ(db_->execute(create), 0);
    }
    db_->execute("INSERT INTO devices (name, device_type) VALUES ('kept', '服务器')");
    std::string good = dir_.file("good.db");
    ASSERT_TRUE(db_->backup(good));
    // Makes the live data differ from the backup: 'kept' can come back only through the restore.
    db_->execute("DELETE FROM devices");

    std::string not_a_db = dir_.file("text.db");
    std::ofstream(not_a_db) << std::string(4096, 'x');
    for (const std::string& bad : {not_a_db, dir_.file("missing.db")}) {
        console::Capture out;
        EXPECT_FALSE(db_->restore(bad)) << bad;
        EXPECT_TRUE(out.lines().back().starts_with("[数据库] 恢复失败: ")) << bad;
        // devices is still empty and t still there, so the refused source replaced nothing.
        EXPECT_TRUE(db_->query("SELECT * FROM devices").empty());
        EXPECT_TRUE(db_->check_table_exists("t"));
    }

    // Unfinished work left open on the connection is not committed by the restore.
    db_->execute("BEGIN");
    // This row belongs to a transaction that is still open when the restore starts. It must be
    // neither committed nor carried over into the restored data.
    db_->execute("INSERT INTO t (name) VALUES ('pending')");
    console::Capture out;
    ASSERT_TRUE(db_->restore(good));
    EXPECT_EQ(out.lines().back(), "[数据库] 恢复成功: " + good);
    EXPECT_EQ(db_->query_one("SELECT name FROM devices")->get_text("name"), "kept");
    EXPECT_TRUE(db_->query("SELECT * FROM t WHERE name = 'pending'").empty());
    // SQLite does not nest transactions, so BEGIN would fail if the restore had left one open.
    EXPECT_NE(db_->execute("BEGIN"), -1);  // no transaction was left open
    db_->execute("ROLLBACK");
}

// A backup copies in steps and gives the lock back between them: a write another thread makes
// meanwhile lands in the copy. A copy stopped midway changes nothing: the backup's target is
// left as it was, and a restore is rolled back.
TEST_F(DatabaseManagerTest, CopiesInStepsLetOthersInAndStopCleanly) {
    for (std::string_view create :
         {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
          CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE, CREATE_OPERATION_LOGS_TABLE,
          CREATE_SYSTEM_CONFIG_TABLE}) {
        ASSERT_EQ(db_->execute(create), 0);
    }
    std::vector<Params> rows;
    // About 1 MB of rows, which at 4 KiB a page is some 250 pages. With 8 pages per step, the copy
    // takes over thirty steps and leaves room to step in.
    for (int i = 0; i < 2'000; ++i)
        rows.push_back({"设备-" + std::to_string(i) + std::string(500, 'x')});
    ASSERT_EQ(
        db_->execute_many("INSERT INTO devices (name, device_type) VALUES (?, '服务器')", rows),
        2'000);
    console::Capture quiet;

    std::string target = dir_.file("copy.db");
    int steps_seen = 0;
    bool written = false;
    DatabaseManager::CopySteps steps;
    steps.pages_per_step = 8;
    // Asked before each step, the first included, so the second call falls between steps one and
    // two.
    steps.should_stop = [&] {
        // Between the first two steps: another thread writes while the copy is under way.
        if (++steps_seen == 2) {
            std::thread writer([&] {
                written = db_->execute(
                              "INSERT INTO devices (name, device_type) VALUES "
                              "('途中', '服务器')") == 1;
            });
            // The callback waits for the writer to finish. If the backup kept the manager's lock
            // while asking, the two would wait for each other for ever.
            writer.join();
        }
        return false;
    };
    ASSERT_TRUE(db_->backup(target, nullptr, steps));
    EXPECT_GT(steps_seen, 2);
    ASSERT_TRUE(written);
    {
        DatabaseManager copy(target);
        // The 2,000 rows from before plus the one written during the copy.
        EXPECT_EQ(copy.get_table_count("devices"), 2'001);
        EXPECT_EQ(copy.query_one("PRAGMA integrity_check")->values().at(0).as_text(), "ok");
    }

    // Stopped after its first step: the earlier copy stays whole, nothing partial is left.
    db_->execute("DELETE FROM devices WHERE id > 10");
    int asked = 0;
    // The first call gives 1 > 1, false, and lets one step run; the second gives 2 > 1, true, and
    // stops the copy.
    steps.should_stop = [&] { return ++asked > 1; };
    EXPECT_FALSE(db_->backup(target, nullptr, steps));
    EXPECT_FALSE(std::filesystem::exists(target + ".partial"));
    {
        DatabaseManager copy(target);
        // The live table has 10 rows by now, so 2,001 can only be the earlier copy.
        EXPECT_EQ(copy.get_table_count("devices"), 2'001);
    }

    // A restore stopped midway leaves the live data as it was.
    asked = 0;
    // The callback holds asked by reference, so setting it back to 0 lets the restore take one
    // step before it is stopped. The 10 live rows must survive that step.
    EXPECT_FALSE(db_->restore(target, nullptr, steps));
    EXPECT_EQ(db_->get_table_count("devices"), 10);
    // Without a callback the copy runs to its end. That it succeeds right after the stopped one
    // also shows that no transaction was left behind.
    steps.should_stop = nullptr;
    EXPECT_TRUE(db_->restore(target, nullptr, steps));
    EXPECT_EQ(db_->get_table_count("devices"), 2'001);
}

TEST_F(DatabaseManagerTest, TryQueryTellsNoRowsFromFailure) {
    console::Capture out;
    // query() gives an empty result both for no rows and for a failure. try_query keeps them
    // apart: an empty Rows means none matched, nullopt means the statement failed.
    std::optional<Rows> none = db_->try_query("SELECT * FROM t WHERE name = ?", {"nobody"});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(out.lines().empty());

    EXPECT_EQ(db_->try_query("SELECT * FROM missing WHERE a = ?", {1}), std::nullopt);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"[数据库] 查询错误: no such table: missing",
                                                     "  SQL: SELECT * FROM missing WHERE a = ?",
                                                     "  参数: [1]"}));
    db_->close();
    out.clear();
    EXPECT_EQ(db_->try_query("SELECT 1"), std::nullopt);
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_TRUE(out.lines()[0].starts_with("[数据库] 查询异常: "));
}

TEST_F(DatabaseManagerTest, TransactionCommitsWorkThatReturns) {
    bool committed = db_->transaction([](Transaction& tx) {
        tx.execute("INSERT INTO t (name) VALUES (?)", {"a"});
        // The transaction reads its own insert before it is committed. ASSERT_TRUE below leaves
        // just the lambda, not the test, so the checks after the transaction would still run.
        std::optional<Row> row = tx.query_one("SELECT id FROM t WHERE name = ?", {"a"});
        ASSERT_TRUE(row);
        EXPECT_EQ(tx.execute("UPDATE t SET score = 2 WHERE id = ?", {row->get_int("id")}), 1);
        EXPECT_EQ(tx.query("SELECT * FROM t").size(), 1u);
    });
    EXPECT_TRUE(committed);
    EXPECT_EQ(db_->query_one("SELECT score FROM t WHERE name = 'a'")->get_real("score"), 2.0);
}

// Whatever ends the work early, none of its writes remain and the connection is usable.
TEST_F(DatabaseManagerTest, TransactionRollsBackWhenTheWorkFails) {
    db_->execute("INSERT INTO t (name) VALUES ('taken')");
    // fail is the last step of the work, and lines is the complete console output expected for it,
    // in order.
    struct Case {
        const char* name;
        std::function<void(Transaction&)> fail;
        std::vector<std::string> lines;
    };
    // A statement that fails through tx prints its own lines and then the rollback with the same
    // reason, although the work ignores the result. The other two causes print the rollback line
    // alone.
    const Case cases[] = {
        {"failed statement",
         [](Transaction& tx) { tx.execute("INSERT INTO t (name) VALUES (?)", {"taken"}); },
         {"[数据库] 执行错误: UNIQUE constraint failed: t.name",
          "  SQL: INSERT INTO t (name) VALUES (?)", "  参数: ['taken']",
          "[数据库] 事务已回滚: UNIQUE constraint failed: t.name"}},
        {"failed query",
         [](Transaction& tx) { tx.query("SELECT * FROM missing"); },
         {"[数据库] 查询错误: no such table: missing", "  SQL: SELECT * FROM missing",
          "  参数: ", "[数据库] 事务已回滚: no such table: missing"}},
        // The manager's own operations would wait for the lock the work holds.
        {"manager called inside the work",
         [this](Transaction&) { db_->query("SELECT 1"); },
         {"[数据库] 事务已回滚: 数据库操作不能在事务内调用，请使用事务对象"}},
        {"exception of the work",
         [](Transaction&) { throw std::runtime_error("磁盘已满"); },
         {"[数据库] 事务已回滚: 磁盘已满"}},
    };
    for (const Case& c : cases) {
        console::Capture out;
        bool committed = db_->transaction([&](Transaction& tx) {
            tx.execute("INSERT INTO t (name) VALUES (?)", {"first"});
            // Touches 'taken' as well, so the rollback has to undo a change to an older row and
            // not only drop the new one: the score must be NULL again.
            tx.execute("UPDATE t SET score = 9");
            c.fail(tx);
        });
        EXPECT_FALSE(committed) << c.name;
        EXPECT_EQ(out.lines(), c.lines) << c.name;
        Rows rows = db_->query("SELECT name, score FROM t");
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_TRUE(rows[0]["score"].is_null()) << c.name;
        // A transaction left open or a lock still held would show here. The row is deleted again
        // because each round expects to find 'taken' alone.
        EXPECT_EQ(db_->execute("INSERT INTO t (name) VALUES ('after')"), 1) << c.name;
        db_->execute("DELETE FROM t WHERE name = 'after'");
    }
}

TEST_F(DatabaseManagerTest, TransactionOnAClosedConnectionFails) {
    db_->close();
    console::Capture out;
    bool ran = false;
    EXPECT_FALSE(db_->transaction([&](Transaction&) { ran = true; }));
    // The work is not called at all when the transaction cannot begin, so its other side effects
    // do not happen either.
    EXPECT_FALSE(ran);
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_TRUE(out.lines()[0].starts_with("[数据库] 事务已回滚: "));
}

// Uses TempBaseTest in place of the fixture above, because get_db() is under test here and not a
// manager the test builds itself.
class SharedInstanceTest : public testing::TempBaseTest {};

TEST_F(SharedInstanceTest, ConcurrentFirstCallsCreateOneInstance) {
    console::Capture out;
    std::vector<DatabaseManager*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The vector has its full size before the threads start and each thread writes its own
        // element, so no lock is needed; the pointers are read only after the joins.
        threads.emplace_back([&seen, i] { seen[i] = &get_db(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    int connects = 0;
    // Adds 1 for each line that matches. Equal pointers alone would not rule out a second
    // connection that was opened and dropped again, so the connect lines are counted too.
    for (const auto& line : out.lines()) connects += line.starts_with("[数据库] 连接成功");
    EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace nimbrel
