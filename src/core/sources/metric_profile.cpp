/*
 * Finds out which SNMP variables supply each metric on a particular agent, and turns fetched
 * values into numbers. A profile, picked by the device's object identifier, lists ways in order of
 * preference; resolving it tries them through the caller's get and walk functions and keeps, for
 * each metric, the first way that gives a value. The outcome holds complete OIDs, so later
 * readings need just a get of all_oids() followed by evaluate(), without another walk. Resolution
 * judges its trial readings with that same evaluate().
 */
#include "core/sources/metric_profile.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace nimbrel::sources {
namespace {

// UCD-SNMP-MIB (net-snmp's own): memory in kB, the disks of snmpd.conf's "disk" lines, and
// LM-SENSORS-MIB temperatures in thousandths of a degree.
const std::string kMemTotalReal = ".1.3.6.1.4.1.2021.4.5.0";
// The trailing .0 is the instance of a scalar. The table columns below stop at the column, and
// resolve_way() appends the index of the chosen row.
const std::string kMemSysAvail = ".1.3.6.1.4.1.2021.4.27.0";
const std::string kDskPath = ".1.3.6.1.4.1.2021.9.1.2";
const std::string kDskPercent = ".1.3.6.1.4.1.2021.9.1.9";
const std::string kLmTempDevice = ".1.3.6.1.4.1.2021.13.16.2.1.2";
const std::string kLmTempValue = ".1.3.6.1.4.1.2021.13.16.2.1.3";
// HOST-RESOURCES-MIB hrStorageTable.
const std::string kHrStorageType = ".1.3.6.1.2.1.25.2.3.1.2";
const std::string kHrStorageDescr = ".1.3.6.1.2.1.25.2.3.1.3";
const std::string kHrStorageSize = ".1.3.6.1.2.1.25.2.3.1.5";
const std::string kHrStorageUsed = ".1.3.6.1.2.1.25.2.3.1.6";
// Not a column to fetch but the value hrStorageType holds in a RAM row; it is compared as text
// with the walked key.
const std::string kHrStorageRam = ".1.3.6.1.2.1.25.2.1.2";
// UPS-MIB (RFC 1628): upsInputVoltage per input line, in volts.
const std::string kUpsInputVoltage = ".1.3.6.1.2.1.33.1.3.3.1.3";
// ENTITY-SENSOR-MIB (RFC 3433): entPhySensorType (3 volts AC, 4 volts DC, 8 celsius,
// 9 percentRH), its scale (9 = units) and precision, and the value.
const std::string kEntSensorType = ".1.3.6.1.2.1.99.1.1.1.1";
const std::string kEntSensorScale = ".1.3.6.1.2.1.99.1.1.1.2";
const std::string kEntSensorPrecision = ".1.3.6.1.2.1.99.1.1.1.3";
const std::string kEntSensorValue = ".1.3.6.1.2.1.99.1.1.1.4";

// Without a row choice the OIDs must already be complete, because resolve_way() requests them
// unchanged.
MetricWay scalar(std::string metric, Combine combine, std::vector<std::string> oids,
                 double scale = 1.0) {
    return {std::move(metric), combine, std::move(oids), std::nullopt, scale};
}

MetricWay column(std::string metric, Combine combine, std::vector<std::string> oids,
                 RowChoice row, double scale = 1.0) {
    return {std::move(metric), combine, std::move(oids), std::move(row), scale};
}

// The order matters: evaluate() takes the first OID as the used size and the second as the total.
// Both count the row's allocation units, so the unit cancels out.
MetricWay hr_storage(std::string metric, RowChoice row) {
    return column(std::move(metric), Combine::share_percent, {kHrStorageUsed, kHrStorageSize},
                  std::move(row));
}

// evaluate() expects value, scale and precision in this order. Unless `hottest` is set, the first
// row of the given type that yields a value is taken.
MetricWay entity_sensor(std::string metric, std::string type, bool hottest = false) {
    return column(std::move(metric), Combine::entity_sensor,
                  {kEntSensorValue, kEntSensorScale, kEntSensorPrecision},
                  {kEntSensorType, std::move(type), hottest});
}

// Must stay below the strings it copies: globals in one file are initialized in order of
// definition. The same holds for kHrRootDisk.
const MetricWay kHrMemory = hr_storage("memory_usage", {kHrStorageType, kHrStorageRam, false});

// net-snmp's agent counts the page cache and the buffers in the RAM row's used size (what
// MemFree leaves, not MemAvailable) and reports them in rows of their own, which share the
// RAM row's allocation unit: a way that reads the RAM row subtracts them, so a host full of
// cache is not out of memory. Decided by what the way reads, not stored with the profile, so
// the profiles of every file read memory alike.
std::vector<RowChoice> given_back_rows(const MetricWay& way) {
    bool ram_row = way.combine == Combine::share_percent && !way.oids.empty() &&
                   way.oids.front() == kHrStorageUsed && way.row &&
                   way.row->key_column == kHrStorageType && way.row->equals == kHrStorageRam;
    if (!ram_row) return {};
    // The descriptions must match in full. An agent without one of these rows has nothing
    // subtracted for it.
    return {{kHrStorageDescr, "Cached memory", false}, {kHrStorageDescr, "Memory buffers", false}};
}
const MetricWay kHrRootDisk = hr_storage("disk_usage", {kHrStorageDescr, "/", false});

// Order carries meaning twice. Within a profile, earlier ways for a metric win over later ones;
// among profiles, the last is the fallback of profile_for_object_id(), so a new one belongs before
// it. A profile without prefixes is never matched by object identifier.
std::vector<MetricProfile> make_builtin_profiles() {
    return {
        {"Linux 主机 (net-snmp)",
         {".1.3.6.1.4.1.8072.3.2.10"},
         {
             scalar("memory_usage", Combine::used_percent, {kMemTotalReal, kMemSysAvail}),
             kHrMemory,
             column("disk_usage", Combine::value, {kDskPercent}, {kDskPath, "/", false}),
             kHrRootDisk,
             column("cpu_temp", Combine::value, {kLmTempValue}, {kLmTempDevice, {}, true}, 0.001),
         }},
        {"UPS (RFC 1628)",
         {".1.3.6.1.2.1.33", ".1.3.6.1.4.1.318", ".1.3.6.1.4.1.534"},
         {
             column("power_voltage", Combine::value, {kUpsInputVoltage},
                    {kUpsInputVoltage, std::nullopt, false}),
         }},
        {"环境传感器 (ENTITY-SENSOR)",
         {},
         {
             entity_sensor("room_temp", "8"),
             entity_sensor("room_humidity", "9"),
             entity_sensor("power_voltage", "3"),
             entity_sensor("power_voltage", "4"),
         }},
        {"网络设备 (ENTITY-SENSOR)",
         {".1.3.6.1.4.1.9", ".1.3.6.1.4.1.2636", ".1.3.6.1.4.1.2011", ".1.3.6.1.4.1.25506"},
         {
             entity_sensor("cpu_temp", "8", true),
             kHrMemory,
             kHrRootDisk,
         }},
        {"通用主机 (HOST-RESOURCES)", {}, {kHrMemory, kHrRootDisk}},
    };
}

// `prefix` names `oid` or one of its descendants (".1.3.6.1.4.1.9" is no prefix of ".1.3.6.1.4.1.99").
bool is_oid_prefix(std::string_view prefix, std::string_view oid) {
    // The size comparison comes first so that the character after the prefix is read only when
    // there is one.
    return oid.starts_with(prefix) && (oid.size() == prefix.size() || oid[prefix.size()] == '.');
}

// A variable's value as a key is compared: text as is, whole numbers without a fraction.
std::string key_text(const snmp::Variable& v) {
    if (v.kind != snmp::Variable::Kind::number) return v.text;
    // A sensor type of 8.0 becomes "8", the form in which the profiles write the keys they look
    // for.
    if (v.number == std::floor(v.number)) return fmt::format("{}", static_cast<long long>(v.number));
    return fmt::format("{}", v.number);
}

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

ResolvedMetric resolved(const MetricWay& way, std::vector<std::string> oids) {
    return {way.metric, way.combine, std::move(oids), way.scale};
}

// The way's value on this agent, with these complete OIDs; nothing when it does not answer.
std::optional<double> try_value(const MetricWay& way, const std::vector<std::string>& oids,
                                const Getter& get) {
    snmp::GetResult result = get(oids);
    if (result.failure != snmp::Failure::none) return std::nullopt;
    // A reply that cannot be combined, such as text where a number is needed or a total of zero,
    // counts as no answer too.
    return evaluate(resolved(way, oids), result.variables);
}

// Candidates beyond this many rows are not tried (a switch with hundreds of sensors).
constexpr std::size_t kMostCandidates = 64;

// A scalar way is tried as it stands. For a table, the key column is walked and each matching row
// is tried in turn, ending at the first that gives a value or, with `hottest`, comparing them to
// keep the highest. The choice is frozen into the returned OIDs: if another sensor becomes hotter
// later, only a new resolution will pick it.
std::optional<ResolvedMetric> resolve_way(const MetricWay& way, const Getter& get,
                                          const Walker& walk) {
    if (!way.row) {
        if (!try_value(way, way.oids, get)) return std::nullopt;
        return resolved(way, way.oids);
    }
    const RowChoice& choice = *way.row;
    snmp::GetResult keys = walk(choice.key_column);
    if (keys.failure != snmp::Failure::none) return std::nullopt;
    // The chosen row's OIDs, and the first column of each subtracted row the agent has.
    auto with_less = [&](std::vector<std::string> oids) {
        for (const RowChoice& less : given_back_rows(way)) {
            snmp::GetResult rows = less.key_column == choice.key_column ? keys : walk(less.key_column);
            // A failed walk costs only this subtraction; the metric itself is still resolved.
            if (rows.failure != snmp::Failure::none) continue;
            for (const snmp::Variable& key : rows.variables) {
                if (less.equals && key_text(key) != *less.equals) continue;
                // The index is cut from the key's OID and put on the used-size column: a
                // description at ".1.3.6.1.2.1.25.2.3.1.3.7" leads to ".1.3.6.1.2.1.25.2.3.1.6.7".
                // Being appended after used and total, it lands among the operands evaluate()
                // subtracts.
                oids.push_back(way.oids.front() + key.oid.substr(less.key_column.size()));
                break;
            }
        }
        return resolved(way, std::move(oids));
    };
    std::optional<double> best;
    std::vector<std::string> best_oids;
    std::size_t tried = 0;
    for (const snmp::Variable& key : keys.variables) {
        if (choice.equals && key_text(key) != *choice.equals) continue;
        // Only rows that passed the key test are counted, so unrelated rows do not use up the
        // limit.
        if (++tried > kMostCandidates) break;
        std::string index = key.oid.substr(choice.key_column.size());  // ".3", ".1.2"
        std::vector<std::string> oids;
        for (const std::string& column : way.oids) oids.push_back(column + index);
        std::optional<double> value = try_value(way, oids, get);
        if (!value) continue;
        if (!choice.hottest) return with_less(std::move(oids));
        // The strict comparison keeps the earlier row when two are equally hot.
        if (!best || *value > *best) {
            best = value;
            best_oids = oids;
        }
    }
    if (!best) return std::nullopt;
    return with_less(std::move(best_oids));
}

}  // namespace

