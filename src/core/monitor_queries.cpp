/*
 * Reads the latest sample of each listed device and estimates what stored samples cost.
 * query_storage_cost gathers the bytes in use and the number of collected devices,
 * bytes_per_sample divides those bytes by a sample count, and growth_per_day_mb scales the
 * quotient to a day.
 */
#include "core/monitor_queries.hpp"

#include "config.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::monitor_queries {

std::optional<Rows> query_latest_samples(std::string_view device_type) {
    Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
    // A null type switches the filter off through "?5 IS NULL"; it must follow the four statuses,
    // since the statement binds by position.
    params.push_back(device_type == "全部" ? Value() : Value(device_type));
    return get_db().try_query(LATEST_SAMPLES_SQL, params);
}

std::optional<StorageCost> query_storage_cost(std::int64_t samples) {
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
    // dbstat has to visit every page of the b-trees it sums, so above 200,000 samples the whole
    // file's used pages stand as the figure.
    if (samples > 0 && samples <= 200'000 && dbstat) {
        std::optional<Rows> counted = db.try_query(
            "SELECT SUM(pgsize) AS bytes FROM dbstat WHERE aggregate = 1 AND name IN "
            "('monitor_data', 'idx_monitor_data_device', 'idx_monitor_data_device_time', "
            "'rollup_minute', 'rollup_hour')");
        // SUM is null when no listed b-tree is found; the page figure then stays.
        if (counted && !counted->empty() && !(*counted)[0]["bytes"].is_null()) {
            cost.used_bytes = (*counted)[0].get_int("bytes");
        }
    }
    return cost;
}

std::optional<double> bytes_per_sample(const StorageCost& cost, std::int64_t samples) {
    if (samples <= 0) return std::nullopt;
    return static_cast<double>(cost.used_bytes) / static_cast<double>(samples);
}

double growth_per_day_mb(double bytes_per_sample, std::int64_t devices, double interval) {
    if (interval <= 0) return 0.0;
    // 10 devices at 5 seconds give 172,800 samples a day; at 100 bytes each that is about 16.5 MB.
    double samples_per_day = static_cast<double>(devices) * 86400.0 / interval;
    return bytes_per_sample * samples_per_day / (1024.0 * 1024.0);
}

}  // namespace nimbrel::monitor_queries
