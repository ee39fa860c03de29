#include "core/queries/statistics_queries.hpp"

#include <fmt/format.h>

#include <string>

#include "database/db_manager.hpp"
#include "database/migrations.hpp"

namespace nimbrel::statistics_queries {
namespace {

// A null group (a row without a status, say) is shown as an empty name.
std::vector<GroupCount> groups(std::string_view sql, std::string_view column) {
    std::vector<GroupCount> result;
    for (const Row& row : get_db().query(sql)) {
        result.push_back({row[column].as_text(), row["count"].as_int()});
    }
    return result;
}

// The kept counts of one kind, in the order of the grouped count (null first, then by value).
std::string kept_counts_sql(std::string_view kind, std::string_view order = "") {
    return fmt::format(
        "SELECT value AS name, n AS count FROM row_counts WHERE kind = '{}' AND n > 0 "
        "ORDER BY {}value",
        kind, order);
}

bool counts_kept() {
    return schema_version(get_db()) >= 1;
}

}  // namespace

std::vector<GroupCount> count_devices_by_status() {
    if (counts_kept()) return groups(kept_counts_sql("device_status"), "name");
    return groups(DEVICES_BY_STATUS_SQL, "status");
}

std::vector<GroupCount> count_faults_by_type() {
    if (counts_kept()) return groups(kept_counts_sql("fault_type", "n DESC, "), "name");
    return groups(FAULTS_BY_TYPE_SQL, "fault_type");
}

std::optional<double> average_health_score() {
    std::optional<Row> row = get_db().query_one(AVERAGE_HEALTH_SQL);
    if (!row) return std::nullopt;
    return (*row)["avg_health"].opt_real();
}

std::vector<GroupCount> count_heals_by_result() {
    if (counts_kept()) return groups(kept_counts_sql("heal_result"), "name");
    return groups(HEALS_BY_RESULT_SQL, "heal_result");
}

}  // namespace nimbrel::statistics_queries
