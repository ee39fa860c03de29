// Discovery: CIDR blocks, the type guess, a loopback range with three real agents (Debian's
// snmpd), registering what was found, cancelling, and the bulk set of sources.
#include "core/sources/discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/device_manager.hpp"
#include "core/sources/bulk_source.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "support/snmp_agent.hpp"
#include "support/temp_base.hpp"
#include "utils/text.hpp"

namespace nimbrel::sources {
namespace {

using testing::SnmpAgent;
using testing::SnmpAgentOptions;

// Both directions are checked for each row: an accepted block gives its host range and no error, a
// refused one gives an error and no addresses.
TEST(DiscoveryNetworkTest, ParsesBlocksAndRefusesWhatItCannotProbe) {
    struct Case {
        std::string text;
        std::size_t count;  // 0: refused
        std::string first;
        std::string last;
    };
    for (const Case& c : std::vector<Case>{
             {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
             {" 10.0.0.77/22 ", 1022, "10.0.0.1", "10.0.3.254"},  // host bits are dropped
             {"10.0.0.5/30", 2, "10.0.0.5", "10.0.0.6"},
             {"10.0.0.5/31", 2, "10.0.0.4", "10.0.0.5"},  // point-to-point: both are hosts
             {"10.0.0.5/32", 1, "10.0.0.5", "10.0.0.5"},
             {"10.0.0.0/21", 0, "", ""},
             {"0.0.0.0/0", 0, "", ""},
             {"10.0.0.0", 0, "", ""},
             {"10.0.0.256/24", 0, "", ""},
             {"10.0.0.0/33", 0, "", ""},
             {"10.0.0.0/-1", 0, "", ""},
             {"10.0.0/24", 0, "", ""},
             {"机房/24", 0, "", ""},
             {"", 0, "", ""},
         }) {
        ParsedNetwork parsed = parse_network(c.text);
        EXPECT_EQ(parsed.addresses.size(), c.count) << c.text;
        EXPECT_EQ(parsed.error.empty(), c.count > 0) << c.text;
        // front() and back() are undefined on an empty vector, so a row that expects a refusal
        // ends here.
        if (c.count == 0) continue;
        EXPECT_EQ(parsed.addresses.front(), c.first) << c.text;
        EXPECT_EQ(parsed.addresses.back(), c.last) << c.text;
    }
    // The message states the size worked out from the prefix: 2^(32-21) = 2048 addresses, over the
    // limit of 1024 that a /22 just meets.
    EXPECT_EQ(parse_network("10.0.0.0/21").error, "网段过大：/21 含 2048 个地址，一次最多扫描 1024 个（/22）");
}

TEST(DiscoveryTypeTest, GuessesTheTypeFromTheObjectIdAndTheDescription) {
    struct Case {
        std::string object_id;
        std::string descr;
        std::string type;
    };
    // Neither input is enough alone. The rows under .9.1 are a switch, a router or a firewall by
    // their descriptions, and the one id .476.1.42 is an air conditioner or a UPS. When nothing
    // matches, the guess is an empty string, not a default type.
    for (const Case& c : std::vector<Case>{
             {".1.3.6.1.4.1.9.1.2494", "Cisco IOS Software, Catalyst L3 Switch Software", "交换机"},
             {".1.3.6.1.4.1.9.1.2068", "Cisco IOS Software [Fuji], ISR Software (X86_64_LINUX_IOSD)", "路由器"},
             {".1.3.6.1.4.1.9.1.2133", "Cisco Adaptive Security Appliance Version 9.8", "防火墙"},
             {".1.3.6.1.4.1.2011.2.224.67", "Huawei Versatile Routing Platform Software AR2220", "路由器"},
             {".1.3.6.1.4.1.2011.2.23.96", "Huawei Versatile Routing Platform Software S5700", "交换机"},
             {".1.3.6.1.4.1.318.1.3.27", "APC Web/SNMP Management Card", "UPS电源"},
             {".1.3.6.1.4.1.476.1.42", "Liebert Precision Cooling", "空调"},
             {".1.3.6.1.4.1.476.1.42", "Liebert GXT4 UPS", "UPS电源"},
             {".1.3.6.1.4.1.8072.3.2.10", "Linux db01 6.1.0-13-amd64", "服务器"},
             {".1.3.6.1.4.1.99.1", "Some Vendor Managed Switch", "交换机"},  // not Cisco's .9
             {".1.3.6.1.4.1.99999", "Acme storage array", "存储设备"},
             {".1.3.6.1.4.1.99999", "Software 1.0 for groups", ""},  // "ar", "ups" inside words
             {"", "", ""},
         }) {
        EXPECT_EQ(guess_device_type(c.object_id, c.descr), c.type) << c.object_id << " " << c.descr;
    }
}

// Gives each test the application's tables in the database behind get_db(), with helpers for
// counting rows and for the options the scans share.
class DiscoveryTest : public testing::TempBaseTest {
  protected:
    // GoogleTest calls only this override, so the base's setup has to be called by hand, and
    // before create_schema().
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }

    // The query must name its result n. A plain COUNT(*) yields one row even for an empty table,
    // so the result is dereferenced unchecked.
    static std::int64_t count(const std::string& sql) {
        return get_db().query_one(sql)->get_int("n");
    }

    // The community matches the one the agents are read with. Most addresses in these ranges have
    // no agent behind them, so a short timeout keeps the scans quick.
    static DiscoveryOptions public_v2c(std::uint16_t port) {
        DiscoveryOptions options;
        options.credential.community = "public";
        options.port = port;
        options.timeout_ms = 300;
        return options;
    }
};

// Three agents on one port in 127.0.0.16/29 (hosts .17 to .22): the three are found and no
// other address, the one already registered is marked, and the others are registered with
// their SNMP source.
TEST_F(DiscoveryTest, FindsTheAgentsOfALoopbackRangeAndRegistersThem) {
    // One scan probes a single port on every address, so the port found free on .17 is used by all
    // three agents.
    std::uint16_t port = SnmpAgent::free_udp_port("127.0.0.17");
    // Builds an agent that answers for sysName (.1.5.0), sysDescr (.1.1.0) and sysObjectID
    // (.1.2.0), each value written as a type and its content.
    auto agent = [port](const std::string& address, const std::string& name,
                        const std::string& object_id, const std::string& descr) {
        SnmpAgentOptions options;
        options.address = address;
        options.port = port;
        options.values = {{".1.3.6.1.2.1.1.5.0", "octet_str \"" + name + "\""},
                          {".1.3.6.1.2.1.1.1.0", "octet_str \"" + descr + "\""},
                          {".1.3.6.1.2.1.1.2.0", "object_id " + object_id}};
        return options;
    };
    SnmpAgent core(agent("127.0.0.17", "core-sw1", ".1.3.6.1.4.1.9.1.2494", "Catalyst 9300"));
    SnmpAgent ups(agent("127.0.0.18", "ups-a", ".1.3.6.1.4.1.318.1.3.27", "APC Smart-UPS"));
    // An empty sysName: this agent has to be registered under its address.
    SnmpAgent host(agent("127.0.0.19", "", ".1.3.6.1.4.1.8072.3.2.10", "Linux db01"));
    // Without all three agents up, the checks below would blame the discovery for a failed start.
    ASSERT_TRUE(core.running() && ups.running() && host.running());

    DeviceManager devices;
    // Added before the scan, so that the agent at .18 is reported as registered. Its name differs
    // in case from the agent's "ups-a"; the address is what the two share.
    ASSERT_TRUE(devices.add_device({{"name", "UPS-A"}, {"device_type", "UPS电源"},
                                    {"ip_address", "127.0.0.18"}}));

    ParsedNetwork network = parse_network("127.0.0.16/29");
    // A /29 has 8 addresses; less network and broadcast, .17 to .22 remain.
    ASSERT_EQ(network.addresses.size(), 6u);
    std::vector<DiscoveryProgress> waves;
    std::vector<FoundAgent> found = discover(
        get_db(), network.addresses, public_v2c(port), [] { return false; },
        [&](const DiscoveryProgress& progress) { waves.push_back(progress); });

    // The checks by index below rely on the agents coming back in address order: .17, .18, .19.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].ip, "127.0.0.17");
    EXPECT_EQ(found[0].sys_name, "core-sw1");
    EXPECT_EQ(found[0].device_type, "交换机");
    EXPECT_FALSE(found[0].registered);
    EXPECT_EQ(found[1].device_type, "UPS电源");
    EXPECT_TRUE(found[1].registered);
    EXPECT_EQ(found[2].sys_descr, "Linux db01");
    EXPECT_EQ(found[2].device_type, "服务器");
    // Six addresses fit in one wave, so progress is reported once, with all six probed and all
    // three agents in it.
    ASSERT_EQ(waves.size(), 1u);
    EXPECT_EQ(waves[0].probed, 6u);
    EXPECT_EQ(waves[0].found.size(), 3u);

    // Taken after UPS-A was added, so that its own entries do not count in the difference below.
    std::int64_t logs_before = count("SELECT COUNT(*) AS n FROM operation_logs");
    // found[1] is left out, as its address already belongs to UPS-A.
    for (const FoundAgent& agent : {found[0], found[2]}) {
        ASSERT_TRUE(register_found(devices, agent, "机房", port));
    }
    // One entry per device, as adding one by hand writes.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs") - logs_before, 2);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs WHERE operation_type = '新增' "
                    "AND operation_content = '新增设备：core-sw1（交换机）'"),
              1);
    std::vector<CollectedDevice> collected = read_collected_devices(get_db());
    // UPS-A was added first and stands at index 0; the two registered agents follow in the order
    // of the loop above.
    ASSERT_EQ(collected.size(), 3u);
    EXPECT_EQ(collected[1].name, "core-sw1");
    EXPECT_EQ(collected[2].name, "127.0.0.19");  // no sysName: its address
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(collected[i].source.method, Method::snmp);
        EXPECT_EQ(collected[i].source.credential_name, "机房");
        EXPECT_EQ(collected[i].source.profile, "自动");
        EXPECT_EQ(collected[i].source.port, port);
    }
    // UPS-A was added without a source, and being found by the scan does not give it one: it still
    // reads as simulated.
    EXPECT_EQ(collected[0].source.method, Method::simulated);
}

