/*
 * Reads heal log entries and fault records for display, joined to device names where the device
 * still exists. open_faults works in two stages: it first walks the distinct status values to find
 * the open ones, then runs the statement that open_faults_sql builds for that many statuses. A
 * failure at either stage gives nothing, which callers can tell from an empty list.
 */
#include "core/queries/heal_queries.hpp"

#include <vector>

#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::heal_queries {

const std::string_view RECENT_HEAL_LOGS_SQL =
    "SELECT h.id, h.device_id, h.fault_id, h.heal_action, h.heal_result, h.detail, "
    "h.created_at, d.name AS device_name "
    "FROM heal_logs AS h LEFT JOIN devices AS d ON d.id = h.device_id "
    "ORDER BY h.created_at DESC, h.id DESC LIMIT ?";

std::optional<Rows> recent_heal_logs(int limit) {
    return get_db().try_query(RECENT_HEAL_LOGS_SQL, {limit});
}

// SQLite allows ORDER BY and LIMIT only after the last part of a UNION ALL, so each part is
// wrapped in a sub-select to keep its own. `statuses` must be at least 1: with 0 only the ORDER BY
// tail would remain, which is no statement.
std::string open_faults_sql(std::size_t statuses) {
    std::string sql;
    for (std::size_t i = 0; i < statuses; ++i) {
        if (!sql.empty()) sql += " UNION ALL ";
        sql +=
            "SELECT * FROM (SELECT f.id, f.fault_type, f.fault_desc, f.created_at, "
            "d.name AS device_name "
            "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id "
            "WHERE f.status = ? ORDER BY f.created_at DESC, f.id DESC LIMIT ?)";
    }
    return sql + " ORDER BY created_at DESC, id DESC LIMIT ?";
}

std::optional<OpenFaults> open_faults(std::size_t limit) {
    // One "status NOT IN (...) ORDER BY created_at" over the whole table sorts every open
    // record (100,000 of 200,000 measured: about half a second). Per status value the status
    // index hands the records out newest first, so each open status gives its newest
    // `limit` + 1 and one small sort merges them.
    DatabaseManager& db = get_db();
    std::vector<std::string> statuses;
    std::optional<Rows> first = db.try_query("SELECT MIN(status) AS s FROM fault_records");
    if (!first) return std::nullopt;
    Value current = first->empty() ? Value() : (*first)[0]["s"];
    // Each round asks for the smallest status above the current one, so every distinct value comes
    // up once. MIN over no rows is null, which ends the walk.
    while (!current.is_null()) {
        std::string status = current.as_text();
        // Closed statuses are left out of the list but still serve as the step to the next value.
        if (!fault_status::is_closed(status)) statuses.push_back(status);
        std::optional<Rows> next =
            db.try_query("SELECT MIN(status) AS s FROM fault_records WHERE status > ?", {status});
        if (!next) return std::nullopt;
        current = next->empty() ? Value() : (*next)[0]["s"];
    }
    OpenFaults out;
    if (statuses.empty()) return out;

    // The one extra row shows whether older records exist. With limit 50 and two open statuses the
    // bindings are status, 51, status, 51, 51.
    const long long take = static_cast<long long>(limit) + 1;
    Params params;
    for (const std::string& status : statuses) {
        params.push_back(status);
        params.push_back(take);
    }
    params.push_back(take);
    std::optional<Rows> rows = db.try_query(open_faults_sql(statuses.size()), params);
    if (!rows) return std::nullopt;
    out.rows = std::move(*rows);
    // The extra row only sets `more`; it is cut off again, so callers never get more than `limit`
    // rows.
    if (out.rows.size() > limit) {
        out.more = true;
        out.rows.resize(limit);
    }
    return out;
}

std::optional<Rows> fault_choice(std::int64_t fault_id) {
    return get_db().try_query(
        "SELECT f.id, f.fault_type, f.status, d.name AS device_name "
        "FROM fault_records AS f LEFT JOIN devices AS d ON d.id = f.device_id WHERE f.id = ?",
        {static_cast<long long>(fault_id)});
}

std::optional<std::string> fault_type_of(std::int64_t fault_id) {
    std::optional<Row> row = get_db().query_one(
        "SELECT fault_type FROM fault_records WHERE id = ?", {static_cast<long long>(fault_id)});
    if (!row) return std::nullopt;
    return row->get_text("fault_type");
}

}  // namespace nimbrel::heal_queries
