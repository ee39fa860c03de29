/*
 * Reads fault records with their device's name; the LEFT JOIN keeps a record whose device is gone.
 */
#include "core/queries/fault_queries.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::fault_queries {

// SQLite takes a negative LIMIT as no limit, so `limit` must be zero or more.
std::optional<Rows> recent_faults(int limit) {
    return get_db().try_query(
        "SELECT f.id, d.name AS device_name, f.fault_type, f.fault_level, f.fault_desc, "
        "f.status, f.created_at "
        "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT ?",
        {limit});
}

std::optional<Row> fault_with_device(std::int64_t fault_id) {
    return get_db().query_one(FAULT_DETAIL_SQL, {fault_id});
}

}  // namespace nimbrel::fault_queries
