// The sources a cycle collects from, against Debian's snmpd on loopback and this machine.
#include "core/sources/metric_source.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/sources/simulated_source.hpp"
#include "support/snmp_agent.hpp"

namespace nimbrel::sources {
namespace {

using namespace std::chrono_literals;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// Positions in DeviceOutcome::values. Nothing at compile time ties them to the order the sources
// fill, so if the metrics are reordered these must move too, or the checks below read another
// column.
constexpr std::size_t kCpuTemp = 0, kMemory = 1, kDisk = 2, kLatency = 3, kVoltage = 4,
                      kRoomTemp = 5, kHumidity = 6;

// Describes a started agent as a device to poll. The address goes in twice, in the device itself
// and in the SNMP target. With a 400 ms timeout and no retries, a silent agent is given up well
// inside the one-second deadlines the tests pass.
SourceDevice snmp_device(std::int64_t id, const SnmpAgent& agent) {
    SourceDevice device;
    device.id = id;
    device.ip_address = agent.address();
    device.target.ip = agent.address();
    device.target.port = agent.port();
    device.target.timeout_ms = 400;
    device.target.retries = 0;
    device.target.credential.community = "public";
    return device;
}

// Collects until the devices are identified (or two seconds pass).
std::vector<DeviceOutcome> collect_identified(MetricSource& source,
                                              const std::vector<SourceDevice>& devices) {
    // Each pass replaces the outcomes, so the caller gets those of the last collect, even if
    // identification is still pending after 100 tries; the caller's own assertions then show the
    // reason.
    std::vector<DeviceOutcome> outcomes;
    for (int i = 0; i < 100; ++i) {
        outcomes = source.collect(devices, Clock::now() + 1s);
        bool identifying = false;
        // One pending device is enough for another round. The pending state is known only by this
        // exact text, so a change of wording in the source would end the loop after its first
        // pass.
        for (const auto& o : outcomes) identifying |= o.reason == "正在识别设备";
        if (!identifying) break;
        std::this_thread::sleep_for(20ms);
    }
    return outcomes;
}

TEST(MetricSourceTest, AnSnmpDeviceIsIdentifiedOnceThenGivesWhatItHasAndNullForTheRest) {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    // Memory use is worked out from total and available: (16,000,000 - 4,000,000) / 16,000,000 =
    // 75 %. The disk's 63 is already a percentage and comes through as it is.
    options.values = {
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},  // net-snmp on Linux
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer 4000000"},
        {ucd + ".9.1.2.1", "octet_str \"/\""},
        {ucd + ".9.1.9.1", "integer 63"},
    };
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    SnmpMetricSource source;
    SourceDevice device = snmp_device(7, agent);

    // The first collect does not wait for the identification, even with a live agent and a whole
    // second to spend: it reports the device as unanswered with the pending reason.
    auto first = source.collect({device}, Clock::now() + 1s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].answered);
    EXPECT_EQ(first[0].reason, "正在识别设备");

    // The same source object has to be used throughout, as it holds what was identified under the
    // device's id, here 7.
    auto outcome = collect_identified(source, {device}).at(0);
    ASSERT_TRUE(outcome.answered) << outcome.reason;
    EXPECT_EQ(source.resolved(7)->profile_name, "Linux 主机 (net-snmp)");
    EXPECT_EQ(outcome.values[kMemory], 75.0);
    EXPECT_EQ(outcome.values[kDisk], 63.0);
    ASSERT_TRUE(outcome.values[kLatency].has_value());  // measured by the program itself
    EXPECT_GE(*outcome.values[kLatency], 0.0);
    for (std::size_t absent : {kCpuTemp, kVoltage, kRoomTemp, kHumidity}) {
        EXPECT_FALSE(outcome.values[absent].has_value()) << absent;  // NULL, never 0
    }

    // The device is already identified, so no loop is needed: the next collect polls the stopped
    // agent, and one 400 ms timeout fits in the one-second deadline.
    agent.kill();
    auto dead = source.collect({device}, Clock::now() + 1s).at(0);
    EXPECT_FALSE(dead.answered);
    EXPECT_EQ(dead.reason, "团体名错误或设备无应答");  // v2c: a dead agent or a wrong community
}