// An agent's sysName is its own bytes: a broken encoding, a line break, 60 characters. The
// device it names holds to the device form's rules, and so does what the dialog shows.
TEST_F(DiscoveryTest, AnAgentsNameIsHeldToTheNameRules) {
    std::string sent = "core\xFF\x0Asw\x07-01 " + std::string(60, 'x');
    std::string hex;
    // The loop variable is unsigned because a signed char would turn 0xFF into -1 and format it
    // with a minus sign instead of as "FF".
    for (unsigned char c : sent) hex += fmt::format("{:02X}", c);
    SnmpAgentOptions options;
    options.address = "127.0.0.25";
    options.port = SnmpAgent::free_udp_port(options.address);
    // Hex carries the line break and the broken bytes to the agent unchanged, which a quoted
    // string on a configuration line could not.
    options.values = {{".1.3.6.1.2.1.1.5.0", "octet_str 0x" + hex},
                      {".1.3.6.1.2.1.1.1.0", "octet_str 0x4C696E75780A6462FE"}};  // "Linux\ndb\xFE"
    SnmpAgent agent(options);
    ASSERT_TRUE(agent.running());

    // The progress callback may be null; the result is then the only output.
    std::vector<FoundAgent> found = discover(
        get_db(), {options.address}, public_v2c(options.port), [] { return false; }, nullptr);
    ASSERT_EQ(found.size(), 1u);
    const std::string X = "\xEF\xBF\xBD";  // U+FFFD
    // The byte 0xFF becomes U+FFFD, while the line break and the bell are dropped. The found name
    // is not shortened yet: 4 + 1 + 6 + 60 = 71 characters.
    EXPECT_EQ(found[0].sys_name, "core" + X + "sw-01 " + std::string(60, 'x'));
    // In a description the line break becomes a space instead, so the words on either side stay
    // apart.
    EXPECT_EQ(found[0].sys_descr, "Linux db" + X);
    DeviceManager devices;
    ASSERT_TRUE(register_found(devices, found[0], "机房", options.port));
    std::vector<CollectedDevice> collected = read_collected_devices(get_db());
    ASSERT_EQ(collected.size(), 1u);
    // The cut to 50 characters comes at registration: "core", U+FFFD and "sw-01 " take 11, which
    // leaves room for 39 of the 60 x's.
    EXPECT_EQ(collected[0].name, "core" + X + "sw-01 " + std::string(39, 'x'));
    // The limit counts code points, not bytes: U+FFFD takes three bytes in UTF-8, so this name is
    // 52 bytes long.
    EXPECT_EQ(text::code_point_length(collected[0].name), 50u);

    struct Case {
        std::string sys_name;
        std::string name;
    };
    // White space at the ends is trimmed, and a name with nothing left gives way to the address.
    // The cut at 50 falls between characters: 49 a's leave room for one of the three Chinese ones.
    // Of a three-byte character cut short, each of the two bytes left becomes its own U+FFFD,
    // which makes two characters and so a valid name.
    const Case cases[] = {
        {"  \t核心交换机\r\n", "核心交换机"},
        {"\x01A\x02", "127.0.0.25"},  // one character left: too short for a name
        {"\n\n", "127.0.0.25"},
        {std::string(49, 'a') + "交换机", std::string(49, 'a') + "交"},
        {"\xE4\xB8", X + X},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device_name_from_agent(c.sys_name, "127.0.0.25"), c.name) << c.sys_name;
    }
}

