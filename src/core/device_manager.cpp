/*
 * Reads and writes the devices table and the rows that hang on it, and checks the text typed into
 * a device's fields. The lookups bind their values and let database exceptions through, while the
 * writes and the statistics catch them, print a line and return false, zero or what was gathered
 * so far. add_device and update_device share _write, which runs the statement alone or in one
 * transaction with the caller's companion work. Operation log entries are written only after the
 * database reported a change. check_device_fields stands apart from the class: add_device and
 * update_device do not call it, so a caller that wants the checks runs it first.
 */
#include "core/device_manager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kOperator = "管理员";

// The columns an update may assign. Keys become identifiers in the statement, so nothing
// outside this fixed list ever reaches the SQL text. id and updated_at are the statement's
// own.
constexpr std::array<std::string_view, 11> kUpdatableColumns{
    "name",          "device_type",  "ip_address",    "location",
    "serial_number", "manufacturer", "purchase_date", "warranty_status",
    "status",        "health_score", "created_at"};

// The columns add_device writes from the data, with the default for an absent key.
struct InsertColumn {
    std::string_view name;
    Value fallback;
};
// Only these columns are taken from the caller's data; add_device fills created_at and updated_at
// itself.
const std::array<InsertColumn, 10>& insert_columns() {
    static const std::array<InsertColumn, 10> columns{{
        {"name", ""},
        {"device_type", ""},
        {"ip_address", ""},
        {"location", ""},
        {"serial_number", ""},
        {"manufacturer", ""},
        {"purchase_date", ""},
        {"warranty_status", "在保"},
        {"status", device_status::ONLINE},
        {"health_score", 100},
    }};
    return columns;
}

// One entry per key, at its first position, holding its last value.
DeviceData normalise(const DeviceData& data) {
    // [(name, A), (status, x), (name, B)] becomes [(name, B), (status, x)]. update_device relies
    // on this to name each column once in its SET list.
    DeviceData out;
    for (const auto& [key, value] : data) {
        auto it =
            std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
        if (it == out.end()) {
            out.emplace_back(key, value);
        } else {
            it->second = value;
        }
    }
    return out;
}

// The pointer aims into data and lasts only as long as data is alive and unchanged. Null means the
// key is absent, which differs from a key present with an empty value.
const Value* find_value(const DeviceData& data, std::string_view key) {
    for (const auto& [k, v] : data) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool given(const std::optional<std::string>& filter) {
    return filter && !filter->empty();
}
// In the type, status and location filters "全部" sets no condition. The keyword filter uses given()
// alone, so there the same word is searched for as text.
bool given_not_all(const std::optional<std::string>& filter) {
    return given(filter) && *filter != "全部";
}

}  // namespace

DeviceManager::DeviceManager() : db_(get_db()), logger_(get_logger()) {}

Rows DeviceManager::list_devices(const std::optional<std::string>& keyword,
                                 const std::optional<std::string>& device_type,
                                 const std::optional<std::string>& status,
                                 const std::optional<std::string>& location) {
    std::string sql = "SELECT * FROM devices";
    std::vector<std::string> conditions;
    Params params;
    if (given(keyword)) {
        // Each condition is added together with its parameters, since the ? marks are filled by
        // position. The ESCAPE clause makes the backslash the LIKE escape, so a pattern can hold a
        // literal % or _.
        conditions.emplace_back(
            "(name LIKE ? ESCAPE '\\' OR ip_address LIKE ? ESCAPE '\\' OR "
            "serial_number LIKE ? ESCAPE '\\' OR manufacturer LIKE ? ESCAPE '\\')");
        std::string pattern = contains_pattern(*keyword);
        for (int i = 0; i < 4; ++i) params.emplace_back(pattern);
    }
    if (given_not_all(device_type)) {
        conditions.emplace_back("device_type = ?");
        params.emplace_back(*device_type);
    }
    if (given_not_all(status)) {
        conditions.emplace_back("status = ?");
        params.emplace_back(*status);
    }
    if (given_not_all(location)) {
        conditions.emplace_back("location LIKE ? ESCAPE '\\'");
        params.emplace_back(contains_pattern(*location));
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        // With a type and a status given this yields WHERE device_type = ? AND status = ?; with no
        // filter the clause is left out and every device is listed.
        sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    }
    sql += " ORDER BY id";
    return db_.query(sql, params);
}

