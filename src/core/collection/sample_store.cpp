/*
 * Turns one cycle's samples into bound rows and inserts them in a single transaction, which also
 * carries the block of roll-up minutes the accumulator has finished. The rows are built before the
 * mutex is taken; from there the order is to queue unaccounted samples, insert, commit, and then
 * fold the samples into memory. write_held flushes what the accumulator still holds.
 */
#include "core/collection/sample_store.hpp"

#include <chrono>
#include <optional>

#include "database/db_manager.hpp"
#include "database/metric_columns.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::collection {

SampleStore::SampleStore(DatabaseManager& db) : db_(db) {}

std::int64_t SampleStore::store(std::int64_t epoch, const std::vector<Sample>& samples) {
    if (samples.empty()) return 0;
    // One instant gives the stored local time and the roll-ups' UTC bucket.
    const Value timestamp(
        local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch))));
    std::vector<Params> batch;
    batch.reserve(samples.size());
    for (const Sample& sample : samples) {
        Params params;
        // The two extra slots are the device id in front and the timestamp at the end, the order
        // in which the parameters are bound.
        params.reserve(METRIC_COUNT + 2);
        params.emplace_back(static_cast<long long>(sample.device_id));
        for (const std::optional<double>& v : sample.values) {
            params.push_back(v ? Value(*v) : Value());
        }
        params.push_back(timestamp);
        batch.push_back(std::move(params));
    }

    const std::string& insert = insert_sample_statement();
    std::lock_guard lock(mutex_);
    // Calls the _locked form because mutex_ is a std::mutex, which this thread may not lock twice.
    prepare_rollups_locked();
    bool wrote = false;
    bool committed = db_.transaction([&](Transaction& tx) {
        for (const Params& params : batch) tx.execute(insert, params);
        // One transaction under the connection's lock: the batch's ids are consecutive.
        std::int64_t last = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
        // With 3 rows and a last id of 12, first is 12 - 3 + 1 = 10.
        std::int64_t first = last - static_cast<std::int64_t>(batch.size()) + 1;
        // Until the queue is made, the samples are left to it rather than claimed here.
        if (rollups_prepared_) wrote = accumulator_.write_finished(tx, epoch, first);
        last_id_ = last;
    });
    // Only after the commit, so memory does not count rows that were rolled back.
    if (committed && rollups_prepared_) accumulator_.commit(epoch, samples, wrote);
    return static_cast<std::int64_t>(batch.size());
}

bool SampleStore::prepare_rollups() {
    std::lock_guard lock(mutex_);
    return prepare_rollups_locked();
}

bool SampleStore::prepare_rollups_locked() {
    if (!rollups_prepared_) {
        rollups_prepared_ =
            db_.transaction([](Transaction& tx) { rollups::queue_unaccounted(tx); });
    }
    return rollups_prepared_;
}

bool SampleStore::write_held() {
    std::lock_guard lock(mutex_);
    if (accumulator_.empty()) return true;
    const bool written =
        db_.transaction([&](Transaction& tx) { accumulator_.write_held(tx, last_id_); });
    if (written) accumulator_.clear();
    return written;
}

std::size_t SampleStore::held_bytes_for_testing() {
    std::lock_guard lock(mutex_);
    return accumulator_.held_bytes();
}

rollups::Buckets SampleStore::held_for_testing() {
    std::lock_guard lock(mutex_);
    return accumulator_.held();
}

}  // namespace nimbrel::collection
