// Maintenance windows: the checks before one is stored (no window without an end), which
// devices and times a window covers (weekly ranges across midnight, weekdays, one-off), the
// occurrences the history band draws, and what is stored with its operation-log entry.
#include "core/alerting/maintenance_windows.hpp"

#include <gtest/gtest.h>

#include "core/engine_fixture.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::alerting {
namespace {

using std::chrono::sys_seconds;
using Scope = MaintenanceWindow::Scope;
using Kind = MaintenanceWindow::Kind;

// The local instant of a "%Y-%m-%d %H:%M:%S" text.
sys_seconds local(const std::string& text) {
    // Parsing yields an optional. A bad text is reported with EXPECT_TRUE, since ASSERT cannot be
    // used in a function that returns a value, and value_or then falls back to the clock's epoch
    // so the test can run on. floor drops any part below a second, which sys_seconds cannot hold.
    auto t = local_time::parse(text);
    EXPECT_TRUE(t) << text;
    return std::chrono::floor<std::chrono::seconds>(t.value_or(local_time::Clock::time_point{}));
}

// Returns the window unchecked, so that bad days and times can reach check_window. The scope is
// left at its default; tests that need another one set it afterwards.
MaintenanceWindow weekly(unsigned weekdays, const std::string& start, const std::string& end) {
    MaintenanceWindow w;
    w.name = "每周维护";
    w.kind = Kind::weekly;
    w.weekdays = weekdays;
    w.start_time = start;
    w.end_time = end;
    w.owner = "张工";
    return w;
}

MaintenanceWindow once(const std::string& start, const std::string& end) {
    MaintenanceWindow w;
    w.name = "机柜断电";
    w.kind = Kind::once;
    w.start_at = start;
    w.end_at = end;
    w.owner = "张工";
    return w;
}

// One bit per weekday with Monday as bit 0, so Saturday and Sunday together are 32 + 64 = 96. A
// mask of 0 means no day chosen, which check_window refuses.
constexpr unsigned kMonday = 1u << 0;
constexpr unsigned kFriday = 1u << 4;
constexpr unsigned kSaturday = 1u << 5;
constexpr unsigned kSunday = 1u << 6;

TEST(MaintenanceWindowCheck, EveryWindowHasAScopeAStartAndAnEnd) {
    struct Case {
        std::string what;
        MaintenanceWindow window;
        std::string message;  // empty: accepted
    };
    // Takes the window by value and returns the changed copy, so each case below starts from a
    // valid window and breaks one field.
    auto with = [](MaintenanceWindow w, auto change) {
        change(w);
        return w;
    };
    // Each refused case has a single fault, so the expected message does not depend on the order
    // in which check_window tests the fields. An end earlier than the start is refused for a
    // one-off but accepted for a weekly window, where 23:00 to 02:00 runs into the next day. 24:00
    // is accepted as an end and refused as a start.
    const Case cases[] = {
        {"one-off", once("2026-12-20 01:00:00", "2026-12-20 05:00:00"), ""},
        {"one-off without seconds", once("2026-12-20 01:00", "2026-12-20 5:00"), ""},
        {"no end", once("2026-12-20 01:00:00", " "), "维护窗口必须有结束时间"},
        {"end before start", once("2026-12-20 05:00:00", "2026-12-20 01:00:00"),
         "结束时间必须晚于开始时间"},
        {"end at start", once("2026-12-20 05:00:00", "2026-12-20 05:00:00"),
         "结束时间必须晚于开始时间"},
        {"no start", once("", "2026-12-20 05:00:00"), "请输入开始时间"},
        {"no real day", once("2026-02-30 01:00:00", "2026-03-01 05:00:00"),
         "开始时间格式应为 YYYY-MM-DD HH:MM:SS"},
        {"weekly", weekly(kSaturday | kSunday, "23:00", "02:00"), ""},
        {"weekly to midnight", weekly(kMonday, "22:00", "24:00"), ""},
        {"weekly no end", weekly(kMonday, "22:00", ""), "维护窗口必须有结束时间"},
        {"weekly empty range", weekly(kMonday, "22:00", "22:00"), "结束时间不能与开始时间相同"},
        {"weekly no day", weekly(0, "22:00", "23:00"), "请至少选择一天（周一至周日）"},
        {"weekly bad time", weekly(kMonday, "25:00", "23:00"), "开始时间格式应为 HH:MM"},
        {"weekly start at 24", weekly(kMonday, "24:00", "23:00"), "开始时间格式应为 HH:MM"},
        {"no name", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                         [](MaintenanceWindow& w) { w.name = "  "; }),
         "请输入窗口名称"},
        {"long name", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                           [](MaintenanceWindow& w) { w.name = std::string(51, 'x'); }),
         "窗口名称不能超过 50 个字符"},
        {"no owner", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                          [](MaintenanceWindow& w) { w.owner = ""; }),
         "请输入负责人"},
        {"no devices", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                            [](MaintenanceWindow& w) { w.scope = Scope::devices; }),
         "请至少选择一台设备"},
        {"unknown type", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                              [](MaintenanceWindow& w) {
                                  // The value is not blank and is still refused, so a device type
                                  // has to be one the check knows, not just any text.
                                  w.scope = Scope::device_type;
                                  w.scope_value = "打印机";
                              }),
         "请选择设备类型"},
        {"no location", with(once("2026-12-20 01:00:00", "2026-12-20 05:00:00"),
                             [](MaintenanceWindow& w) { w.scope = Scope::location; }),
         "请输入位置（如 A区-03机柜）"},
    };
    for (const Case& c : cases) {
        CheckedWindow checked = check_window(c.window);
        EXPECT_EQ(checked.message, c.message) << c.what;
        // Message and window must agree: an empty message comes with a window, any other message
        // without one.
        EXPECT_EQ(checked.window.has_value(), c.message.empty()) << c.what;
    }
    // What is stored: full times.
    CheckedWindow checked = check_window(once(" 2026-12-20 01:00", "2026-12-20 5:00"));
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(checked.window);
    // The input had a leading space and no seconds; the stored form is trimmed and gets ":00". The
    // end below also has its hour padded, from "5:00" to "05:00:00".
    EXPECT_EQ(checked.window->start_at, "2026-12-20 01:00:00");
    EXPECT_EQ(checked.window->end_at, "2026-12-20 05:00:00");
    checked = check_window(weekly(kMonday, "7:05", "8:00"));
    ASSERT_TRUE(checked.window);
    EXPECT_EQ(checked.window->start_time, "07:05");
}