std::optional<Row> DeviceManager::get_device(std::int64_t device_id) {
    return db_.query_one("SELECT * FROM devices WHERE id = ?", {static_cast<long long>(device_id)});
}

bool DeviceManager::has_samples(std::int64_t device_id) {
    std::optional<Row> row =
        db_.query_one("SELECT EXISTS (SELECT 1 FROM monitor_data WHERE device_id = ?) AS s",
                      {static_cast<long long>(device_id)});
    // A missing row or value counts as having samples, so an unclear answer is not taken for a
    // device without any.
    return !row || row->get_int("s", 1) != 0;
}

std::vector<std::string> DeviceManager::devices_at_address(const std::string& ip_address,
                                                          int port, std::int64_t except_id) {
    std::vector<std::string> names;
    // Devices without an address would otherwise match one another.
    if (ip_address.empty()) return names;
    // The LEFT JOIN keeps devices that have no device_sources row; COALESCE gives them, and rows
    // with a NULL port, 161, the standard SNMP port. Such a device is thus found for port 161 and
    // not for 1161.
    for (const Row& row : db_.query(
             "SELECT d.name FROM devices d LEFT JOIN device_sources s ON s.device_id = d.id "
             "WHERE d.ip_address = ? AND COALESCE(s.port, 161) = ? AND d.id <> ? ORDER BY d.id",
             {ip_address, port, static_cast<long long>(except_id)})) {
        names.push_back(row["name"].as_text());
    }
    return names;
}

Rows DeviceManager::list_device_states() {
    // One seek per device in the (device_id, timestamp) index for `sampled`.
    return db_.query(
        "SELECT id, status, health_score, EXISTS (SELECT 1 FROM monitor_data m "
        "WHERE m.device_id = d.id) AS sampled FROM devices d ORDER BY id");
}

Rows DeviceManager::get_device_faults(std::int64_t device_id, int limit) {
    // The id settles the order of faults that share a created_at, so the limit cuts at a stable
    // place.
    return db_.query(
        "SELECT * FROM fault_records WHERE device_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
        {static_cast<long long>(device_id), limit});
}

// A device_id of 0 stands for an insert, whose id is not known yet. Returns true only when a row
// was written and, with a companion, its work was committed too.
bool DeviceManager::_write(const std::string& sql, const Params& params, std::int64_t device_id,
                           const DeviceCompanion& companion) {
    if (!companion) return db_.execute(sql, params) > 0;
    return db_.transaction([&](Transaction& tx) {
        // Zero rows is turned into an exception to abandon the transaction before the companion
        // runs for a device that is not there.
        if (tx.execute(sql, params) <= 0) throw std::runtime_error("没有设备被写入");
        std::int64_t id = device_id;
        // Read before the companion runs, because an insert of its own could change
        // last_insert_rowid().
        if (id == 0) id = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
        companion(tx, id);
    });
}

bool DeviceManager::add_device(const DeviceData& device_data, const DeviceCompanion& companion) {
    try {
        DeviceData data = normalise(device_data);
        std::string now = local_time::now_text();
        std::string names;
        std::string marks;
        Params params;
        // Walks the fixed columns and not the data, so keys outside the list are ignored here,
        // while update_device throws on those it does not know. A key that is present wins over
        // the fallback even when its value is empty.
        for (const auto& column : insert_columns()) {
            const Value* given_value = find_value(data, column.name);
            params.push_back(given_value ? *given_value : column.fallback);
            names += std::string(column.name) + ", ";
            marks += "?, ";
        }
        // Once for created_at and once for updated_at, from one reading of the clock so that they
        // are equal in a new row.
        params.emplace_back(now);
        params.emplace_back(now);
        // names and marks both end in a comma and a space, so the two fixed columns close the
        // lists: ten plus two gives twelve columns and twelve marks.
        std::string sql =
            "INSERT INTO devices (" + names + "created_at, updated_at) VALUES (" + marks + "?, ?)";
        if (!_write(sql, params, 0, companion)) return false;

        const Value* name = find_value(data, "name");
        const Value* type = find_value(data, "device_type");
        logger_.log_operation("新增",
                              fmt::format("新增设备：{}（{}）", name ? name->as_text() : "",
                                          type ? type->as_text() : ""),
                              kOperator);
        return true;
    } catch (const std::exception& e) {
        console::print("[设备管理] 新增设备失败: {}", e.what());
        return false;
    }
}

