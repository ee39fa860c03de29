// The device register: listing, reading, adding, changing and deleting rows of `devices`.
// Every successful change is recorded in the operation log under "管理员".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
class OperationLogger;
class Transaction;

// Column name of `devices` → value, in the caller's order (the order of an update's
// assignments and of its logged field list). A repeated key counts once: first position,
// last value.
using DeviceData = std::vector<std::pair<std::string, Value>>;

// Work that belongs with a device's row (its collection settings, say), run inside the
// transaction that adds or changes the row, with the device's id: both are stored, or neither.
// It reaches the database only through `tx` and throws to roll everything back.
using DeviceCompanion = std::function<void(Transaction& tx, std::int64_t device_id)>;

// The warranty statuses the device form offers.
inline const std::vector<std::string> WARRANTY_STATUSES{"在保", "过保", "延保"};

// A field the device form refuses: its key and a message for the operator.
struct DeviceFieldFault {
    std::string key;
    std::string message;
};

// The device form's checks, shared by everything that registers devices from operator input
// (the form, the register import). `fields`: device keys (name, device_type, ip_address,
// location, serial_number, manufacturer, purchase_date, warranty_status) → trimmed text; name
// and type are required, the others are checked when present: type and warranty from their
// vocabularies (an empty warranty passes), a name of at most 50 characters, other texts of at
// most 100, an address that reads (Validators::validate_ip) and a date "YYYY-MM-DD"; empty
// address and date pass. The first fault in that order, or nothing. Any thread.
std::optional<DeviceFieldFault> check_device_fields(
    const std::map<std::string, std::string, std::less<>>& fields);

// The form's caption of a device key without its "*" ("机柜位置"); the key itself when unknown.
std::string_view device_field_label(std::string_view key);

struct DeviceStatistics {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> by_status;
    std::map<std::string, std::int64_t> by_type;
    double avg_health = 100.0;  // rounded to one decimal; 100 when there are no devices
};

// Not a process-wide instance: each page builds its own; all share the one connection and
// logger. Any thread (statements are serialised by the database manager, but the several
// statements of one operation are not one atomic unit).
class DeviceManager {
  public:
    DeviceManager();

    // Devices meeting every given filter, by ascending id; empty or missing filters (and
    // "全部" for type, status and location) impose nothing. `keyword` matches, as a literal
    // part ("%" and "_" are plain characters), the name, address, serial number or
    // manufacturer; `location` the location. Empty on failure.
    Rows list_devices(const std::optional<std::string>& keyword = std::nullopt,
                      const std::optional<std::string>& device_type = std::nullopt,
                      const std::optional<std::string>& status = std::nullopt,
                      const std::optional<std::string>& location = std::nullopt);

    // The device with that id, or nothing.
    std::optional<Row> get_device(std::int64_t device_id);

    // Whether the device has at least one sample (true on failure: the score is shown).
    bool has_samples(std::int64_t device_id);

    // The names of the devices other than `except_id` registered at `ip_address` whose
    // collection port (161 for a device without SNMP settings) is `port`, by ascending id: two
    // records of one agent. Empty for an empty address, and on failure.
    std::vector<std::string> devices_at_address(const std::string& ip_address, int port,
                                                std::int64_t except_id = 0);

    // id, status, health_score and sampled (1 when the device has a sample) of every device,
    // by ascending id: what the collection and the patrol change while a list is shown. Empty
    // on failure.
    Rows list_device_states();

    // The device's fault records (all columns), latest first, at most `limit`. Empty on
    // failure.
    Rows get_device_faults(std::int64_t device_id, int limit);

    // Inserts one device (absent keys take their defaults, unknown keys are ignored) and logs
    // "新增". True when a row was inserted. `companion`, when given, runs in the same
    // transaction.
    bool add_device(const DeviceData& device_data, const DeviceCompanion& companion = {});

    // Sets the given columns and updated_at on one device and logs "修改". False without
    // writing when the data is empty, names a key that is not an updatable column of
    // `devices` (anything but id and updated_at), or no row has that id. `companion`, when
    // given, runs in the same transaction.
    bool update_device(std::int64_t device_id, const DeviceData& device_data,
                       const DeviceCompanion& companion = {});

    // Deletes the device's samples, the heal logs of its faults, its faults and the device,
    // in that order, each as its own statement; logs "删除". True when the device row went.
    bool delete_device(std::int64_t device_id);

    // Sets one status on every listed device in one update; logs "修改" when any changed.
    // Returns the number of rows changed, 0 on failure or for an empty list.
    std::int64_t batch_update_status(const std::vector<std::int64_t>& device_ids,
                                     std::string_view new_status);

    // Counts by status and type and the average health. On failure, what was gathered so
    // far and the defaults for the rest.
    DeviceStatistics get_device_statistics();

    // Sets the health score (0 to 100) and updated_at; nothing is logged. True when a row
    // changed.
    bool update_health_score(std::int64_t device_id, int health_score);

  private:
    // Runs the statement, and `companion` with the device's id (`device_id`, or the row just
    // inserted when 0) in one transaction when given. True when a row changed.
    bool _write(const std::string& sql, const Params& params, std::int64_t device_id,
                const DeviceCompanion& companion);

    DatabaseManager& db_;
    OperationLogger& logger_;
};

}  // namespace nimbrel
