#include "core/alarm_engine.hpp"

#include <cmath>
#include <exception>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "database/search_index.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kOperator = "运维人员";

// Latest by time; among samples of the same second the later insert wins. Served by the
// (device_id, timestamp) index, whose entries end in the rowid, without a sort.
constexpr std::string_view kLatestSampleSql =
    "SELECT * FROM monitor_data WHERE device_id = ? ORDER BY timestamp DESC, id DESC LIMIT 1";

double round2(double value) {
    return std::round(value * 100.0) / 100.0;
}

// The records whose description or type may hold the phrase bound to it (the search index).
constexpr std::string_view kIndexedRecordsSql =
    "SELECT rowid AS id FROM fault_records_search WHERE fault_records_search MATCH ?";
// The devices whose name holds the pattern bound to it. The device table is small (a scan of
// 2,000 names takes well under a millisecond); their records are found through the device_id
// index.
constexpr std::string_view kNamedDevicesSql =
    "SELECT id FROM devices WHERE name LIKE ? ESCAPE '\\'";

bool is_filter(const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "全部";
}

}  // namespace

AlarmEngine::AlarmEngine() : db_(get_db()), logger_(get_logger()) {}

AlarmEngine get_alarm_engine() {
    return AlarmEngine();
}

Rows AlarmEngine::load_rules(bool force_reload) {
    if (rules_cache_ && !rules_cache_->empty() && !force_reload) return *rules_cache_;
    rules_cache_ = db_.query("SELECT * FROM alarm_rules WHERE is_enabled = 1 ORDER BY id");
    return *rules_cache_;
}

void AlarmEngine::invalidate_cache() {
    rules_cache_.reset();
}

std::vector<AlarmEntry> AlarmEngine::check_device(std::int64_t device_id) {
    if (load_rules().empty()) return {};
    std::optional<Row> sample = db_.query_one(kLatestSampleSql, {device_id});
    if (!sample) return {};
    return check_sample(*sample);
}

std::vector<AlarmEntry> AlarmEngine::check_sample(const Row& sample) {
    std::vector<AlarmEntry> alarms;
    // The rules as last loaded (even none), not a copy and not read again: the patrol loads
    // them once a cycle and checks every sample against them. Reading them per sample (when
    // none is enabled) or copying them cost more than the rest of its check.
    if (!rules_cache_) load_rules();
    for (const Row& rule : *rules_cache_) {
        std::string metric = rule.get_text("metric_type");
        // A rule may name a metric the samples lack; like a null value, it is skipped.
        std::optional<double> value =
            sample.has(metric) ? sample[metric].opt_real() : std::nullopt;
        if (!value) continue;
        // A null bound is no bound: the schema allows one, and a rule that names only one
        // side should still watch that side.
        std::optional<double> min = rule["threshold_min"].opt_real();
        std::optional<double> max = rule["threshold_max"].opt_real();
        bool high = max && *value > *max;
        bool low = min && low_value_is_fault(metric) && *value < *min;
        if (!high && !low) continue;
        alarms.push_back(AlarmEntry{
            .rule_name = rule.get_text("rule_name"),
            .metric = metric,
            .current_value = round2(*value),
            .threshold_min = min,
            .threshold_max = max,
            .alarm_level = rule.get_text("alarm_level"),
            .is_high = high,
        });
    }
    return alarms;
}

AlarmScanSummary AlarmEngine::check_all() {
    AlarmScanSummary summary;
    Rows devices =
        db_.query("SELECT id FROM devices WHERE status IN (?, ?) ORDER BY id",
                  {device_status::ONLINE, device_status::ALARM});
    for (const Row& device : devices) {
        std::int64_t id = device.get_int("id");
        ++summary.total_devices;
        std::vector<AlarmEntry> alarms = check_device(id);
        if (alarms.empty()) continue;
        ++summary.alarmed_devices;
        summary.total_alarms += static_cast<std::int64_t>(alarms.size());
        mark_device_status(db_, id, device_status::ALARM);
    }
    return summary;
}

