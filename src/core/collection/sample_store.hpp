// Where a cycle's samples go: inserted into monitor_data in one transaction, and added to the
// roll-ups' minutes held in memory (core/history/rollups.hpp), whose finished block is written
// in the same transaction. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/history/rollups.hpp"
#include "core/model/sample.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::collection {

class SampleStore {
  public:
    explicit SampleStore(DatabaseManager& db);

    // `samples` stamped with the local time of `epoch` (UTC seconds), inserted and added to the
    // roll-ups. A failed transaction loses that batch only. Returns how many were stored
    // (attempted).
    std::int64_t store(std::int64_t epoch, const std::vector<Sample>& samples);

    // Queues the samples the roll-ups do not account for yet for the fill, once per store,
    // before its first sample; later calls do nothing. False when it failed (the next call
    // tries again).
    bool prepare_rollups();

    // Writes the roll-ups' minutes held in memory (and their hours so far) in one transaction,
    // so that a next start has none of this store's samples to fold in. True when nothing is
    // held afterwards (false: the transaction failed, and they stay held).
    bool write_held();

    // Tests: the minutes held in memory, copied, and the memory they take.
    rollups::Buckets held_for_testing();
    std::size_t held_bytes_for_testing();

  private:
    bool prepare_rollups_locked();  // REQUIRES: mutex_ held

    DatabaseManager& db_;
    // Held across a cycle's transaction and the accumulator's commit, so that cycles of two
    // threads (the loop, "立即采集") reach it in their ids' order.
    std::mutex mutex_;
    rollups::Accumulator accumulator_;  // guarded by mutex_
    bool rollups_prepared_ = false;     // guarded by mutex_
    std::int64_t last_id_ = 0;          // guarded by mutex_: the last sample stored
};

}  // namespace nimbrel::collection