// Built on the first call and shared afterwards, so references into it stay valid while the
// program runs. It copies this file's global strings, so it must not be called before they are
// initialized.
const std::vector<MetricProfile>& builtin_profiles() {
    static const std::vector<MetricProfile> profiles = make_builtin_profiles();
    return profiles;
}

// The longest matching prefix wins, and the earlier profile wins a tie. `profiles` must not be
// empty, since its last element is the default, and the returned reference lives only as long as
// that vector's elements.
const MetricProfile& profile_for_object_id(const std::vector<MetricProfile>& profiles,
                                           std::string_view sys_object_id) {
    const MetricProfile* chosen = &profiles.back();
    std::size_t longest = 0;
    for (const MetricProfile& profile : profiles) {
        for (const std::string& prefix : profile.object_id_prefixes) {
            if (prefix.size() > longest && is_oid_prefix(prefix, sys_object_id)) {
                chosen = &profile;
                longest = prefix.size();
            }
        }
    }
    return *chosen;
}

std::vector<std::string> ResolvedProfile::all_oids() const {
    std::vector<std::string> oids;
    for (const ResolvedMetric& metric : metrics) {
        for (const std::string& oid : metric.oids) {
            // An OID shared by several metrics is requested once; evaluate() looks values up by
            // OID, so it needs no particular order.
            if (std::find(oids.begin(), oids.end(), oid) == oids.end()) oids.push_back(oid);
        }
    }
    return oids;
}

