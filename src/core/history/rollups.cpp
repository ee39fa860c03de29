#include "core/history/rollups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "database/migrations.hpp"

namespace nimbrel::rollups {
namespace {

// INSERT of `rows` buckets into `table` that adds to a bucket already there. min() and max()
// of SQLite give NULL when either side is NULL: COALESCE keeps the side that has a value.
std::string upsert_statement(std::string_view table, std::size_t rows) {
    std::string columns = "device_id, bucket, n";
    std::string marks = "?, ?, ?";
    std::string updates = "n = n + excluded.n";
    for (std::string_view m : METRIC_COLUMNS) {
        columns += fmt::format(", {0}_n, {0}_min, {0}_max, {0}_sum", m);
        marks += ", ?, ?, ?, ?";
        updates += fmt::format(
            ", {0}_n = {0}_n + excluded.{0}_n"
            ", {0}_min = COALESCE(min({0}_min, excluded.{0}_min), {0}_min, excluded.{0}_min)"
            ", {0}_max = COALESCE(max({0}_max, excluded.{0}_max), {0}_max, excluded.{0}_max)"
            ", {0}_sum = {0}_sum + excluded.{0}_sum",
            m);
    }
    std::string values;
    for (std::size_t r = 0; r < rows; ++r) values += fmt::format("{}({})", r ? ", " : "", marks);
    return fmt::format(
        "INSERT INTO {} ({}) VALUES {} ON CONFLICT (device_id, bucket) DO UPDATE SET {}", table,
        columns, values, updates);
}

// The hour rows from hour `from` to hour `to` (bucket starts) recomputed from the minute
// rows, replacing what rollup_hour held for them. The devices are found one seek each, so
// that each device's minutes are one range of the table, not a scan of it.
std::string rederive_hours_statement() {
    std::string columns = "device_id, bucket, n";
    std::string sums = "SUM(m.n)";
    for (std::string_view m : METRIC_COLUMNS) {
        columns += fmt::format(", {0}_n, {0}_min, {0}_max, {0}_sum", m);
        sums += fmt::format(", SUM(m.{0}_n), MIN(m.{0}_min), MAX(m.{0}_max), SUM(m.{0}_sum)", m);
    }
    return fmt::format(
        "INSERT OR REPLACE INTO {0} ({1}) "
        "WITH RECURSIVE d(id) AS (SELECT MIN(device_id) FROM {2} UNION ALL "
        "SELECT (SELECT MIN(device_id) FROM {2} WHERE device_id > d.id) FROM d "
        "WHERE d.id IS NOT NULL) "
        "SELECT m.device_id, m.bucket - m.bucket % 3600 AS hour, {3} FROM d "
        "JOIN {2} m ON m.device_id = d.id AND m.bucket >= ?1 AND m.bucket < ?2 + 3600 "
        "GROUP BY m.device_id, hour",
        ROLLUP_TABLES[1], columns, ROLLUP_TABLES[0], sums);
}

// The upsert of `rows` buckets at once into `table` (one of ROLLUP_TABLES).
const std::string& upsert_rows(std::size_t table, std::size_t rows) {
    static std::map<std::pair<std::size_t, std::size_t>, std::string> made;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto [it, added] = made.try_emplace({table, rows});
    if (added) it->second = upsert_statement(ROLLUP_TABLES[table], rows);
    return it->second;
}

void add_bucket_params(Params& params, const BucketKey& key, const Aggregate& a) {
    params.emplace_back(static_cast<long long>(key.device_id));
    params.emplace_back(static_cast<long long>(key.bucket));
    params.emplace_back(static_cast<long long>(a.n));
    for (const MetricAggregate& m : a.metrics) {
        params.emplace_back(static_cast<long long>(m.n));
        params.push_back(m.n > 0 ? Value(m.min) : Value());
        params.push_back(m.n > 0 ? Value(m.max) : Value());
        params.emplace_back(m.sum);
    }
}

// One row to add: a device's bucket and what it holds.
using BucketRow = std::pair<BucketKey, const Aggregate*>;

// Adds `rows` to `table` (an index into ROLLUP_TABLES), many rows a statement: a thousand
// devices' minute is a handful of statements rather than a thousand. The row counts come from
// a short fixed list, so the connection caches few statements.
void add_rows(Transaction& tx, std::size_t table, const std::vector<BucketRow>& rows) {
    constexpr std::size_t kChunks[] = {256, 32, 4, 1};
    auto it = rows.begin();
    std::size_t left = rows.size();
    Params params;
    for (std::size_t chunk : kChunks) {
        while (left >= chunk) {
            params.clear();
            params.reserve(chunk * (3 + 4 * METRIC_COLUMNS.size()));
            for (std::size_t i = 0; i < chunk; ++i, ++it) {
                add_bucket_params(params, it->first, *it->second);
            }
            tx.execute(upsert_rows(table, chunk), params);
            left -= chunk;
        }
    }
}

void add_to_table(Transaction& tx, std::size_t table, const Buckets& buckets) {
    std::vector<BucketRow> rows;
    rows.reserve(buckets.size());
    for (const auto& [key, aggregate] : buckets) rows.emplace_back(key, &aggregate);
    add_rows(tx, table, rows);
}

Buckets by_hour(const Buckets& minutes) {
    Buckets hours;
    for (const auto& [key, aggregate] : minutes) {
        hours[{key.device_id, bucket_of(key.bucket, HOUR)}].merge(aggregate);
    }
    return hours;
}

// Two digits at `at` of `text`, or -1.
int two_digits(std::string_view text, std::size_t at) {
    char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

const std::string& select_samples_statement() {
    static const std::string statement = "SELECT id, device_id, " + metric_column_list() +
                                         ", timestamp FROM monitor_data WHERE id BETWEEN ? AND ? "
                                         "ORDER BY id";
    return statement;
}

}  // namespace

// ---- Aggregates --------------------------------------------------------------------------

void MetricAggregate::add(double value) {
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

void Aggregate::add(const MetricValues& values) {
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
    add_to_table(tx, 0, minutes);
    add_to_table(tx, 1, by_hour(minutes));
}

// ---- Accumulator -------------------------------------------------------------------------

std::size_t Accumulator::position_of(std::int64_t device_id) {
    auto [it, added] = positions_.try_emplace(device_id, devices_.size());
    if (added) devices_.push_back(device_id);
    return it->second;
}

std::vector<Aggregate> Accumulator::hour_of_held() const {
    std::vector<Aggregate> hour(devices_.size());
    for (const Minute& minute : minutes_) {
        for (std::size_t p = 0; p < minute.by_position.size(); ++p) {
            hour[p].merge(minute.by_position[p]);
        }
    }
    return hour;
}

namespace {

// Positions in the order of their device ids: a device's rows land side by side.
std::vector<std::size_t> in_device_order(const std::vector<std::int64_t>& devices) {
    std::vector<std::size_t> order(devices.size());
    for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return devices[a] < devices[b]; });
    return order;
}

}  // namespace

void Accumulator::add_minutes(Transaction& tx) const {
    std::vector<const Minute*> minutes;
    for (const Minute& minute : minutes_) minutes.push_back(&minute);
    std::sort(minutes.begin(), minutes.end(),
              [](const Minute* a, const Minute* b) { return a->start < b->start; });
    std::vector<BucketRow> rows;
    for (std::size_t p : in_device_order(devices_)) {
        for (const Minute* minute : minutes) {
            if (p < minute->by_position.size() && minute->by_position[p].n > 0) {
                rows.emplace_back(BucketKey{devices_[p], minute->start}, &minute->by_position[p]);
            }
        }
    }
    add_rows(tx, 0, rows);
}

void Accumulator::add_hours(Transaction& tx, bool with_written) const {
    std::vector<Aggregate> hour = hour_of_held();
    if (with_written) {
        for (std::size_t p = 0; p < hour_.size(); ++p) hour[p].merge(hour_[p]);
    }
    const std::int64_t bucket = bucket_of(block_, HOUR);
    std::vector<BucketRow> rows;
    for (std::size_t p : in_device_order(devices_)) {
        if (hour[p].n > 0) rows.emplace_back(BucketKey{devices_[p], bucket}, &hour[p]);
    }
    add_rows(tx, 1, rows);
}

bool Accumulator::write_finished(Transaction& tx, std::int64_t epoch, std::int64_t first_id) const {
    if (minutes_.empty() || bucket_of(epoch, WRITE_BLOCK) == block_) return false;
    add_minutes(tx);
    // The hour's rows once the hour is over: its minutes written so far and these.
    const bool hour_ends = bucket_of(epoch, HOUR) != bucket_of(block_, HOUR);
    if (hour_ends) add_hours(tx, true);
    // Every sample written before this cycle's is now in the tables (in rollup_hour once
    // hours_from is cleared).
    tx.execute(
        "UPDATE rollup_state SET covered_to = max(covered_to, ?1), "
        "last_minute = max(IFNULL(last_minute, ?2), ?2), "
        "hours_from = CASE WHEN ?4 THEN NULL ELSE IFNULL(hours_from, ?3) END WHERE id = 1",
        {static_cast<long long>(first_id - 1), static_cast<long long>(last_minute_),
         static_cast<long long>(first_minute_), static_cast<long long>(hour_ends ? 1 : 0)});
    return true;
}

bool Accumulator::write_held(Transaction& tx, std::int64_t last_id) const {
    if (minutes_.empty()) return false;
    add_minutes(tx);
    // The hour so far: a later run in the same hour adds the rest to the same rows.
    add_hours(tx, true);
    tx.execute(
        "UPDATE rollup_state SET covered_to = max(covered_to, ?1), "
        "last_minute = max(IFNULL(last_minute, ?2), ?2), hours_from = NULL WHERE id = 1",
        {static_cast<long long>(last_id), static_cast<long long>(last_minute_)});
    return true;
}

void Accumulator::clear() {
    // Swapped out rather than cleared: the vectors' memory goes too.
    std::vector<Minute>().swap(minutes_);
    std::vector<Aggregate>().swap(hour_);
    std::vector<std::int64_t>().swap(devices_);
    std::unordered_map<std::int64_t, std::size_t>().swap(positions_);
}

void Accumulator::commit(std::int64_t epoch, const std::vector<Sample>& samples, bool wrote) {
    if (wrote) {
        if (bucket_of(epoch, HOUR) != bucket_of(block_, HOUR)) {
            clear();
        } else {
            std::vector<Aggregate> held = hour_of_held();
            hour_.resize(devices_.size());
            for (std::size_t p = 0; p < held.size(); ++p) hour_[p].merge(held[p]);
            std::vector<Minute>().swap(minutes_);
        }
    }
    const std::int64_t minute = bucket_of(epoch, MINUTE);
    if (minutes_.empty()) {
        first_minute_ = last_minute_ = minute;
    } else {
        first_minute_ = std::min(first_minute_, minute);
        last_minute_ = std::max(last_minute_, minute);
    }
    block_ = bucket_of(epoch, WRITE_BLOCK);
    // Cycles come in time order: the minute is nearly always the last one held.
    auto found = std::find_if(minutes_.rbegin(), minutes_.rend(),
                              [&](const Minute& m) { return m.start == minute; });
    Minute* held = found != minutes_.rend() ? &*found : nullptr;
    std::vector<std::size_t> positions;
    positions.reserve(samples.size());
    for (const Sample& sample : samples) positions.push_back(position_of(sample.device_id));
    if (held == nullptr) {
        minutes_.push_back({minute, {}});
        held = &minutes_.back();
    }
    if (held->by_position.size() < devices_.size()) held->by_position.resize(devices_.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        held->by_position[positions[i]].add(samples[i].values);
    }
}

Buckets Accumulator::held() const {
    Buckets out;
    for (const Minute& minute : minutes_) {
        for (std::size_t p = 0; p < minute.by_position.size(); ++p) {
            if (minute.by_position[p].n > 0) out[{devices_[p], minute.start}] = minute.by_position[p];
        }
    }
    return out;
}

std::size_t Accumulator::held_bytes() const {
    std::size_t bytes = minutes_.capacity() * sizeof(Minute);
    for (const Minute& minute : minutes_) bytes += minute.by_position.capacity() * sizeof(Aggregate);
    bytes += hour_.capacity() * sizeof(Aggregate);
    bytes += devices_.capacity() * sizeof(std::int64_t);
    // The hash table's buckets and its nodes (a key, a value and the link).
    bytes += positions_.bucket_count() * sizeof(void*) +
             positions_.size() * (sizeof(std::int64_t) + sizeof(std::size_t) + sizeof(void*));
    return bytes;
}

void complete_hours(Transaction& tx) {
    std::optional<Row> row =
        tx.query_one("SELECT hours_from, last_minute FROM rollup_state WHERE id = 1");
    if (!row) return;
    std::optional<std::int64_t> from = (*row)["hours_from"].opt_int();
    std::optional<std::int64_t> last = (*row)["last_minute"].opt_int();
    if (!from) return;
    // The minute rows hold every sample of those hours (the fill's too): the hours are
    // recomputed from them, not added to.
    static const std::string rederive = rederive_hours_statement();
    tx.execute(rederive, {static_cast<long long>(bucket_of(*from, HOUR)),
                          static_cast<long long>(bucket_of(last.value_or(*from), HOUR))});
    tx.execute("UPDATE rollup_state SET hours_from = NULL WHERE id = 1");
}

void queue_unaccounted(Transaction& tx) {
    complete_hours(tx);
    std::optional<Row> row = tx.query_one(
        "SELECT (SELECT covered_to FROM rollup_state WHERE id = 1) AS covered, "
        "(SELECT MAX(id) FROM monitor_data) AS last");
    if (!row) return;
    std::optional<std::int64_t> covered = (*row)["covered"].opt_int();
    std::optional<std::int64_t> last = (*row)["last"].opt_int();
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
        if (back.tm_year == y1 * 100 + y2 - 1900 && back.tm_mon == month - 1 &&
            back.tm_mday == day && back.tm_hour == hour && back.tm_min == 0) {
            starts.push_back(static_cast<std::int64_t>(t));
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    if (starts.empty()) {
        // An hour the clock skipped (or a day that does not exist): the C library's reading.
        std::tm fields{};
        fields.tm_year = y1 * 100 + y2 - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_isdst = -1;
        std::time_t t = std::mktime(&fields);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        starts.push_back(static_cast<std::int64_t>(t));
    }
    HourStarts result{starts.front(),
                      starts.size() > 1 ? std::optional<std::int64_t>(starts[1]) : std::nullopt};
    if (hours_.size() > 4096) hours_.clear();
    hours_.emplace(std::string(hour_text), result);
    return result;
}

std::optional<std::int64_t> LocalTimeReader::read(std::string_view text) {
    if (text.size() != 19 || text[13] != ':' || text[16] != ':') return std::nullopt;
    int minute = two_digits(text, 14), second = two_digits(text, 17);
    if (minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    std::optional<HourStarts> starts = hour_starts(text.substr(0, 13));
    if (!starts) return std::nullopt;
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
    bool more = false;
    bool done = db.transaction([&](Transaction& tx) {
        std::optional<Row> range = tx.query_one(
            "SELECT first_id, last_id, after_epoch FROM rollup_pending ORDER BY first_id LIMIT 1");
        if (!range) return;
        more = true;
        const std::int64_t first = range->get_int("first_id");
        const std::int64_t last = range->get_int("last_id");
        const std::int64_t high =
            std::min(last, first + std::max<std::int64_t>(ids_per_step, 1) - 1);
        if (std::optional<std::int64_t> after = (*range)["after_epoch"].opt_int()) {
            reader_.follow(*after);
        }
        Buckets minutes;
        for (const Row& row :
             tx.query(select_samples_statement(),
                      {static_cast<long long>(first), static_cast<long long>(high)})) {
            std::optional<std::int64_t> device = row["device_id"].opt_int();
            const Value& stamp = row["timestamp"];
            if (!device || !stamp.is_text()) continue;
            std::optional<std::int64_t> epoch = reader_.read(stamp.as_text());
            if (!epoch) continue;
            MetricValues values;
            for (std::size_t i = 0; i < METRIC_COLUMNS.size(); ++i) {
                values[i] = row[METRIC_COLUMNS[i]].opt_real();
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
    return done && more;
}

std::optional<Frontier> frontier(DatabaseManager& db) {
    // The samples above covered_to are the ones held; the first of them is the oldest.
    std::optional<Rows> rows = db.try_query(
        "SELECT hours_from, (SELECT timestamp FROM monitor_data WHERE id > covered_to "
        "ORDER BY id LIMIT 1) AS held_from FROM rollup_state WHERE id = 1");
    if (!rows) return std::nullopt;
    Frontier out;
    if (rows->empty()) return out;
    const Row& row = rows->front();
    if (row["held_from"].is_text()) {
        // A repeated local hour reads as its first occurrence: at worst an hour more is read
        // from the samples, never an hour less.
        LocalTimeReader reader;
        if (std::optional<std::int64_t> epoch = reader.read(row["held_from"].as_text())) {
            out.minute = bucket_of(*epoch, MINUTE);
        }
    }
    std::optional<std::int64_t> hours_from = row["hours_from"].opt_int();
    if (hours_from) {
        out.hour = bucket_of(*hours_from, HOUR);
    } else if (out.minute) {
        out.hour = bucket_of(*out.minute, HOUR);
    }
    return out;
}

std::int64_t pending_ids(DatabaseManager& db) {
    std::optional<Row> row =
        db.query_one("SELECT IFNULL(SUM(last_id - first_id + 1), 0) AS n FROM rollup_pending");
    return row ? row->get_int("n") : -1;
}

}  // namespace nimbrel::rollups