Rows AlarmEngine::query_fault_records(const std::optional<std::string>& status,
                                      const std::optional<std::string>& fault_level,
                                      const std::optional<std::string>& device_type,
                                      const std::optional<std::string>& start_date,
                                      const std::optional<std::string>& end_date,
                                      const std::optional<std::string>& keyword,
                                      std::int64_t limit) {
    const bool has_keyword = keyword && !keyword->empty();
    // A rare keyword is looked up: its records come from the search index and from the records
    // of the devices whose name holds it, and are then sorted by time. The other filters are
    // then checked on those records only ("+" keeps the planner from walking their indexes
    // instead). A common or short keyword walks the records newest first (see search_index).
    const std::optional<std::string> found = has_keyword ? _indexed_ids(*keyword) : std::nullopt;
    const std::string_view plain = found ? "+" : "";
    std::string sql =
        "SELECT f.*, d.name AS device_name, d.device_type AS device_type "
        "FROM fault_records f LEFT JOIN devices d ON f.device_id = d.id WHERE 1=1";
    Params params;
    if (is_filter(status)) {
        sql += fmt::format(" AND {}f.status = ?", plain);
        params.emplace_back(*status);
    }
    if (is_filter(fault_level)) {
        sql += fmt::format(" AND {}f.fault_level = ?", plain);
        params.emplace_back(*fault_level);
    }
    if (is_filter(device_type)) {
        sql += " AND d.device_type = ?";
        params.emplace_back(*device_type);
    }
    // DATE() of an empty or malformed time is null, so such records drop out of any range.
    if (start_date && !start_date->empty()) {
        sql += " AND DATE(f.created_at) >= ?";
        params.emplace_back(*start_date);
    }
    if (end_date && !end_date->empty()) {
        sql += " AND DATE(f.created_at) <= ?";
        params.emplace_back(*end_date);
    }
    if (has_keyword) {
        std::string pattern = contains_pattern(*keyword);
        if (found) {
            sql += " AND f.id IN " + std::string(search_index::IDS_IN);
            params.emplace_back(*found);
        }
        // The index only proposes: LIKE decides, so results are LIKE's exactly.
        sql +=
            " AND (f.fault_desc LIKE ? ESCAPE '\\' OR f.fault_type LIKE ? ESCAPE '\\' "
            "OR d.name LIKE ? ESCAPE '\\')";
        params.emplace_back(pattern);
        params.emplace_back(pattern);
        params.emplace_back(pattern);
    }
    sql += " ORDER BY f.created_at DESC LIMIT ?";
    params.emplace_back(limit);
    return db_.query(sql, params);
}

std::optional<std::string> AlarmEngine::_indexed_ids(const std::string& keyword) {
    if (!search_index::long_enough(keyword) ||
        !search_index::ready(db_, search_index::FAULT_RECORDS)) {
        return std::nullopt;
    }
    std::string candidates = std::string(kIndexedRecordsSql) +
                             " UNION ALL SELECT id FROM fault_records WHERE device_id IN (" +
                             std::string(kNamedDevicesSql) + ")";
    return search_index::ids_below(db_, candidates,
                                   {search_index::phrase_query(keyword), contains_pattern(keyword)},
                                   search_index::MAX_INDEX_HITS);
}

bool AlarmEngine::_mark(std::int64_t fault_id, std::string_view status, std::string_view log_text,
                        std::string_view failure_prefix) {
    try {
        std::int64_t changed =
            db_.execute("UPDATE fault_records SET status = ?, resolved_at = ? WHERE id = ?",
                        {status, local_time::now_text(), fault_id});
        if (changed <= 0) return false;
        logger_.log_operation("告警处理", log_text, kOperator);
        return true;
    } catch (const std::exception& e) {
        console::print("[告警引擎] {}: {}", failure_prefix, e.what());
        return false;
    }
}

bool AlarmEngine::mark_resolved(std::int64_t fault_id) {
    return _mark(fault_id, fault_status::HANDLED,
                 fmt::format("手动标记故障 ID={} 为已处理", fault_id), "标记已处理失败");
}

bool AlarmEngine::mark_ignored(std::int64_t fault_id) {
    return _mark(fault_id, fault_status::IGNORED, fmt::format("手动忽略故障 ID={}", fault_id),
                 "标记忽略失败");
}

