/*
 * Turns a device sheet into changes of the device register, and the register back into sheets.
 * preview_import matches headings to register_columns, checks and normalises each row, and
 * compares it with what read_register loaded; it writes nothing. Its ImportPreview then goes to
 * apply_import, which writes the added and updated rows in one transaction and skips the faulty
 * ones, while error_export_rows returns those with their reasons. The export and the template use
 * the same column list, so headings agree in both directions.
 */
#include "core/sources/register_import.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "config.hpp"
#include "core/device_manager.hpp"
#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::sources {
namespace {

constexpr std::string_view kOperator = "管理员";

// The fields of devices the layout carries, in the form's order.
constexpr std::string_view kDeviceKeys[] = {"name",          "device_type",  "ip_address",
                                            "location",      "serial_number", "manufacturer",
                                            "purchase_date", "warranty_status"};

// Decides which table a field belongs to: these keys are columns of devices, the remaining layout
// keys go to device_sources.
bool is_device_key(std::string_view key) {
    return std::find(std::begin(kDeviceKeys), std::end(kDeviceKeys), key) != std::end(kDeviceKeys);
}

std::string_view heading_of(std::string_view key) {
    for (const RegisterColumn& column : register_columns()) {
        if (column.key == key) return column.heading;
    }
    return key;
}

// A heading as typed: blanks around it and the form's "*" of a required field do not count.
std::string normal_heading(std::string_view heading) {
    // " 设备名称 * " becomes "设备名称 *", then "设备名称 " without the star; the second trim removes the
    // blank that stood before it.
    std::string_view h = text::trim(heading);
    while (h.ends_with('*')) h.remove_suffix(1);
    return std::string(text::trim(h));
}

// A whole number cell ("161", or "161.0" as a spreadsheet may store it).
std::optional<std::int64_t> whole_cell(std::string_view cell) {
    if (auto n = text::parse_integer(cell)) return n;
    std::optional<double> real = text::parse_real(cell);
    // "161.5" fails the floor test, and so does NaN, which is unequal to itself. The bound rejects
    // infinity and keeps the cast within the integer's range.
    if (!real || std::floor(*real) != *real || std::fabs(*real) > 1e9) return std::nullopt;
    return static_cast<std::int64_t>(*real);
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count to the year before, so a year starts in March and the leap day
    // comes last. For 1899-12-30: era 4, year of era 299, day of year 304, day of era 109511,
    // hence 4 × 146097 + 109511 − 719468 = −25569.
    y -= m <= 2;
    // Integer division rounds towards zero; the −399 makes it round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months are shifted so that March is 0 and February 11. The 153 spreads the 31 and 30 day
    // months, five of them having 153 days.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The reverse of days_from_civil. Day 19737 becomes 739205 after the shift: era 5, day of era
// 8720, year of era 23, day of year 320, shifted month 10, day 15. Month 10 is January, which
// belongs to the next civil year, so the result is 2024-01-15.
std::string civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return fmt::format("{:04}-{:02}-{:02}", y + (m <= 2), m, d);
}

// A device as stored, in two forms: `fields` has text under the layout's keys, for comparing with
// cells, and `source` has the typed settings.
struct Existing {
    std::int64_t id = 0;
    std::map<std::string, std::string, std::less<>> fields;  // device keys and source fields
    DeviceSource source;
};

// The text must match what check_row leaves in a cell, or an unchanged setting would show up as a
// change.
std::string source_field(const DeviceSource& source, std::string_view key) {
    if (key == "method") return std::string(method_name(source.method));
    if (key == "credential_name") return source.credential_name;
    if (key == "port") return std::to_string(source.port);
    if (key == "profile") return source.profile;
    return {};
}

// The LEFT JOIN keeps devices that have no row in device_sources. A failed query throws, so that
// it is not taken for an empty register, in which every imported row would look new.
std::vector<Existing> read_register(DatabaseManager& db) {
    auto rows = db.try_query(
        "SELECT d.id, d.name, d.device_type, d.ip_address, d.location, d.serial_number, "
        "d.manufacturer, d.purchase_date, d.warranty_status, s.method, s.credential_name, "
        "s.port, s.timeout_ms, s.retries, s.profile "
        "FROM devices d LEFT JOIN device_sources s ON s.device_id = d.id ORDER BY d.id");
    if (!rows) throw std::runtime_error("读取设备台账失败");
    std::vector<Existing> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        Existing device;
        device.id = row.get_int("id");
        for (std::string_view key : kDeviceKeys) device.fields[std::string(key)] = row.get_text(key);
        device.source.device_id = device.id;
        // NULL here means the join found no source row; the defaults of DeviceSource then stand.
        // An unrecognised method name is read as simulated.
        if (!row["method"].is_null()) {
            device.source.method =
                method_from_name(row.get_text("method")).value_or(Method::simulated);
            device.source.credential_name = row.get_text("credential_name");
            device.source.port = static_cast<int>(row.get_int("port"));
            device.source.timeout_ms = static_cast<int>(row.get_int("timeout_ms"));
            device.source.retries = static_cast<int>(row.get_int("retries"));
            device.source.profile = row.get_text("profile");
        }
        for (std::string_view key : {"method", "credential_name", "port", "profile"}) {
            device.fields[std::string(key)] = source_field(device.source, key);
        }
        out.push_back(std::move(device));
    }
    return out;
}

