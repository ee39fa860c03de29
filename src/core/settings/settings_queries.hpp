// What the settings page reads and writes: the system_config settings and the alarm rules.
// Every function uses the shared connection; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/row.hpp"

namespace nimbrel {
class DatabaseManager;
class Transaction;
}

namespace nimbrel::settings_queries {

// The stored text of a system_config key; nothing when the key has no row or the read failed.
// Keys and what they hold: core/settings/settings.hpp.
std::optional<std::string> read_config(std::string_view key);
std::optional<std::string> read_config(DatabaseManager& db, std::string_view key);

// The stored texts of `keys` in one query, by key; a key without a row is absent (all are when
// the read failed).
std::map<std::string, std::string, std::less<>> read_configs(DatabaseManager& db,
                                                             std::span<const std::string_view> keys);
// The same inside a transaction (a failed read throws, as the transaction's statements do).
std::map<std::string, std::string, std::less<>> read_configs(Transaction& tx,
                                                             std::span<const std::string_view> keys);

// Stores `value` under `key` (the row is replaced whole). True when the write succeeded.
bool write_config(std::string_view key, std::string_view value, std::string_view description);
bool write_config(DatabaseManager& db, std::string_view key, std::string_view value,
                  std::string_view description);

// Every alarm rule, enabled or not, by id: id, rule_name, metric_type, threshold_min,
// threshold_max, alarm_level, is_enabled. Nothing when the query failed.
std::optional<Rows> list_alarm_rules();

// Sets the level of rule `id`. True when the rule exists and was changed.
bool set_alarm_level(std::int64_t id, std::string_view level);

// The editable fields of one rule; a missing bound is stored as null (no bound).
struct RuleChange {
    std::optional<double> threshold_min;
    std::optional<double> threshold_max;
    std::string alarm_level;
    bool is_enabled = true;
};

// Stores `change` on rule `id`. True when the rule exists and was changed.
bool update_alarm_rule(std::int64_t id, const RuleChange& change);

}  // namespace nimbrel::settings_queries
