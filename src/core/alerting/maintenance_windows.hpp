// Maintenance windows: planned times during which the devices a window covers are collected
// and their faults recorded as usual, but nothing is told of them and the automatic heal leaves
// them alone (the patrol holds their raises, core/alerting/patrol.hpp). When a window ends,
// what still breaches is told once; what recovered during it is not told at all.
//
// A window covers every device, a list of devices, a device type, or a location (the devices
// whose location starts with the text given: "A区-03机柜" is a whole rack). It is one-off
// (a start and an end, local time) or weekly (some weekdays, a local time range; a range whose
// end is not after its start ends the next day). Every window has an end.
//
// This is not the device status "维护中": that one stops the patrol altogether and is set by
// the operator on the device; a window sets no status.
//
// Stored in maintenance_windows and maintenance_window_devices (database/migrations.hpp).
// Threads: the functions taking a DatabaseManager may be called from any thread; the others
// are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::alerting {

struct MaintenanceWindow {
    enum class Scope { all, devices, device_type, location };
    enum class Kind { once, weekly };

    std::int64_t id = 0;  // 0: not stored yet
    std::string name;
    Scope scope = Scope::all;
    std::vector<std::int64_t> device_ids;  // Scope::devices
    std::string scope_value;               // Scope::device_type: the type; location: its start
    Kind kind = Kind::once;
    std::string start_at;  // once: local "%Y-%m-%d %H:%M:%S"
    std::string end_at;
    unsigned weekdays = 0;   // weekly: bit 0 Monday … bit 6 Sunday
    std::string start_time;  // weekly: local "HH:MM"; the end may be "24:00"
    std::string end_time;
    std::string owner;
    std::string reason;
    std::string created_at;  // local time of the first save
};

// "周一" … "周日" by bit (0 Monday).
inline constexpr std::string_view WEEKDAY_NAMES[7] = {"周一", "周二", "周三", "周四",
                                                       "周五", "周六", "周日"};
// The scope's words as the operator sees them: "全部设备", "指定设备", "设备类型", "位置".
std::string_view scope_label(MaintenanceWindow::Scope scope);
// "一次性" / "每周".
std::string_view kind_label(MaintenanceWindow::Kind kind);
// When it applies, as a line: "2026-12-20 01:00:00 至 2026-12-20 05:00:00",
// "每周 周六、周日 23:00-02:00（次日）".
std::string schedule_text(const MaintenanceWindow& window);

// What a window needs of a device to know whether it covers it.
struct CoveredDevice {
    std::int64_t id = 0;
    std::string device_type;
    std::string location;
};

// The checks before a window is stored: a name (at most 50 characters), a scope with what it
// names, a start and an end always (the end after the start; a weekly range not empty), an
// owner. The window as it will be stored (texts trimmed, times in their full form), or the
// message saying what is wrong.
struct CheckedWindow {
    std::optional<MaintenanceWindow> window;
    std::string message;  // empty when the window is good
};
CheckedWindow check_window(const MaintenanceWindow& window);

// True when `window` applies to `device` (whatever the time).
bool applies_to(const MaintenanceWindow& window, const CoveredDevice& device);
// True when `window` is in force at `time`: start ≤ time < end of one of its occurrences.
// REQUIRES: `window` passed check_window.
bool in_force(const MaintenanceWindow& window, std::chrono::sys_seconds time);
// Both.
bool covers(const MaintenanceWindow& window, const CoveredDevice& device,
            std::chrono::sys_seconds time);

// One stretch of time a window is in force, [start, end).
struct Occurrence {
    std::chrono::sys_seconds start{};
    std::chrono::sys_seconds end{};
    bool operator==(const Occurrence&) const = default;
};
// The occurrences of `window` that reach into [from, to), by start.
std::vector<Occurrence> occurrences(const MaintenanceWindow& window, std::chrono::sys_seconds from,
                                    std::chrono::sys_seconds to);

// ---- Stored windows ----------------------------------------------------------------------

// Every stored window, by id, with its devices. Empty on failure (the console says why).
std::vector<MaintenanceWindow> load_windows(DatabaseManager& db);

// Checks and stores `window` (a new one when its id is 0, else replacing the stored one) with
// one "配置" entry of the operation log by `operator_name`, in one transaction. The id stored;
// nothing with `error` set to the check's message, or to "保存维护窗口失败" when the write
// failed (the console says why) or the window to replace is gone.
std::optional<std::int64_t> save_window(DatabaseManager& db, const MaintenanceWindow& window,
                                        std::string_view operator_name, std::string& error);

// Deletes the window `id` with one "配置" entry of the operation log. False when it is gone or
// the write failed.
bool delete_window(DatabaseManager& db, std::int64_t id, std::string_view operator_name);

// The windows of `device_id` (those that apply to it), by id.
std::vector<MaintenanceWindow> windows_of_device(DatabaseManager& db, std::int64_t device_id);

// What a record raised under the window `name` shows beside it: "维护窗口 {name}".
std::string maintenance_reason(std::string_view name);

// The devices covered at `time`, each with the name of the window covering it (the first by
// id when several do). One query of the windows, and per window in force one query of the
// devices it covers (none for a list of devices). What fails to be read is left out.
std::map<std::int64_t, std::string> devices_in_maintenance(DatabaseManager& db,
                                                           std::chrono::sys_seconds time);

}  // namespace nimbrel::alerting
