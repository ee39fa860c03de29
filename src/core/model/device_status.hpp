// The words stored in devices.status and fault_records.status, and the one writer of
// devices.status. Every status change of a device in the core goes through these functions, so
// the rule that brings a device back to "在线" is written once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace nimbrel {

class DatabaseManager;
class Transaction;

// devices.status, in the order of DEVICE_STATUS_LIST.
namespace device_status {
inline constexpr std::string_view ONLINE = "在线";
inline constexpr std::string_view OFFLINE = "离线";
inline constexpr std::string_view ALARM = "告警";
inline constexpr std::string_view MAINTENANCE = "维护中";
static_assert(DEVICE_STATUS_LIST[0] == ONLINE && DEVICE_STATUS_LIST[1] == OFFLINE &&
              DEVICE_STATUS_LIST[2] == ALARM && DEVICE_STATUS_LIST[3] == MAINTENANCE);
}  // namespace device_status

// fault_records.status. OPEN and PROCESSING are pending; HANDLED and IGNORED are closed.
namespace fault_status {
inline constexpr std::string_view OPEN = "未处理";
inline constexpr std::string_view PROCESSING = "处理中";  // a heal failed; still pending
inline constexpr std::string_view HANDLED = "已处理";
inline constexpr std::string_view IGNORED = "已忽略";

constexpr bool is_closed(std::string_view status) {
    return status == HANDLED || status == IGNORED;
}
}  // namespace fault_status

// Sets the device's status (updated_at now); when `only_from` is given, only a device in that
// status changes. Rows changed. A failed statement throws (the transaction rolls back).
std::int64_t mark_device_status(Transaction& tx, std::int64_t device_id, std::string_view status,
                                std::optional<std::string_view> only_from = std::nullopt);

// The same as one statement of its own, for a change that depends on no look-up. Rows changed,
// -1 on failure (the database manager has printed it).
std::int64_t mark_device_status(DatabaseManager& db, std::int64_t device_id,
                                std::string_view status);

// Every device of `device_ids` to `status` in one statement (the operator's batch change).
// Rows changed, -1 on failure.
std::int64_t mark_devices_status(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                                 std::string_view status);

// Back to "在线" (updated_at now) when the device has no "未处理" fault record left and the
// patrol holds no breach of it (patrol_state); "处理中" records hold nothing back. When `only_from` is given, only a device in that status changes (the
// patrol lifts only its own "告警"); otherwise whatever the status was (a successful heal).
// The look-up and the write run in `tx`, so no record lands between them. True when the device
// changed. A failed statement throws.
bool restore_online_if_clear(Transaction& tx, std::int64_t device_id,
                             std::optional<std::string_view> only_from = std::nullopt);

namespace testing {
// Tests only: runs inside restore_online_if_clear between its look-up and its write (another
// writer trying to slip in there). Set while no other thread restores; empty to remove.
void set_restore_probe(std::function<void()> probe);
}  // namespace testing

}  // namespace nimbrel
