// "测试连接": what the collection would get from a device with given settings, asked once, now,
// and told in full — the agent's identity, the latency and how it was measured, the profile
// chosen and, metric by metric, the value that would be stored or why there would be none.
// Nothing is stored. For 本机 the same is read from this host.
//
// Threads: any thread (the form runs it on a background task); it blocks for the agent's
// timeouts, so never on the Tk thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/snmp/snmp_client.hpp"
#include "core/sources/latency_probe.hpp"
#include "core/sources/metric_profile.hpp"
#include "core/sources/source_settings.hpp"

namespace nimbrel::sources {

struct ConnectionRequest {
    Method method = Method::snmp;
    std::string ip_address;   // SNMP: the agent; 本机: the latency's target (none: 127.0.0.1)
    DeviceSource settings;    // port, timeout, retries, profile
    // SNMP: the named credential's contents; nothing when the name is not in the store.
    std::optional<snmp::Credential> credential;
};

struct MetricCheck {
    std::optional<double> value;  // what would be stored; empty: NULL, `reason` says why
    std::string reason;
};

struct ConnectionReport {
    bool reached = false;  // the agent answered (本机: always)
    std::string failure;   // why it did not, for the operator ("超时", "认证失败", ...)
    std::string sys_name, sys_descr, sys_object_id;
    std::optional<double> uptime_seconds;
    LatencyResult latency;
    std::string profile;  // the profile chosen (SNMP)
    std::array<MetricCheck, 7> metrics;  // METRIC_COLUMNS order
};

// Asks the device once. `cancelled` (may be empty) is looked at between the steps and while
// an SNMP request waits for the agent: when it turns true the report so far comes back.
// Never throws.
ConnectionReport test_connection(const ConnectionRequest& request,
                                 const std::vector<MetricProfile>& profiles,
                                 const std::function<bool()>& cancelled = {});

// The report as the form shows it, one item a line.
std::string format_report(const ConnectionRequest& request, const ConnectionReport& report);

}  // namespace nimbrel::sources
