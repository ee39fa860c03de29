// Read-only queries over the stored samples that the pages show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel::monitor_queries {

// Every listed device ("在线", "告警", "离线", "维护中") with its status, its collection
// method ("模拟" when it has no settings), the seven metrics and the timestamp of its latest
// sample (the greatest id; nulls when it has none), by device id.
// ?1..?4 are the four statuses; ?5 is the device type, or null for every type. The sub-query
// is one seek in idx_monitor_data_device per device, whose entries end in the rowid; the
// sample is then read by its primary key.
inline constexpr std::string_view LATEST_SAMPLES_SQL = R"(
SELECT d.id, d.name, d.device_type, d.ip_address, d.status,
       IFNULL(s.method, '模拟') AS method,
       m.cpu_temp, m.memory_usage, m.disk_usage, m.network_latency,
       m.power_voltage, m.room_temp, m.room_humidity, m.timestamp
FROM devices AS d
LEFT JOIN device_sources AS s ON s.device_id = d.id
LEFT JOIN monitor_data AS m
       ON m.id = (SELECT MAX(id) FROM monitor_data WHERE device_id = d.id)
WHERE d.status IN (?1, ?2, ?3, ?4)
  AND (?5 IS NULL OR d.device_type = ?5)
ORDER BY d.id)";

// The rows of LATEST_SAMPLES_SQL for a device type ("全部": every type). Nothing when the
// query failed (reported on the console); an empty list when no device is listed. Any thread.
std::optional<Rows> query_latest_samples(std::string_view device_type);

// The timestamp of the device's latest sample ("YYYY-MM-DD HH:MM:SS"); nothing when it has
// none. One seek of monitor_data(device_id, timestamp).
std::optional<std::string> latest_sample_time(std::int64_t device_id);

// What one stored entry takes, in bytes, with its share of the pages it lies in (fill and
// interior pages included): a sample with its two index entries, a minute and an hour roll-up
// row. 0 for a kind of which none is stored yet.
struct EntryCost {
    double sample = 0;
    double minute_row = 0;
    double hour_row = 0;
};

// What the stored samples cost on this database.
struct StorageCost {
    // Through SQLite's dbstat: each b-tree's bytes over its entries, read from its first pages
    // only (at most a few MB, whatever the size of the file).
    std::optional<EntryCost> entries;
    // Without dbstat: the file's pages in use, which then all count as the samples'.
    std::int64_t used_bytes = 0;
    std::int64_t collected_devices = 0;  // devices a collection samples now
};

// The cost of an entry of each kind (or, without dbstat, the pages in use) and the number of
// devices the collection samples (simulated ones "在线" or "告警", every SNMP and 本机 one).
// Nothing when a query failed. Any thread.
std::optional<StorageCost> query_storage_cost();

// Bytes per sample at `interval` seconds per cycle: its row and index entries, and its share of
// a minute and an hour roll-up row (a row per device and minute: one for 60 / interval samples).
// Without dbstat, the pages in use over `samples`. Nothing without samples.
std::optional<double> bytes_per_sample(const StorageCost& cost, std::int64_t samples,
                                       double interval);

// The expected growth per day in MB (2^20 bytes) at `interval` seconds per cycle.
double growth_per_day_mb(double bytes_per_sample, std::int64_t devices, double interval);

}  // namespace nimbrel::monitor_queries
