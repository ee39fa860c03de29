/*
 * Deletes operation log entries by age and writes the outcome to the system log.
 */
#include "core/operation_log_purge.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::operation_log_purge {

std::optional<std::int64_t> clear_old_entries(int before_days) {
    // 30 binds "-30 days"; entries dated on the cutoff day itself stay.
    std::int64_t deleted =
        get_db().execute("DELETE FROM operation_logs WHERE DATE(created_at) < DATE('now', ?)",
                         {fmt::format("-{} days", before_days)});
    // A negative count means failure; 0 is a success that found nothing old enough.
    if (deleted < 0) {
        get_logger().log_system("error", "清理操作日志失败: 删除未能执行");
        return std::nullopt;
    }
    get_logger().log_system(
        "info", fmt::format("已清理 {} 条超过 {} 天的操作日志", deleted, before_days));
    return deleted;
}

}  // namespace nimbrel::operation_log_purge
