// Which devices a device depends on ("上级设备": the switch of its servers, the PDU of its rack).
// Stored in device_parents (database/migrations.hpp), gone with either device. The links never
// form a cycle: every write checks, in the transaction that writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

class DatabaseManager;
class Transaction;

namespace device_parents {

// device → its parents, ascending, for every device that has one.
using Links = std::map<std::int64_t, std::vector<std::int64_t>>;

// A write that would make a device its own ancestor; what() is the operator's message.
class CycleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every link. Empty on failure (the database manager has printed it).
Links load(DatabaseManager& db);
Links load(Transaction& tx);

// The device's parents, ascending. Empty on failure.
std::vector<std::int64_t> parents_of(DatabaseManager& db, std::int64_t device_id);
// The devices naming `device_id` as a parent, ascending. Empty on failure.
std::vector<std::int64_t> children_of(DatabaseManager& db, std::int64_t device_id);

// Why `parents` cannot be the parents of `device_id` under `links` (the device itself, or a
// device that already depends on it, directly or through others); nothing when they can.
// `name_of` gives the names the message uses. A device not registered yet (0) has no
// dependents: any registered device may be its parent.
std::optional<std::string> cycle_problem(const Links& links, std::int64_t device_id,
                                         const std::vector<std::int64_t>& parents,
                                         const std::map<std::int64_t, std::string>& name_of);
// The same against the links stored now.
std::optional<std::string> cycle_problem(DatabaseManager& db, std::int64_t device_id,
                                         const std::vector<std::int64_t>& parents);

// Replaces the device's parents (repeats counted once). Throws CycleError when they would form
// a cycle, and what a failed statement throws: either way the transaction rolls back.
void set_parents(Transaction& tx, std::int64_t device_id, std::vector<std::int64_t> parents);
// Adds `parents` to each of `device_ids` (the bulk set), keeping what they name already, or
// replaces theirs when `replace`. Throws as set_parents, naming the first device refused.
void add_parents(Transaction& tx, const std::vector<std::int64_t>& device_ids,
                 const std::vector<std::int64_t>& parents, bool replace);

// The bulk set of the device page: add_parents in one transaction, then one operation-log
// entry ("修改", by "管理员"). False with the operator's message in `error` when refused (a
// cycle) or not written.
bool set_in_bulk(DatabaseManager& db, const std::vector<std::int64_t>& device_ids,
                 const std::vector<std::int64_t>& parents, bool replace, std::string& error);

// The names of `ids` joined by "、", in the order given (an unknown id as "设备 {id}").
std::string names_text(const std::vector<std::int64_t>& ids,
                       const std::map<std::int64_t, std::string>& name_of);

}  // namespace device_parents
}  // namespace nimbrel
