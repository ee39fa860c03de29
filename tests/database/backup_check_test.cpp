// Which files a restore accepts: is_nimbrel_database (the restore dialog's check) and
// DatabaseManager::restore itself agree, and a refused file changes nothing.
#include "database/backup_check.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

// The schema's CREATE statements, in TABLE_NAMES order.
const std::string_view kCreates[] = {CREATE_DEVICES_TABLE,       CREATE_MONITOR_DATA_TABLE,
                                     CREATE_FAULT_RECORDS_TABLE, CREATE_HEAL_LOGS_TABLE,
                                     CREATE_ALARM_RULES_TABLE,   CREATE_OPERATION_LOGS_TABLE,
                                     CREATE_SYSTEM_CONFIG_TABLE};

// The whole schema as one script, `table` left out (none: nothing left out).
std::string schema_without(std::string_view table = "") {
    // kCreates and TABLE_NAMES are matched by index alone, so a table added to or moved in one
    // must get the same place in the other, or the wrong statement is left out.
    std::string sql;
    for (std::size_t i = 0; i < std::size(kCreates); ++i) {
        if (TABLE_NAMES[i] != table) sql += std::string(kCreates[i]) + ";\n";
    }
    return sql;
}

class BackupCheckTest : public testing::TempBaseTest {
  protected:
    // Returns the path so that it can be called inside the table of cases. The checks are EXPECT,
    // not ASSERT, because gtest's fatal form works only in functions that return void.
    std::string make_sqlite(const std::string& name, const std::string& sql) {
        std::string path = base_.file(name);
        sqlite3* db = nullptr;
        // sqlite3_open creates the file when it does not exist yet, so each name must be new
        // within the test's directory.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // sqlite3_exec runs the statements one after another and stops at the first error. A
        // script whose later part no longer fits the schema therefore fails here, with its text,
        // and not later as a puzzling refusal.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
        return path;
    }
};