// A device whose source cannot be stored is not added either (one transaction), nor logged.
TEST_F(DiscoveryTest, ADeviceWhoseSourceFailsIsNotAdded) {
    DeviceManager devices;
    // The name, type and address would do for a device, so the port passed below is what makes the
    // registration fail.
    FoundAgent agent{"127.0.0.30", "edge", "", ".1.3.6.1.4.1.9", "交换机", false};
    EXPECT_FALSE(register_found(devices, agent, "机房", 0));  // port 0: refused
    // No device was added before, so a count of 0 shows that the device row went together with its
    // source.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM devices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM device_sources"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs WHERE operation_type = '新增'"), 0);
}

// Cancelled after its first wave, a /24 stops there: 64 of its 254 addresses probed.
TEST_F(DiscoveryTest, StopsWhenCancelled) {
    ParsedNetwork network = parse_network("127.0.1.0/24");
    ASSERT_EQ(network.addresses.size(), 254u);
    std::size_t waves = 0;
    std::size_t probed = 0;
    // The two callbacks share `waves`: the cancel check says no while it is 0, the first progress
    // report raises it to 1, and the next check stops the scan. What the first wave did is still
    // reported.
    std::vector<FoundAgent> found = discover(
        get_db(), network.addresses, public_v2c(SnmpAgent::free_udp_port("127.0.1.1")),
        [&] { return waves > 0; },
        [&](const DiscoveryProgress& progress) {
            ++waves;
            probed = progress.probed;
        });
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(waves, 1u);
    EXPECT_EQ(probed, PROBES_IN_FLIGHT);
}

