// GETs against Debian's snmpd on loopback: values and their kinds, v2c and v3, and every way
// a request fails, each with the reason the operator is shown.
#include "core/snmp/snmp_client.hpp"

#include <gtest/gtest.h>

#include "support/silent_agent.hpp"
#include "support/snmp_agent.hpp"

namespace nimbrel::snmp {
namespace {

using testing::SnmpAgent;
using testing::SnmpAgentOptions;

const std::string kSysName = ".1.3.6.1.2.1.1.5.0";
const std::string kSysObjectId = ".1.3.6.1.2.1.1.2.0";
const std::string kMemTotal = ".1.3.6.1.4.1.2021.4.5.0";
const std::string kAbsent = ".1.3.6.1.4.1.99999.1.0";

SnmpAgentOptions agent_options() {
    SnmpAgentOptions options;
    options.community = "c0mmunity";
    options.user = SnmpAgentOptions::User{"nimbrel", "SHA", "auth-pass-1", "priv-pass-1"};
    options.values = {{kSysName, "octet_str \"机房-交换机\""}, {kMemTotal, "integer 16000000"}};
    return options;
}

Target target_of(const SnmpAgent& agent, Credential credential) {
    Target target;
    target.ip = agent.address();
    target.port = agent.port();
    target.timeout_ms = 300;
    target.retries = 0;
    target.credential = std::move(credential);
    return target;
}

Credential v2c(const std::string& community) {
    Credential credential;
    credential.community = community;
    return credential;
}

Credential v3(const std::string& user, const std::string& auth, const std::string& priv) {
    Credential credential;
    credential.version = Version::v3;
    credential.user = user;
    credential.auth = AuthProtocol::sha;
    credential.auth_passphrase = auth;
    credential.priv = priv.empty() ? PrivProtocol::none : PrivProtocol::aes;
    credential.priv_passphrase = priv;
    return credential;
}

TEST(SnmpClientTest, ValuesComeInTheOrderAskedWithTheirKinds) {
    SnmpAgent agent(agent_options());
    ASSERT_TRUE(agent.running());
    for (const Credential& credential : {v2c("c0mmunity"), v3("nimbrel", "auth-pass-1", "priv-pass-1")}) {
        GetResult result =
            get(target_of(agent, credential), {kMemTotal, kSysName, kAbsent, kSysObjectId});
        ASSERT_EQ(result.failure, Failure::none) << result.reason;
        ASSERT_EQ(result.variables.size(), 4u);
        EXPECT_EQ(result.variables[0].oid, kMemTotal);
        EXPECT_EQ(result.variables[0].kind, Variable::Kind::number);
        EXPECT_EQ(result.variables[0].number, 16000000.0);
        EXPECT_EQ(result.variables[1].kind, Variable::Kind::text);
        EXPECT_EQ(result.variables[1].text, "机房-交换机");
        EXPECT_EQ(result.variables[2].oid, kAbsent);
        EXPECT_EQ(result.variables[2].kind, Variable::Kind::missing);
        EXPECT_EQ(result.variables[3].kind, Variable::Kind::object_id);
        EXPECT_TRUE(result.variables[3].text.starts_with(".1.3.6.1.4.1.8072.")) << result.variables[3].text;
    }
}

TEST(SnmpClientTest, FailuresSayWhy) {
    SnmpAgent agent(agent_options());
    ASSERT_TRUE(agent.running());
    struct Case {
        const char* name;
        Credential credential;
        Failure failure;
        const char* reason;
    };
    const Case cases[] = {
        // An agent drops a request with a community it does not know: the operator reads
        // both causes.
        {"wrong community", v2c("guess"), Failure::timeout, "团体名错误或设备无应答"},
        {"wrong auth passphrase", v3("nimbrel", "wrong-pass-1", "priv-pass-1"), Failure::auth,
         "认证失败"},
        {"unknown user", v3("nobody", "auth-pass-1", "priv-pass-1"), Failure::unknown_user,
         "未知用户"},
        // The agent's user must use privacy: its refusal, in the operator's words.
        {"no privacy", v3("nimbrel", "auth-pass-1", ""), Failure::other,
         "SNMP 错误: 代理拒绝访问（未授权）"},
    };
    for (const Case& c : cases) {
        GetResult result = get(target_of(agent, c.credential), {kSysName});
        EXPECT_EQ(result.failure, c.failure) << c.name << ": " << result.reason;
        EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << c.name << ": " << result.reason;
        EXPECT_TRUE(result.variables.empty()) << c.name;
    }
    EXPECT_EQ(get(target_of(agent, v2c("c0mmunity")), {"not-an-oid"}).failure, Failure::other);
}

// A v3 agent's report the library names in English reaches the operator in Chinese: a
// request with privacy to a user the agent knows without any.
TEST(SnmpClientTest, AnAgentsReportIsInTheOperatorsWords) {
    SnmpAgentOptions options = agent_options();
    options.user->priv_passphrase.clear();
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    ASSERT_EQ(get(target_of(agent, v3("nimbrel", "auth-pass-1", "")), {kSysName}).failure,
              Failure::none);
    GetResult result = get(target_of(agent, v3("nimbrel", "auth-pass-1", "priv-pass-1")), {kSysName});
    EXPECT_EQ(result.failure, Failure::other);
    EXPECT_EQ(result.reason, "SNMP 错误: 代理不支持该安全级别");
}

TEST(SnmpClientTest, NoAgentOrADeadOneIsATimeout) {
    SnmpAgent agent(agent_options());
    ASSERT_TRUE(agent.running());
    Target live = target_of(agent, v2c("c0mmunity"));
    ASSERT_EQ(get(live, {kSysName}).failure, Failure::none);
    agent.kill();
    for (const Credential& credential : {v2c("c0mmunity"), v3("nimbrel", "auth-pass-1", "priv-pass-1")}) {
        GetResult result = get(target_of(agent, credential), {kSysName});
        EXPECT_EQ(result.failure, Failure::timeout) << result.reason;
        // A v2c agent is as silent for a wrong community as when it is dead.
        EXPECT_EQ(result.reason,
                  credential.version == Version::v2c ? "团体名错误或设备无应答" : "超时");
    }
    Target nobody = live;
    nobody.ip = "127.0.0.3";
    nobody.port = SnmpAgent::free_udp_port("127.0.0.3");
    EXPECT_EQ(get(nobody, {kSysName}).failure, Failure::timeout);
}

// A caller that stops waiting gets its request back at once, and nothing more is sent: the
// request is given up, not left to its timeout and retries.
TEST(SnmpClientTest, ACancelledRequestEndsWithoutRetrying) {
    testing::SilentAgent agent;
    Target silent;
    silent.ip = "127.0.0.1";
    silent.port = static_cast<std::uint16_t>(agent.port());
    silent.timeout_ms = 10000;
    silent.retries = 5;
    silent.credential = v2c("c0mmunity");
    // Cancelled as soon as the request is on the wire.
    GetResult result = get(silent, {kSysName}, [&agent] { return agent.asked(); });
    EXPECT_EQ(result.failure, Failure::cancelled);
    EXPECT_EQ(result.reason, "已取消");
    EXPECT_EQ(agent.requests(), 1);
    result = walk(silent, ".1.3.6.1.2.1.1", true, 25, 10000, [&agent] { return agent.asked(); });
    EXPECT_EQ(result.failure, Failure::cancelled);
    EXPECT_EQ(agent.requests(), 1);
}

// A table the agent holds (dskPath and dskPercent of two disks), walked both ways.
TEST(SnmpClientTest, AWalkGivesTheSubtreeInOrderWithBulkOrOneByOne) {
    const std::string kDskTable = ".1.3.6.1.4.1.2021.9.1";
    SnmpAgentOptions options = agent_options();
    options.values = {{kDskTable + ".2.1", "octet_str \"/\""},
                      {kDskTable + ".2.2", "octet_str \"/boot\""},
                      {kDskTable + ".9.1", "integer 42"},
                      {kDskTable + ".9.2", "integer 17"},
                      {".1.3.6.1.4.1.2021.10.1.1.1", "integer 1"}};  // past the table
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());
    Target target = target_of(agent, v2c("c0mmunity"));
    for (bool bulk : {true, false}) {
        SCOPED_TRACE(bulk ? "GETBULK" : "GETNEXT");
        GetResult result = walk(target, kDskTable, bulk, 3);
        ASSERT_EQ(result.failure, Failure::none) << result.reason;
        std::vector<std::string> oids;
        for (const Variable& v : result.variables) oids.push_back(v.oid);
        EXPECT_EQ(oids, (std::vector<std::string>{kDskTable + ".2.1", kDskTable + ".2.2",
                                                  kDskTable + ".9.1", kDskTable + ".9.2"}));
        EXPECT_EQ(result.variables[1].text, "/boot");
        EXPECT_EQ(result.variables[3].number, 17.0);
        EXPECT_EQ(walk(target, kDskTable, bulk, 3, 2).variables.size(), 2u);
    }
    EXPECT_TRUE(walk(target, ".1.3.6.1.4.1.99999", true).variables.empty());
    agent.kill();
    EXPECT_EQ(walk(target, kDskTable).failure, Failure::timeout);
}

}  // namespace
}  // namespace nimbrel::snmp