TEST(MetricSourceTest, AnAgentThatNeverAnswersIsNotIdentifiedAndSaysWhy) {
    SourceDevice device;
    device.id = 3;
    device.target.ip = "127.0.0.4";
    // Nothing listens on a port just found free, so identification has to end in a failure.
    device.target.port = SnmpAgent::free_udp_port("127.0.0.4");
    device.target.timeout_ms = 200;
    device.target.retries = 0;
    device.target.credential.community = "public";
    SnmpMetricSource source;
    auto outcome = collect_identified(source, {device}).at(0);
    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ(outcome.reason, "团体名错误或设备无应答");
}

// Dead devices never identified: once a first try has failed, each of them answers its failure
// every cycle (so that it goes 离线 after as many cycles as a device that was identified), even
// while it waits to be tried again; and however many there are, a few threads try them in turn.
TEST(MetricSourceTest, DeadDevicesNeverIdentifiedAnswerTheirFailureEveryCycleFromFewThreads) {
    std::vector<SourceDevice> devices;
    for (int i = 0; i < 40; ++i) {
        SourceDevice device;
        device.id = i + 1;
        device.target.ip = "127.0.2." + std::to_string(i + 1);
        device.target.port = SnmpAgent::free_udp_port(device.target.ip);
        device.target.timeout_ms = 100;
        device.target.retries = 0;
        device.target.credential.community = "public";
        devices.push_back(device);
    }
    SnmpMetricSource source;
    std::vector<DeviceOutcome> outcomes = source.collect(devices, Clock::now() + 200ms);
    for (const DeviceOutcome& outcome : outcomes) EXPECT_EQ(outcome.reason, "正在识别设备");
    EXPECT_LE(source.identification_threads(), SnmpMetricSource::MOST_IDENTIFYING);

    // Until each has been tried once; then, cycle after cycle, every one answers its failure.
    std::set<std::int64_t> failed;
    // Even one after another, 40 tries with a 100 ms timeout take about 4 s, so 30 s leaves room
    // for a slow machine.
    auto deadline = Clock::now() + 30s;
    while (failed.size() < devices.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        for (const DeviceOutcome& outcome : source.collect(devices, Clock::now() + 50ms)) {
            // A device is entered at its first failure and held to that text from the same pass
            // on. Should it fall back to the pending reason while it is tried again, the check
            // below fails.
            if (outcome.reason != "正在识别设备") failed.insert(outcome.device_id);
            if (failed.contains(outcome.device_id)) {
                EXPECT_EQ(outcome.reason, "团体名错误或设备无应答") << outcome.device_id;
            }
        }
    }
    EXPECT_EQ(failed.size(), devices.size());
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (const DeviceOutcome& outcome : source.collect(devices, Clock::now() + 50ms)) {
            EXPECT_FALSE(outcome.answered);
            EXPECT_EQ(outcome.reason, "团体名错误或设备无应答") << outcome.device_id << ", cycle " << cycle;
        }
    }
    EXPECT_LE(source.identification_threads(), SnmpMetricSource::MOST_IDENTIFYING);
}

// The CPU temperature is in neither list, since whether a sensor can be read depends on the
// machine that runs the test.
TEST(MetricSourceTest, ThisHostGivesMemoryDiskAndLatencyButNoVoltageNorRoom) {
    HostMetricSource source;
    SourceDevice device;
    device.id = 1;
    auto outcome = source.collect({device}, Clock::now() + 1s).at(0);
    EXPECT_TRUE(outcome.answered);
    EXPECT_TRUE(outcome.values[kMemory].has_value());
    EXPECT_TRUE(outcome.values[kDisk].has_value());
    EXPECT_TRUE(outcome.values[kLatency].has_value());
    for (std::size_t absent : {kVoltage, kRoomTemp, kHumidity}) {
        EXPECT_FALSE(outcome.values[absent].has_value()) << absent;
    }
}

// The simulated device needs no address or target, only an id, and all its metrics are filled,
// even those the host leaves empty.
TEST(MetricSourceTest, TheSimulationIsASourceLikeTheOthers) {
    SimulatedSource source;
    SourceDevice device;
    device.id = 42;
    auto outcome = source.collect({device}, Clock::now() + 1s).at(0);
    EXPECT_TRUE(outcome.answered);
    for (const auto& value : outcome.values) EXPECT_TRUE(value.has_value());
}

}  // namespace
}  // namespace nimbrel::sources