// Without a list any name is accepted; an empty list, in contrast, accepts none.
bool listed(const std::optional<std::vector<std::string>>& names, const std::string& name) {
    return !names || std::find(names->begin(), names->end(), name) != names->end();
}

// A faulty cell: its heading and the reason.
struct CellFault {
    std::string column;
    std::string message;
};

// The checks of the device form on one row's values (absent columns are absent keys).
std::optional<CellFault> check_row(std::map<std::string, std::string, std::less<>>& v,
                                   const ImportVocabulary& vocabulary) {
    auto fault = [](std::string_view key, std::string message) {
        return CellFault{std::string(heading_of(key)), std::move(message)};
    };
    // The device form's own checks on the device fields.
    std::map<std::string, std::string, std::less<>> device_fields;
    // Only columns present in the file are handed over, so a missing one is not judged as an empty
    // value.
    for (std::string_view key : kDeviceKeys) {
        if (auto found = v.find(key); found != v.end()) device_fields.emplace(key, found->second);
    }
    if (std::optional<DeviceFieldFault> bad = check_device_fields(device_fields)) {
        return fault(bad->key, bad->message);
    }
    auto method_cell = v.find("method");
    if (method_cell == v.end()) return std::nullopt;
    // Empty cells are replaced by their defaults in the caller's map, so the preview compares and
    // stores the completed value and not the blank.
    if (method_cell->second.empty()) method_cell->second = std::string(method_name(Method::simulated));
    std::optional<Method> method = method_from_name(method_cell->second);
    if (!method) return fault("method", "采集方式必须是 模拟、SNMP 或 本机");
    if (auto port = v.find("port"); port != v.end()) {
        if (port->second.empty()) port->second = "161";
        std::optional<std::int64_t> n = whole_cell(port->second);
        if (!n || *n < 1 || *n > 65535) return fault("port", "端口必须是 1–65535 之间的整数");
        // Written back in plain form: "161.0" becomes "161" and equals the text of a stored port
        // 161, so it is no change.
        port->second = std::to_string(*n);
    }
    if (auto profile = v.find("profile"); profile != v.end()) {
        if (profile->second.empty()) profile->second = "自动";
        if (profile->second != "自动" && !listed(vocabulary.profile_names, profile->second)) {
            return fault("profile", fmt::format("指标模板“{}”不存在", profile->second));
        }
    }
    if (*method == Method::snmp) {
        // The row itself must bring its address and credential. operator[] makes a column the file
        // lacks read as empty, and that fails here, whatever the register holds for the device.
        if (v["ip_address"].empty()) return fault("ip_address", "SNMP 采集需要填写IP地址");
        const std::string& credential = v["credential_name"];
        if (credential.empty()) return fault("credential_name", "请选择凭据");
        if (!listed(vocabulary.credential_names, credential)) {
            return fault("credential_name", fmt::format("凭据“{}”不存在，请先在设置中添加", credential));
        }
    }
    return std::nullopt;
}

std::string match_key(const std::string& ip, const std::string& name) {
    return ip.empty() ? "name:" + name : "ip:" + ip;
}

}  // namespace

std::string_view outcome_name(ImportOutcome outcome) {
    switch (outcome) {
        case ImportOutcome::added: return "新增";
        case ImportOutcome::updated: return "更新";
        case ImportOutcome::unchanged: return "无变化";
        case ImportOutcome::error: return "错误";
    }
    return "错误";
}

