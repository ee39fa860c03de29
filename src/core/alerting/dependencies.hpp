// The devices' dependencies as one patrol cycle sees them (core/model/device_parents.hpp): a
// device whose parents are all down (a parent "离线", or its OFFLINE_FAULT_TYPE raised by the
// patrol) is held back ("上级设备 核心交换机-01 离线"), and the down device it hangs on (not
// itself held) names whom it holds back. Transitive by each device's own state: a switch held
// behind its core is down itself only when it is "离线" or raised as such.
//
// Read once a cycle (the links and which devices are "离线"; the names only of what is held);
// with no parents set it is empty and changes nothing. Not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/alerting/patrol.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::alerting {

class Dependencies {
  public:
    // The devices naming a parent and their parents, and which devices the database holds
    // "离线" now. Empty when there are none, and on failure. `db` outlives the result (hold
    // reads the names it needs).
    static Dependencies load(DatabaseManager& db);

    bool empty() const { return nodes_.empty(); }
    // Whether the device names a parent or is named as one.
    bool contains(std::int64_t device_id) const { return nodes_.contains(device_id); }

    // An offline sample (PatrolSample::offline) for each of `unanswered` that is in the tree
    // and "离线", appended to `samples`.
    void add_offline(std::vector<PatrolSample>& samples,
                     const std::vector<std::int64_t>& unanswered) const;

    // Orders `samples` parents first, sets the parent hold of each sample whose device has all
    // its parents down (a sample holding a hold already keeps it), and gives each down device
    // that is not held itself the names of the devices held behind it (holds_back).
    // `offline_raised(id)`: the patrol holds the device's OFFLINE_FAULT_TYPE as raised.
    void hold(std::vector<PatrolSample>& samples,
              const std::function<bool(std::int64_t)>& offline_raised) const;

  private:
    struct Node {
        std::vector<std::int64_t> parents;
        int depth = 0;  // 0: no parent; else one more than its deepest parent
    };
    DatabaseManager* db_ = nullptr;
    std::map<std::int64_t, Node> nodes_;
    std::set<std::int64_t> offline_;  // devices "离线"
    std::vector<std::int64_t> order_;  // parents before children
};

}  // namespace nimbrel::alerting
