// Roll-ups of the samples: per device and minute, and per device and hour, the number of
// samples and of each metric its count of values (NULLs not counted), minimum, maximum and sum
// (tables in database/migrations.hpp). Buckets are UTC epoch seconds of the bucket's start, so
// a change of the local clock (daylight saving) never merges or splits one.
//
// Who writes them:
//   - the collection (collection::SampleStore): a cycle adds its samples to an in-memory Accumulator,
//     which holds the minutes of a block of twenty. The first cycle of the next block writes
//     them in its own transaction and advances rollup_state.covered_to. A device's twenty rows
//     then land side by side: writing each minute as it ended touched a table page per device
//     every minute, which made the collection's writes a fifth dearer. The hour's rows are
//     written once, when its last block is (from the minutes kept in memory). Until then
//     rollup_state.hours_from names the first minute whose hour is not written yet; a run that
//     stops mid-hour leaves it set, and the next start recomputes those hours from the minute
//     rows (complete_hours). Readers take the samples not written yet from monitor_data
//     (frontier());
//   - the fill (fill_step): folds in the samples of the rollup_pending ranges, read back from
//     monitor_data: every sample of a file from before the roll-ups, the minutes a stopped or
//     killed collection still held in memory, samples written by anyone else.
// queue_unaccounted() turns every sample above covered_to into a pending range; each sample
// store calls it once, before it holds any sample in memory
// (collection::SampleStore::prepare_rollups), and nothing else may, or a sample held in memory
// would be folded in twice. Writes add to a bucket
// (count and sum added, minimum and maximum combined), so the fill and the collection may add
// to the same bucket in any order.
//
// REQUIRES: while a MonitorEngine collects, it is the only writer of monitor_data (any other
// writer's rows are accounted for at the next start).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/sample.hpp"

namespace nimbrel {
class DatabaseManager;
class Transaction;
}  // namespace nimbrel

namespace nimbrel::rollups {

inline constexpr std::int64_t MINUTE = 60;
inline constexpr std::int64_t HOUR = 3600;
// The collection writes its minutes a block at a time (a whole number of blocks per hour).
inline constexpr std::int64_t WRITE_BLOCK = 20 * MINUTE;

// The start of the bucket of `width` seconds that holds `epoch` (floor, also before 1970).
constexpr std::int64_t bucket_of(std::int64_t epoch, std::int64_t width) {
    std::int64_t q = epoch / width;
    if (epoch % width != 0 && epoch < 0) --q;
    return q * width;
}

// One metric over the samples of a bucket.
struct MetricAggregate {
    std::int64_t n = 0;  // values counted (NULLs not)
    double min = 0.0;    // meaningful when n > 0
    double max = 0.0;
    double sum = 0.0;

    void add(double value);
    void merge(const MetricAggregate& other);
};

// The seven metrics over the samples of a bucket.
struct Aggregate {
    std::int64_t n = 0;  // samples
    std::array<MetricAggregate, METRIC_COUNT> metrics{};

    void add(const MetricValues& values);
    void merge(const Aggregate& other);
};

// A device's bucket: which and what it holds.
struct BucketKey {
    std::int64_t device_id = 0;
    std::int64_t bucket = 0;
    auto operator<=>(const BucketKey&) const = default;
};
using Buckets = std::map<BucketKey, Aggregate>;

// Adds `minutes` (minute buckets) to rollup_minute and the same, grouped by hour, to
// rollup_hour, many rows a statement. Throws (through `tx`) on failure.
void write_minutes(Transaction& tx, const Buckets& minutes);

// The collection's minutes not written yet: those of one block, held compactly. A device has a
// position (the order it first came in within the hour) and each minute of the block one
// Aggregate per position in a vector of its own, so a device-minute costs the Aggregate and
// nothing more (no tree node), and a block's vectors are freed when it has been written. Not
// thread-safe: the sample store guards it.
class Accumulator {
  public:
    // One cycle's samples, taken at `epoch`, inserted as the ids first_id, first_id + 1, ...
    // Runs inside the cycle's transaction: writes the minutes held when `epoch` lies in another
    // block (and their hour, when `epoch` lies in another hour) and then records that every id
    // below first_id is accounted for. Changes nothing in memory (a rolled-back transaction
    // leaves the accumulator as it was): commit() follows. Returns whether it wrote.
    bool write_finished(Transaction& tx, std::int64_t epoch, std::int64_t first_id) const;

    // After the cycle's transaction committed: the minutes written by write_finished are
    // dropped, and the samples join the minute of `epoch`.
    void commit(std::int64_t epoch, const std::vector<Sample>& samples, bool wrote);

