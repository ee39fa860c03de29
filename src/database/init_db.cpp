/*
 * Brings the database to the current schema in a fixed order: version check, tables, indexes,
 * migration. A file with a newer schema version is refused before the first statement that would
 * change it. Each table is created and then looked up, and the first failure ends the run with
 * false, so the indexes are reached only when all the tables exist.
 */
#include "database/init_db.hpp"

#include "database/backup_check.hpp"

#include <exception>
#include <string>

#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel {

bool init_database() {
    const std::string rule = text::repeat("=", 60);
    console::print_line("");
    console::print_line(rule);
    console::print_line("开始初始化数据库表结构...");
    console::print_line(rule);

    DatabaseManager& db = get_db();
    // Before anything is created in it: a later program's file is left exactly as it is.
    if (int version = schema_version(db); version > SCHEMA_VERSION) {
        console::print("  [FAIL] {}", newer_version_text(version));
        return false;
    }

    struct TableStep {
        std::string_view statement;
        std::string_view description;  // its last word is the table name
    };
    static constexpr TableStep kTables[] = {
        {CREATE_DEVICES_TABLE, "设备资产表 devices"},
        {CREATE_MONITOR_DATA_TABLE, "监控数据表 monitor_data"},
        {CREATE_FAULT_RECORDS_TABLE, "故障记录表 fault_records"},
        {CREATE_HEAL_LOGS_TABLE, "自愈日志表 heal_logs"},
        {CREATE_ALARM_RULES_TABLE, "告警规则表 alarm_rules"},
        {CREATE_OPERATION_LOGS_TABLE, "操作日志表 operation_logs"},
        {CREATE_SYSTEM_CONFIG_TABLE, "系统配置表 system_config"},
    };

    for (const auto& [statement, description] : kTables) {
        try {
            db.execute(statement);
            // Takes the text after the last space: "设备资产表 devices" gives "devices". Without a
            // space, rfind returns npos, npos + 1 wraps to 0, and the whole description would be
            // looked up as the table name.
            std::string_view table = description.substr(description.rfind(' ') + 1);
            if (!db.check_table_exists(table)) {
                console::print("  [FAIL] {} 初始化失败（表未创建）", description);
                return false;
            }
            console::print("  [OK] {} 初始化成功", description);
        } catch (const std::exception& e) {
            console::print("  [ERROR] {} 异常: {}", description, e.what());
            return false;
        }
    }

    // Indexes name columns of the tables above, so they have to follow the loop.
    db.execute(CREATE_MONITOR_DATA_DEVICE_INDEX);
    db.execute(CREATE_MONITOR_DATA_DEVICE_TIME_INDEX);
    for (std::string_view index : CREATE_FAULT_RECORDS_INDEXES) db.execute(index);
    db.execute(CREATE_OPERATION_LOGS_TIME_INDEX);
    db.execute(CREATE_HEAL_LOGS_TIME_INDEX);
    // A failed migration makes the whole initialisation fail, although the tables and indexes
    // already exist by then.
    if (!migrate_database(db)) {
        console::print_line("  [FAIL] 数据库结构升级失败");
        return false;
    }

    console::print_line("");
    console::print_line("✅ 数据库表结构初始化完成！");
    console::print_line(rule);
    console::print_line("");
    return true;
}

}  // namespace nimbrel
