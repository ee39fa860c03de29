// A real SNMP agent for tests: Debian's snmpd on a loopback address and a free high port,
// started with a generated configuration and stopped (and waited for) with the object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_base.hpp"

namespace nimbrel::testing {

struct SnmpAgentOptions {
    std::string address = "127.0.0.2";
    std::uint16_t port = 0;  // 0: a free one
    std::string community = "public";
    // A v3 user: name, "SHA" or "SHA-256", its passphrase, and an AES passphrase (empty: none).
    struct User {
        std::string name;
        std::string auth_protocol = "SHA";
        std::string auth_passphrase;
        std::string priv_passphrase;
    };
    std::optional<User> user;
    // Fixed values by numeric OID, as snmpd's `override` takes them: "integer 42",
    // "octet_str \"text\"", "object_id .1.3.6.1.4.1.8072", "uinteger 7".
    std::map<std::string, std::string> values;
    // snmpd's modules left out ("memory" drops UCD-SNMP-MIB's memory group): an older agent.
    std::vector<std::string> without_modules;
    // HOST-RESOURCES-MIB's hrStorageTable, served as fixed rows instead of this machine's
    // memory and mounts (a container or chroot has no mount table for "/"). Sizes and use are
    // in allocation units.
    struct Storage {
        int index;
        std::string type;  // hrStorageType: .1.3.6.1.2.1.25.2.1.2 RAM, .4 fixed disk, .1 other
        std::string description;
        long long unit_bytes;
        long long size;
        long long used;
    };
    // By default: 16 GB of RAM a quarter used, and "/" 40 % full.
    std::vector<Storage> storage = {
        {1, ".1.3.6.1.2.1.25.2.1.2", "Physical memory", 1024, 16000000, 4000000},
        {31, ".1.3.6.1.2.1.25.2.1.4", "/", 4096, 1000000, 400000},
    };
};

class SnmpAgent {
  public:
    // Starts the agent and waits until it serves; fails the test (and is not running) when
    // it does not within ten seconds.
    explicit SnmpAgent(SnmpAgentOptions options = {});
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    bool running() const { return process_ != nullptr; }
    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }

    // SIGKILL, as an agent that dies in the middle of a run.
    void kill();

    // A UDP port on `address` that nothing listens on now (for "no agent" tests).
    static std::uint16_t free_udp_port(const std::string& address);

  private:
    std::string modules_left_out() const;  // snmpd's -I argument

    SnmpAgentOptions options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace nimbrel::testing
