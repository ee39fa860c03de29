/*
 * Fills monitor_data with a repeatable made-up history and builds the roll-ups from it. The values
 * combine a daily sine wave, a weekly one and seeded noise, and times are stored as local time
 * text. The samples go in as one transaction, and the roll-up fill starts only after it has ended.
 */
#include "support/trend_history.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "core/history/rollups.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::testing {
namespace {

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
}

// Rounds in hundredths: 52.346 becomes 5234.6, then 5235, and gives 52.35.
double two_decimals(double value) {
    return std::round(value * 100) / 100;
}

}  // namespace

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               local_time::Clock::now().time_since_epoch())
        .count();
}

std::int64_t write_history(std::int64_t device_id, const HistoryShape& shape) {
    std::mt19937 rng(shape.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::int64_t written = 0;
    get_db().transaction([&](Transaction& tx) {
        // `to` is excluded: 0 to 180 at step 60 gives samples at 0, 60 and 120. The step must be
        // positive, or the loop would not end.
        for (std::int64_t t = shape.from; t < shape.to; t += shape.step) {
            bool out = false;
            for (const auto& [begin, end] : shape.outages) out = out || (t >= begin && t < end);
            if (out) continue;
            // The day's load: high in the afternoon, low before dawn.
            double day = std::sin(2 * std::numbers::pi * static_cast<double>(t % 86400 - 21600) / 86400);
            // `day` runs from -1 at 00:00 UTC to 1 at 12:00 UTC, where 43200 - 21600 is a quarter
            // of the day's cycle.
            double week = std::sin(2 * std::numbers::pi * static_cast<double>(t % 604800) / 604800);
            // Braced arguments are evaluated left to right, so the noise is drawn in a fixed order
            // and the same shape gives the same values again.
            tx.execute(
                "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
                "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {static_cast<long long>(device_id), two_decimals(52 + 12 * day + 3 * noise(rng)),
                 two_decimals(58 + 14 * day + 5 * week + 2 * noise(rng)),
                 two_decimals(61 + 6 * week + 0.3 * noise(rng)),
                 two_decimals(std::max(1.0, 18 + 9 * day + 6 * std::abs(noise(rng)))),
                 two_decimals(221 + 3 * noise(rng)), two_decimals(23 + 1.5 * day + 0.4 * noise(rng)),
                 two_decimals(48 - 6 * day + 1.5 * noise(rng)), local_text(t)});
            ++written;
        }
    });
    console::Capture quiet;
    MonitorEngine engine(5.0);
    engine.prepare_rollups();
    rollups::Fill fill;
    // Repeats until step() returns false, so the fill is done before the caller gets the count.
    while (fill.step(get_db(), 20000)) {
    }
    return written;
}

void insert_fault_at(std::int64_t device_id, std::int64_t epoch, const std::string& level,
                     const std::string& type, const std::string& desc) {
    get_db().execute(
        "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, status, "
        "created_at) VALUES (?, ?, ?, ?, '未处理', ?)",
        {static_cast<long long>(device_id), type, level, desc, local_text(epoch)});
}

}  // namespace nimbrel::testing
