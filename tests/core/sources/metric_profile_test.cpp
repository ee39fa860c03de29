// Profiles resolved on Debian's snmpd, whose `override` lines stand for the tables of a
// Linux host, a UPS, an environment sensor and a switch.
#include "core/sources/metric_profile.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/snmp_agent.hpp"

namespace nimbrel::sources {
namespace {

using testing::SnmpAgent;
using testing::SnmpAgentOptions;

const MetricProfile& profile_named(const std::string& name) {
    for (const MetricProfile& profile : builtin_profiles()) {
        if (profile.name == name) return profile;
    }
    throw std::runtime_error("no profile " + name);
}

// Resolves `profile` on `agent` and reads every metric once: metric → value.
std::map<std::string, std::optional<double>> read_with(const MetricProfile& profile,
                                                      const SnmpAgent& agent) {
    snmp::Target target;
    target.ip = agent.address();
    target.port = agent.port();
    target.timeout_ms = 500;
    target.credential.community = "public";
    ResolvedProfile resolved = resolve_profile(
        profile, [&](const std::vector<std::string>& oids) { return snmp::get(target, oids); },
        [&](const std::string& root) { return snmp::walk(target, root); });
    snmp::GetResult answer = snmp::get(target, resolved.all_oids());
    std::map<std::string, std::optional<double>> values;
    for (const ResolvedMetric& metric : resolved.metrics) {
        values[metric.metric] = evaluate(metric, answer.variables);
    }
    return values;
}

SnmpAgentOptions with_values(std::map<std::string, std::string> values) {
    SnmpAgentOptions options;
    options.values = std::move(values);
    return options;
}

TEST(MetricProfileTest, LinuxHostReadsUcdMemoryTheRootDiskAndTheHottestSensor) {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgent agent(with_values({
        {ucd + ".4.5.0", "integer 16000000"},  // memTotalReal, kB
        {ucd + ".4.27.0", "integer 4000000"},  // memSysAvail
        {ucd + ".9.1.2.1", "octet_str \"/boot\""},
        {ucd + ".9.1.2.2", "octet_str \"/\""},
        {ucd + ".9.1.9.1", "integer 20"},
        {ucd + ".9.1.9.2", "integer 63"},
        {ucd + ".13.16.2.1.2.1", "octet_str \"Core 0\""},
        {ucd + ".13.16.2.1.2.2", "octet_str \"Package id 0\""},
        {ucd + ".13.16.2.1.3.1", "uinteger 45000"},  // milli-degrees
        {ucd + ".13.16.2.1.3.2", "uinteger 52500"},
    }));
    ASSERT_TRUE(agent.running());
    auto values = read_with(profile_named("Linux 主机 (net-snmp)"), agent);
    EXPECT_EQ(values["memory_usage"], 75.0);
    EXPECT_EQ(values["disk_usage"], 63.0);
    EXPECT_EQ(values["cpu_temp"], 52.5);
    EXPECT_EQ(values.size(), 3u);  // no voltage, no room: not asked, stored NULL
}

// An agent without UCD's memory group and without "disk" lines: HOST-RESOURCES is asked.
TEST(MetricProfileTest, LinuxHostFallsBackToHostResources) {
    SnmpAgentOptions options;
    options.without_modules = {"memory"};
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    auto values = read_with(profile_named("Linux 主机 (net-snmp)"), agent);
    // The fixture's storage table: RAM a quarter used, "/" 40 % full.
    EXPECT_EQ(values["memory_usage"], 25.0);
    EXPECT_EQ(values["disk_usage"], 40.0);
    EXPECT_FALSE(values.contains("cpu_temp"));
}

// HOST-RESOURCES memory as net-snmp's agent reports it on Linux: the RAM row's used size
// includes the page cache and the buffers, which have rows of their own and are not in use.
// Another agent's table without those rows is read as it is.
TEST(MetricProfileTest, HostResourcesMemoryLeavesOutTheCacheAndTheBuffers) {
    using Storage = SnmpAgentOptions::Storage;
    const std::string types = ".1.3.6.1.2.1.25.2.1";
    const Storage ram{1, types + ".2", "Physical memory", 1024, 16000000, 15000000};
    const Storage root{36, types + ".4", "/", 1024, 1000, 630};
    struct Case {
        std::vector<Storage> rows;
        double memory;
    };
    const Case cases[] = {
        {{ram, {6, types + ".1", "Memory buffers", 1024, 16000000, 500000},
          {7, types + ".1", "Cached memory", 1024, 9000000, 9000000},
          {8, types + ".1", "Shared memory", 1024, 10, 10}, root},
         34.38},  // (15,000,000 − 9,000,000 − 500,000) / 16,000,000
        {{ram, root}, 93.75},
    };
    for (const Case& c : cases) {
        SnmpAgentOptions options;
        options.storage = c.rows;
        options.without_modules = {"memory"};  // only the storage table answers for memory
        SnmpAgent agent(options);
        ASSERT_TRUE(agent.running());
        for (const char* profile : {"Linux 主机 (net-snmp)", "通用主机 (HOST-RESOURCES)"}) {
            auto values = read_with(profile_named(profile), agent);
            EXPECT_EQ(values["memory_usage"], c.memory) << profile << ", " << c.rows.size() << " rows";
            EXPECT_EQ(values["disk_usage"], 63.0) << profile;
        }
    }
}

TEST(MetricProfileTest, EntitySensorsAreScaledByTheirScaleAndPrecision) {
    const std::string sensor = ".1.3.6.1.2.1.99.1.1.1";
    std::map<std::string, std::string> table;
    struct Row {
        int index, type, scale, precision, value;
    };
    // celsius 23.5 (units, one decimal), 45 %RH, 228 V AC, and a second celsius sensor in
    // milli-degrees, hotter: 31.25 °C.
    for (Row r : {Row{1, 8, 9, 1, 235}, Row{2, 9, 9, 0, 45}, Row{3, 3, 9, 0, 228},
                  Row{4, 8, 8, 0, 31250}}) {
        std::string index = "." + std::to_string(r.index);
        table[sensor + ".1" + index] = "integer " + std::to_string(r.type);
        table[sensor + ".2" + index] = "integer " + std::to_string(r.scale);
        table[sensor + ".3" + index] = "integer " + std::to_string(r.precision);
        table[sensor + ".4" + index] = "integer " + std::to_string(r.value);
    }
    SnmpAgent agent(with_values(table));
    ASSERT_TRUE(agent.running());
    auto room = read_with(profile_named("环境传感器 (ENTITY-SENSOR)"), agent);
    EXPECT_EQ(room["room_temp"], 23.5);  // the first celsius sensor
    EXPECT_EQ(room["room_humidity"], 45.0);
    EXPECT_EQ(room["power_voltage"], 228.0);
    auto gear = read_with(profile_named("网络设备 (ENTITY-SENSOR)"), agent);
    EXPECT_EQ(gear["cpu_temp"], 31.25);  // the hottest
}

TEST(MetricProfileTest, UpsInputVoltage) {
    SnmpAgent agent(with_values({{".1.3.6.1.2.1.33.1.3.3.1.3.1", "integer 229"}}));
    ASSERT_TRUE(agent.running());
    auto values = read_with(profile_named("UPS (RFC 1628)"), agent);
    EXPECT_EQ(values["power_voltage"], 229.0);
}

TEST(MetricProfileTest, TheSysObjectIdChoosesTheProfile) {
    const std::pair<const char*, const char*> cases[] = {
        {".1.3.6.1.4.1.8072.3.2.10", "Linux 主机 (net-snmp)"},
        {".1.3.6.1.4.1.9.1.2494", "网络设备 (ENTITY-SENSOR)"},       // a Cisco switch
        {".1.3.6.1.4.1.318.1.3.27", "UPS (RFC 1628)"},              // an APC UPS
        {".1.3.6.1.4.1.99999.1", "通用主机 (HOST-RESOURCES)"},      // not Cisco's .9
        {".1.3.6.1.4.1.8072.3.2.13", "通用主机 (HOST-RESOURCES)"},  // net-snmp, not on Linux
        {"", "通用主机 (HOST-RESOURCES)"},
    };
    for (auto [object_id, name] : cases) {
        EXPECT_EQ(profile_for_object_id(builtin_profiles(), object_id).name, name) << object_id;
    }
}

TEST(MetricProfileTest, EvaluationHasNoAnswerForMissingOrImpossibleValues) {
    using Kind = snmp::Variable::Kind;
    ResolvedMetric memory{"memory_usage", Combine::used_percent, {".1", ".2"}, 1.0};
    auto number = [](const char* oid, double v) { return snmp::Variable{oid, Kind::number, v, ""}; };
    EXPECT_EQ(evaluate(memory, {number(".1", 8), number(".2", 2)}), 75.0);
    EXPECT_EQ(evaluate(memory, {number(".1", 0), number(".2", 0)}), std::nullopt);
    EXPECT_EQ(evaluate(memory, {number(".1", 8)}), std::nullopt);
    EXPECT_EQ(evaluate(memory, {number(".1", 8), snmp::Variable{".2", Kind::missing, 0, ""}}),
              std::nullopt);
    EXPECT_EQ(evaluate(memory, {number(".1", 8), snmp::Variable{".2", Kind::text, 0, "2"}}),
              std::nullopt);
}

}  // namespace
}  // namespace nimbrel::sources