bool AlarmEngine::acknowledge(std::int64_t fault_id, const std::string& comment) {
    try {
        const std::string note(text::trim(comment));
        std::int64_t changed = db_.execute(
            "UPDATE fault_records SET acked_by = ?, acked_at = ?, ack_comment = ? "
            "WHERE id = ? AND status IN (?, ?) AND acked_at IS NULL",
            {kOperator, local_time::now_text(), note.empty() ? Value() : Value(note), fault_id,
             fault_status::OPEN, fault_status::PROCESSING});
        if (changed <= 0) return false;
        logger_.log_operation("告警处理",
                              note.empty() ? fmt::format("认领故障 ID={}", fault_id)
                                           : fmt::format("认领故障 ID={}，备注: {}", fault_id, note),
                              kOperator);
        return true;
    } catch (const std::exception& e) {
        console::print("[告警引擎] 认领失败: {}", e.what());
        return false;
    }
}

AlarmStatistics AlarmEngine::get_statistics() {
    AlarmStatistics stats;
    try {
        auto count = [this](std::string_view sql, const Params& params) -> std::int64_t {
            std::optional<Row> row = db_.query_one(sql, params);
            return row ? row->get_int("cnt") : 0;
        };
        if (schema_version(db_) >= 1) {
            // The kept counts (row_counts): a few rows, however many records there are.
            stats.today_count = count(
                "SELECT IFNULL(SUM(n), 0) AS cnt FROM row_counts "
                "WHERE kind = 'fault_day' AND value = ?",
                {local_time::today_text()});
            // 'now' without the local-time modifier: the UTC date. Later days count too.
            stats.week_count = count(
                "SELECT IFNULL(SUM(n), 0) AS cnt FROM row_counts "
                "WHERE kind = 'fault_day' AND value >= DATE('now', '-7 days')",
                {});
            stats.pending_count = count(
                "SELECT IFNULL(SUM(n), 0) AS cnt FROM row_counts "
                "WHERE kind = 'fault_status' AND value IN (?, ?)",
                {fault_status::OPEN, fault_status::PROCESSING});
            for (const Row& row : db_.query("SELECT value AS fault_level, n AS cnt FROM row_counts "
                                            "WHERE kind = 'fault_level' AND n > 0")) {
                stats.by_level[row.get_text("fault_level")] = row.get_int("cnt");
            }
            for (const Row& row : db_.query("SELECT value AS fault_type, n AS cnt FROM row_counts "
                                            "WHERE kind = 'fault_type' AND n > 0")) {
                stats.by_type[row.get_text("fault_type")] = row.get_int("cnt");
            }
            return stats;
        }
        // A file of schema version 0 (an old backup just restored, until the restart migrates
        // it): the same counts over the records.
        stats.today_count =
            count("SELECT COUNT(*) AS cnt FROM fault_records WHERE DATE(created_at) = ?",
                  {local_time::today_text()});
        stats.week_count = count(
            "SELECT COUNT(*) AS cnt FROM fault_records "
            "WHERE DATE(created_at) >= DATE('now', '-7 days')",
            {});
        stats.pending_count =
            count("SELECT COUNT(*) AS cnt FROM fault_records WHERE status IN (?, ?)",
                  {fault_status::OPEN, fault_status::PROCESSING});
        for (const Row& row : db_.query("SELECT fault_level, COUNT(*) AS cnt FROM fault_records "
                                        "GROUP BY fault_level")) {
            stats.by_level[row.get_text("fault_level")] = row.get_int("cnt");
        }
        for (const Row& row : db_.query("SELECT fault_type, COUNT(*) AS cnt FROM fault_records "
                                        "GROUP BY fault_type")) {
            stats.by_type[row.get_text("fault_type")] = row.get_int("cnt");
        }
    } catch (const std::exception& e) {
        console::print("[告警引擎] 获取统计失败: {}", e.what());
    }
    return stats;
}

std::vector<std::string> AlarmEngine::get_fault_types() {
    std::vector<std::string> types{"全部"};
    for (const Row& row : db_.query("SELECT DISTINCT fault_type FROM fault_records "
                                    "WHERE fault_type IS NOT NULL ORDER BY fault_type")) {
        types.push_back(row.get_text("fault_type"));
    }
    return types;
}

}  // namespace nimbrel
