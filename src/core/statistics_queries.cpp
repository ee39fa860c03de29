/*
 * Runs fixed statistics queries on the shared database and turns their rows into name and count
 * pairs, or into one optional average.
 */
#include "core/statistics_queries.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::statistics_queries {
namespace {

// A null group (a row without a status, say) is shown as an empty name.
std::vector<GroupCount> groups(std::string_view sql, std::string_view column) {
    std::vector<GroupCount> result;
    for (const Row& row : get_db().query(sql)) {
        // Queries passed here must name their total `count` and return the grouping column under
        // the name given in `column`.
        result.push_back({row[column].as_text(), row["count"].as_int()});
    }
    return result;
}

}  // namespace

std::vector<GroupCount> count_devices_by_status() {
    return groups(DEVICES_BY_STATUS_SQL, "status");
}

std::vector<GroupCount> count_faults_by_type() {
    return groups(FAULTS_BY_TYPE_SQL, "fault_type");
}

std::optional<double> average_health_score() {
    std::optional<Row> row = get_db().query_one(AVERAGE_HEALTH_SQL);
    if (!row) return std::nullopt;
    // An optional keeps "no average" distinct from an average of 0.
    return (*row)["avg_health"].opt_real();
}

std::vector<GroupCount> count_heals_by_result() {
    return groups(HEALS_BY_RESULT_SQL, "heal_result");
}

}  // namespace nimbrel::statistics_queries
