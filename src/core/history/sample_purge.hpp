// The purges of old samples and of old operation-log entries in small steps, so that they never
// hold the shared connection (and with it the collection thread and the window) for long: each
// step deletes the old rows of one range of ids in a transaction of its own, in the
// collection's pauses (core/collection/idle.hpp), and the caller can stop between steps (also
// while a step waits for a pause).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::sample_purge {

// How one purge advances.
struct Options {
    // At most this many rows per transaction. Each step rewrites about two index pages per
    // device whatever its size, so larger steps finish sooner but hold the connection longer:
    // on 5,000,000 samples of 1,000 devices, 10,000 gave steps of 38 ms (median) and a 24 s
    // purge, 40,000 steps of 68 ms and 12 s (bench/bench_log_settings.cpp).
    std::int64_t ids_per_step = 10'000;
    int pause_ms = 2;  // between steps, so that waiting threads get the lock
    // The UTC epoch seconds "today" is the date of; the clock when empty.
    std::optional<std::int64_t> now = std::nullopt;
};

struct Progress {
    std::int64_t deleted = 0;  // rows deleted so far
    double fraction = 0.0;     // share of the id range done, 0..1
};

struct Outcome {
    std::int64_t deleted = 0;  // rows actually deleted, also when stopped or failed
    bool stopped = false;      // `should_stop` answered true before the end
    bool failed = false;       // a step failed (the database manager printed why)
    bool held = false;         // not started: more than half of the table was due (retention)
};

// The statement that reads the first and last id of `table` (tests check that it seeks rather
// than scans: it runs under the shared connection's lock).
std::string id_range_statement(std::string_view table);

// Deletes the monitor_data rows whose calendar date of `timestamp` is earlier than the UTC
// date `days` days before today (the date is fixed when the purge starts), scanning the ids
// that exist at the start in ranges of `ids_per_step`. `should_stop` is asked before each
// step; `on_progress` is called after each. Prints the outcome on the console like
// MonitorEngine::clear_old_data. Any thread; the connection is shared as usual.
Outcome purge_old_samples(int days, const std::function<bool()>& should_stop,
                          const std::function<void(const Progress&)>& on_progress,
                          const Options& options = {});

// Deletes the operation_logs entries whose `created_at` date is earlier than the UTC date
// `days` days before today (the cut-off of OperationLogger::clear_operation_logs, fixed when
// the purge starts), in the same steps. Writes the logger's cleaning message (or its failure)
// to the system log. Any thread.
Outcome purge_old_operation_logs(int days, const std::function<bool()>& should_stop,
                                 const std::function<void(const Progress&)>& on_progress,
                                 const Options& options = {});

// Deletes the rows of a roll-up table ("rollup_minute" or "rollup_hour") whose bucket starts
// before 00:00 UTC of the UTC date `days` days before today (fixed when the purge starts),
// device by device, each step at most `buckets_per_step` buckets of one device. Prints
// nothing on success; the failure line on failure. Any thread.
Outcome purge_old_rollups(std::string_view table, int days,
                          const std::function<bool()>& should_stop,
                          const std::function<void(const Progress&)>& on_progress,
                          std::int64_t buckets_per_step = 5'000, int pause_ms = 2,
                          std::optional<std::int64_t> now = std::nullopt);

}  // namespace nimbrel::sample_purge
