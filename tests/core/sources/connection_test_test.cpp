// "测试连接" against a real agent (Debian's snmpd on loopback): the identity, the profile
// chosen, each metric's value or the reason it has none, and a wrong community's reason.
#include "core/sources/connection_test.hpp"

#include <gtest/gtest.h>

#include "support/snmp_agent.hpp"

namespace nimbrel::sources {
namespace {

using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// Positions in report.metrics, which the tests index directly: they must follow the order in which
// test_connection fills that list, or a check reads another metric's value or reason.
constexpr std::size_t kCpuTemp = 0, kMemory = 1, kDisk = 2, kLatency = 3, kVoltage = 4;

SnmpAgentOptions linux_agent() {
    const std::string ucd = ".1.3.6.1.4.1.2021";
    SnmpAgentOptions options;
    // Memory is given as total and available, so its percentage has to be computed, while the
    // disk's 63 is already a percentage. No voltage is set, which gives the tests a metric without
    // a value.
    options.values = {
        {".1.3.6.1.2.1.1.1.0", "octet_str \"机房一号交换机\""},
        {".1.3.6.1.2.1.1.2.0", "object_id .1.3.6.1.4.1.8072.3.2.10"},
        {".1.3.6.1.2.1.1.5.0", "octet_str \"core-sw-01\""},
        {ucd + ".4.5.0", "integer 16000000"},
        {ucd + ".4.27.0", "integer 4000000"},
        {ucd + ".9.1.2.1", "octet_str \"/\""},
        {ucd + ".9.1.9.1", "integer 63"},
    };
    return options;
}

// The short timeout and zero retries keep a request the agent ignores down to one wait of 300 ms.
ConnectionRequest request_for(const SnmpAgent& agent, const std::string& community) {
    ConnectionRequest request;
    request.method = Method::snmp;
    request.ip_address = agent.address();
    request.settings.port = agent.port();
    request.settings.timeout_ms = 300;
    request.settings.retries = 0;
    snmp::Credential credential;
    credential.community = community;
    request.credential = credential;
    return request;
}

TEST(ConnectionTest, TellsTheAgentTheProfileAndEachMetricOrWhyNot) {
    SnmpAgent agent(linux_agent());
    ASSERT_TRUE(agent.running());
    // linux_agent() sets no community, so this relies on the default in SnmpAgentOptions being
    // "public".
    ConnectionRequest request = request_for(agent, "public");
    ConnectionReport report = test_connection(request, builtin_profiles());

    ASSERT_TRUE(report.reached) << report.failure;
    EXPECT_EQ(report.sys_name, "core-sw-01");
    EXPECT_EQ(report.sys_descr, "机房一号交换机");
    EXPECT_EQ(report.sys_object_id, ".1.3.6.1.4.1.8072.3.2.10");
    EXPECT_TRUE(report.uptime_seconds.has_value());
    EXPECT_EQ(report.profile, "Linux 主机 (net-snmp)");
    // (16000000 - 4000000) / 16000000 = 0.75, so 75 percent used.
    EXPECT_EQ(report.metrics[kMemory].value, 75.0);
    EXPECT_EQ(report.metrics[kDisk].value, 63.0);
    // The measured latency differs from run to run, so only its presence is checked.
    EXPECT_TRUE(report.metrics[kLatency].value.has_value());
    EXPECT_FALSE(report.metrics[kVoltage].value.has_value());
    EXPECT_EQ(report.metrics[kVoltage].reason, "无此对象");

    std::string text = format_report(request, report);
    EXPECT_NE(text.find("sysDescr: 机房一号交换机"), std::string::npos) << text;
    // The value 75.0 is printed without decimals.
    EXPECT_NE(text.find("内存使用率: 75 %"), std::string::npos) << text;
    EXPECT_NE(text.find("电源电压: — (无此对象)"), std::string::npos) << text;
    EXPECT_NE(text.find("延迟测量方式: "), std::string::npos) << text;
}

// The agent's bytes are its own: the report shows them on one line, as valid UTF-8.
TEST(ConnectionTest, WhatTheAgentSendsIsShownOnOneLine) {
    SnmpAgentOptions options = linux_agent();
    // These assignments replace the readable texts from linux_agent(). Each value carries a line
    // break and ends in a byte that cannot stand there in valid UTF-8.
    options.values[".1.3.6.1.2.1.1.1.0"] = "octet_str 0x4C696E75780D0A6462FF";  // "Linux\r\ndb\xFF"
    options.values[".1.3.6.1.2.1.1.5.0"] = "octet_str 0x73770A3031C0";          // "sw\n01\xC0"
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    ConnectionRequest request = request_for(agent, "public");
    ConnectionReport report = test_connection(request, builtin_profiles());
    ASSERT_TRUE(report.reached) << report.failure;
    // The name loses its line feed altogether, while in the description below CR and LF each
    // become a space, hence the two spaces before "db". In both, the bad last byte turns into
    // U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(report.sys_name, "sw01\xEF\xBF\xBD");
    EXPECT_EQ(report.sys_descr, "Linux  db\xEF\xBF\xBD");
    std::string text = format_report(request, report);
    // The line feed at the end of the searched text shows that the line stops right after the
    // cleaned name.
    EXPECT_NE(text.find("sysName: sw01\xEF\xBF\xBD\n"), std::string::npos) << text;
}

TEST(ConnectionTest, AFailureIsGivenAsTheReasonOfEveryMetric) {
    SnmpAgent agent(linux_agent());
    ASSERT_TRUE(agent.running());
    struct Case {
        std::string name;
        ConnectionRequest request;
        std::string reason;
    };
    ConnectionRequest wrong = request_for(agent, "wrong-community");  // v2c: the agent is silent
    ConnectionRequest missing = request_for(agent, "public");
    // Only the credential's name remains in the settings, and the expected reason quotes it.
    missing.credential.reset();
    missing.settings.credential_name = "已删除";
    ConnectionRequest no_address = request_for(agent, "public");
    // The credential stays valid here, so the empty address alone accounts for the failure.
    no_address.ip_address.clear();
    for (const Case& c : std::vector<Case>{{"wrong community", wrong, "团体名错误或设备无应答"},
                                           {"missing credential", missing, "凭据不存在: 已删除"},
                                           {"no address", no_address, "未设置IP地址"}}) {
        ConnectionReport report = test_connection(c.request, builtin_profiles());
        EXPECT_FALSE(report.reached) << c.name;
        EXPECT_EQ(report.failure, c.reason) << c.name;
        // A metric must carry the connection's own reason here, not the "无此对象" of an agent that
        // answered without the object.
        EXPECT_EQ(report.metrics[kCpuTemp].reason, c.reason) << c.name;
        EXPECT_NE(format_report(c.request, report).find("连接失败: " + c.reason),
                  std::string::npos)
            << c.name;
    }
}

// No address, credential or agent is set up: with Method::host the report counts as reached
// without them, and a metric this machine lacks gets its own wording.
TEST(ConnectionTest, ThisHostIsReadLocally) {
    ConnectionRequest request;
    request.method = Method::host;
    ConnectionReport report = test_connection(request, builtin_profiles());
    EXPECT_TRUE(report.reached);
    EXPECT_TRUE(report.metrics[kMemory].value.has_value());
    EXPECT_EQ(report.metrics[kVoltage].reason, "本机无此指标");
}

}  // namespace
}  // namespace nimbrel::sources