// The bulk set changes the chosen devices only, keeps a device's own port, and writes one
// entry naming the count.
TEST_F(DiscoveryTest, BulkSetChangesTheChosenDevicesOnly) {
    DeviceManager devices;
    std::vector<std::int64_t> ids;
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_TRUE(devices.add_device({{"name", name}, {"device_type", "服务器"}}));
        // Ids grow with each insert and nothing else inserts here, so the highest id is the device
        // just added.
        ids.push_back(get_db().query_one("SELECT MAX(id) AS id FROM devices")->get_int("id"));
    }
    // Only A gets a source row beforehand. The bulk set therefore meets both cases: a row to
    // change for A, and none yet for B.
    DeviceSource own;
    own.device_id = ids[0];
    own.port = 1161;
    ASSERT_TRUE(write_device_source(get_db(), own));
    std::int64_t logs_before = count("SELECT COUNT(*) AS n FROM operation_logs");

    // The return value counts the devices set, whether their row was changed or new.
    EXPECT_EQ(set_sources(get_db(), {ids[0], ids[1]}, {Method::snmp, "机房", "自动"}), 2);

    std::vector<CollectedDevice> collected = read_collected_devices(get_db());
    ASSERT_EQ(collected.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(collected[i].source.method, Method::snmp);
        EXPECT_EQ(collected[i].source.credential_name, "机房");
    }
    EXPECT_EQ(collected[0].source.port, 1161);
    // B had no port of its own and gets SNMP's standard one.
    EXPECT_EQ(collected[1].source.port, 161);
    EXPECT_EQ(collected[2].source.method, Method::simulated);
    // C still has no row at all, which is why it reads as simulated above.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM device_sources"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs") - logs_before, 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM operation_logs WHERE operation_content = "
                    "'批量设置采集：2 台设备，采集方式 SNMP，凭据 机房，指标模板 自动'"),
              1);
}

}  // namespace
}  // namespace nimbrel::sources