// The one list behind heading recognition, the order of changes, the export and the template. A
// key added here must also be filled by read_register, since lookups in `fields` use at() and
// throw on a missing key.
const std::vector<RegisterColumn>& register_columns() {
    static const std::vector<RegisterColumn> columns{
        {"设备名称", "name", true},      {"设备类型", "device_type", true},
        {"IP地址", "ip_address"},        {"机柜位置", "location"},
        {"序列号", "serial_number"},     {"厂商", "manufacturer"},
        {"购入日期", "purchase_date"},   {"保修状态", "warranty_status"},
        {"采集方式", "method"},          {"凭据", "credential_name"},
        {"端口", "port"},                {"指标模板", "profile"},
    };
    return columns;
}

// Tries a spreadsheet serial first, then a year-month-day text. Whatever fits neither is returned
// trimmed but otherwise as typed, so that a later message can quote what the user wrote.
std::string date_cell(std::string_view cell) {
    constexpr double kFirstSerial = 18264;   // 1950-01-01
    constexpr double kLastSerial = 2958466;  // 10000-01-01
    std::string_view c = text::trim(cell);
    if (c.empty()) return {};
    if (std::optional<double> serial = text::parse_real(c)) {
        // The 1900 date system, where from serial 61 on day 0 is 1899-12-30. Only serials from
        // 1950 to 9999 are read as dates: a bare year ("2024") or a compact date ("20240105")
        // stays text and meets the date check.
        if (*serial >= kFirstSerial && *serial < kLastSerial) {
            // The floor drops the time of day. For 45306.5 this is −25569 + 45306 = 19737, which
            // is 2024-01-15.
            auto days = static_cast<std::int64_t>(std::floor(*serial));
            return civil_from_days(days_from_civil(1899, 12, 30) + days);
        }
        return std::string(c);
    }
    // "2024/3/5", "2024-3-5", "2024-03-05 00:00:00": the date part, written in full.
    std::string_view date = c.substr(0, c.find(' '));
    int parts[3] = {0, 0, 0};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (char ch : date) {
        if (ch >= '0' && ch <= '9') {
            // Four digits at most in a part, which also keeps the sum below from overflowing.
            if (++digits > 4) return std::string(c);
            parts[part] = parts[part] * 10 + (ch - '0');
        } else if ((ch == '-' || ch == '/') && digits > 0 && part < 2) {
            ++part;
            digits = 0;
        } else {
            return std::string(c);
        }
    }
    // Three parts are needed and the last must have a digit: "2024/3" and "2024/3/" both come back
    // as typed.
    if (part != 2 || digits == 0) return std::string(c);
    std::string_view rest = c.substr(date.size());
    // A midnight time is what a pure date carries; any other text after the date would be lost, so
    // the cell is left whole.
    if (!text::trim(rest).empty() && text::trim(rest) != "00:00:00") return std::string(c);
    // Only the form is settled here, not the calendar: "2024/13/5" becomes "2024-13-05".
    return fmt::format("{:04}-{:02}-{:02}", parts[0], parts[1], parts[2]);
}