// 2026-12-18 is a Friday, 12-19 a Saturday, 12-20 a Sunday, 12-21 a Monday.
TEST(MaintenanceWindowCovers, WeekdaysRangesAcrossMidnightAndOneOffs) {
    const CoveredDevice server{7, "服务器", "A区-03机柜-U12"};
    struct Case {
        std::string what;
        MaintenanceWindow window;
        std::string time;
        bool covered;
    };
    // Narrows a copy of the window to one scope and passes it through check_window. value() throws
    // if the check refuses it, so a mistyped case fails loudly instead of being tested unscoped.
    auto scoped = [](MaintenanceWindow w, Scope scope, std::string value,
                     std::vector<std::int64_t> ids = {}) {
        w.scope = scope;
        w.scope_value = std::move(value);
        w.device_ids = std::move(ids);
        return check_window(w).window.value();
    };
    // Only Saturday's bit is set. The hours after midnight belong to the day the night began, so
    // Sunday 01:59:59 is covered, while Friday 01:00 would need Thursday's bit.
    const MaintenanceWindow nights = weekly(kSaturday, "23:00", "02:00");
    const MaintenanceWindow office = weekly(kMonday | kFriday, "09:00", "17:30");
    const MaintenanceWindow late = weekly(kSunday, "22:00", "24:00");
    const MaintenanceWindow outage = once("2026-12-20 01:00:00", "2026-12-20 05:00:00");
    // Start is inclusive and end exclusive: the one-off covers 01:00:00 and 04:59:59 but not
    // 05:00:00. A location scope naming the rack matches although the device's own location goes
    // on with "-U12".
    const Case cases[] = {
        {"saturday night, its start", nights, "2026-12-19 23:00:00", true},
        {"saturday night, before", nights, "2026-12-19 22:59:59", false},
        {"past midnight into sunday", nights, "2026-12-20 01:59:59", true},
        {"its end", nights, "2026-12-20 02:00:00", false},
        {"sunday night is not saturday's", nights, "2026-12-20 23:30:00", false},
        {"friday past midnight (thursday not chosen)", nights, "2026-12-18 01:00:00", false},
        {"friday office hours", office, "2026-12-18 12:00:00", true},
        {"saturday office hours", office, "2026-12-19 12:00:00", false},
        {"monday end", office, "2026-12-21 17:30:00", false},
        {"monday last second", office, "2026-12-21 17:29:59", true},
        {"to midnight", late, "2026-12-20 23:59:59", true},
        {"after midnight", late, "2026-12-21 00:00:00", false},
        {"one-off start", outage, "2026-12-20 01:00:00", true},
        {"one-off inside", outage, "2026-12-20 04:59:59", true},
        {"one-off end", outage, "2026-12-20 05:00:00", false},
        {"one-off a week later", outage, "2026-12-27 02:00:00", false},
        {"its rack", scoped(outage, Scope::location, "A区-03机柜"), "2026-12-20 02:00:00", true},
        {"another rack", scoped(outage, Scope::location, "A区-04机柜"), "2026-12-20 02:00:00",
         false},
        {"its type", scoped(outage, Scope::device_type, "服务器"), "2026-12-20 02:00:00", true},
        {"another type", scoped(outage, Scope::device_type, "交换机"), "2026-12-20 02:00:00",
         false},
        {"listed", scoped(outage, Scope::devices, "", {3, 7}), "2026-12-20 02:00:00", true},
        {"not listed", scoped(outage, Scope::devices, "", {3, 8}), "2026-12-20 02:00:00", false},
    };
    for (const Case& c : cases) {
        // The window goes in first and the device second; the time is added to the failure text
        // because several cases share one window.
        EXPECT_EQ(covers(c.window, server, local(c.time)), c.covered) << c.what << " " << c.time;
    }
}

