// Which OIDs give which metric, and how to read them, as data: a profile per kind of device
// (a net-snmp Linux host, any HOST-RESOURCES host, a UPS, an environment sensor, network
// gear). A profile lists, per metric, one or more ways to get it, tried in order at discovery:
// the first that the agent answers is kept. A way is a scalar, or a column of a table whose
// row is found once, by walking a key column, at discovery. Each cycle then asks for the
// resolved OIDs only, in one GET.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/snmp/snmp_client.hpp"
#include "database/metric_columns.hpp"

namespace nimbrel::sources {

// How a metric's value is made from the values v0, v1, v2 of its OIDs.
enum class Combine {
    value,          // v0 × scale
    used_percent,   // (v0 − v1) / v0 × 100: a total and what is available of it
    share_percent,  // (v0 − v2 − v3 …) / v1 × 100: what is used and the size, less what
                    // the agent counts as used but gives back at once (hrStorage's RAM row
                    // resolves with its page cache and buffers rows, where it has them)
    entity_sensor,  // v0 × 10^(3·(v1 − 9)) / 10^v2: ENTITY-SENSOR-MIB value, scale, precision
};

// How a table's row is chosen at discovery.
struct RowChoice {
    std::string key_column;        // walked: its rows are the candidates
    std::optional<std::string> equals;  // a candidate's key as text ("/", "8", an OID); none: any
    bool hottest = false;          // among the candidates, the greatest value; else the first
};

struct MetricWay {
    std::string metric;             // one of METRIC_COLUMNS
    Combine combine = Combine::value;
    std::vector<std::string> oids;  // scalars (complete OIDs), or a table's columns
    std::optional<RowChoice> row;   // set for a table
    double scale = 1.0;             // Combine::value only
};

struct MetricProfile {
    std::string name;                             // shown in the device form
    std::vector<std::string> object_id_prefixes;  // sysObjectID prefixes that choose it
    std::vector<MetricWay> ways;
};

// The built-in profiles; the last one, "通用主机 (HOST-RESOURCES)", is the fallback.
const std::vector<MetricProfile>& builtin_profiles();

// The profile whose prefix matches `sys_object_id` (the longest match), else the fallback.
const MetricProfile& profile_for_object_id(const std::vector<MetricProfile>& profiles,
                                           std::string_view sys_object_id);

// One metric of a profile as found on a device: the complete OIDs to ask for.
struct ResolvedMetric {
    std::string metric;
    Combine combine = Combine::value;
    std::vector<std::string> oids;
    double scale = 1.0;
};

// What the agent is asked for, and how; used by each cycle's GET.
struct ResolvedProfile {
    std::string profile_name;
    std::vector<ResolvedMetric> metrics;
    // Every OID of every metric, once, in the order of the GET.
    std::vector<std::string> all_oids() const;
};

// Finds, on the agent behind `get` and `walk`, the first way of each metric that it answers.
// Metrics without one are left out (stored NULL).
using Getter = std::function<snmp::GetResult(const std::vector<std::string>& oids)>;
using Walker = std::function<snmp::GetResult(const std::string& root)>;
ResolvedProfile resolve_profile(const MetricProfile& profile, const Getter& get,
                                const Walker& walk);

// The metric's value from the variables of a GET, or nothing when one is missing or the
// arithmetic has no answer (a total of 0). Rounded to two decimals.
std::optional<double> evaluate(const ResolvedMetric& metric,
                               const std::vector<snmp::Variable>& variables);

}  // namespace nimbrel::sources
