// Finding SNMP agents on a network: every address of a CIDR block is asked once for sysName,
// sysDescr and sysObjectID through the poller, a few at a time; the ones that answer are
// listed with a guessed device type and whether the register already has their address.
//
// Pace: at most PROBES_IN_FLIGHT GETs wait for an answer at once, and a wave of them starts
// at most PROBES_PER_SECOND / PROBES_IN_FLIGHT times a second. A /24 of live agents takes
// about a second, a /22 of silent addresses about sixteen timeouts; neither looks like a flood
// to a switch's control plane or an intrusion detector, and small agents (a UPS card) are
// never asked by more than one probe each.
//
// Threads: discover() blocks and runs on the caller's thread (a background task); the rest
// are plain functions for any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/snmp/snmp_client.hpp"

namespace nimbrel {
class DatabaseManager;
class DeviceManager;
}  // namespace nimbrel

namespace nimbrel::sources {

// The largest block probed: a /22.
inline constexpr std::size_t MAX_DISCOVERY_ADDRESSES = 1024;
inline constexpr std::size_t PROBES_IN_FLIGHT = 64;
inline constexpr std::size_t PROBES_PER_SECOND = 256;

// The addresses of "a.b.c.d/n" to probe, in order: every address of the block but its network
// and broadcast addresses when n < 31. `error` (Chinese, for the operator) is set instead for
// text that is not such a block or a block wider than MAX_DISCOVERY_ADDRESSES.
struct ParsedNetwork {
    std::vector<std::string> addresses;
    std::string error;
};
ParsedNetwork parse_network(std::string_view text);

// One line of the type guess: an agent matches when its sysObjectID lies under
// `object_id_prefix` (when given) and its sysDescr holds `descr_word` (when given; case
// ignored). The first matching line of the table decides.
struct TypeRule {
    std::string_view object_id_prefix;
    std::string_view descr_word;
    std::string_view device_type;  // one of DEVICE_TYPES
};
std::span<const TypeRule> type_rules();

// The device type the rules give, or "" when none matches.
std::string guess_device_type(std::string_view object_id, std::string_view descr);

// An agent that answered. Its texts are valid UTF-8 without control characters, whatever it
// sent.
struct FoundAgent {
    std::string ip;
    std::string sys_name;
    std::string sys_descr;
    std::string sys_object_id;
    std::string device_type;  // guessed; "" when unknown
    bool registered = false;  // a device of the register has this address
};

struct DiscoveryOptions {
    snmp::Credential credential;
    std::uint16_t port = 161;
    int timeout_ms = 1000;
    int retries = 0;
};

struct DiscoveryProgress {
    std::size_t probed = 0;
    std::size_t total = 0;
    std::vector<FoundAgent> found;  // the agents of the last wave only
};

// Probes `addresses` wave by wave (see the pace above), asking `cancelled` before each wave
// and handing each wave's progress to `on_wave`. Returns every agent found, in address order,
// marked against the register in `db`. A cancelled run returns what it found so far.
std::vector<FoundAgent> discover(DatabaseManager& db, const std::vector<std::string>& addresses,
                                 const DiscoveryOptions& options,
                                 const std::function<bool()>& cancelled,
                                 const std::function<void(const DiscoveryProgress&)>& on_wave);

// The type an agent of no known kind is registered as: most agents no rule knows are hosts.
inline constexpr std::string_view UNKNOWN_KIND_TYPE = "服务器";

// An agent's sysName as shown: invalid bytes read as U+FFFD, control characters removed,
// blanks at both ends trimmed.
std::string shown_sys_name(std::string_view sys_name);

// The device name an agent's sysName gives, held to the device form's rules: invalid bytes
// read as U+FFFD, control characters removed, blanks trimmed, cut to the longest name; `ip`
// when too little is left.
std::string device_name_from_agent(std::string_view sys_name, const std::string& ip);

// Registers a found agent as a device (named by its sysName, else its address; of its guessed
// type, else UNKNOWN_KIND_TYPE) collected by SNMP with `credential_name` and profile "自动",
// the device and its source in one transaction, logged as adding a device is. False on failure.
bool register_found(DeviceManager& devices, const FoundAgent& agent,
                    const std::string& credential_name, std::uint16_t port = 161);

}  // namespace nimbrel::sources