TEST(MaintenanceWindowCovers, OccurrencesInARangeAreWhatTheHistoryDraws) {
    const MaintenanceWindow nights = weekly(kSaturday | kSunday, "23:00", "02:00");
    // Friday noon to Tuesday noon: two nights, the second ending on Monday.
    std::vector<Occurrence> found =
        occurrences(nights, local("2026-12-18 12:00:00"), local("2026-12-22 12:00:00"));
    ASSERT_EQ(found.size(), 2u);
    // Occurrences come in time order, each with its full start and end.
    EXPECT_EQ(found[0], (Occurrence{local("2026-12-19 23:00:00"), local("2026-12-20 02:00:00")}));
    EXPECT_EQ(found[1], (Occurrence{local("2026-12-20 23:00:00"), local("2026-12-21 02:00:00")}));
    // A range starting inside a night that began the day before still holds it.
    found = occurrences(nights, local("2026-12-21 01:00:00"), local("2026-12-21 03:00:00"));
    ASSERT_EQ(found.size(), 1u);
    // The start lies two hours before the range asked for, so an occurrence is returned whole and
    // not clipped to the range.
    EXPECT_EQ(found[0].start, local("2026-12-20 23:00:00"));
    // The range begins at the very second the night ends. Merely touching an occurrence does not
    // count, in line with the exclusive end in covers().
    EXPECT_TRUE(occurrences(nights, local("2026-12-21 02:00:00"), local("2026-12-21 22:00:00"))
                    .empty());
    const MaintenanceWindow outage = once("2026-12-20 01:00:00", "2026-12-20 05:00:00");
    EXPECT_EQ(occurrences(outage, local("2026-12-20 04:00:00"), local("2026-12-21 00:00:00")).size(),
              1u);
    EXPECT_TRUE(
        occurrences(outage, local("2026-12-20 05:00:00"), local("2026-12-21 00:00:00")).empty());
    // The end 02:00 is earlier than the start 23:00, so the text marks it as the next day.
    EXPECT_EQ(schedule_text(check_window(nights).window.value()),
              "每周 周六、周日 23:00-02:00（次日）");
    EXPECT_EQ(schedule_text(outage), "2026-12-20 01:00:00 至 2026-12-20 05:00:00");
}

class MaintenanceWindowStoreTest : public testing::EngineTest {};

