// Which files a restore accepts.
#include "database/backup_check.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "database/db_manager.hpp"
#include "support/temp_base.hpp"

namespace nimbrel {
namespace {

class BackupCheckTest : public testing::TempBaseTest {
  protected:
    std::string make_sqlite(const std::string& name, const std::string& sql) {
        std::string path = base_.file(name);
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        return path;
    }
};

TEST_F(BackupCheckTest, OnlyDatabasesWithTheDevicesTableAreAccepted) {
    create_schema();
    std::string backup = base_.file("backup.db");
    ASSERT_TRUE(get_db().backup(backup));
    std::string text_file = base_.file("notes.db");
    std::ofstream(text_file) << "SQLite format 3 -- not really";
    std::string empty_file = base_.file("empty.db");
    std::ofstream(empty_file).close();

    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {backup, true},
        {make_sqlite("devices_only.db", "CREATE TABLE devices (id INTEGER);"), true},
        {make_sqlite("foreign.db", "CREATE TABLE things (x INTEGER);"), false},
        {make_sqlite("view.db", "CREATE VIEW devices AS SELECT 1 AS id;"), false},
        {text_file, false},
        {empty_file, false},
        {base_.file("missing.db"), false},
        {base_.path().string(), false},  // a directory
    };
    for (const auto& c : cases) EXPECT_EQ(is_nimbrel_database(c.path), c.accepted) << c.path;
    // Looking changes nothing: no file appears for the missing path.
    EXPECT_FALSE(std::filesystem::exists(base_.file("missing.db")));
}

}  // namespace
}  // namespace nimbrel
