/*
 * Reads heal logs and faults through the shared database and writes nothing. The two lists come
 * back as optionals, so an absent list differs from an empty one.
 */
#include "core/heal_queries.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::heal_queries {

std::optional<Rows> recent_heal_logs(int limit) {
    // The left join keeps logs whose device is gone, with a null device_name; the id settles equal
    // times.
    return get_db().try_query(
        "SELECT h.id, h.device_id, h.fault_id, h.heal_action, h.heal_result, h.detail, "
        "h.created_at, d.name AS device_name "
        "FROM heal_logs AS h LEFT JOIN devices AS d ON d.id = h.device_id "
        "ORDER BY h.created_at DESC, h.id DESC LIMIT ?",
        {limit});
}

std::optional<Rows> open_faults() {
    return get_db().try_query(
        "SELECT f.id, f.fault_type, f.fault_desc, d.name AS device_name "
        "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id "
        "WHERE f.status NOT IN ('已处理', '已忽略') "
        "ORDER BY f.created_at DESC, f.id DESC");
}

std::optional<std::string> fault_type_of(std::int64_t fault_id) {
    std::optional<Row> row = get_db().query_one(
        "SELECT fault_type FROM fault_records WHERE id = ?", {static_cast<long long>(fault_id)});
    // No record gives nothing, not an empty type.
    if (!row) return std::nullopt;
    return row->get_text("fault_type");
}

}  // namespace nimbrel::heal_queries