bool DeviceManager::update_device(std::int64_t device_id, const DeviceData& device_data,
                                  const DeviceCompanion& companion) {
    try {
        DeviceData data = normalise(device_data);
        if (data.empty()) return false;
        std::string assignments;
        std::string field_list;
        Params params;
        for (const auto& [key, value] : data) {
            if (std::find(kUpdatableColumns.begin(), kUpdatableColumns.end(), key) ==
                kUpdatableColumns.end()) {
                // Nothing has been written yet, so one unlisted key rejects the whole update; the
                // catch below turns it into false.
                throw std::invalid_argument((key == "id" || key == "updated_at"
                                                 ? "column may not be set: "
                                                 : "no such column: ") +
                                            key);
            }
            assignments += key + " = ?, ";
            field_list += (field_list.empty() ? "'" : ", '") + key + "'";
            params.push_back(value);
        }
        params.emplace_back(local_time::now_text());
        params.emplace_back(static_cast<long long>(device_id));
        std::string sql = "UPDATE devices SET " + assignments + "updated_at = ? WHERE id = ?";
        if (!_write(sql, params, device_id, companion)) return false;

        // Read back after the write, so the log carries the new name when the update changed it.
        // The ID text stands in if the row has gone meanwhile.
        auto device = get_device(device_id);
        std::string device_name =
            device ? device->get_text("name") : fmt::format("ID={}", device_id);
        logger_.log_operation(
            "修改", fmt::format("修改设备信息：{}，更新字段：[{}]", device_name, field_list),
            kOperator);
        return true;
    } catch (const std::exception& e) {
        console::print("[设备管理] 修改设备失败: {}", e.what());
        return false;
    }
}

bool DeviceManager::delete_device(std::int64_t device_id) {
    try {
        // Fetched first, because the name is needed for the log after the row is gone.
        auto device = get_device(device_id);
        std::string device_name =
            device ? device->get_text("name") : fmt::format("ID={}", device_id);
        const Params id{static_cast<long long>(device_id)};
        // Separate statements, not one transaction: only the device row's deletion decides.
        db_.execute("DELETE FROM monitor_data WHERE device_id = ?", id);
        db_.execute("DELETE FROM rollup_minute WHERE device_id = ?", id);
        db_.execute("DELETE FROM rollup_hour WHERE device_id = ?", id);
        // The heal logs are found through the device's fault_records, so this has to run before
        // those rows are deleted.
        db_.execute(
            "DELETE FROM heal_logs WHERE fault_id IN "
            "(SELECT id FROM fault_records WHERE device_id = ?)",
            id);
        db_.execute("DELETE FROM fault_records WHERE device_id = ?", id);
        if (db_.execute("DELETE FROM devices WHERE id = ?", id) <= 0) return false;

        logger_.log_operation(
            "删除", fmt::format("删除设备：{}（ID={}），已清理关联数据", device_name, device_id),
            kOperator);
        return true;
    } catch (const std::exception& e) {
        console::print("[设备管理] 删除设备失败: {}", e.what());
        return false;
    }
}

std::int64_t DeviceManager::batch_update_status(const std::vector<std::int64_t>& device_ids,
                                                std::string_view new_status) {
    try {
        if (device_ids.empty()) return 0;
        std::int64_t changed = mark_devices_status(db_, device_ids, new_status);
        if (changed <= 0) return 0;
        logger_.log_operation(
            "修改", fmt::format("批量更新 {} 台设备状态为：{}", device_ids.size(), new_status),
            kOperator);
        return changed;
    } catch (const std::exception& e) {
        console::print("[设备管理] 批量更新状态失败: {}", e.what());
        return 0;
    }
}

DeviceStatistics DeviceManager::get_device_statistics() {
    DeviceStatistics stats;
    try {
        stats.total = db_.get_table_count("devices");
        for (const Row& row :
             db_.query("SELECT status, COUNT(*) as cnt FROM devices GROUP BY status")) {
            stats.by_status[row.get_text("status")] = row.get_int("cnt");
        }
        for (const Row& row :
             db_.query("SELECT device_type, COUNT(*) as cnt FROM devices GROUP BY device_type")) {
            stats.by_type[row.get_text("device_type")] = row.get_int("cnt");
        }
        // AVG over no rows is NULL, so an empty table skips the query and leaves avg_health at its
        // initial value.
        if (stats.total > 0) {
            auto row = db_.query_one("SELECT AVG(health_score) as avg FROM devices");
            double avg = row ? row->get_real("avg") : 0.0;
            // Rounds to one decimal: 87.46 becomes 874.6, then 875, then 87.5.
            stats.avg_health = std::round(avg * 10.0) / 10.0;
        }
    } catch (const std::exception& e) {
        console::print("[设备管理] 获取统计失败: {}", e.what());
    }
    return stats;
}