// Two levels of failure: a problem with the whole file sets `message` and leaves `ok` false, while
// a faulty row is kept with its reason and `ok` still becomes true. Cancelling also leaves `ok`
// false, so a partial preview cannot be applied.
ImportPreview preview_import(DatabaseManager& db, const SheetReadResult& sheet,
                             const ImportVocabulary& vocabulary,
                             const std::function<bool()>& cancelled,
                             const std::function<void(std::size_t, std::size_t)>& progress) {
    ImportPreview preview;
    if (!sheet.ok) {
        preview.message = sheet.message;
        return preview;
    }
    if (sheet.rows.empty()) {
        preview.message = "文件中没有数据";
        return preview;
    }
    // The heading row: the first row with a value.
    const SheetRow& heading_row = sheet.rows.front();
    // Maps a key to its position in the sheet, so columns may come in any order.
    std::map<std::string, std::size_t, std::less<>> column_of_key;
    for (std::size_t i = 0; i < heading_row.cells.size(); ++i) {
        std::string heading = normal_heading(heading_row.cells[i]);
        // Recorded as typed and before any skip, so that headings and cells share their index.
        preview.headings.push_back(heading_row.cells[i]);
        if (heading.empty()) continue;
        auto known = std::find_if(register_columns().begin(), register_columns().end(),
                                  [&](const RegisterColumn& c) { return c.heading == heading; });
        if (known == register_columns().end()) {
            // A column that is not in the layout is reported but does not stop the import.
            preview.unknown_columns.push_back(heading);
            continue;
        }
        // emplace refuses a key it already has. With two columns for one field it would be unclear
        // which value counts.
        if (!column_of_key.emplace(std::string(known->key), i).second) {
            preview.message = fmt::format("列“{}”出现了不止一次", heading);
            return preview;
        }
    }
    std::vector<std::string> missing;
    for (const RegisterColumn& column : register_columns()) {
        if (column.required && !column_of_key.contains(column.key)) {
            missing.emplace_back(column.heading);
        }
    }
    if (!missing.empty()) {
        preview.message = fmt::format("缺少必需的列：{}", fmt::join(missing, "、"));
        return preview;
    }

    std::vector<Existing> existing;
    try {
        existing = read_register(db);
    } catch (const std::exception& e) {
        preview.message = e.what();
        return preview;
    }
    // Points into `existing`, which must not grow or move from here on. A key holds a list because
    // several stored devices may share an address, or a name without one.
    std::map<std::string, std::vector<const Existing*>> by_key;
    for (const Existing& device : existing) {
        std::string ip = Validators::canonical_ip(device.fields.at("ip_address"));
        by_key[match_key(ip, device.fields.at("name"))].push_back(&device);
    }

    std::map<std::string, std::size_t> seen;  // match key → line of the first row with it
    for (std::size_t r = 1; r < sheet.rows.size(); ++r) {
        if (cancelled && cancelled()) {
            preview.message = "已取消";
            return preview;
        }
        // Reports at every 500th row: with 1200 data rows, at 500 and at 1000.
        if (progress && r % 500 == 0) progress(r, sheet.rows.size() - 1);
        const SheetRow& source_row = sheet.rows[r];
        PreviewRow row;
        row.line = source_row.line;
        // Short rows are filled with empty cells and longer ones cut, so each row has exactly one
        // cell per heading; error_export_rows indexes them on that ground.
        row.cells.resize(preview.headings.size());
        for (std::size_t i = 0; i < row.cells.size() && i < source_row.cells.size(); ++i) {
            row.cells[i] = source_row.cells[i];
        }
        std::map<std::string, std::string, std::less<>> values;
        for (const auto& [key, index] : column_of_key) {
            // A row that ends early gives an empty cell, whereas a column missing from the file
            // gets no key in `values` at all.
            std::string cell = index < source_row.cells.size()
                                   ? std::string(text::trim(source_row.cells[index]))
                                   : std::string();
            if (key == "purchase_date") cell = date_cell(cell);
            values[key] = std::move(cell);
        }
        row.name = values["name"];
        if (auto ip = values.find("ip_address"); ip != values.end()) row.ip_address = ip->second;
        auto fail = [&](std::string column, std::string message) {
            row.outcome = ImportOutcome::error;
            row.error_column = std::move(column);
            row.error_message = std::move(message);
        };
        // Must run before the comparison below, as it fills in defaults and rewrites the port.
        std::optional<CellFault> fault = check_row(values, vocabulary);
        // A row claims its address (or, without one, its name) even when it has a fault of its
        // own: mended, it would meet the other row with the same address.
        std::string ip = values.contains("ip_address") ? values["ip_address"] : "";
        std::string key = match_key(ip, values["name"]);
        // A row with neither name nor address claims nothing; otherwise all such rows would be
        // reported as duplicates of each other.
        bool claims = !values["name"].empty() || !ip.empty();
        auto [first, fresh] = claims ? seen.emplace(key, row.line)
                                     : std::pair{seen.end(), true};
        // A row's own fault is reported ahead of a duplicate.
        if (fault) {
            fail(fault->column, fault->message);
        } else {
            auto matches = by_key.find(key);
            if (!fresh) {
                fail(std::string(heading_of(ip.empty() ? "name" : "ip_address")),
                     ip.empty() ? fmt::format("与第 {} 行重复（同名且都没有IP地址）", first->second)
                                : fmt::format("IP地址 {} 与第 {} 行重复", ip, first->second));
            } else if (matches != by_key.end() && matches->second.size() > 1) {
                // With more than one stored match, updating the first would be a guess, so the row
                // fails.
                fail(std::string(heading_of("ip_address")),
                     fmt::format("台账中已有 {} 台设备使用IP地址 {}，无法确定更新哪一台",
                                 matches->second.size(), ip.empty() ? "（空）" : ip));
            } else if (matches == by_key.end()) {
                row.outcome = ImportOutcome::added;
                // A new device carries every value the file gave, the empty ones included.
                for (const auto& [k, value] : values) row.values.emplace_back(k, value);
            } else {
                const Existing& device = *matches->second.front();
                row.device_id = device.id;
                for (const RegisterColumn& column : register_columns()) {
                    auto given = values.find(column.key);
                    if (given == values.end()) continue;
                    const std::string& old_value = device.fields.at(std::string(column.key));
                    // An empty cell of a field the file leaves to its default keeps what is stored.
                    if (given->second == old_value) continue;
                    row.changes.push_back({std::string(column.heading), old_value, given->second});
                    // Only differing fields are kept, so apply_import leaves the others untouched,
                    // even if they were edited after the preview.
                    row.values.emplace_back(column.key, given->second);
                }
                row.outcome = row.changes.empty() ? ImportOutcome::unchanged : ImportOutcome::updated;
            }
        }
        // These counts are more than a display: apply_import decides from them whether there is
        // anything to write and how to log it.
        switch (row.outcome) {
            case ImportOutcome::added: ++preview.added; break;
            case ImportOutcome::updated: ++preview.updated; break;
            case ImportOutcome::unchanged: ++preview.unchanged; break;
            case ImportOutcome::error: ++preview.errors; break;
        }
        preview.rows.push_back(std::move(row));
    }
    if (preview.rows.empty()) {
        preview.message = "文件中只有标题行，没有设备";
        return preview;
    }
    preview.ok = true;
    return preview;
}

