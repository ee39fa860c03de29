#include "core/queries/monitor_queries.hpp"

#include <algorithm>

#include "config.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::monitor_queries {

std::optional<std::string> latest_sample_time(std::int64_t device_id) {
    std::optional<Row> row = get_db().query_one(
        "SELECT MAX(timestamp) AS latest FROM monitor_data WHERE device_id = ?", {device_id});
    if (!row || (*row)["latest"].is_null()) return std::nullopt;
    return row->get_text("latest");
}

std::optional<Rows> query_latest_samples(std::string_view device_type) {
    Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
    params.push_back(device_type == "全部" ? Value() : Value(device_type));
    return get_db().try_query(LATEST_SAMPLES_SQL, params);
}

namespace {

// The first pages of a b-tree that are read for its cost: enough for a fair share of interior
// and partly filled pages, few enough to keep the connection's lock for milliseconds (reading
// every page took a second per 2.4 M samples).
constexpr int kPagesRead = 2000;

// A b-tree's bytes per entry over its first kPagesRead pages (dbstat walks a b-tree from its
// root, page by page, and stops at the limit). 0 without entries; nothing on failure.
std::optional<double> bytes_per_entry(DatabaseManager& db, std::string_view btree) {
    std::optional<Rows> rows = db.try_query(
        "SELECT SUM(pgsize) AS bytes, SUM(CASE WHEN pagetype = 'leaf' THEN ncell ELSE 0 END) "
        "AS cells FROM (SELECT pgsize, pagetype, ncell FROM dbstat WHERE name = ? LIMIT ?)",
        {std::string(btree), static_cast<long long>(kPagesRead)});
    if (!rows || rows->empty()) return std::nullopt;
    const Row& row = (*rows)[0];
    if (row["cells"].is_null() || row.get_int("cells") <= 0) return 0.0;
    return static_cast<double>(row.get_int("bytes")) / static_cast<double>(row.get_int("cells"));
}

}  // namespace

std::optional<StorageCost> query_storage_cost() {
    DatabaseManager& db = get_db();
    std::optional<Row> pages = db.query_one(
        "SELECT (SELECT page_count FROM pragma_page_count) AS pages, "
        "(SELECT freelist_count FROM pragma_freelist_count) AS free_pages, "
        "(SELECT page_size FROM pragma_page_size) AS page_size");
    std::optional<Row> devices = db.query_one(
        "SELECT COUNT(*) AS n FROM devices AS d "
        "LEFT JOIN device_sources AS s ON s.device_id = d.id "
        "WHERE IFNULL(s.method, '模拟') <> '模拟' OR d.status IN ('在线', '告警')");
    if (!pages || !devices) return std::nullopt;
    StorageCost cost;
    cost.used_bytes =
        (pages->get_int("pages") - pages->get_int("free_pages")) * pages->get_int("page_size");
    cost.collected_devices = devices->get_int("n");
    std::optional<Row> dbstat =
        db.query_one("SELECT 1 AS found FROM pragma_module_list WHERE name = 'dbstat'");
    if (!dbstat) return cost;
    EntryCost entries;
    // The table and its two indexes: one entry each per sample.
    for (std::string_view btree :
         {"monitor_data", "idx_monitor_data_device", "idx_monitor_data_device_time"}) {
        std::optional<double> bytes = bytes_per_entry(db, btree);
        if (!bytes) return cost;
        entries.sample += *bytes;
    }
    std::optional<double> minute = bytes_per_entry(db, "rollup_minute");
    std::optional<double> hour = bytes_per_entry(db, "rollup_hour");
    if (!minute || !hour) return cost;
    entries.minute_row = *minute;
    entries.hour_row = *hour;
    cost.entries = entries;
    return cost;
}

std::optional<double> bytes_per_sample(const StorageCost& cost, std::int64_t samples,
                                       double interval) {
    if (samples <= 0) return std::nullopt;
    if (!cost.entries) {
        return static_cast<double>(cost.used_bytes) / static_cast<double>(samples);
    }
    // A device's samples of one minute (hour) share its row; at longer intervals each has its own.
    const double per_minute = interval > 0 ? std::min(1.0, interval / 60.0) : 1.0;
    const double per_hour = interval > 0 ? std::min(1.0, interval / 3600.0) : 1.0;
    return cost.entries->sample + cost.entries->minute_row * per_minute +
           cost.entries->hour_row * per_hour;
}

double growth_per_day_mb(double bytes_per_sample, std::int64_t devices, double interval) {
    if (interval <= 0) return 0.0;
    double samples_per_day = static_cast<double>(devices) * 86400.0 / interval;
    return bytes_per_sample * samples_per_day / (1024.0 * 1024.0);
}

}  // namespace nimbrel::monitor_queries