ResolvedProfile resolve_profile(const MetricProfile& profile, const Getter& get,
                                const Walker& walk) {
    ResolvedProfile result{profile.name, {}};
    for (const MetricWay& way : profile.ways) {
        bool known = std::any_of(result.metrics.begin(), result.metrics.end(),
                                 [&](const ResolvedMetric& m) { return m.metric == way.metric; });
        // Skipping here also saves the requests: once the net-snmp scalars have given
        // memory_usage, the storage table is not walked for it. A metric for which no way answers
        // is simply absent from the result.
        if (known) continue;
        if (auto metric = resolve_way(way, get, walk)) result.metrics.push_back(std::move(*metric));
    }
    return result;
}

std::optional<double> evaluate(const ResolvedMetric& metric,
                               const std::vector<snmp::Variable>& variables) {
    std::vector<double> v;
    for (const std::string& oid : metric.oids) {
        auto found = std::find_if(variables.begin(), variables.end(),
                                  [&](const snmp::Variable& var) { return var.oid == oid; });
        // One missing or non-numeric variable empties the whole metric, subtracted rows included,
        // rather than giving a partial figure.
        if (found == variables.end() || found->kind != snmp::Variable::Kind::number) {
            return std::nullopt;
        }
        v.push_back(found->number);
    }
    // Zero stands in only when the metric lists fewer OIDs than its formula uses; a listed
    // variable that is missing has already ended the call.
    auto operand = [&](std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    double value = 0;
    switch (metric.combine) {
        case Combine::value:
            // A raw 45500 with scale 0.001 gives 45.5.
            value = operand(0) * metric.scale;
            break;
        case Combine::used_percent:
            if (operand(0) <= 0) return std::nullopt;
            value = (operand(0) - operand(1)) / operand(0) * 100.0;
            break;
        case Combine::share_percent: {
            if (operand(1) <= 0) return std::nullopt;
            double used = operand(0);
            // With used 900, total 1000, cache 300 and buffers 100, 500 remain and the result is
            // 50. The clamp below keeps the share from going negative when the subtracted rows add
            // up to more than used.
            for (std::size_t i = 2; i < v.size(); ++i) used -= v[i];
            value = std::max(0.0, used) / operand(1) * 100.0;
            break;
        }
        case Combine::entity_sensor:
            // Each scale step is a factor of 1000 around 9, and precision counts decimal places.
            // Value 2350 with scale 9 and precision 2 gives 23.5, as does 23500 with scale 8 and
            // precision 0.
            value = operand(0) * std::pow(10.0, 3.0 * (operand(1) - 9.0)) /
                    std::pow(10.0, operand(2));
            break;
    }
    // Extreme scale or precision values from an agent can push the powers to infinity or to zero,
    // and the result is then dropped.
    if (!std::isfinite(value)) return std::nullopt;
    return round2(value);
}

}  // namespace nimbrel::sources
