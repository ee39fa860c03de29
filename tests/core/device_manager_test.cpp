/*
 * Checks the device manager through what it leaves behind: device rows, operation log entries,
 * return values and console messages. The fixture creates the schema before it builds the manager,
 * and the tests then share one database through get_db(), used both by the helpers and for direct
 * SQL. Tests usually add devices through the manager, note the size of the log, make a call and
 * compare. Calls that change nothing are expected to leave the log as it was, so the counts matter
 * as much as the texts.
 */
#include "core/device_manager.hpp"

#include <gtest/gtest.h>

#include "database/db_manager.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using Names = std::vector<std::string>;

// The order in SetUp matters: the base fixture first, then the tables, then the manager. The
// optional holds the manager back until that point, as a plain member would be built before SetUp
// runs.
class DeviceManagerTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
        console::Capture quiet;
        manager_.emplace();
    }

    // Adds a device through the manager and returns its id.
    std::int64_t add(const std::string& name, const std::string& type, const std::string& ip,
                     const std::string& location, const std::string& serial,
                     const std::string& manufacturer, const std::string& status = "在线") {
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns an id.
        EXPECT_TRUE(manager_->add_device({{"name", name},
                                          {"device_type", type},
                                          {"ip_address", ip},
                                          {"location", location},
                                          {"serial_number", serial},
                                          {"manufacturer", manufacturer},
                                          {"status", status}}));
        // Read directly after the add, before the test inserts anything else, and dereferenced
        // without a check, so an id has to be present.
        return *get_db().get_last_insert_id();
    }

    // Keeps the order of the rows, so comparing with a list of names checks the sorting as well as
    // the selection.
    static Names names(const Rows& rows) {
        Names out;
        for (const auto& r : rows) out.push_back(r.get_text("name"));
        return out;
    }

    // (operation_type, operation_content, operator) of every log entry, oldest first.
    static std::vector<std::string> log_entries() {
        std::vector<std::string> out;
        for (const auto& r : get_db().query("SELECT * FROM operation_logs ORDER BY id")) {
            out.push_back(r.get_text("operation_type") + "|" + r.get_text("operation_content") +
                          "|" + r.get_text("operator"));
        }
        return out;
    }

    std::optional<DeviceManager> manager_;
};

