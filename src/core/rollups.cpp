/*
 * Condenses samples into per-device minute and hour rows holding counts, minima, maxima and sums.
 * New samples gather in an Accumulator until their minute is over; older ones are read back from
 * monitor_data by Fill, range by range, with LocalTimeReader turning their local timestamps into
 * epochs. Both paths end in write_minutes, which adds to rows already there, so a sample must pass
 * through it exactly once. rollup_state.covered_to and the ranges in rollup_pending keep that
 * account, and they change in the same transaction as the rows they describe.
 */
#include "core/rollups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "database/db_manager.hpp"
#include "database/migrations.hpp"

namespace nimbrel::rollups {
namespace {

// INSERT of one bucket into `table` that adds to a bucket already there. min() and max() of
// SQLite give NULL when either side is NULL: COALESCE keeps the side that has a value.
std::string upsert_statement(std::string_view table) {
    // The column order here is the parameter order of bucket_params: three key and count columns,
    // then n, min, max and sum for each metric in SAMPLE_METRICS order. A change to one needs the
    // same change in the other.
    std::string columns = "device_id, bucket, n";
    std::string marks = "?, ?, ?";
    std::string updates = "n = n + excluded.n";
    for (std::string_view m : SAMPLE_METRICS) {
        columns += fmt::format(", {0}_n, {0}_min, {0}_max, {0}_sum", m);
        marks += ", ?, ?, ?, ?";
        updates += fmt::format(
            ", {0}_n = {0}_n + excluded.{0}_n"
            ", {0}_min = COALESCE(min({0}_min, excluded.{0}_min), {0}_min, excluded.{0}_min)"
            ", {0}_max = COALESCE(max({0}_max, excluded.{0}_max), {0}_max, excluded.{0}_max)"
            ", {0}_sum = {0}_sum + excluded.{0}_sum",
            m);
    }
    return fmt::format(
        "INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (device_id, bucket) DO UPDATE "
        "SET {}",
        table, columns, marks, updates);
}

const std::string& minute_upsert() {
    // Built on the first call and shared afterwards; the initialization of a local static is
    // thread-safe.
    static const std::string sql = upsert_statement(ROLLUP_TABLES[0]);
    return sql;
}

const std::string& hour_upsert() {
    static const std::string sql = upsert_statement(ROLLUP_TABLES[1]);
    return sql;
}

Params bucket_params(const BucketKey& key, const Aggregate& a) {
    Params params;
    params.reserve(3 + 4 * a.metrics.size());
    params.emplace_back(static_cast<long long>(key.device_id));
    params.emplace_back(static_cast<long long>(key.bucket));
    params.emplace_back(static_cast<long long>(a.n));
    for (const MetricAggregate& m : a.metrics) {
        params.emplace_back(static_cast<long long>(m.n));
        // A metric without values stores NULL for min and max, so that the upsert's COALESCE keeps
        // the other side instead of taking a meaningless 0 for a measurement.
        params.push_back(m.n > 0 ? Value(m.min) : Value());
        params.push_back(m.n > 0 ? Value(m.max) : Value());
        params.emplace_back(m.sum);
    }
    return params;
}

// Two digits at `at` of `text`, or -1.
int two_digits(std::string_view text, std::size_t at) {
    // The caller makes sure that at + 1 lies within the text; there is no bounds check here.
    char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

constexpr std::string_view kSelectSamples =
    "SELECT id, device_id, cpu_temp, memory_usage, disk_usage, network_latency, power_voltage, "
    "room_temp, room_humidity, timestamp FROM monitor_data WHERE id BETWEEN ? AND ? ORDER BY id";

}  // namespace

// ---- Aggregates --------------------------------------------------------------------------

void MetricAggregate::add(double value) {
    // The first value sets both bounds, so what they held before does not matter.
    if (n == 0) {
        min = max = value;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
    sum += value;
    ++n;
}

void MetricAggregate::merge(const MetricAggregate& other) {
    // An empty side has no valid min or max, so it must neither be compared nor copied over this
    // one.
    if (other.n == 0) return;
    if (n == 0) {
        *this = other;
        return;
    }
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    sum += other.sum;
    n += other.n;
}

void Aggregate::add(const std::array<std::optional<double>, 7>& values) {
    // The aggregate's n counts samples and each metric's n counts its values: a sample with three
    // values missing adds 1 here and nothing to those three metrics. An average has to divide by
    // the metric's own n.
    ++n;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) metrics[i].add(*values[i]);
    }
}

void Aggregate::merge(const Aggregate& other) {
    n += other.n;
    for (std::size_t i = 0; i < metrics.size(); ++i) metrics[i].merge(other.metrics[i]);
}

void write_minutes(Transaction& tx, const Buckets& minutes) {
    // The hours are summed from the same minutes and written in the same transaction, so both
    // tables take in the same samples. Minute buckets 7200 and 7260, for instance, merge into hour
    // bucket 7200, which is then written once instead of twice.
    Buckets hours;
    for (const auto& [key, aggregate] : minutes) {
        tx.execute(minute_upsert(), bucket_params(key, aggregate));
        hours[{key.device_id, bucket_of(key.bucket, HOUR)}].merge(aggregate);
    }
    for (const auto& [key, aggregate] : hours)
        tx.execute(hour_upsert(), bucket_params(key, aggregate));
}

// ---- Accumulator -------------------------------------------------------------------------

bool Accumulator::write_finished(Transaction& tx, std::int64_t epoch, std::int64_t first_id) const {
    // Any other minute ends the open one, an earlier one too: after the clock is set back the
    // buckets are written early, and a later write to the same minute adds to the row.
    if (open_.empty() || bucket_of(epoch, MINUTE) == open_minute_) return false;
    write_minutes(tx, open_);
    // Every sample written before this cycle's is now in the tables.
    tx.execute(
        "UPDATE rollup_state SET covered_to = max(covered_to, ?1), "
        "last_minute = max(IFNULL(last_minute, ?2), ?2) WHERE id = 1",
        {static_cast<long long>(first_id - 1), static_cast<long long>(open_minute_)});
    // open_ still holds the written buckets, because the transaction can yet be rolled back. The
    // caller hands this result to commit once the transaction has succeeded; clearing here would
    // lose the minute on a rollback.
    return true;
}

void Accumulator::commit(std::int64_t epoch, const std::vector<Sample>& samples, bool wrote) {
    // Without a write the samples join the minute that is already open. After one, the buckets
    // must go first, or the next write would add them to the tables a second time.
    if (wrote) open_.clear();
    open_minute_ = bucket_of(epoch, MINUTE);
    for (const Sample& sample : samples) {
        open_[{sample.device_id, open_minute_}].add(sample.values);
    }
}

// Queues the samples that were stored but never rolled up, such as those of a minute still open
// when the program ended. With covered_to = 100 and a highest id of 130 it queues 101 to 130 and
// moves covered_to to 130, so a second call finds nothing to do.
void queue_unaccounted(Transaction& tx) {
    std::optional<Row> row = tx.query_one(
        "SELECT (SELECT covered_to FROM rollup_state WHERE id = 1) AS covered, "
        "(SELECT MAX(id) FROM monitor_data) AS last");
    if (!row) return;
    std::optional<std::int64_t> covered = (*row)["covered"].opt_int();
    std::optional<std::int64_t> last = (*row)["last"].opt_int();
    // An empty monitor_data gives a null MAX(id), which leaves nothing to queue.
    if (!covered || !last || *last <= *covered) return;
    // The samples follow the last minute the collection wrote.
    tx.execute(
        "INSERT OR REPLACE INTO rollup_pending (first_id, last_id, after_epoch) "
        "VALUES (?, ?, (SELECT last_minute FROM rollup_state WHERE id = 1))",
        {static_cast<long long>(*covered + 1), static_cast<long long>(*last)});
    tx.execute("UPDATE rollup_state SET covered_to = ? WHERE id = 1",
               {static_cast<long long>(*last)});
}

// ---- Local times -------------------------------------------------------------------------

std::optional<LocalTimeReader::HourStarts> LocalTimeReader::hour_starts(
    std::string_view hour_text) {
    // Only hours that were read successfully are in the cache. The text must hold at least the 13
    // characters of "YYYY-MM-DD HH", which read ensures before it calls.
    if (auto found = hours_.find(hour_text); found != hours_.end()) return found->second;
    // "YYYY-MM-DD HH"
    if (hour_text[4] != '-' || hour_text[7] != '-' || hour_text[10] != ' ') return std::nullopt;
    int y1 = two_digits(hour_text, 0), y2 = two_digits(hour_text, 2);
    int month = two_digits(hour_text, 5), day = two_digits(hour_text, 8);
    int hour = two_digits(hour_text, 11);
    if (y1 < 0 || y2 < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23) {
        return std::nullopt;
    }
    // The local hour starts at an epoch whose local time has exactly these fields; asked once
    // as daylight-saving time and once as standard time, it has one such epoch or two.
    std::vector<std::int64_t> starts;
    for (int dst : {1, 0}) {
        // mktime rewrites the fields it is given, so each attempt starts from fresh ones.
        std::tm fields{};
        fields.tm_year = y1 * 100 + y2 - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_isdst = dst;
        std::time_t t = std::mktime(&fields);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (localtime_r(&t, &back) == nullptr) continue;
        // mktime shifts times that do not exist instead of refusing them, so the result counts
        // only if it converts back to the same hour. This drops the 30th of February and the wrong
        // daylight-saving guess.
        if (back.tm_year == y1 * 100 + y2 - 1900 && back.tm_mon == month - 1 &&
            back.tm_mday == day && back.tm_hour == hour && back.tm_min == 0) {
            starts.push_back(static_cast<std::int64_t>(t));
        }
    }
    // Sorted so that the first occurrence comes first; when both attempts give the same epoch, one
    // remains. An hour 02 repeated by a one-hour change yields two starts 3600 seconds apart.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    if (starts.empty()) {
        // An hour the clock skipped (or a day that does not exist): the C library's reading.
        std::tm fields{};
        fields.tm_year = y1 * 100 + y2 - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        // -1 lets the C library decide whether daylight-saving time applies.
        fields.tm_isdst = -1;
        std::time_t t = std::mktime(&fields);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        starts.push_back(static_cast<std::int64_t>(t));
    }
    HourStarts result{starts.front(),
                      starts.size() > 1 ? std::optional<std::int64_t>(starts[1]) : std::nullopt};
    // Emptying the whole cache bounds its memory; an hour needed again is simply worked out again.
    if (hours_.size() > 4096) hours_.clear();
    hours_.emplace(std::string(hour_text), result);
    return result;
}

