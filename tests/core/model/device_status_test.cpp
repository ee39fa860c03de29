#include "core/model/device_status.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/engine_fixture.hpp"
#include "core/heal_engine.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"

namespace nimbrel {
namespace {

using testing::EngineTest;

class DeviceStatusTest : public EngineTest {
  protected:
    void TearDown() override {
        testing::set_restore_probe({});
        EngineTest::TearDown();
    }

    static std::string status_of(std::int64_t device) {
        return get_db()
            .query_one("SELECT status FROM devices WHERE id = ?", {device})
            ->get_text("status");
    }
};

// Another writer of the same file (a second process): on its own connection, without waiting
// for a lock, it opens a fault on `device` and raises the device, in one transaction.
// False when the file was locked for writing and nothing was written.
bool raise_from_another_connection(std::int64_t device) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(paths().DB_PATH.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    sqlite3_busy_timeout(conn.get(), 0);
    if (sqlite3_exec(conn.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    std::string id = std::to_string(device);
    std::string sql =
        "INSERT INTO fault_records (device_id, fault_type, fault_level, status, created_at) "
        "VALUES (" +
        id +
        ", '网络故障', '严重', '未处理', '2024-01-01 12:00:00');"
        "UPDATE devices SET status = '告警' WHERE id = " +
        id + "; COMMIT";
    EXPECT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return true;
}

// A heal that finds the device's last open fault handled, and a writer that opens a new fault
// and raises the device just after that look-up: the heal's "在线" must not land on top of it.
// Whichever goes first, the device ends "告警" with one open record.
TEST_F(DeviceStatusTest, NoFaultOpenedBetweenTheHealsLookUpAndItsWriteIsOverwritten) {
    std::int64_t device = add_device("srv", "告警");
    bool tried = false;
    bool slipped_in = false;
    testing::set_restore_probe([&] {
        if (tried) return;
        tried = true;
        slipped_in = raise_from_another_connection(device);
    });
    HealEngine engine(2);
    console::Capture quiet;
    // A failed heal leaves its fault "处理中" and looks nothing up; go on until one succeeds.
    for (int i = 0; i < 20 && !tried; ++i) engine.heal_fault(add_fault(device, "散热故障"));
    ASSERT_TRUE(tried);
    if (!slipped_in) {
        ASSERT_TRUE(raise_from_another_connection(device));  // its turn, after the heal
    }

    EXPECT_FALSE(slipped_in);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE device_id = ? AND status = '未处理'",
                    {device}),
              1);
    EXPECT_EQ(status_of(device), "告警");
}

// The rule, for each way it is asked: a heal lifts any status, the patrol only its own "告警";
// only "未处理" holds a device back, and only its own.
TEST_F(DeviceStatusTest, BackOnlineOnlyWhenNoOpenRecordIsLeft) {
    struct Case {
        std::vector<const char*> records;  // the device's fault records, by status
        std::optional<std::string_view> only_from;
        const char* before;
        bool restored;
    };
    const Case cases[] = {
        {{}, std::nullopt, "告警", true},
        {{"处理中", "已处理", "已忽略"}, std::nullopt, "维护中", true},
        {{}, std::nullopt, "离线", true},
        {{"未处理"}, std::nullopt, "告警", false},
        {{"已处理", "未处理"}, std::nullopt, "维护中", false},
        {{"处理中"}, device_status::ALARM, "告警", true},
        {{}, device_status::ALARM, "维护中", false},
        {{}, device_status::ALARM, "离线", false},
        {{}, device_status::ALARM, "在线", false},
        {{"未处理"}, device_status::ALARM, "告警", false},
    };
    for (const Case& c : cases) {
        std::int64_t device = add_device("srv", c.before);
        for (const char* status : c.records) add_fault(device, "网络故障", status);
        add_fault(add_device("other", "告警"), "网络故障");  // another device's record is no matter
        SCOPED_TRACE(::testing::Message() << c.before << " records " << c.records.size()
                                          << (c.only_from ? " only from 告警" : ""));
        bool restored = false;
        ASSERT_TRUE(get_db().transaction(
            [&](Transaction& tx) { restored = restore_online_if_clear(tx, device, c.only_from); }));
        EXPECT_EQ(restored, c.restored);
        auto row = get_db().query_one("SELECT * FROM devices WHERE id = ?", {device});
        EXPECT_EQ(row->get_text("status"), c.restored ? "在线" : c.before);
        EXPECT_EQ(row->get_text("updated_at") == "2000-01-01 00:00:00", !c.restored);
    }
}

}  // namespace
}  // namespace nimbrel
