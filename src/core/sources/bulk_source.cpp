/*
 * Upserts one method, credential name and profile for each listed device inside a single
 * transaction, then logs the outcome once the commit has succeeded.
 */
#include "core/sources/bulk_source.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::sources {

std::int64_t set_sources(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                         const BulkSource& change) {
    if (device_ids.empty()) return 0;
    std::int64_t set = 0;
    bool committed = db.transaction([&](Transaction& tx) {
        for (std::int64_t id : device_ids) {
            // Selecting from devices makes an unknown id yield no row, so it is neither written
            // nor counted. An empty credential name is stored as a default Value rather than as
            // empty text.
            set += tx.execute(
                "INSERT INTO device_sources (device_id, method, credential_name, profile, "
                "updated_at) SELECT id, ?, ?, ?, CURRENT_TIMESTAMP FROM devices WHERE id = ? "
                "ON CONFLICT(device_id) DO UPDATE SET method = excluded.method, "
                "credential_name = excluded.credential_name, profile = excluded.profile, "
                "updated_at = excluded.updated_at",
                {std::string(method_name(change.method)),
                 change.credential_name.empty() ? Value() : Value(change.credential_name),
                 change.profile, id});
        }
    });
    // The lambda raises `set` before the commit is known, so after a failed transaction its count
    // must be dropped. Zero with a commit means no id matched, and nothing is logged.
    if (!committed || set == 0) return 0;
    get_logger().log_operation(
        "修改",
        fmt::format("批量设置采集：{} 台设备，采集方式 {}，凭据 {}，指标模板 {}", set,
                    method_name(change.method),
                    change.credential_name.empty() ? "无" : change.credential_name, change.profile),
        "管理员");
    return set;
}

}  // namespace nimbrel::sources