ImportPreview preview_import_file(DatabaseManager& db, const std::string& path,
                                  const ImportVocabulary& vocabulary, const SheetLimits& limits) {
    return preview_import(db, read_sheet_file(path, limits), vocabulary);
}

// Works from the preview alone and does not read the sheet again. The rows, their source settings
// and the log entries share one transaction, so they are stored together or not at all.
ImportResult apply_import(DatabaseManager& db, OperationLogger& logger,
                          const ImportPreview& preview) {
    ImportResult result;
    if (!preview.ok) {
        result.message = preview.message;
        return result;
    }
    std::size_t to_write = preview.added + preview.updated;
    if (to_write == 0) {
        result.ok = true;
        result.message = "没有需要导入的设备";
        return result;
    }
    // A small import logs each device; a larger one writes a single summary entry at the end.
    const bool each = to_write <= IMPORT_LOG_EACH_UP_TO;
    // Taken once, so all rows of an import carry the same time.
    std::string now = local_time::now_text();
    // Counted apart from `result`, which receives them only after the transaction has succeeded.
    std::size_t added = 0;
    std::size_t updated = 0;
    bool written = db.transaction([&](Transaction& tx) {
        for (const PreviewRow& row : preview.rows) {
            if (row.outcome != ImportOutcome::added && row.outcome != ImportOutcome::updated) continue;
            // As a map, a field whose column was not in the file reads as an empty string in the
            // INSERT below. The warranty status is tested with contains, so its default applies
            // only when the column is absent, not when the cell is empty.
            std::map<std::string, std::string, std::less<>> v(row.values.begin(), row.values.end());
            std::int64_t device_id = row.device_id;
            std::string field_list;
            if (row.outcome == ImportOutcome::added) {
                tx.execute(
                    "INSERT INTO devices (name, device_type, ip_address, location, serial_number, "
                    "manufacturer, purchase_date, warranty_status, status, health_score, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 100, ?, ?)",
                    {v["name"], v["device_type"], v["ip_address"], v["location"], v["serial_number"],
                     v["manufacturer"], v["purchase_date"],
                     v.contains("warranty_status") ? v["warranty_status"] : std::string("在保"),
                     device_status::ONLINE, now, now});
                // Must follow the INSERT directly: a later insert on this connection, such as a
                // log entry, would change the id.
                device_id = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
                ++added;
            } else {
                std::string assignments;
                Params params;
                for (const auto& [key, value] : row.values) {
                    // Column names cannot be bound as parameters, so they are joined into the
                    // statement; this test limits them to the fixed list of keys. The values
                    // themselves are bound.
                    if (!is_device_key(key)) continue;
                    assignments += key + " = ?, ";
                    params.emplace_back(value);
                    field_list += fmt::format("{}'{}'", field_list.empty() ? "" : ", ", key);
                }
                // Parameters follow the order of the placeholders: the fields, then the time, then
                // the id. A changed location gives "location = ?, updated_at = ? WHERE id = ?".
                params.emplace_back(now);
                params.emplace_back(device_id);
                // Runs even when only source settings changed, with no assignments but the time.
                // It then still shows whether the device exists: no affected row means it was
                // deleted after the preview, and the throw abandons the whole import.
                if (tx.execute("UPDATE devices SET " + assignments + "updated_at = ? WHERE id = ?",
                               params) <= 0) {
                    throw std::runtime_error(fmt::format("设备 ID={} 已不存在", device_id));
                }
                ++updated;
            }
            // Where its samples come from, when the file says it: merged over what is stored.
            bool source_given = false;
            DeviceSource source;
            // The stored settings are read first because the layout has no timeout or retries;
            // starting from defaults would reset them. A new device does start from the defaults.
            if (row.outcome == ImportOutcome::updated) {
                if (auto stored = tx.query_one(
                        "SELECT method, credential_name, port, timeout_ms, retries, profile "
                        "FROM device_sources WHERE device_id = ?",
                        {device_id})) {
                    source.method = method_from_name(stored->get_text("method")).value_or(Method::simulated);
                    source.credential_name = stored->get_text("credential_name");
                    source.port = static_cast<int>(stored->get_int("port"));
                    source.timeout_ms = static_cast<int>(stored->get_int("timeout_ms"));
                    source.retries = static_cast<int>(stored->get_int("retries"));
                    source.profile = stored->get_text("profile");
                }
            }
            source.device_id = device_id;
            for (const auto& [key, value] : row.values) {
                if (is_device_key(key)) continue;
                if (row.outcome == ImportOutcome::updated) {
                    field_list += fmt::format("{}'{}'", field_list.empty() ? "" : ", ", key);
                }
                // Stays false when a row has no source field, and then device_sources is not
                // written for it.
                source_given = true;
                if (key == "method") source.method = method_from_name(value).value_or(Method::simulated);
                else if (key == "credential_name") source.credential_name = value;
                else if (key == "port") source.port = static_cast<int>(text::parse_integer(value).value_or(161));
                else if (key == "profile") source.profile = value;
            }
            if (source_given) write_device_source(tx, source);
            if (!each) continue;
            if (row.outcome == ImportOutcome::added) {
                logger.log_operation(tx, "新增",
                                     fmt::format("新增设备：{}（{}）", v["name"], v["device_type"]),
                                     kOperator);
            } else {
                // Read after the UPDATE, so the entry shows the new name if the import changed it.
                auto name = tx.query_one("SELECT name FROM devices WHERE id = ?", {device_id});
                logger.log_operation(
                    tx, "修改",
                    fmt::format("修改设备信息：{}，更新字段：[{}]",
                                name ? name->get_text("name") : fmt::format("ID={}", device_id),
                                field_list),
                    kOperator);
            }
        }
        if (!each) {
            // One new device is enough for the entry to count as an addition.
            logger.log_operation(tx, added > 0 ? "新增" : "修改",
                                 fmt::format("批量导入设备：新增 {} 台，更新 {} 台", added, updated),
                                 kOperator);
        }
    });
    if (!written) {
        result.message = "导入失败，没有写入任何设备（详见控制台）";
        return result;
    }
    result.ok = true;
    result.added = added;
    result.updated = updated;
    result.message = fmt::format("导入完成：新增 {} 台，更新 {} 台", added, updated);
    return result;
}