TEST_F(MaintenanceWindowStoreTest, SavedWithItsDevicesAndAnOperationLogEntry) {
    const std::int64_t a = add_device("核心交换机-01", "在线", "交换机");
    const std::int64_t b = add_device("服务器-01");
    // Only this device gets a location in the rack, which lets the location scope set further down
    // match exactly one device.
    get_db().execute("UPDATE devices SET location = 'A区-03机柜-U01' WHERE id = ?", {b});
    MaintenanceWindow w = once("2026-12-20 01:00:00", "2026-12-20 05:00:00");
    w.scope = Scope::devices;
    // Out of order and with b twice on purpose: the list read back must be {a, b}, without the
    // duplicate.
    w.device_ids = {b, a, b};
    w.reason = "更换电源模块";
    std::string error;
    std::optional<std::int64_t> id = save_window(get_db(), w, "管理员", error);
    ASSERT_TRUE(id) << error;
    std::vector<MaintenanceWindow> stored = load_windows(get_db());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "机柜断电");
    EXPECT_EQ(stored[0].device_ids, (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(stored[0].reason, "更换电源模块");
    EXPECT_FALSE(stored[0].created_at.empty());
    Row logged = last_operation();
    EXPECT_EQ(logged.get_text("operation_type"), "配置");
    EXPECT_EQ(logged.get_text("operator"), "管理员");
    EXPECT_TRUE(logged.get_text("operation_content").starts_with("新增维护窗口：机柜断电（ID="))
        << logged.get_text("operation_content");

    // At the window's time the two devices are covered, not a third one.
    const std::int64_t c = add_device("服务器-02");
    auto covered = devices_in_maintenance(get_db(), local("2026-12-20 02:00:00"));
    // The map goes from device id to the name of the window covering it. The third device was
    // added after the save and is not in the window's list.
    EXPECT_EQ(covered, (std::map<std::int64_t, std::string>{{a, "机柜断电"}, {b, "机柜断电"}}));
    EXPECT_TRUE(devices_in_maintenance(get_db(), local("2026-12-20 05:00:00")).empty());
    EXPECT_EQ(windows_of_device(get_db(), b).size(), 1u);
    EXPECT_TRUE(windows_of_device(get_db(), c).empty());

    // An edit replaces the scope and its devices.
    stored[0].scope = Scope::location;
    stored[0].scope_value = "A区-03机柜";
    // stored[0] came from load_windows and carries its id, so this save changes the existing row
    // instead of adding one.
    ASSERT_TRUE(save_window(get_db(), stored[0], "管理员", error)) << error;
    // stored[0] still holds both device ids, yet no device rows may remain once the scope is a
    // location.
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window_devices"), 0);
    EXPECT_EQ(devices_in_maintenance(get_db(), local("2026-12-20 02:00:00")).size(), 1u);
    EXPECT_TRUE(last_operation().get_text("operation_content").starts_with("修改维护窗口："));

    // A window without an end is refused by the save, and by the table itself.
    w = once("2026-12-20 01:00:00", "");
    // A refusal gives back an empty optional and puts the check's message in error.
    EXPECT_FALSE(save_window(get_db(), w, "管理员", error));
    EXPECT_EQ(error, "维护窗口必须有结束时间");
    {
        console::Capture quiet;
        // These inserts bypass save_window, so the refusal has to come from the table's own
        // constraints. execute reports failure as a negative number. This row lacks end_at, the
        // weekly one below lacks end_time.
        EXPECT_LT(get_db().execute("INSERT INTO maintenance_windows (name, kind, start_at, "
                                   "created_at) VALUES ('x', 'once', '2026-12-20 01:00:00', 'x')"),
                  0);
        EXPECT_LT(get_db().execute("INSERT INTO maintenance_windows (name, kind, weekdays, "
                                   "start_time, created_at) VALUES ('x', 'weekly', 1, '01:00', "
                                   "'x')"),
                  0);
    }
    // Still one row: the edit added none, and neither did the three refused windows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), 1);

    // The id from the first save still works here, so the edit kept it.
    ASSERT_TRUE(delete_window(get_db(), *id, "管理员"));
    EXPECT_TRUE(load_windows(get_db()).empty());
    EXPECT_EQ(last_operation().get_text("operation_content"),
              "删除维护窗口：机柜断电（ID=" + std::to_string(*id) + "）");
    // The row is already gone, so a second delete reports false.
    EXPECT_FALSE(delete_window(get_db(), *id, "管理员"));
}

}  // namespace
}  // namespace nimbrel::alerting
