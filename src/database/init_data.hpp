// The demonstration data set written into a new database.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel {

class DatabaseManager;

// Generates the demonstration set when the database has no device (or always, with `force`,
// after clearing every table). True when generated or skipped, false when generation failed.
bool init_demo_data(bool force = false);

// The generators, in the order init_demo_data runs them. Each reseeds its own generator.
std::vector<std::int64_t> generate_devices(DatabaseManager& db);
void generate_monitor_data(DatabaseManager& db, const std::vector<std::int64_t>& device_ids);
void generate_fault_records(DatabaseManager& db, const std::vector<std::int64_t>& device_ids);
void generate_heal_logs(DatabaseManager& db, const std::vector<std::int64_t>& device_ids);
void generate_alarm_rules(DatabaseManager& db);
void generate_system_config(DatabaseManager& db);
void generate_operation_logs(DatabaseManager& db, const std::vector<std::int64_t>& device_ids);

}  // namespace nimbrel
