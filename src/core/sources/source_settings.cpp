/*
 * Translates device source settings and metric profiles between their SQL tables and the structs
 * the collection works with. Device settings go out through one INSERT statement shared by two
 * overloads, and come back either joined to the devices table or for a single device. A missing
 * settings row leaves the DeviceSource defaults in place, and an unknown method word reads as
 * simulated. Profiles are stored as a parent row plus numbered way rows, with word lists flattened
 * to space-separated text. seed_builtin_profiles fills in profiles missing by name, and
 * load_profiles rebuilds the structs with the fallback at the end.
 */
#include "core/sources/source_settings.hpp"

#include <fmt/format.h>

#include <sstream>

#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/validators.hpp"

namespace nimbrel::sources {
namespace {

// load_profiles compares stored names with this text byte for byte, so it has to equal the name
// under which the fallback profile is stored.
constexpr std::string_view kFallbackProfile = "通用主机 (HOST-RESOURCES)";

// These words are stored in metric_profile_ways.combine and read back by combine_from_name, so a
// changed word has to change in both functions, and rows already stored with the old one would
// load as value.
std::string_view combine_name(Combine combine) {
    switch (combine) {
        case Combine::used_percent:
            return "used_percent";
        case Combine::share_percent:
            return "share_percent";
        case Combine::entity_sensor:
            return "entity_sensor";
        case Combine::value:
            break;
    }
    return "value";
}

// An unknown word is no error here: it loads as value, the same result as the word "value" itself.
Combine combine_from_name(std::string_view name) {
    if (name == "used_percent") return Combine::used_percent;
    if (name == "share_percent") return Combine::share_percent;
    if (name == "entity_sensor") return Combine::entity_sensor;
    return Combine::value;
}

// The space goes in front of a word once the text holds something, so {"a", "b"} becomes "a b"
// with none at either end. Words must not contain whitespace, since split would return such a word
// in pieces.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Stream extraction skips runs of whitespace, so "a  b " gives two words, and an empty text gives
// an empty list instead of one empty word.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

// The SQL in this file spells out 'SNMP' and '模拟' as literals, so a change to those words here
// must be made in the queries too, and stored rows would need converting.
std::string_view method_name(Method method) {
    switch (method) {
        case Method::snmp:
            return "SNMP";
        case Method::host:
            return "本机";
        case Method::simulated:
            break;
    }
    return "模拟";
}

// Searches by calling method_name, which keeps the words in one place. A new Method must join the
// list in this loop; otherwise its stored word is not recognised and the readers fall back to
// simulated.
std::optional<Method> method_from_name(std::string_view name) {
    for (Method method : {Method::simulated, Method::snmp, Method::host}) {
        if (method_name(method) == name) return method;
    }
    return std::nullopt;
}

namespace {

// `where` is pasted into the SQL text, not bound, so it must be fixed text such as the two callers
// pass, with d and s as the table aliases. The LEFT JOIN keeps devices that have no settings row.
std::vector<CollectedDevice> read_devices(DatabaseManager& db, std::string_view where) {
    std::vector<CollectedDevice> devices;
    for (const Row& row : db.query(fmt::format(
             "SELECT d.id, d.name, d.status, d.ip_address, s.method, s.credential_name, s.port, "
             "s.timeout_ms, s.retries, s.profile FROM devices d "
             "LEFT JOIN device_sources s ON s.device_id = d.id {} ORDER BY d.id",
             where))) {
        CollectedDevice device;
        device.id = row.get_int("id");
        device.name = row.get_text("name");
        device.status = row.get_text("status");
        // One reading of an address with leading zeros, decimal, for every source.
        device.ip_address = Validators::canonical_ip(row.get_text("ip_address"));
        device.source.device_id = device.id;
        // A NULL method is how the LEFT JOIN shows a missing settings row. Skipping the block then
        // keeps the struct's defaults, such as port 161 and a timeout of 1000 ms.
        if (!row["method"].is_null()) {
            device.source.method = method_from_name(row.get_text("method")).value_or(Method::simulated);
            device.source.credential_name = row.get_text("credential_name");
            device.source.port = static_cast<int>(row.get_int("port"));
            device.source.timeout_ms = static_cast<int>(row.get_int("timeout_ms"));
            device.source.retries = static_cast<int>(row.get_int("retries"));
            device.source.profile = row.get_text("profile");
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace

std::vector<CollectedDevice> read_collected_devices(DatabaseManager& db) {
    return read_devices(db, "");
}

// IFNULL makes a device without settings count as simulated, so it has to pass the status test. An
// SNMP device passes through the second condition whatever its status, so one that is down is
// still polled and can be seen to recover.
std::vector<CollectedDevice> read_devices_to_collect(DatabaseManager& db) {
    // Reading every device cost a cycle of 1,000 devices among 10,000 five times the inserts.
    return read_devices(db,
                        "WHERE d.status IN ('在线', '告警') OR IFNULL(s.method, '模拟') <> '模拟'");
}

namespace {

// REPLACE swaps the whole row on a key conflict, so a column left out of this list would lose its
// stored value and return to the table's default.
constexpr std::string_view kWriteSource =
    "INSERT OR REPLACE INTO device_sources (device_id, method, credential_name, port, "
    "timeout_ms, retries, profile, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";

// The values follow the placeholder order of kWriteSource, and a column added there needs its
// value at the same position here. An empty credential name is stored as NULL.
Params source_params(const DeviceSource& source) {
    return {source.device_id, std::string(method_name(source.method)),
            source.credential_name.empty() ? Value() : Value(source.credential_name),
            static_cast<long long>(source.port), static_cast<long long>(source.timeout_ms),
            static_cast<long long>(source.retries), source.profile};
}

}  // namespace

// A negative result from execute signals failure; zero or more counts as success.
bool write_device_source(DatabaseManager& db, const DeviceSource& source) {
    return db.execute(kWriteSource, source_params(source)) >= 0;
}

void write_device_source(Transaction& tx, const DeviceSource& source) {
    tx.execute(kWriteSource, source_params(source));
}

DeviceSource read_device_source(DatabaseManager& db, std::int64_t device_id) {
    DeviceSource source;
    source.device_id = device_id;
    std::optional<Row> row = db.query_one(
        "SELECT method, credential_name, port, timeout_ms, retries, profile "
        "FROM device_sources WHERE device_id = ?",
        {device_id});
    // The defaults go back with device_id already set, so the result can be edited and passed
    // straight to write_device_source.
    if (!row) return source;
    source.method = method_from_name(row->get_text("method")).value_or(Method::simulated);
    source.credential_name = row->get_text("credential_name");
    source.port = static_cast<int>(row->get_int("port"));
    source.timeout_ms = static_cast<int>(row->get_int("timeout_ms"));
    source.retries = static_cast<int>(row->get_int("retries"));
    source.profile = row->get_text("profile");
    return source;
}

std::int64_t count_devices_using_credential(DatabaseManager& db, const std::string& name) {
    std::optional<Row> row = db.query_one(
        "SELECT COUNT(*) AS n FROM device_sources WHERE method = 'SNMP' AND credential_name = ?",
        {name});
    // COUNT yields a row even when nothing matches, so an absent row means the query itself did
    // not succeed; that is reported as 0 too.
    return row ? row->get_int("n") : 0;
}

// The test against '' also drops NULL names, because NULL != '' is not true in SQL. That matters
// because source_params stores an empty name as NULL.
std::vector<std::string> credential_names_in_use(DatabaseManager& db) {
    std::vector<std::string> names;
    for (const Row& row : db.query("SELECT DISTINCT credential_name FROM device_sources "
                                   "WHERE method = 'SNMP' AND credential_name != '' "
                                   "ORDER BY credential_name")) {
        names.push_back(row.get_text("credential_name"));
    }
    return names;
}

// The inserts share one transaction, so a failure cannot leave a profile stored without its ways,
// which the next run would then skip as known.
bool seed_builtin_profiles(DatabaseManager& db) {
    return db.transaction([](Transaction& tx) {
        for (const MetricProfile& profile : builtin_profiles()) {
            // The name alone decides: a profile already present is passed over together with its
            // ways, even if their contents differ from the built-in ones.
            if (tx.query_one("SELECT 1 AS known FROM metric_profiles WHERE name = ?",
                             {profile.name})) {
                continue;
            }
            tx.execute("INSERT INTO metric_profiles (name, object_id_prefixes, builtin) "
                       "VALUES (?, ?, 1)",
                       {profile.name, joined(profile.object_id_prefixes)});
            // Numbering restarts at 0 for each profile and records the order of its ways, which
            // load_profiles restores with ORDER BY position.
            long long position = 0;
            for (const MetricWay& way : profile.ways) {
                // A way without a row choice stores NULL, NULL and 0 in key_column, key_equals and
                // hottest. One with a key column, no equals and hottest set stores the column,
                // NULL and 1.
                tx.execute(
                    "INSERT INTO metric_profile_ways (profile, position, metric, combine, oids, "
                    "key_column, key_equals, hottest, scale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {profile.name, position++, way.metric, std::string(combine_name(way.combine)),
                     joined(way.oids), way.row ? Value(way.row->key_column) : Value(),
                     way.row && way.row->equals ? Value(*way.row->equals) : Value(),
                     static_cast<long long>(way.row && way.row->hottest ? 1 : 0), way.scale});
            }
        }
    });
}

// Built-in profiles come first, then the others in order of insertion, with the fallback held back
// and appended last. Stored as A, fallback, C, they return as A, C, fallback.
std::vector<MetricProfile> load_profiles(DatabaseManager& db) {
    std::vector<MetricProfile> profiles;
    std::optional<MetricProfile> fallback;
    for (const Row& row : db.query("SELECT name, object_id_prefixes FROM metric_profiles "
                                   "ORDER BY builtin DESC, rowid")) {
        MetricProfile profile{row.get_text("name"), split(row.get_text("object_id_prefixes")), {}};
        for (const Row& way : db.query(
                 "SELECT metric, combine, oids, key_column, key_equals, hottest, scale "
                 "FROM metric_profile_ways WHERE profile = ? ORDER BY position",
                 {profile.name})) {
            // A NULL scale loads as 1.0, which leaves a multiplied value unchanged.
            MetricWay loaded{way.get_text("metric"), combine_from_name(way.get_text("combine")),
                             split(way.get_text("oids")), std::nullopt,
                             way["scale"].opt_real().value_or(1.0)};
            // key_column decides whether a row choice exists at all; when it is NULL, key_equals
            // and hottest are ignored.
            if (!way["key_column"].is_null()) {
                RowChoice choice{way.get_text("key_column"), std::nullopt,
                                 way.get_int("hottest") != 0};
                // Leaving equals unset for NULL keeps "no comparison" distinct from a comparison
                // with an empty text.
                if (!way["key_equals"].is_null()) choice.equals = way.get_text("key_equals");
                loaded.row = std::move(choice);
            }
            profile.ways.push_back(std::move(loaded));
        }
        if (profile.name == kFallbackProfile) {
            fallback = std::move(profile);
        } else {
            profiles.push_back(std::move(profile));
        }
    }
    // Without a fallback row, as with an empty table, the built-in list is returned in place of
    // whatever was read.
    if (!fallback) return builtin_profiles();
    profiles.push_back(std::move(*fallback));
    return profiles;
}

}  // namespace nimbrel::sources
