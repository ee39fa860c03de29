// Retention that runs by itself: once a day (at start-up when a day has passed since the last
// run, then every 24 hours) the samples older than data_retention days, the minute roll-ups
// older than rollup_minute_retention days, the hour roll-ups older than rollup_hour_retention
// days and the operation entries older than log_retention days are purged in small steps
// (core/history/sample_purge.hpp), and one operation entry records the counts. The services
// schedule it (app/services.hpp); this module does the work and keeps the settings and the
// last run's time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/history/sample_purge.hpp"
#include "core/settings/settings.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::retention {

// The keys of the two roll-up settings and of the last run (core/settings/settings.hpp).
inline constexpr std::string_view MINUTE_RETENTION_KEY = settings::MINUTE_RETENTION.key;
inline constexpr std::string_view HOUR_RETENTION_KEY = settings::HOUR_RETENTION.key;
inline constexpr std::string_view LAST_RUN_KEY = settings::LAST_AUTO_PURGE.key;

inline constexpr int DEFAULT_MINUTE_DAYS = static_cast<int>(settings::MINUTE_RETENTION.fallback);
inline constexpr int DEFAULT_HOUR_DAYS = static_cast<int>(settings::HOUR_RETENTION.fallback);
inline constexpr std::int64_t RUN_EVERY_SECONDS = 24 * 3600;

// Days kept of each kind; a missing or unreadable setting (not a whole number ≥ 1) keeps its
// default.
struct Settings {
    int sample_days = static_cast<int>(settings::DATA_RETENTION.fallback);
    int minute_days = DEFAULT_MINUTE_DAYS;
    int hour_days = DEFAULT_HOUR_DAYS;
    int log_days = static_cast<int>(settings::LOG_RETENTION.fallback);
};

Settings read_settings(DatabaseManager& db);

// The current time in UTC epoch seconds.
std::int64_t now_epoch();

// 00:00 UTC of the UTC date `days` days before the date of `now`: what the purges keep from.
std::int64_t cutoff_epoch(std::int64_t now, int days);

// Seconds until the next run is due (0: due now, also when no run was ever recorded or the
// record is unreadable or in the future by more than a day). Any thread.
std::int64_t seconds_until_due(DatabaseManager& db, std::int64_t now);

struct Outcome {
    sample_purge::Outcome samples;
    sample_purge::Outcome minutes;
    sample_purge::Outcome hours;
    sample_purge::Outcome logs;
    bool stopped() const {
        return samples.stopped || minutes.stopped || hours.stopped || logs.stopped;
    }
};

// The four purges with `settings`, their cut-offs counted from `now`, one after the other;
// `should_stop` between steps; `on_progress` gets the share done (0..1) overall. A purge that
// would take more than half of its table (of the rows of the device collected last, for the
// samples and roll-ups; of all entries, for the log) is not run and says so on the console, as
// a clock far ahead makes everything look old: only a manual purge takes that much. Then,
// unless stopped, records `now` as the last run and writes one operation entry ("删除",
// operator "系统") with the counts. Any thread.
Outcome run(const Settings& settings, std::int64_t now, const std::function<bool()>& should_stop,
            const std::function<void(double)>& on_progress);

// The operation entry's text.
std::string log_text(const Settings& settings, const Outcome& outcome);

}  // namespace nimbrel::retention