// Runs one table of files through two passes. The refused files come first, while the row 'live'
// can still show that nothing changed; the accepted ones come last, because each successful
// restore replaces that data.
TEST_F(BackupCheckTest, OnlyDatabasesWithTheWholeSchemaAreAccepted) {
    create_schema();
    // Taken before any device is inserted. The last loop relies on it: after restoring this file,
    // devices has to be empty.
    std::string backup = base_.file("backup.db");
    {
        console::Capture quiet;
        ASSERT_TRUE(get_db().backup(backup));
    }
    std::string text_file = base_.file("notes.db");
    // The text opens with the same words as a real SQLite header, but a real header has a zero
    // byte after the 3. A check of the leading words alone would accept it.
    std::ofstream(text_file) << "SQLite format 3 -- not really";
    std::string empty_file = base_.file("empty.db");
    // SQLite opens a file of zero bytes as an empty database, so a successful open is not enough
    // to accept one.
    std::ofstream(empty_file).close();
    // devices as the schema has it, less health_score.
    std::string devices_less_a_column =
        "CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT, device_type TEXT, "
        "ip_address TEXT, location TEXT, serial_number TEXT, manufacturer TEXT, "
        "purchase_date TEXT, warranty_status TEXT, status TEXT, created_at TEXT, "
        "updated_at TEXT);\n" +
        schema_without("devices");

    // Has to run after the base schema: it alters fault_records, and SQLite refuses ADD COLUMN for
    // a column that is already there.
    const std::string version_8_additions =
        std::string(CREATE_DEVICE_PARENTS_TABLE) +
        ";ALTER TABLE fault_records ADD COLUMN held_reason TEXT;"
        "CREATE TABLE patrol_state (device_id INTEGER, fault_key TEXT, held_reason TEXT, "
        "held_kind TEXT);";
    // The CREATE constants carry no closing semicolon, so one is added wherever they are joined
    // into a script.
    const std::string version_9_additions = std::string(CREATE_MAINTENANCE_WINDOWS_TABLE) + ";" +
                                            std::string(CREATE_MAINTENANCE_WINDOW_DEVICES_TABLE) +
                                            ";";
    // version_10_no_ack.db differs from version_10.db by these three columns alone, so its refusal
    // can only come from them.
    const std::string version_10_additions =
        "ALTER TABLE fault_records ADD COLUMN acked_by TEXT;"
        "ALTER TABLE fault_records ADD COLUMN acked_at TEXT;"
        "ALTER TABLE fault_records ADD COLUMN ack_comment TEXT;";
    // The files are made while this array is initialised, so they exist before either loop starts.
    // Several cases work as pairs: version_4.db and version_5_no_outbox.db hold the same tables
    // and differ only in user_version, which alone turns the absent outbox from acceptable into a
    // reason to refuse.
    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {backup, true},
        {make_sqlite("extra.db", schema_without() + "CREATE TABLE notes (x);"
                                                    "ALTER TABLE devices ADD COLUMN rack TEXT;"),
         true},
        {make_sqlite("foreign_devices.db", "CREATE TABLE devices (serial TEXT, owner TEXT);"),
         false},
        {make_sqlite("devices_only.db", std::string(CREATE_DEVICES_TABLE)), false},
        {make_sqlite("no_heal_logs.db", schema_without("heal_logs")), false},
        {make_sqlite("no_health_score.db", devices_less_a_column), false},
        {make_sqlite("view.db", schema_without("system_config") +
                                    "CREATE VIEW system_config AS SELECT 1 AS id, "
                                    "'k' AS config_key, 'v' AS config_value, "
                                    "'' AS description;"),
         false},
        {make_sqlite("foreign.db", "CREATE TABLE things (x INTEGER);"), false},
        // A file of before the outbox restores (it gains the table at the next start); one
        // that says it has it must.
        {make_sqlite("version_4.db", schema_without() + "PRAGMA user_version = 4;"), true},
        {make_sqlite("version_5_no_outbox.db", schema_without() + "PRAGMA user_version = 5;"),
         false},
        // From version 8 on, the parents and the held reasons; from 9 on, the maintenance
        // windows; from 10 on, the records carry their acknowledgement's columns.
        {make_sqlite("version_10_no_ack.db", schema_without() + std::string(CREATE_OUTBOX_TABLE) +
                                                 ";" + version_8_additions + version_9_additions +
                                                 "PRAGMA user_version = 10;"),
         false},
        {make_sqlite("version_10_no_parents.db",
                     schema_without() + std::string(CREATE_OUTBOX_TABLE) + ";" + version_10_additions +
                         "PRAGMA user_version = 10;"),
         false},
        {make_sqlite("version_10.db",
                     schema_without() + std::string(CREATE_OUTBOX_TABLE) + ";" +
                         version_8_additions + version_9_additions + version_10_additions +
                         "PRAGMA user_version = 10;"),
         true},
        {text_file, false},
        {empty_file, false},
        {base_.file("missing.db"), false},
        {base_.path().string(), false},  // a directory
    };

    // Exists in the live database only, not in the backup taken above. Finding it after a refused
    // restore shows that the live data was not replaced.
    get_db().execute("INSERT INTO devices (name, device_type) VALUES ('live', '服务器')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_nimbrel_database(c.path), c.accepted);
        // Restoring an accepted file here would remove 'live' and break the check for each refused
        // file after it.
        if (c.accepted) continue;
        console::Capture out;
        EXPECT_FALSE(get_db().restore(c.path));
        // Fatal on purpose: back() on an empty list is undefined.
        ASSERT_FALSE(out.lines().empty());
        EXPECT_TRUE(out.lines().back().starts_with("[数据库] 恢复失败: ")) << out.lines().back();
        Rows devices = get_db().query("SELECT name FROM devices");
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].get_text("name"), "live");
    }
    // Looking changes nothing: no file appears for the missing path.
    EXPECT_FALSE(std::filesystem::exists(base_.file("missing.db")));

    // The reason is told: the first table or column missing.
    console::Capture out;
    // This file lacks a single column, so the whole message can be compared; the loop above
    // compares just its prefix, as the reason differs from file to file.
    EXPECT_FALSE(get_db().restore(base_.file("no_health_score.db")));
    EXPECT_EQ(out.lines().back(),
              "[数据库] 恢复失败: 不是 Nimbrel 数据库: 表 devices 缺少列 "
              "health_score");
    // This file lacks nearly everything, yet one item is named: the id column of devices, not the
    // other tables that are absent too.
    EXPECT_FALSE(get_db().restore(base_.file("foreign_devices.db")));
    EXPECT_EQ(out.lines().back(), "[数据库] 恢复失败: 不是 Nimbrel 数据库: 表 devices 缺少列 id");

    // The accepted files all have an empty devices table, so an empty result means that the
    // restored content took the place of the live row.
    for (const auto& c : cases) {
        if (!c.accepted) continue;
        console::Capture quiet;
        EXPECT_TRUE(get_db().restore(c.path)) << c.path;
        EXPECT_TRUE(get_db().query("SELECT name FROM devices").empty()) << c.path;
    }
}

}  // namespace
}  // namespace nimbrel