    // Writes every minute held and, for their hours, what the hours hold so far (added to what
    // rollup_hour has), and records that every id up to last_id is accounted for, so that a
    // next start has nothing of this run to fold in. Inside `tx`; changes nothing in memory:
    // after the commit, clear() follows. False when nothing was held.
    bool write_held(Transaction& tx, std::int64_t last_id) const;
    // Forgets everything held (after write_held committed) and frees its memory.
    void clear();

    bool empty() const { return minutes_.empty(); }
    // The minutes held, as buckets (tests).
    Buckets held() const;
    // Bytes of memory the accumulator holds for its minutes and hours (tests).
    std::size_t held_bytes() const;

  private:
    struct Minute {
        std::int64_t start = 0;
        std::vector<Aggregate> by_position;  // shorter than devices_ when devices came later
    };
    // The hour of the minutes held, by position: what rollup_hour is to get for each device.
    std::vector<Aggregate> hour_of_held() const;
    // The rows of `minutes` for the positions in device order, then an hour's rows.
    void add_minutes(Transaction& tx) const;
    void add_hours(Transaction& tx, bool with_written) const;
    std::size_t position_of(std::int64_t device_id);

    std::int64_t block_ = 0;         // the block minutes_ lies in
    std::int64_t first_minute_ = 0;  // the earliest and latest minute in minutes_
    std::int64_t last_minute_ = 0;
    std::vector<Minute> minutes_;    // of block_, in the order they came
    std::vector<std::int64_t> devices_;  // device id by position, within block_'s hour
    std::unordered_map<std::int64_t, std::size_t> positions_;  // device id -> position
    // The minutes of block_'s hour written so far, by position.
    std::vector<Aggregate> hour_;
};

// Recomputes from the minute rows the hours a run left unwritten (rollup_state.hours_from up
// to last_minute) and clears hours_from. Inside `tx`; throws on failure. queue_unaccounted
// calls it.
void complete_hours(Transaction& tx);

// Completes the hours an earlier run left open (complete_hours), then queues every sample
// above rollup_state.covered_to as a pending range and moves covered_to to the highest id.
// Inside `tx`; throws on failure.
void queue_unaccounted(Transaction& tx);

// Reads the stored local times ("%Y-%m-%d %H:%M:%S") of samples in the order they were written
// as UTC epoch seconds. A local time that occurs twice (the hour repeated when daylight saving
// ends) is taken as its first occurrence unless that lies more than a minute before the
// previous sample read, i.e. once the clock has been set back. Not thread-safe.
class LocalTimeReader {
  public:
    // Nothing for a text that is not such a time.
    std::optional<std::int64_t> read(std::string_view text);

    // The samples to come follow `epoch` (the context a reader resuming mid-way lacks).
    void follow(std::int64_t epoch) { previous_ = epoch; }
    // The last time read (or followed).
    std::optional<std::int64_t> last() const { return previous_; }

  private:
    // The epochs at which the local hour "YYYY-MM-DD HH" starts: one, or two in the repeated
    // hour (earlier first).
    struct HourStarts {
        std::int64_t first = 0;
        std::optional<std::int64_t> second;
    };
    std::optional<HourStarts> hour_starts(std::string_view hour_text);

    std::map<std::string, HourStarts, std::less<>> hours_;  // a cache; small and bounded
    std::optional<std::int64_t> previous_;
};

// What the fill has left.
struct FillProgress {
    std::int64_t pending = 0;  // ids in the pending ranges (some may be gone: deleted samples)
};

// The fill's state between steps (the reading of local times carries over).
class Fill {
  public:
    // Folds the samples of the lowest pending range's next `ids_per_step` ids into the
    // roll-ups in one transaction, which also shrinks the range. False when nothing is pending
    // (or the step failed: the console says why). `progress` gets what is left. Any thread.
    bool step(DatabaseManager& db, std::int64_t ids_per_step, FillProgress* progress = nullptr);

  private:
    LocalTimeReader reader_;
};

// Where the roll-ups end: samples from `minute` on are not in rollup_minute yet, from `hour`
// on not in rollup_hour (UTC epoch seconds of a bucket's start; nothing: the table holds every
// sample). They are the collection's newest, held in memory, and monitor_data has them.
struct Frontier {
    std::optional<std::int64_t> minute;
    std::optional<std::int64_t> hour;
};

// Nothing on failure (the console says why). Any thread.
std::optional<Frontier> frontier(DatabaseManager& db);

// Ids still to be folded in (0: the roll-ups account for every sample up to covered_to).
// -1 on failure.
std::int64_t pending_ids(DatabaseManager& db);

}  // namespace nimbrel::rollups