// Sets the score without an operation log entry or a name lookup, unlike update_device. Also false
// when no device has the id.
bool DeviceManager::update_health_score(std::int64_t device_id, int health_score) {
    try {
        return db_.execute(
                   "UPDATE devices SET health_score = ?, updated_at = ? WHERE id = ?",
                   {health_score, local_time::now_text(), static_cast<long long>(device_id)}) > 0;
    } catch (const std::exception& e) {
        console::print("[设备管理] 更新健康度失败: {}", e.what());
        return false;
    }
}

namespace {

struct FieldLabel {
    std::string_view key;
    std::string_view label;
};
// The order here decides which overlong field check_device_fields reports first.
constexpr FieldLabel kFieldLabels[] = {
    {"name", "设备名称"},         {"device_type", "设备类型"}, {"ip_address", "IP地址"},
    {"location", "机柜位置"},     {"serial_number", "序列号"}, {"manufacturer", "厂商"},
    {"purchase_date", "购入日期"}, {"warranty_status", "保修状态"},
};
// The cap of the typed fields other than the name (the cleaner's default length).
constexpr std::size_t kMaxTextLength = 100;

}  // namespace

// An unknown key is returned as its own label; that view points at the caller's text, which must
// then outlive the result.
std::string_view device_field_label(std::string_view key) {
    for (const FieldLabel& field : kFieldLabels) {
        if (field.key == key) return field.label;
    }
    return key;
}

// Reports the first fault only, in the order name, type, lengths, address, date, warranty.
std::optional<DeviceFieldFault> check_device_fields(
    const std::map<std::string, std::string, std::less<>>& fields) {
    auto text_of = [&fields](std::string_view key) -> std::string {
        auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    };
    auto fault = [](std::string_view key, std::string message) {
        return DeviceFieldFault{std::string(key), std::move(message)};
    };
    std::string name = text_of("name");
    if (name.empty()) return fault("name", "请输入设备名称");
    // Counts decoded characters, not bytes: "核心交换机" is 5 here though it takes 15 bytes in UTF-8.
    if (text::decode_utf8(name).size() > Validators::DEVICE_NAME_MAX_LENGTH) {
        return fault("name", Validators::validate_device_name(name).message);
    }
    std::string type = text_of("device_type");
    if (type.empty()) return fault("device_type", "请选择设备类型");
    if (std::find(DEVICE_TYPES.begin(), DEVICE_TYPES.end(), type) == DEVICE_TYPES.end()) {
        // The list of choices is needed for the message alone, so it is built only once the type
        // has failed.
        std::vector<Scalar> choices;
        for (auto t : DEVICE_TYPES) choices.emplace_back(std::string(t));
        return fault("device_type", Validators::validate_choice(type, choices, "设备类型").message);
    }
    // Unbounded texts end up in windows and log lines that cannot hold them.
    for (const FieldLabel& field : kFieldLabels) {
        if (field.key == "name") continue;
        if (text::decode_utf8(text_of(field.key)).size() > kMaxTextLength) {
            return fault(field.key, fmt::format("{}不能超过 {} 个字符", field.label, kMaxTextLength));
        }
    }
    // A typed address or date must be readable; empty ones are allowed.
    if (std::string ip = text_of("ip_address"); !ip.empty()) {
        ValidationResult result = Validators::validate_ip(ip);
        if (!result.ok) return fault("ip_address", result.message);
    }
    if (std::string date = text_of("purchase_date"); !date.empty()) {
        ValidationResult result = Validators::validate_date(date, "YYYY-MM-DD");
        if (!result.ok) return fault("purchase_date", result.message);
    }
    if (std::string warranty = text_of("warranty_status"); !warranty.empty()) {
        if (std::find(WARRANTY_STATUSES.begin(), WARRANTY_STATUSES.end(), warranty) ==
            WARRANTY_STATUSES.end()) {
            return fault("warranty_status", "保修状态必须是 在保、过保 或 延保");
        }
    }
    return std::nullopt;
}

}  // namespace nimbrel
