// A device's history for the trend window's tests and screenshots: samples at a steady step
// with outages left out, values that wander through the day like a real machine room, the
// roll-ups filled from them as the fill does at start-up, and fault records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::testing {

struct HistoryShape {
    std::int64_t from = 0;  // UTC epoch seconds
    std::int64_t to = 0;
    std::int64_t step = 60;
    std::vector<std::pair<std::int64_t, std::int64_t>> outages;  // [begin, end): no samples
    unsigned seed = 7;
};

// Writes the samples of `device_id` (in one transaction), then folds them into the roll-ups.
// Returns how many samples were written. REQUIRES: no monitor engine collects meanwhile.
std::int64_t write_history(std::int64_t device_id, const HistoryShape& shape);

// A fault record of `device_id` created at `epoch` (local time text).
void insert_fault_at(std::int64_t device_id, std::int64_t epoch, const std::string& level,
                     const std::string& type, const std::string& desc);

// Now, UTC epoch seconds.
std::int64_t now_epoch();

}  // namespace nimbrel::testing
