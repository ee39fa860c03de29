// Where each device's samples come from (device_sources) and the metric profiles of SNMP
// agents (metric_profiles, metric_profile_ways), as stored. A device without settings is
// simulated, so every database from before keeps its behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/metric_profile.hpp"

namespace nimbrel {
class DatabaseManager;
class Transaction;
}

namespace nimbrel::sources {

enum class Method { simulated, snmp, host };

// "模拟", "SNMP", "本机": the stored and shown words.
std::string_view method_name(Method method);
std::optional<Method> method_from_name(std::string_view name);

struct DeviceSource {
    std::int64_t device_id = 0;
    Method method = Method::simulated;
    std::string credential_name;  // SNMP: a name in the credentials file
    int port = 161;
    int timeout_ms = 1000;
    int retries = 1;
    std::string profile = "自动";
};

// A device with its settings, as the collection reads them every cycle.
struct CollectedDevice {
    std::int64_t id = 0;
    std::string name;
    std::string status;
    std::string ip_address;
    DeviceSource source;
};

// Every device, by id, with its settings (simulated when it has none). Empty on failure.
std::vector<CollectedDevice> read_collected_devices(DatabaseManager& db);
// The devices a cycle collects: simulated ones "在线" or "告警", every SNMP and 本机 one.
std::vector<CollectedDevice> read_devices_to_collect(DatabaseManager& db);

// Stores a device's settings (replacing any). False on failure (the console says why).
bool write_device_source(DatabaseManager& db, const DeviceSource& source);
// The same inside a transaction; throws on failure (which rolls it back).
void write_device_source(Transaction& tx, const DeviceSource& source);

// One device's settings; the simulated defaults when it has none (or on failure).
DeviceSource read_device_source(DatabaseManager& db, std::int64_t device_id);

// How many devices collect with the credential `name` (SNMP ones).
std::int64_t count_devices_using_credential(DatabaseManager& db, const std::string& name);
// The credential names the SNMP devices use, sorted: what a picker offers where the credentials
// file cannot be read here (the collector service holds it).
std::vector<std::string> credential_names_in_use(DatabaseManager& db);

// Writes the built-in profiles that the table lacks (an operator's own and changed ones stay).
// False on failure.
bool seed_builtin_profiles(DatabaseManager& db);

// The stored profiles, the fallback "通用主机 (HOST-RESOURCES)" last; the built-in ones when
// none can be read.
std::vector<MetricProfile> load_profiles(DatabaseManager& db);

}  // namespace nimbrel::sources
