/*
 * Runs fixed SQL statements over the system_config and alarm_rules tables, with values bound to
 * placeholders rather than joined into the text. The overloads without a connection pass get_db()
 * to those that take one. The two bulk reads share one query builder and one row collector, so
 * they differ only in whether a DatabaseManager or a Transaction runs the query.
 */
#include "core/settings/settings_queries.hpp"

#include "database/db_manager.hpp"

namespace nimbrel::settings_queries {

std::optional<std::string> read_config(std::string_view key) {
    return read_config(get_db(), key);
}

std::optional<std::string> read_config(DatabaseManager& db, std::string_view key) {
    std::optional<Row> row =
        db.query_one("SELECT config_value FROM system_config WHERE config_key = ?", {key});
    if (!row) return std::nullopt;
    return (*row)["config_value"].as_text();
}

namespace {

// Needs at least one key: the first placeholder is fixed and the loop adds the others, so 3 keys
// give "IN (?, ?, ?)", but 0 would still give "IN (?)".
std::string configs_query(std::size_t keys) {
    std::string sql = "SELECT config_key, config_value FROM system_config WHERE config_key IN (?";
    for (std::size_t i = 1; i < keys; ++i) sql += ", ?";
    return sql + ")";
}

// std::less<> lets a caller look up a string_view without building a string.
std::map<std::string, std::string, std::less<>> by_key(const Rows& rows) {
    std::map<std::string, std::string, std::less<>> stored;
    for (const Row& row : rows) stored[row.get_text("config_key")] = row.get_text("config_value");
    return stored;
}

}  // namespace

std::map<std::string, std::string, std::less<>> read_configs(
    DatabaseManager& db, std::span<const std::string_view> keys) {
    // With no keys there would be one placeholder and nothing to bind to it.
    if (keys.empty()) return {};
    return by_key(db.query(configs_query(keys.size()), Params(keys.begin(), keys.end())));
}

std::map<std::string, std::string, std::less<>> read_configs(
    Transaction& tx, std::span<const std::string_view> keys) {
    if (keys.empty()) return {};
    return by_key(tx.query(configs_query(keys.size()), Params(keys.begin(), keys.end())));
}

bool write_config(std::string_view key, std::string_view value, std::string_view description) {
    return write_config(get_db(), key, value, description);
}

// The description is written along with the value, so passing an empty one overwrites the stored
// text.
bool write_config(DatabaseManager& db, std::string_view key, std::string_view value,
                  std::string_view description) {
    return db.execute(
               "INSERT OR REPLACE INTO system_config (config_key, config_value, description) "
               "VALUES (?, ?, ?)",
               {key, value, description}) > 0;
}

std::optional<Rows> list_alarm_rules() {
    return get_db().try_query(
        "SELECT id, rule_name, metric_type, threshold_min, threshold_max, alarm_level, "
        "is_enabled FROM alarm_rules ORDER BY id");
}

bool set_alarm_level(std::int64_t id, std::string_view level) {
    return get_db().execute("UPDATE alarm_rules SET alarm_level = ? WHERE id = ?", {level, id}) >
           0;
}

// All four columns are written at each call: a caller changing one field must fill in the current
// values of the others, or an unset bound becomes null and is_enabled falls back to true.
bool update_alarm_rule(std::int64_t id, const RuleChange& change) {
    return get_db().execute(
               "UPDATE alarm_rules SET threshold_min = ?, threshold_max = ?, alarm_level = ?, "
               "is_enabled = ? WHERE id = ?",
               {change.threshold_min, change.threshold_max, change.alarm_level,
                change.is_enabled ? 1 : 0, id}) > 0;
}

}  // namespace nimbrel::settings_queries
