/*
 * Checks, stores and evaluates maintenance windows, and works out which devices they cover at a
 * given time. A window typed by the operator passes through check_window, which normalises it,
 * before save_window writes it together with its device list and log entry in one transaction.
 * Reading goes the other way: load_windows rebuilds the windows from two tables, and the
 * per-device and per-time queries filter that result with applies_to and in_force. Both in_force
 * and covers rest on occurrences, which turns local dates and clock times into half-open stretches
 * of absolute time. The time functions expect the normalised form that check_window produces, such
 * as sorted device ids and zero-padded times.
 */
#include "core/alerting/maintenance_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "config.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::alerting {
namespace {

using std::chrono::sys_seconds;
using Scope = MaintenanceWindow::Scope;
using Kind = MaintenanceWindow::Kind;

constexpr std::size_t kNameLimit = 50;
constexpr std::size_t kTextLimit = 200;
constexpr unsigned kAllWeekdays = 0x7f;
constexpr int kEndOfDay = 24 * 60;  // "24:00", an end only

struct ScopeWord {
    Scope scope;
    std::string_view stored;
    std::string_view label;
};
// One row per scope ties the enum to the word kept in the database and the word shown to the
// operator. A new scope needs a row here as well as a case in each switch over Scope, since the
// lookups below fall back to a default when no row matches.
constexpr ScopeWord kScopes[] = {
    {Scope::all, "all", "全部设备"},
    {Scope::devices, "devices", "指定设备"},
    {Scope::device_type, "device_type", "设备类型"},
    {Scope::location, "location", "位置"},
};

std::string_view stored_scope(Scope scope) {
    for (const ScopeWord& word : kScopes) {
        if (word.scope == scope) return word.stored;
    }
    return "all";
}

std::optional<Scope> scope_of(std::string_view stored) {
    for (const ScopeWord& word : kScopes) {
        if (word.stored == stored) return word.scope;
    }
    return std::nullopt;
}

// Occurrence works in whole seconds while the clock may tick finer. floor rounds towards the past
// for times before 1970 too, where a plain cast would round towards zero.
sys_seconds seconds_of(local_time::Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

// A one-off window's time as typed: with or without seconds; nothing when it is no real time.
std::optional<local_time::DateTime> read_moment(std::string_view typed) {
    // The form with seconds is tried first, and the shorter one only when the first yields no
    // value. check_window writes the result back with TIME_FORMAT, so both typed forms are stored
    // alike.
    for (const char* format : {local_time::TIME_FORMAT, "%Y-%m-%d %H:%M"}) {
        local_time::ParsedDateTime parsed = local_time::parse_fields(typed, format);
        if (parsed.value) return parsed.value;
    }
    return std::nullopt;
}

// Minutes after midnight of "HH:MM"; "24:00" only when `end`.
std::optional<int> read_clock(std::string_view typed, bool end) {
    // An hour field stops at 23, so "24:00" is caught before parsing and becomes 1440. Other times
    // go through the parser: "07:30" gives 7 * 60 + 30 = 450.
    if (end && typed == "24:00") return kEndOfDay;
    local_time::ParsedDateTime parsed = local_time::parse_fields(typed, "%H:%M");
    if (!parsed.value) return std::nullopt;
    return parsed.value->hour * 60 + parsed.value->minute;
}

// The inverse of read_clock: 450 gives "07:30" and 1440 gives "24:00". The zero padding matters
// because schedule_text compares such times as text.
std::string clock_text(int minutes) {
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// The local instant of `minutes` after the midnight that starts `day`; nothing when the C
// library cannot place it.
std::optional<sys_seconds> at(std::chrono::sys_days day, int minutes) {
    // `minutes` may run past the day's end: 1560 moves the date on by one day and leaves 120, that
    // is 02:00, while 1440 becomes the next midnight. Going through calendar fields keeps the
    // local clock time even when a clock change makes the day 23 or 25 hours long, which adding
    // seconds to a start would not.
    std::chrono::year_month_day date{day + std::chrono::days(minutes / kEndOfDay)};
    minutes %= kEndOfDay;
    local_time::DateTime value{static_cast<int>(date.year()),
                               static_cast<int>(static_cast<unsigned>(date.month())),
                               static_cast<int>(static_cast<unsigned>(date.day())),
                               minutes / 60,
                               minutes % 60,
                               0};
    std::optional<local_time::Clock::time_point> t = local_time::to_time_point(value);
    if (!t) return std::nullopt;
    return seconds_of(*t);
}

// The result uses sys_days merely as a calendar date for counting days and finding weekdays. It is
// not the instant of local midnight; `at` makes that conversion.
std::chrono::sys_days local_day(sys_seconds t) {
    local_time::DateTime fields = local_time::fields_of(t);
    return std::chrono::sys_days{std::chrono::year{fields.year} /
                                 std::chrono::month{static_cast<unsigned>(fields.month)} /
                                 std::chrono::day{static_cast<unsigned>(fields.day)}};
}

unsigned weekday_bit(std::chrono::sys_days day) {
    // ISO numbering runs from Monday 1 to Sunday 7, so subtracting one gives bits 0 to 6, matching
    // `weekdays`. Saturday is 6 and yields 1 << 5 = 0x20.
    return 1u << (std::chrono::weekday{day}.iso_encoding() - 1);
}

std::string device_list_text(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (std::int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

std::string scope_text(const MaintenanceWindow& w) {
    switch (w.scope) {
        case Scope::all:
            return "全部设备";
        case Scope::devices:
            return fmt::format("指定设备 {} 台（ID {}）", w.device_ids.size(),
                               device_list_text(w.device_ids));
        case Scope::device_type:
            return "设备类型 " + w.scope_value;
        case Scope::location:
            return "位置 " + w.scope_value;
    }
    return "";
}

// The operation log's words for a stored window.
std::string log_text(const MaintenanceWindow& w) {
    // The id is part of the text, so a new window must have received its id before this is called.
    // The reason and its separator appear only when there is a reason.
    return fmt::format("{}（ID={}），范围 {}，时间 {}，负责人 {}{}", w.name, w.id, scope_text(w),
                       schedule_text(w), w.owner, w.reason.empty() ? "" : "，原因 " + w.reason);
}

}  // namespace

std::string_view scope_label(Scope scope) {
    for (const ScopeWord& word : kScopes) {
        if (word.scope == scope) return word.label;
    }
    return "";
}

std::string_view kind_label(Kind kind) {
    return kind == Kind::once ? "一次性" : "每周";
}

std::string schedule_text(const MaintenanceWindow& w) {
    if (w.kind == Kind::once) return fmt::format("{} 至 {}", w.start_at, w.end_at);
    std::string days;
    // All seven bits set are written as one word instead of seven names. Otherwise the set bits
    // are joined from Monday on, so 0x60 gives Saturday and Sunday.
    if ((w.weekdays & kAllWeekdays) == kAllWeekdays) {
        days = "每天";
    } else {
        for (unsigned bit = 0; bit < 7; ++bit) {
            if (w.weekdays & (1u << bit)) {
                days += (days.empty() ? "" : "、") + std::string(WEEKDAY_NAMES[bit]);
            }
        }
    }
    // Zero-padded "HH:MM" texts sort in clock order, so they can be compared without parsing.
    // 23:00-02:00 is marked as ending the next day because "02:00" <= "23:00"; 22:00-24:00 ends at
    // midnight and gets no mark.
    const bool next_day = w.end_time != "24:00" && w.end_time <= w.start_time;
    return fmt::format("每周 {} {}-{}{}", days, w.start_time, w.end_time,
                       next_day ? "（次日）" : "");
}

// Works on a copy and returns at the first check that fails, so the operator sees one message at a
// time. Fields that the chosen scope or kind does not use are cleared, so switching a window from
// one kind to another leaves no stale values to be stored.
CheckedWindow check_window(const MaintenanceWindow& input) {
    auto refuse = [](std::string message) { return CheckedWindow{std::nullopt, std::move(message)}; };
    MaintenanceWindow w = input;
    w.name = std::string(text::trim(w.name));
    if (w.name.empty()) return refuse("请输入窗口名称");
    // Lengths are counted in code points, so a Chinese character counts as one and not as its
    // three UTF-8 bytes.
    if (text::code_point_length(w.name) > kNameLimit) return refuse("窗口名称不能超过 50 个字符");

    w.scope_value = std::string(text::trim(w.scope_value));
    switch (w.scope) {
        case Scope::all:
            w.scope_value.clear();
            w.device_ids.clear();
            break;
        case Scope::devices:
            w.scope_value.clear();
            // unique removes only neighbouring duplicates, so the sort must come first: {7, 3, 7}
            // becomes {3, 7, 7} and then {3, 7}. The order is also what the binary search in
            // applies_to depends on.
            std::sort(w.device_ids.begin(), w.device_ids.end());
            w.device_ids.erase(std::unique(w.device_ids.begin(), w.device_ids.end()),
                               w.device_ids.end());
            if (w.device_ids.empty()) return refuse("请至少选择一台设备");
            break;
        case Scope::device_type:
            w.device_ids.clear();
            // The trimmed type must equal an entry of DEVICE_TYPES exactly, because applies_to
            // later compares it with the device's type for equality.
            if (std::find(DEVICE_TYPES.begin(), DEVICE_TYPES.end(), w.scope_value) ==
                DEVICE_TYPES.end()) {
                return refuse("请选择设备类型");
            }
            break;
        case Scope::location:
            w.device_ids.clear();
            if (w.scope_value.empty()) return refuse("请输入位置（如 A区-03机柜）");
            if (text::code_point_length(w.scope_value) > kNameLimit) {
                return refuse("位置不能超过 50 个字符");
            }
            break;
    }

    if (w.kind == Kind::once) {
        w.weekdays = 0;
        w.start_time.clear();
        w.end_time.clear();
        std::string_view start_typed = text::trim(w.start_at);
        std::string_view end_typed = text::trim(w.end_at);
        if (start_typed.empty()) return refuse("请输入开始时间");
        std::optional<local_time::DateTime> start = read_moment(start_typed);
        if (!start) return refuse("开始时间格式应为 YYYY-MM-DD HH:MM:SS");
        if (end_typed.empty()) return refuse("维护窗口必须有结束时间");
        std::optional<local_time::DateTime> end = read_moment(end_typed);
        if (!end) return refuse("结束时间格式应为 YYYY-MM-DD HH:MM:SS");
        w.start_at = local_time::format(*start, local_time::TIME_FORMAT);
        w.end_at = local_time::format(*end, local_time::TIME_FORMAT);
        // Both times have just been rewritten in the same fixed-width form with the year first, so
        // text order is time order. Equal times are refused too, since they would give an
        // occurrence of no length.
        if (w.end_at <= w.start_at) return refuse("结束时间必须晚于开始时间");
    } else {
        w.start_at.clear();
        w.end_at.clear();
        // Bits above Sunday are dropped before the test for zero, so a value such as 0x80 counts
        // as no day chosen.
        w.weekdays &= kAllWeekdays;
        if (w.weekdays == 0) return refuse("请至少选择一天（周一至周日）");
        std::string_view start_typed = text::trim(w.start_time);
        std::string_view end_typed = text::trim(w.end_time);
        if (start_typed.empty()) return refuse("请输入开始时间");
        std::optional<int> start = read_clock(start_typed, false);
        if (!start) return refuse("开始时间格式应为 HH:MM");
        if (end_typed.empty()) return refuse("维护窗口必须有结束时间");
        std::optional<int> end = read_clock(end_typed, true);
        if (!end) return refuse("结束时间格式应为 HH:MM（最晚 24:00）");
        // Only equality is refused: an end before the start is valid and means the next day. A
        // whole day is entered as 00:00 to 24:00, which reads as 0 and 1440 and so passes.
        if (*start == *end) return refuse("结束时间不能与开始时间相同");
        w.start_time = clock_text(*start);
        w.end_time = clock_text(*end);
    }

    w.owner = std::string(text::trim(w.owner));
    if (w.owner.empty()) return refuse("请输入负责人");
    if (text::code_point_length(w.owner) > kNameLimit) return refuse("负责人不能超过 50 个字符");
    w.reason = std::string(text::trim(w.reason));
    if (text::code_point_length(w.reason) > kTextLimit) return refuse("原因不能超过 200 个字符");
    return {std::move(w), ""};
}

bool applies_to(const MaintenanceWindow& w, const CoveredDevice& device) {
    switch (w.scope) {
        case Scope::all:
            return true;
        case Scope::devices:
            // Needs the ids in ascending order. check_window sorts them, and load_windows reads
            // them ordered by device_id.
            return std::binary_search(w.device_ids.begin(), w.device_ids.end(), device.id);
        case Scope::device_type:
            return device.device_type == w.scope_value;
        case Scope::location:
            // Every location starts with the empty text, so without the first test a window
            // lacking a location would cover all devices.
            return !w.scope_value.empty() && device.location.starts_with(w.scope_value);
    }
    return false;
}

std::vector<Occurrence> occurrences(const MaintenanceWindow& w, sys_seconds from, sys_seconds to) {
    std::vector<Occurrence> out;
    // An empty or reversed range holds no time, so nothing can reach into it.
    if (!(from < to)) return out;
    if (w.kind == Kind::once) {
        auto start = local_time::parse(w.start_at);
        auto end = local_time::parse(w.end_at);
        if (!start || !end) return out;
        Occurrence o{seconds_of(*start), seconds_of(*end)};
        // Two half-open stretches overlap when each starts before the other ends. A window that
        // ends exactly at `from`, or starts exactly at `to`, is therefore left out.
        if (o.start < o.end && o.start < to && from < o.end) out.push_back(o);
        return out;
    }
    std::optional<int> start = read_clock(w.start_time, false);
    std::optional<int> end = read_clock(w.end_time, true);
    if (!start || !end || *start == *end) return out;
    // An end that is not later than the start is moved to the next day. For 23:00-02:00 the start
    // is 1380 and the end 120 + 1440 = 1560, which `at` resolves to 02:00 on the following date.
    const int end_minutes = *end > *start ? *end : *end + kEndOfDay;
    // The day before `from` may hold an occurrence that runs past midnight into it.
    for (std::chrono::sys_days day = local_day(from) - std::chrono::days(1); day <= local_day(to);
         day += std::chrono::days(1)) {
        // The weekday is that of the day the occurrence starts. With only Saturday set,
        // 23:00-02:00 still covers the first two hours of Sunday.
        if (!(w.weekdays & weekday_bit(day))) continue;
        std::optional<sys_seconds> begins = at(day, *start);
        std::optional<sys_seconds> ends = at(day, end_minutes);
        // A day is skipped when either end has no local instant, or when a clock change leaves no
        // time between them. The other days are unaffected.
        if (!begins || !ends || !(*begins < *ends)) continue;
        // The loop takes in the whole day of `to` and the day before `from`, so this test removes
        // what lies outside the range. Days are visited in ascending order, which gives the result
        // its order by start.
        if (*begins < to && from < *ends) out.push_back({*begins, *ends});
    }
    return out;
}

bool in_force(const MaintenanceWindow& w, sys_seconds time) {
    // Asking for the single second [time, time + 1) gives start <= time < end, as times are whole
    // seconds. A window ending at 02:00:00 is no longer in force at 02:00:00.
    return !occurrences(w, time, time + std::chrono::seconds(1)).empty();
}

bool covers(const MaintenanceWindow& w, const CoveredDevice& device, sys_seconds time) {
    // The scope is tested first because it is a plain comparison, while in_force has to parse
    // times and walk days.
    return applies_to(w, device) && in_force(w, time);
}

// ---- Stored windows ----------------------------------------------------------------------

std::vector<MaintenanceWindow> load_windows(DatabaseManager& db) {
    std::vector<MaintenanceWindow> windows;
    std::optional<Rows> rows = db.try_query(
        "SELECT id, name, scope, scope_value, kind, start_at, end_at, weekdays, start_time, "
        "end_time, owner, reason, created_at FROM maintenance_windows ORDER BY id");
    if (!rows || rows->empty()) return windows;
    std::map<std::int64_t, std::size_t> by_id;
    for (const Row& row : *rows) {
        MaintenanceWindow w;
        w.id = row.get_int("id");
        w.name = row.get_text("name");
        // A scope word not found in kScopes is read as all devices. Likewise, a kind other than
        // "weekly" is read as one-off.
        w.scope = scope_of(row.get_text("scope")).value_or(Scope::all);
        w.scope_value = row.get_text("scope_value");
        w.kind = row.get_text("kind") == "weekly" ? Kind::weekly : Kind::once;
        // The times of the kind a window does not use may have no text in the row; they become
        // empty strings, the form check_window gives them.
        w.start_at = row["start_at"].opt_text().value_or("");
        w.end_at = row["end_at"].opt_text().value_or("");
        w.weekdays = static_cast<unsigned>(row.get_int("weekdays"));
        w.start_time = row["start_time"].opt_text().value_or("");
        w.end_time = row["end_time"].opt_text().value_or("");
        w.owner = row.get_text("owner");
        w.reason = row.get_text("reason");
        w.created_at = row.get_text("created_at");
        // The size before push_back is the index this window will get. An index stays valid when
        // the vector grows, where a pointer to the element would not.
        by_id[w.id] = windows.size();
        windows.push_back(std::move(w));
    }
    // The device table is read only when some window lists devices.
    if (std::any_of(windows.begin(), windows.end(),
                    [](const MaintenanceWindow& w) { return w.scope == Scope::devices; })) {
        std::optional<Rows> devices = db.try_query(
            "SELECT window_id, device_id FROM maintenance_window_devices "
            "ORDER BY window_id, device_id");
        // Without the device lists, windows of scope `devices` would look as if they covered
        // nothing, so a failed second query gives up the whole result.
        if (!devices) return {};
        for (const Row& row : *devices) {
            auto found = by_id.find(row.get_int("window_id"));
            // The two queries run one after the other, so a device row may belong to a window that
            // the first did not return. Such rows are skipped.
            if (found != by_id.end()) {
                windows[found->second].device_ids.push_back(row.get_int("device_id"));
            }
        }
    }
    return windows;
}

std::optional<std::int64_t> save_window(DatabaseManager& db, const MaintenanceWindow& window,
                                        std::string_view operator_name, std::string& error) {
    CheckedWindow checked = check_window(window);
    if (!checked.window) {
        error = checked.message;
        return std::nullopt;
    }
    MaintenanceWindow& w = *checked.window;
    const bool is_new = w.id == 0;
    // Kept apart from the transaction's own result: a window that is gone makes the callback
    // return early without a database error, and only this flag tells the caller.
    bool found = true;
    bool done = db.transaction([&](Transaction& tx) {
        auto optional_text = [](const std::string& text) {
            return text.empty() ? Value() : Value(text);
        };
        const Value kind = w.kind == Kind::once ? "once" : "weekly";
        if (is_new) {
            w.created_at = local_time::now_text();
            tx.execute(
                "INSERT INTO maintenance_windows (name, scope, scope_value, kind, start_at, "
                "end_at, weekdays, start_time, end_time, owner, reason, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {w.name, std::string(stored_scope(w.scope)), w.scope_value, kind,
                 optional_text(w.start_at), optional_text(w.end_at),
                 static_cast<std::int64_t>(w.weekdays), optional_text(w.start_time),
                 optional_text(w.end_time), w.owner, w.reason, w.created_at});
            // Must run before the inserts below, because last_insert_rowid gives the row inserted
            // last on the connection. The device rows and the log text both need this id.
            w.id = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
        } else {
            // No row changed means the window was deleted meanwhile, so neither devices nor a log
            // entry are written. created_at is not among the columns set, which preserves the time
            // of the first save.
            if (tx.execute("UPDATE maintenance_windows SET name = ?, scope = ?, scope_value = ?, "
                           "kind = ?, start_at = ?, end_at = ?, weekdays = ?, start_time = ?, "
                           "end_time = ?, owner = ?, reason = ? WHERE id = ?",
                           {w.name, std::string(stored_scope(w.scope)), w.scope_value, kind,
                            optional_text(w.start_at), optional_text(w.end_at),
                            static_cast<std::int64_t>(w.weekdays), optional_text(w.start_time),
                            optional_text(w.end_time), w.owner, w.reason, w.id}) == 0) {
                found = false;
                return;
            }
            // The device list is replaced as a whole: old rows go first, then the current ids are
            // inserted. A window changed to another scope has an empty list by now and ends up
            // with no rows.
            tx.execute("DELETE FROM maintenance_window_devices WHERE window_id = ?", {w.id});
        }
        // A device deleted meanwhile is left out.
        for (std::int64_t device : w.device_ids) {
            tx.execute(
                "INSERT INTO maintenance_window_devices (window_id, device_id) SELECT ?, ? "
                "WHERE EXISTS (SELECT 1 FROM devices WHERE id = ?)",
                {w.id, device, device});
        }
        // Written through the same transaction, so the log entry and the change are kept or
        // dropped together.
        get_logger().log_operation(
            tx, "配置", fmt::format("{}维护窗口：{}", is_new ? "新增" : "修改", log_text(w)),
            operator_name);
    });
    if (!done || !found) {
        error = "保存维护窗口失败";
        return std::nullopt;
    }
    return w.id;
}

bool delete_window(DatabaseManager& db, std::int64_t id, std::string_view operator_name) {
    bool found = false;
    bool done = db.transaction([&](Transaction& tx) {
        // The name is read before the row is deleted, as the log entry needs it. A missing row
        // ends the callback without a delete or a log entry.
        std::optional<Row> row =
            tx.query_one("SELECT name FROM maintenance_windows WHERE id = ?", {id});
        if (!row) return;
        found = true;
        tx.execute("DELETE FROM maintenance_windows WHERE id = ?", {id});
        get_logger().log_operation(
            tx, "配置", fmt::format("删除维护窗口：{}（ID={}）", row->get_text("name"), id),
            operator_name);
    });
    // A transaction that found no such window can still complete, so both flags are needed.
    return done && found;
}

std::vector<MaintenanceWindow> windows_of_device(DatabaseManager& db, std::int64_t device_id) {
    std::vector<MaintenanceWindow> windows = load_windows(db);
    if (windows.empty()) return windows;
    std::optional<Row> row =
        db.query_one("SELECT device_type, location FROM devices WHERE id = ?", {device_id});
    // An unknown device has no windows, not even those that cover all devices.
    if (!row) return {};
    CoveredDevice device{device_id, row->get_text("device_type"), row->get_text("location")};
    // Only the scope is tested, so windows that are over or still to come stay in the list.
    std::erase_if(windows, [&](const MaintenanceWindow& w) { return !applies_to(w, device); });
    return windows;
}

std::string maintenance_reason(std::string_view name) {
    return fmt::format("维护窗口 {}", name);
}

std::map<std::int64_t, std::string> devices_in_maintenance(DatabaseManager& db, sys_seconds time) {
    std::map<std::int64_t, std::string> covered;
    std::vector<MaintenanceWindow> windows = load_windows(db);
    // Dropping windows that are not in force first means no device query is spent on them.
    std::erase_if(windows, [&](const MaintenanceWindow& w) { return !in_force(w, time); });
    // Each window reads only the devices it covers: a cycle under a window over a few devices
    // of a thousand reads those few.
    for (const MaintenanceWindow& w : windows) {
        if (w.scope == Scope::devices) {
            // emplace leaves an existing entry alone. As load_windows returns windows by id, a
            // device under several windows keeps the name of the one with the lowest id.
            for (std::int64_t id : w.device_ids) covered.emplace(id, w.name);
            continue;
        }
        std::optional<Rows> rows;
        switch (w.scope) {
            case Scope::all:
                rows = db.try_query("SELECT id FROM devices");
                break;
            case Scope::device_type:
                rows = db.try_query("SELECT id FROM devices WHERE device_type = ?", {w.scope_value});
                break;
            // In SQLite, length and substr both count characters of text, so "A区-03机柜" is compared
            // over 7 characters and not over its bytes. ?1 is used twice but bound once.
            case Scope::location:
                // As applies_to: the location starts with the text, compared as it is (no LIKE
                // wildcards).
                rows = db.try_query(
                    "SELECT id FROM devices WHERE substr(location, 1, length(?1)) = ?1",
                    {w.scope_value});
                break;
            case Scope::devices:
                break;
        }
        // A failed query loses only this window's devices; the loop goes on with the others.
        if (!rows) continue;
        for (const Row& row : *rows) covered.emplace(row.get_int("id"), w.name);
    }
    return covered;
}

}  // namespace nimbrel::alerting
