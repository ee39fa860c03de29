#include "database/db_manager.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::TempDir;

class DatabaseManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        console::Capture quiet;
        db_ = std::make_unique<DatabaseManager>(dir_.file("data/test.db"));
        db_->execute(
            "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, "
            "score REAL)");
    }

    TempDir dir_;
    std::unique_ptr<DatabaseManager> db_;
};

TEST_F(DatabaseManagerTest, CreatesMissingDirectoryBeforeConnecting) {
    console::Capture out;
    DatabaseManager other(dir_.file("a/b/c.db"));
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[数据库] 已创建数据目录: " + dir_.file("a/b"));
    EXPECT_EQ(lines[1], "[数据库] 连接成功: " + dir_.file("a/b/c.db"));
}

TEST_F(DatabaseManagerTest, RowsKeepColumnOrderTypesAndAliases) {
    db_->execute("INSERT INTO t (name, score) VALUES (?, ?)", {"甲", 1.5});
    db_->execute("INSERT INTO t (name, score) VALUES (?, ?)", {"乙", nullptr});
    Rows rows = db_->query("SELECT name AS device_name, score, id FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"device_name", "score", "id"}));
    EXPECT_EQ(rows[0].get_text("device_name"), "甲");
    EXPECT_TRUE(rows[0]["score"].is_real());
    EXPECT_TRUE(rows[1]["score"].is_null());
    EXPECT_TRUE(rows[1]["id"].is_int());
    EXPECT_TRUE(rows[1]["no_such_column"].is_null());
    EXPECT_FALSE(db_->query_one("SELECT * FROM t WHERE name = ?", {"丙"}).has_value());
}

TEST_F(DatabaseManagerTest, ExecuteCountsChangedRows) {
    EXPECT_EQ(db_->execute("INSERT INTO t (name) VALUES (?)", {"a"}), 1);
    EXPECT_EQ(db_->execute("UPDATE t SET score = 1 WHERE name = ?", {"nobody"}), 0);
    EXPECT_EQ(db_->execute("INSERT OR IGNORE INTO t (name) VALUES (?)", {"a"}), 0);
    EXPECT_EQ(db_->execute("INSERT OR REPLACE INTO t (name) VALUES (?)", {"a"}), 1);
    EXPECT_TRUE(db_->get_last_insert_id().has_value());
}

// Each failure is contained: a console line and a neutral result.
TEST_F(DatabaseManagerTest, FailuresAreContained) {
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
        console::Capture out;
        EXPECT_TRUE(c.neutral_result(*db_)) << c.name;
        ASSERT_FALSE(out.lines().empty()) << c.name;
        EXPECT_EQ(out.lines().front(), c.first_line) << c.name;
    }
}

TEST_F(DatabaseManagerTest, QueryErrorShowsStatementAndParameters) {
    console::Capture out;
    db_->query("SELECT * FROM missing WHERE a = ? AND b = ?", {1, "x"});
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"[数据库] 查询错误: no such table: missing",
                                        "  SQL: SELECT * FROM missing WHERE a = ? AND b = ?",
                                        "  参数: [1, 'x']"}));
}

TEST_F(DatabaseManagerTest, GetTableCountRefusesNamesOutsideTheSchema) {
    console::Capture out;
    EXPECT_EQ(db_->get_table_count("t"), 0);
    EXPECT_EQ(db_->get_table_count("devices; DROP TABLE t"), 0);
    EXPECT_TRUE(out.lines().empty());  // no statement was run
    EXPECT_TRUE(db_->check_table_exists("t"));
}

TEST_F(DatabaseManagerTest, BatchFailureInThirdRowLeavesNothing) {
    db_->execute("INSERT INTO t (name) VALUES ('taken')");
    console::Capture out;
    std::int64_t changed = db_->execute_many("INSERT INTO t (name) VALUES (?)",
                                             {{"one"}, {"two"}, {"taken"}, {"four"}});
    EXPECT_EQ(changed, -1);
    EXPECT_EQ(out.lines().front(), "[数据库] 批量执行错误: UNIQUE constraint failed: t.name");
    EXPECT_EQ(db_->query("SELECT * FROM t").size(), 1u);
    // The connection is clean afterwards.
    EXPECT_EQ(db_->execute_many("INSERT INTO t (name) VALUES (?)", {{"one"}, {"two"}}), 2);
    EXPECT_EQ(db_->execute_many("INSERT INTO t (name) VALUES (?)", {}), 0);
}

TEST_F(DatabaseManagerTest, UseAfterCloseFailsQuietlyWithNeutralResults) {
    console::Capture out;
    db_->close();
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
    std::ofstream(target) << "an old file that is not a database";
    console::Capture out;
    ASSERT_TRUE(db_->backup(target));
    EXPECT_EQ(out.lines().back(), "[数据库] 备份成功: " + target);

    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
    sqlite3_finalize(stmt);
    sqlite3_close(copy);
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

    std::ifstream in(target, std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    EXPECT_EQ(header[18], 1);  // file format read/write versions: 1 = rollback journal
    EXPECT_EQ(header[19], 1);
    EXPECT_FALSE(std::filesystem::exists(target + "-wal"));
}

TEST_F(DatabaseManagerTest, RestoreBringsBackTheCopyAndRefusesBadSources) {
    db_->execute("INSERT INTO t (name) VALUES ('kept')");
    std::string good = dir_.file("good.db");
    ASSERT_TRUE(db_->backup(good));
    db_->execute("DELETE FROM t");

    std::string not_a_db = dir_.file("text.db");
    std::ofstream(not_a_db) << std::string(4096, 'x');
    for (const std::string& bad : {not_a_db, dir_.file("missing.db")}) {
        console::Capture out;
        EXPECT_FALSE(db_->restore(bad)) << bad;
        EXPECT_TRUE(out.lines().back().starts_with("[数据库] 恢复失败: ")) << bad;
        EXPECT_TRUE(db_->query("SELECT * FROM t").empty());
        EXPECT_TRUE(db_->check_table_exists("t"));
    }

    console::Capture out;
    ASSERT_TRUE(db_->restore(good));
    EXPECT_EQ(out.lines().back(), "[数据库] 恢复成功: " + good);
    EXPECT_EQ(db_->query_one("SELECT name FROM t")->get_text("name"), "kept");
}

class SharedInstanceTest : public testing::TempBaseTest {};

TEST_F(SharedInstanceTest, ConcurrentFirstCallsCreateOneInstance) {
    console::Capture out;
    std::vector<DatabaseManager*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &get_db(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    int connects = 0;
    for (const auto& line : out.lines()) connects += line.starts_with("[数据库] 连接成功");
    EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace nimbrel