std::optional<std::int64_t> LocalTimeReader::read(std::string_view text) {
    if (text.size() != 19 || text[13] != ':' || text[16] != ':') return std::nullopt;
    int minute = two_digits(text, 14), second = two_digits(text, 17);
    // Second 60 is accepted for a leap second and lands on the start of the next minute.
    if (minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    std::optional<HourStarts> starts = hour_starts(text.substr(0, 13));
    if (!starts) return std::nullopt;
    // The costly conversion is done per hour, and minutes and seconds are added to it: samples of
    // the same hour share one cache entry.
    std::int64_t offset = minute * 60 + second;
    std::int64_t epoch = starts->first + offset;
    // The repeated hour: its second occurrence once the samples have gone past the first.
    if (starts->second && previous_ && epoch < *previous_ - MINUTE) {
        epoch = *starts->second + offset;
    }
    previous_ = epoch;
    return epoch;
}

// ---- Fill --------------------------------------------------------------------------------

bool Fill::step(DatabaseManager& db, std::int64_t ids_per_step, FillProgress* progress) {
    // Handles one slice of the lowest pending range. Adding its samples and shortening the range
    // share a transaction: were they separate, a failure between them would count samples twice or
    // drop them.
    bool more = false;
    bool done = db.transaction([&](Transaction& tx) {
        std::optional<Row> range = tx.query_one(
            "SELECT first_id, last_id, after_epoch FROM rollup_pending ORDER BY first_id LIMIT 1");
        if (!range) return;
        more = true;
        const std::int64_t first = range->get_int("first_id");
        const std::int64_t last = range->get_int("last_id");
        // A step size of 0 or less still advances by one id. A range of 1 to 2500 with a step of
        // 1000 reads 1 to 1000 and leaves 1001 to 2500 queued.
        const std::int64_t high =
            std::min(last, first + std::max<std::int64_t>(ids_per_step, 1) - 1);
        if (std::optional<std::int64_t> after = (*range)["after_epoch"].opt_int()) {
            reader_.follow(*after);
        }
        Buckets minutes;
        for (const Row& row : tx.query(
                 kSelectSamples, {static_cast<long long>(first), static_cast<long long>(high)})) {
            std::optional<std::int64_t> device = row["device_id"].opt_int();
            const Value& stamp = row["timestamp"];
            // A row without a device or a readable time is left out, yet its id counts as done, so
            // it cannot hold up the fill.
            if (!device || !stamp.is_text()) continue;
            std::optional<std::int64_t> epoch = reader_.read(stamp.as_text());
            if (!epoch) continue;
            std::array<std::optional<double>, 7> values;
            for (std::size_t i = 0; i < SAMPLE_METRICS.size(); ++i) {
                values[i] = row[SAMPLE_METRICS[i]].opt_real();
            }
            minutes[{*device, bucket_of(*epoch, MINUTE)}].add(values);
        }
        write_minutes(tx, minutes);
        tx.execute("DELETE FROM rollup_pending WHERE first_id = ?",
                   {static_cast<long long>(first)});
        if (high < last) {
            // Where this step's reading ended, for a fill that resumes in another run.
            std::optional<std::int64_t> after = reader_.last();
            tx.execute("INSERT INTO rollup_pending (first_id, last_id, after_epoch) VALUES (?, ?, ?)",
                       {static_cast<long long>(high + 1), static_cast<long long>(last),
                        after ? Value(static_cast<long long>(*after)) : (*range)["after_epoch"]});
        }
        if (progress) {
            std::optional<Row> left = tx.query_one(
                "SELECT IFNULL(SUM(last_id - first_id + 1), 0) AS n FROM rollup_pending");
            progress->pending = left ? left->get_int("n") : 0;
        }
    });
    // False when nothing was pending and also when the transaction failed; pending_ids tells the
    // two apart.
    return done && more;
}

std::int64_t pending_ids(DatabaseManager& db) {
    std::optional<Row> row =
        db.query_one("SELECT IFNULL(SUM(last_id - first_id + 1), 0) AS n FROM rollup_pending");
    // The sum yields a row even for an empty table, so no row means that the read failed: -1, as
    // against 0 for nothing pending. The figure counts ids, including those whose rows are gone.
    return row ? row->get_int("n") : -1;
}

}  // namespace nimbrel::rollups
