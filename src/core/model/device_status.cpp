/*
 * Writes devices.status, for one device or a list, and decides when a device may return to online.
 * Restoring looks for an open fault record and then for a breach held by the patrol, and only if
 * neither exists goes on to the same update the other callers use. Functions given a Transaction
 * join the caller's; those given a DatabaseManager run a single statement.
 */
#include "core/model/device_status.hpp"

#include <string>
#include <utility>

#include "database/db_manager.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

std::function<void()>& restore_probe() {
    static std::function<void()> probe;
    return probe;
}

}  // namespace

std::int64_t mark_device_status(Transaction& tx, std::int64_t device_id, std::string_view status,
                                std::optional<std::string_view> only_from) {
    // The old status is tested inside the UPDATE, so no separate read is needed; a device in
    // another status gives 0 rows.
    if (only_from) {
        return tx.execute(
            "UPDATE devices SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
            {status, local_time::now_text(), device_id, *only_from});
    }
    return tx.execute("UPDATE devices SET status = ?, updated_at = ? WHERE id = ?",
                      {status, local_time::now_text(), device_id});
}

std::int64_t mark_device_status(DatabaseManager& db, std::int64_t device_id,
                                std::string_view status) {
    return db.execute("UPDATE devices SET status = ?, updated_at = ? WHERE id = ?",
                      {status, local_time::now_text(), device_id});
}

std::int64_t mark_devices_status(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                                 std::string_view status) {
    if (device_ids.empty()) return 0;
    std::string marks;
    // Values follow the placeholders: status, time, then ids, so three ids give "?, ?, ?" and five
    // values.
    Params params{status, local_time::now_text()};
    for (std::int64_t id : device_ids) {
        marks += marks.empty() ? "?" : ", ?";
        params.emplace_back(id);
    }
    return db.execute("UPDATE devices SET status = ?, updated_at = ? WHERE id IN (" + marks + ")",
                      params);
}

bool restore_online_if_clear(Transaction& tx, std::int64_t device_id,
                             std::optional<std::string_view> only_from) {
    std::optional<Row> open =
        tx.query_one("SELECT 1 FROM fault_records WHERE device_id = ? AND status = ? LIMIT 1",
                     {device_id, fault_status::OPEN});
    if (const std::function<void()>& probe = restore_probe()) probe();
    if (open) return false;
    // A breach the patrol still holds keeps the device "告警", whatever a heal made of its record.
    if (tx.query_one("SELECT 1 FROM patrol_state WHERE device_id = ? LIMIT 1", {device_id})) {
        return false;
    }
    // False also when the device is missing or only_from does not match, as no row changes then.
    return mark_device_status(tx, device_id, device_status::ONLINE, only_from) > 0;
}

namespace testing {
void set_restore_probe(std::function<void()> probe) {
    restore_probe() = std::move(probe);
}
}  // namespace testing

}  // namespace nimbrel