TEST_F(DeviceManagerTest, ListFiltersAreCombinedAndBound) {
    add("web-01", "服务器", "10.0.0.1", "A区-01", "SN-A1", "Dell");
    add("core-sw", "交换机", "10.0.1.1", "B区-02", "SN-B2", "Huawei", "告警");
    add("store_1", "存储设备", "10.0.2.1", "A区-03", "SN-C3", "NetApp", "离线");

    using O = std::optional<std::string>;
    // An unset filter and an empty keyword both select everything, and so does 全部 for type, status
    // and location. The filters that are set must all match.
    struct Case {
        O keyword, type, status, location;
        Names expected;
    };
    const Names all{"web-01", "core-sw", "store_1"};
    // As a LIKE wildcard, "_" would match all three devices and "A_" would match the locations in
    // A区; taken literally, only store_1 contains an underscore. The keyword 10.0 alone fits every
    // address, so in the combined case the other filters narrow the list to web-01. Quotes in a
    // value are plain text and find nothing.
    const Case cases[] = {
        {{}, {}, {}, {}, all},
        {"", "全部", "全部", "全部", all},
        {"DELL", {}, {}, {}, {"web-01"}},     // manufacturer, case ignored
        {"10.0.1", {}, {}, {}, {"core-sw"}},  // address
        {"SN-C", {}, {}, {}, {"store_1"}},    // serial number
        {"_", {}, {}, {}, {"store_1"}},       // "_" and "%" are the characters themselves
        {"%", {}, {}, {}, {}},
        {"web%01", {}, {}, {}, {}},
        {{}, {}, {}, "A_", {}},
        {{}, {}, {}, "%", {}},
        {{}, {}, {}, "A区", {"web-01", "store_1"}},
        {{}, "交换机", {}, {}, {"core-sw"}},
        {{}, {}, "离线", {}, {"store_1"}},
        {"10.0", "服务器", "在线", "A区", {"web-01"}},
        {"' OR 1=1 --", {}, {}, {}, {}},
        {{}, "服务器' OR '1'='1", {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(manager_->list_devices(c.keyword, c.type, c.status, c.location)),
                  c.expected)
            << c.keyword.value_or("-") << " / " << c.type.value_or("-") << " / "
            << c.status.value_or("-") << " / " << c.location.value_or("-");
    }
}

TEST_F(DeviceManagerTest, AddAppliesDefaultsKeepsEmptyTextsAndLogs) {
    // The unknown key rack does not stop an add, while update_device refuses it. The ids 1 and 2
    // below rely on the tables being empty at the start.
    ASSERT_TRUE(
        manager_->add_device({{"name", "db-01"}, {"device_type", "服务器"}, {"rack", "R9"}}));
    ASSERT_TRUE(manager_->add_device(
        {{"name", "ups"}, {"device_type", "UPS电源"}, {"warranty_status", ""}}));

    auto first = manager_->get_device(1);
    ASSERT_TRUE(first);
    // A missing key takes the default, while an empty text given on purpose is kept, as the second
    // device shows.
    EXPECT_EQ(first->get_text("warranty_status"), "在保");
    EXPECT_EQ(first->get_text("status"), "在线");
    EXPECT_EQ(first->get_int("health_score"), 100);
    EXPECT_EQ(first->get_text("ip_address"), "");
    EXPECT_FALSE(first->get_text("created_at").empty());
    EXPECT_EQ(first->get_text("created_at"), first->get_text("updated_at"));
    EXPECT_EQ(manager_->get_device(2)->get_text("warranty_status"), "");
    EXPECT_FALSE(manager_->get_device(3));

    EXPECT_EQ(log_entries(), (std::vector<std::string>{"新增|新增设备：db-01（服务器）|管理员",
                                                       "新增|新增设备：ups（UPS电源）|管理员"}));
}

TEST_F(DeviceManagerTest, UpdateSetsColumnsInOrderAndLogsTheFieldList) {
    std::int64_t id = add("web-01", "服务器", "10.0.0.1", "A区", "SN1", "Dell");
    // Times are stored to the second, so an update right after the add could write the same text
    // again. The old date makes the change visible.
    get_db().execute("UPDATE devices SET updated_at = '2000-01-01 00:00:00'");
    console::Capture quiet;

    // The log must list the fields as given here, name before location; sorted keys would come out
    // the other way round. It also names the device by its new name.
    ASSERT_TRUE(manager_->update_device(id, {{"name", "web-01b"}, {"location", "B区"}}));
    auto device = manager_->get_device(id);
    EXPECT_EQ(device->get_text("name"), "web-01b");
    EXPECT_EQ(device->get_text("location"), "B区");
    EXPECT_NE(device->get_text("updated_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(log_entries().back(),
              "修改|修改设备信息：web-01b，更新字段：['name', 'location']|管理员");
}

// Keys become column names in the statement: only the real columns pass, and a refused key
// writes nothing at all.
TEST_F(DeviceManagerTest, UpdateRefusesAnythingButRealColumns) {
    std::int64_t id = add("web-01", "服务器", "10.0.0.1", "A区", "SN1", "Dell");
    // All the column values are kept, so a partial write or a touched updated_at would show up in
    // the comparison at the end.
    auto before = manager_->get_device(id)->values();
    auto logged = log_entries().size();

    // Two entries put a valid name before the bad key, so the refusal has to come before anything
    // is written. The columns id and updated_at exist but may not be set by the caller, and NAME
    // shows that case counts.
    const DeviceData refused[] = {
        {},
        {{"name", "x"}, {"rack", "R1"}},
        {{"name", "x"}, {"status = '离线', name", "y"}},
        {{"id", 99}},
        {{"updated_at", "2000-01-01 00:00:00"}},
        {{"NAME", "x"}},
    };
    for (const auto& data : refused) {
        console::Capture out;
        EXPECT_FALSE(manager_->update_device(id, data));
        // Empty data is refused as well, but no message is required for it.
        if (!data.empty()) {
            EXPECT_TRUE(out.contains("[设备管理] 修改设备失败: ")) << out.text();
        }
    }
    EXPECT_FALSE(manager_->update_device(999, {{"name", "ghost"}}));
    EXPECT_EQ(manager_->get_device(id)->values(), before);
    EXPECT_EQ(log_entries().size(), logged);
}

TEST_F(DeviceManagerTest, DeleteCascadesInOrderAndLogsOnce) {
    std::int64_t a = add("web-01", "服务器", "10.0.0.1", "A区", "SN1", "Dell");
    std::int64_t b = add("web-02", "服务器", "10.0.0.2", "A区", "SN2", "Dell");
    DatabaseManager& db = get_db();
    // Two samples for a and one for b, so exactly one must remain after a is deleted.
    for (std::int64_t id : {a, a, b}) {
        db.execute("INSERT INTO monitor_data (device_id, cpu_temp) VALUES (?, 50)", {id});
    }
    db.execute("INSERT INTO fault_records (id, device_id, fault_type) VALUES (10, ?, '散热故障')",
               {a});
    db.execute("INSERT INTO fault_records (id, device_id, fault_type) VALUES (20, ?, '网络故障')",
               {b});
    db.execute("INSERT INTO heal_logs (device_id, fault_id) VALUES (?, 10)", {a});
    db.execute("INSERT INTO heal_logs (device_id, fault_id) VALUES (?, 20)", {b});
    // Names device a but belongs to b's fault: stays.
    db.execute("INSERT INTO heal_logs (device_id, fault_id) VALUES (?, 20)", {a});
    auto logged = log_entries().size();

    ASSERT_TRUE(manager_->delete_device(a));
    EXPECT_FALSE(manager_->get_device(a));
    EXPECT_TRUE(manager_->get_device(b));
    auto count = [&](const char* sql) { return db.query_one(sql)->get_int("n"); };
    EXPECT_EQ(count("SELECT COUNT(*) n FROM monitor_data"), 1);
    // The literal 1 is the id of a, the first device added to the empty table.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM fault_records WHERE device_id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) n FROM heal_logs WHERE fault_id = 10"), 0);
    // Both logs of fault 20 stay, even the one naming a: heal logs go with the fault they belong
    // to, not with the device id they carry.
    EXPECT_EQ(count("SELECT COUNT(*) n FROM heal_logs WHERE fault_id = 20"), 2);
    ASSERT_EQ(log_entries().size(), logged + 1);
    EXPECT_EQ(log_entries().back(), "删除|删除设备：web-01（ID=1），已清理关联数据|管理员");

    EXPECT_FALSE(manager_->delete_device(a));
    EXPECT_EQ(log_entries().size(), logged + 1);
}

TEST_F(DeviceManagerTest, BatchStatusCountsRowsAndLogsIdsPassed) {
    std::int64_t a = add("a", "服务器", "", "", "", "");
    std::int64_t b = add("b", "服务器", "", "", "", "");
    auto logged = log_entries().size();

    EXPECT_EQ(manager_->batch_update_status({}, "维护中"), 0);
    EXPECT_EQ(manager_->batch_update_status({999}, "维护中"), 0);
    EXPECT_EQ(log_entries().size(), logged);

    // The return value counts the rows changed, 2, while the log gives the number of ids passed,
    // 3, including the 999 that matches no device. When no row changes, nothing is logged.
    EXPECT_EQ(manager_->batch_update_status({a, b, 999}, "维护中"), 2);
    EXPECT_EQ(manager_->get_device(a)->get_text("status"), "维护中");
    EXPECT_EQ(manager_->get_device(b)->get_text("status"), "维护中");
    EXPECT_EQ(log_entries().back(), "修改|批量更新 3 台设备状态为：维护中|管理员");
}

TEST_F(DeviceManagerTest, StatisticsCountAndAverage) {
    DeviceStatistics empty = manager_->get_device_statistics();
    EXPECT_EQ(empty.total, 0);
    EXPECT_TRUE(empty.by_status.empty());
    EXPECT_TRUE(empty.by_type.empty());
    // Without devices the average is 100. The last check sets every score to 0 and expects 0.0, so
    // an average of zero must not be mistaken for an empty table.
    EXPECT_EQ(empty.avg_health, 100.0);

    std::int64_t a = add("a", "服务器", "", "", "", "");
    std::int64_t b = add("b", "交换机", "", "", "", "", "告警");
    add("c", "服务器", "", "", "", "");
    auto logged = log_entries().size();
    EXPECT_TRUE(manager_->update_health_score(a, 0));
    EXPECT_TRUE(manager_->update_health_score(b, 35));
    EXPECT_FALSE(manager_->update_health_score(999, 50));
    // Health scores change without an operation log entry, unlike edits and status changes.
    EXPECT_EQ(log_entries().size(), logged);

    DeviceStatistics stats = manager_->get_device_statistics();
    EXPECT_EQ(stats.total, 3);
    EXPECT_EQ(stats.by_status, (std::map<std::string, std::int64_t>{{"在线", 2}, {"告警", 1}}));
    EXPECT_EQ(stats.by_type, (std::map<std::string, std::int64_t>{{"服务器", 2}, {"交换机", 1}}));
    EXPECT_DOUBLE_EQ(stats.avg_health, 45.0);  // (0 + 35 + 100) / 3 = 45.0

    get_db().execute("UPDATE devices SET health_score = 0");
    EXPECT_EQ(manager_->get_device_statistics().avg_health, 0.0);
}

}  // namespace
}  // namespace nimbrel
