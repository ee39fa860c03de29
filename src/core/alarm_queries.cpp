/*
 * Reads one fault record by binding its id to the joined detail query.
 */
#include "core/alarm_queries.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::alarm_queries {

std::optional<Row> get_fault_detail(std::int64_t fault_id) {
    return get_db().query_one(FAULT_DETAIL_SQL, {fault_id});
}

}  // namespace nimbrel::alarm_queries
