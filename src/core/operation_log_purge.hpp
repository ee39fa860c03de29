// The log page's purge of old operation entries, which must tell a failure from "nothing to
// delete" (OperationLogger::clear_operation_logs answers 0 for both).
#pragma once

#include <cstdint>
#include <optional>

namespace nimbrel::operation_log_purge {

// Deletes the entries dated before SQLite's current UTC date minus `before_days` days, writes
// the cleaning message to the system log as clear_operation_logs does, and returns how many
// went; nothing when the delete failed. Any thread.
std::optional<std::int64_t> clear_old_entries(int before_days);

}  // namespace nimbrel::operation_log_purge
