// Setting how many devices are collected at once: the device page's "⚙ 批量设置采集".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sources/source_settings.hpp"

namespace nimbrel::sources {

// What the bulk set changes; a device's port, timeout and retries stay as they were (the
// defaults for a device that had no settings).
struct BulkSource {
    Method method = Method::snmp;
    std::string credential_name;  // empty: none (模拟, 本机)
    std::string profile = "自动";
};

// Applies `change` to every device of `device_ids` in one transaction and writes one "修改"
// entry to the operation log naming their count. The number of devices set; 0 when the list is
// empty or the write failed (then nothing changed).
std::int64_t set_sources(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                         const BulkSource& change);

}  // namespace nimbrel::sources