// A register that cannot be read gives an empty list, the same as a register without devices; only
// the console tells them apart.
ExportRows register_export_rows(DatabaseManager& db) {
    ExportRows rows;
    try {
        for (const Existing& device : read_register(db)) {
            ExportRow row;
            for (const RegisterColumn& column : register_columns()) {
                const std::string& value = device.fields.at(std::string(column.key));
                if (column.key == "port") {
                    // Given as a number and not as text, unlike the other columns.
                    row.emplace_back(std::string(column.heading), std::int64_t{device.source.port});
                } else {
                    row.emplace_back(std::string(column.heading), value);
                }
            }
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        console::print("[设备导出] {}", e.what());
        return {};
    }
    return rows;
}

// Two sheets: the import layout with headings only, and a help sheet with one row per column. The
// example for the credential is the first existing name, so it can be used as it stands when there
// is one.
std::vector<WorkbookSheet> register_template(const std::vector<std::string>& credential_names) {
    WorkbookSheet layout{std::string(REGISTER_SHEET_NAME), {}, {}};
    for (const RegisterColumn& column : register_columns()) {
        layout.headings.emplace_back(column.heading);
    }
    // Takes any range whose elements convert to std::string, so it serves the fixed lists as well
    // as the credential names.
    auto joined = [](const auto& values) {
        std::string out;
        for (const auto& v : values) out += (out.empty() ? "" : "、") + std::string(v);
        return out;
    };
    std::string credentials =
        credential_names.empty() ? "（尚未添加凭据，请先在设置中添加）" : joined(credential_names);
    struct Note {
        std::string_view key;
        std::string allowed;
        std::string example;
    };
    // One note per column, in the layout's order. A column added to register_columns needs its
    // note here, as nothing ties the two lists together.
    const std::vector<Note> notes{
        {"name", "2–50 个字符", "核心交换机-01"},
        {"device_type", joined(DEVICE_TYPES), "交换机"},
        {"ip_address", "IPv4 地址，如 10.0.0.1；按IP地址匹配已有设备", "10.0.0.1"},
        {"location", "最多 100 个字符", "A区-01机柜-U12"},
        {"serial_number", "最多 100 个字符", "SN2024001"},
        {"manufacturer", "最多 100 个字符", "华为"},
        {"purchase_date", "日期 YYYY-MM-DD（也可用表格的日期格式）", "2024-01-15"},
        {"warranty_status", joined(WARRANTY_STATUSES), "在保"},
        {"method", "模拟、SNMP、本机；空为 模拟", "SNMP"},
        {"credential_name", "SNMP 必填，凭据名称：" + credentials,
         credential_names.empty() ? std::string("机房只读") : credential_names.front()},
        {"port", "1–65535；空为 161", "161"},
        {"profile", "自动 或指标模板名称；空为 自动", "自动"},
    };
    WorkbookSheet help{"填写说明", {"列名", "必填", "可选值或格式", "示例"}, {}};
    for (const Note& note : notes) {
        // Repeats the required flags of register_columns and must be kept in step with them.
        bool required = note.key == "name" || note.key == "device_type";
        help.rows.push_back({{"列名", std::string(heading_of(note.key))},
                             {"必填", std::string(required ? "是" : "否")},
                             {"可选值或格式", note.allowed},
                             {"示例", note.example}});
    }
    return {layout, help};
}

// Returns the faulty rows with their cells as read, not as normalised, followed by the reason.
ExportRows error_export_rows(const ImportPreview& preview) {
    // Every heading once, as an export row needs: an empty or repeated one (an unknown
    // column may repeat) is told apart by its position.
    std::vector<std::string> headings;
    // The reason's own heading is taken from the start. An error file imported again may bring
    // that column along: as column 13 it becomes "错误原因（第13列）".
    std::set<std::string> taken{"错误原因"};
    for (std::size_t i = 0; i < preview.headings.size(); ++i) {
        std::string heading = preview.headings[i];
        // A second "备注" in column 14 becomes "备注（第14列）", and an empty heading there becomes
        // "（第14列）".
        if (heading.empty() || taken.contains(heading)) heading = fmt::format("{}（第{}列）", heading, i + 1);
        taken.insert(heading);
        headings.push_back(std::move(heading));
    }
    ExportRows rows;
    for (const PreviewRow& row : preview.rows) {
        if (row.outcome != ImportOutcome::error) continue;
        ExportRow out;
        for (std::size_t i = 0; i < headings.size(); ++i) out.emplace_back(headings[i], row.cells[i]);
        // Added last, after the file's own columns; the column name comes first where the fault
        // has one.
        out.emplace_back("错误原因", row.error_column.empty()
                                         ? row.error_message
                                         : fmt::format("{}：{}", row.error_column, row.error_message));
        rows.push_back(std::move(out));
    }
    return rows;
}

}  // namespace nimbrel::sources
