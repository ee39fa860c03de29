/*
 * Makes one live collection from a device and keeps, for each metric column, either the value or
 * the reason it is absent. test_connection chooses the host or the SNMP path; both write into the
 * same report and finish by measuring latency. The SNMP path must go in order: the identity GET
 * supplies the sysObjectID that may choose the profile, the profile is resolved to OIDs, and only
 * then are values fetched. format_report later turns the report into text, using `reached` to tell
 * a dead agent from a later error.
 */
#include "core/sources/connection_test.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "config.hpp"
#include "core/sources/discovery.hpp"
#include "core/sources/host_source.hpp"
#include "utils/text.hpp"

namespace nimbrel::sources {
namespace {

// These are compared as whole strings with the OIDs in the answer, so the leading dot and the
// final .0 instance are part of the match.
const std::string kSysDescr = ".1.3.6.1.2.1.1.1.0";
const std::string kSysObjectId = ".1.3.6.1.2.1.1.2.0";
const std::string kSysUpTime = ".1.3.6.1.2.1.1.3.0";
const std::string kSysName = ".1.3.6.1.2.1.1.5.0";
constexpr std::size_t kLatency = metric_index("network_latency");
const std::string kNoObject = "无此对象";

// An empty function counts as not cancelled; calling it unchecked would throw
// std::bad_function_call.
bool stop(const std::function<bool()>& cancelled) {
    return cancelled && cancelled();
}

// Only the host path can arrive here with an empty address, since test_snmp refuses one first. A
// reason is written only when no value came back, with a general text if the probe gave no error.
void fill_latency(ConnectionReport& report, const std::string& ip, int timeout_ms) {
    report.latency = LatencyProbe().measure(ip.empty() ? "127.0.0.1" : ip,
                                            std::chrono::milliseconds(timeout_ms));
    MetricCheck& check = report.metrics[kLatency];
    check.value = report.latency.milliseconds;
    if (!check.value) check.reason = report.latency.error.empty() ? "无应答" : report.latency.error;
}

// There is no agent to wait for, so `reached` is set at once. Each reading fails on its own: a
// host without a temperature sensor still reports memory and disk.
void test_host(const ConnectionRequest& request, ConnectionReport& report) {
    report.reached = true;
    HostSource host;
    // The result of metric_index is used as an index without a check, so the names passed below
    // must be real metric columns.
    auto put = [&report](std::string_view metric, std::optional<double> value,
                         std::string_view reason) {
        MetricCheck& check = report.metrics[metric_index(metric)];
        check.value = value;
        if (!value) check.reason = reason;
    };
    put("cpu_temp", host.read_cpu_temp(), "无温度传感器");
    put("memory_usage", host.read_memory_usage(), "无法读取 /proc/meminfo");
    put("disk_usage", host.read_disk_usage(), "无法读取磁盘");
    for (std::string_view metric : {"power_voltage", "room_temp", "room_humidity"}) {
        put(metric, std::nullopt, "本机无此指标");
    }
    fill_latency(report, request.ip_address, request.settings.timeout_ms);
}

void test_snmp(const ConnectionRequest& request, const std::vector<MetricProfile>& profiles,
               const std::function<bool()>& cancelled, ConnectionReport& report) {
    // Gives every column the same reason, latency included, because the exits that use it return
    // before latency is measured.
    auto fail_all = [&report](const std::string& reason) {
        report.failure = reason;
        for (MetricCheck& check : report.metrics) check.reason = reason;
    };
    if (request.ip_address.empty()) return fail_all("未设置IP地址");
    if (!request.credential) return fail_all("凭据不存在: " + request.settings.credential_name);

    snmp::Target target{request.ip_address, static_cast<std::uint16_t>(request.settings.port),
                        request.settings.timeout_ms, request.settings.retries,
                        *request.credential};
    snmp::GetResult system =
        snmp::get(target, {kSysName, kSysDescr, kSysObjectId, kSysUpTime}, cancelled);
    // `reached` turns true only after this check. A profile error further down therefore leaves it
    // true, and format_report prints the identity together with the error instead of a connection
    // failure.
    if (system.failure != snmp::Failure::none) return fail_all(system.reason);
    report.reached = true;
    for (const snmp::Variable& v : system.variables) {
        // An object the agent lacks leaves its field empty, which the report shows as a dash; it
        // does not fail the test.
        if (v.kind == snmp::Variable::Kind::missing) continue;
        // The agent's own bytes: shown on one line of the report, as valid UTF-8, the name as
        // discovery reads it.
        if (v.oid == kSysName) report.sys_name = shown_sys_name(v.text);
        if (v.oid == kSysDescr) report.sys_descr = text::single_line(v.text);
        if (v.oid == kSysObjectId) report.sys_object_id = text::single_line(v.text);
        // 8640000 ticks become 86400 seconds, printed as one day.
        if (v.oid == kSysUpTime) report.uptime_seconds = v.number / 100.0;  // time ticks
    }
    if (stop(cancelled)) return;

    const MetricProfile* profile = nullptr;
    // The automatic choice takes the address of a returned reference, so it cannot be null; only a
    // profile looked up by name can be missing. The sysObjectID must already be in the report
    // here.
    if (request.settings.profile == "自动") {
        profile = &profile_for_object_id(profiles, report.sys_object_id);
    } else {
        // The loop does not stop at a match, so of two profiles with the same name the last one is
        // used.
        for (const MetricProfile& p : profiles) {
            if (p.name == request.settings.profile) profile = &p;
        }
    }
    if (profile == nullptr) return fail_all("指标模板不存在: " + request.settings.profile);
    report.profile = profile->name;

    // resolve_profile does its own queries through these two closures, which hold it to the same
    // target, credential and cancellation.
    auto get = [&](const std::vector<std::string>& oids) {
        return snmp::get(target, oids, cancelled);
    };
    auto walk = [&](const std::string& root) {
        return snmp::walk(target, root, true, 25, 10000, cancelled);
    };
    ResolvedProfile resolved = resolve_profile(*profile, get, walk);
    if (stop(cancelled)) return;

    // Start from "no such object", so a metric the profile could not resolve already has its
    // reason. Latency is left out because its own probe fills it at the end.
    for (std::size_t i = 0; i < report.metrics.size(); ++i) {
        if (i != kLatency) report.metrics[i].reason = kNoObject;
    }
    // With nothing resolved there is no OID to ask for, and the GET is skipped.
    if (!resolved.metrics.empty()) {
        snmp::GetResult values = snmp::get(target, resolved.all_oids(), cancelled);
        for (const ResolvedMetric& metric : resolved.metrics) {
            std::size_t column = metric_index(metric.metric);
            // Keeps a metric name without a column from indexing past the array.
            if (column >= report.metrics.size()) continue;
            MetricCheck& check = report.metrics[column];
            // A failed value GET is told per metric and does not end the test; latency is still
            // measured afterwards.
            if (values.failure != snmp::Failure::none) {
                check.reason = values.reason;
                continue;
            }
            check.value = evaluate(metric, values.variables);
            if (check.value) {
                // Removes the default reason set above, so that a check with a value carries no
                // reason.
                check.reason.clear();
                continue;
            }
            // One missing OID among those a metric needs is enough to blame the object. Otherwise
            // the agent did answer and the calculation itself gave nothing.
            bool missing = false;
            for (const snmp::Variable& v : values.variables) {
                for (const std::string& oid : metric.oids) {
                    if (v.oid == oid && v.kind == snmp::Variable::Kind::missing) missing = true;
                }
            }
            check.reason = missing ? kNoObject : "无法计算（总量为 0 或值非数字）";
        }
    }
    if (stop(cancelled)) return;
    fill_latency(report, request.ip_address, request.settings.timeout_ms);
}

// Fractions of a second are cut off: 93784.9 becomes 93784, which prints as 1天 02:03:04.
std::string uptime_text(double seconds) {
    auto total = static_cast<long long>(seconds);
    return fmt::format("{}天 {:02}:{:02}:{:02}", total / 86400, total % 86400 / 3600,
                       total % 3600 / 60, total % 60);
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "—" : text;
}

}  // namespace

ConnectionReport test_connection(const ConnectionRequest& request,
                                 const std::vector<MetricProfile>& profiles,
                                 const std::function<bool()>& cancelled) {
    // Declared outside the try block, so whatever was filled in before an exception is still
    // returned along with its message.
    ConnectionReport report;
    try {
        if (request.method == Method::host) {
            test_host(request, report);
        } else if (request.method == Method::snmp) {
            test_snmp(request, profiles, cancelled, report);
        } else {
            report.failure = "模拟设备无需测试连接";
        }
    } catch (const std::exception& e) {
        report.failure = e.what();
    }
    return report;
}

std::string format_report(const ConnectionRequest& request, const ConnectionReport& report) {
    std::string out;
    if (request.method == Method::snmp) {
        out += fmt::format("目标: {}:{}\n", or_dash(request.ip_address), request.settings.port);
        if (!report.reached) {
            out += fmt::format("连接失败: {}\n", report.failure);
        } else {
            out += fmt::format("sysName: {}\n", or_dash(report.sys_name));
            out += fmt::format("sysDescr: {}\n", or_dash(report.sys_descr));
            out += fmt::format("sysObjectID: {}\n", or_dash(report.sys_object_id));
            out += fmt::format("运行时间: {}\n", report.uptime_seconds
                                                     ? uptime_text(*report.uptime_seconds)
                                                     : "—");
            if (!report.failure.empty()) out += fmt::format("错误: {}\n", report.failure);
            out += fmt::format("指标模板: {}\n", or_dash(report.profile));
        }
    } else if (request.method == Method::host) {
        out += "本机: 从 /proc、/sys 与磁盘读取\n";
    } else {
        // Other methods read no metrics, so the failure text is the whole report and the metric
        // lines are skipped.
        return report.failure + "\n";
    }
    if (report.reached) {
        out += fmt::format("延迟测量方式: {}\n", latency_method_name(report.latency.method));
    }
    out += "\n";
    for (std::size_t i = 0; i < report.metrics.size(); ++i) {
        // The pointer is used unchecked, so every metric column needs a threshold entry to supply
        // its name and unit.
        const Threshold* threshold = find_threshold(METRIC_COLUMNS[i]);
        const MetricCheck& check = report.metrics[i];
        // Rounds to two decimals, and {:g} then drops trailing zeros: 45.678 shows as 45.68 and
        // 45.50 as 45.5. {:g} also limits the number to six significant digits.
        std::string value =
            check.value ? fmt::format("{:g} {}", std::round(*check.value * 100) / 100,
                                      threshold->unit)
                        : "— (" + check.reason + ")";
        out += fmt::format("{}: {}\n", threshold->name, value);
    }
    return out;
}

}  // namespace nimbrel::sources
