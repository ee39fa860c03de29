/*
 * Turns a typed CIDR block into addresses, probes them over SNMP in waves, and registers chosen
 * agents as devices. parse_network produces the list that discover walks; each answer is cleaned
 * to displayable text, given a guessed type from the rule table and checked against the addresses
 * already in the database. The wave loop holds the pace and is also where cancellation and
 * progress reporting happen. register_found is a separate step that takes one found agent and
 * stores the device together with its SNMP source.
 */
#include "core/sources/discovery.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "core/device_manager.hpp"
#include "core/snmp/snmp_poller.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::sources {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kSysDescr = ".1.3.6.1.2.1.1.1.0";
const std::string kSysObjectId = ".1.3.6.1.2.1.1.2.0";
const std::string kSysName = ".1.3.6.1.2.1.1.5.0";

// Vendor-and-model lines first, then vendors alone, then words of any sysDescr.
constexpr TypeRule kTypeRules[] = {
    // Cisco makes all kinds: the model in sysDescr tells.
    {".1.3.6.1.4.1.9", "adaptive security appliance", "防火墙"},
    {".1.3.6.1.4.1.9", "firepower", "防火墙"},
    {".1.3.6.1.4.1.9", "catalyst", "交换机"},
    {".1.3.6.1.4.1.9", "nexus", "交换机"},
    {".1.3.6.1.4.1.9", "ios xr", "路由器"},
    {".1.3.6.1.4.1.9", "isr", "路由器"},
    {".1.3.6.1.4.1.9", "asr", "路由器"},
    {".1.3.6.1.4.1.9", "", "交换机"},
    // Huawei: CloudEngine and S-series switches, NE and AR routers, USG firewalls.
    {".1.3.6.1.4.1.2011", "usg", "防火墙"},
    {".1.3.6.1.4.1.2011", "ne40", "路由器"},
    {".1.3.6.1.4.1.2011", "ar", "路由器"},
    {".1.3.6.1.4.1.2011", "oceanstor", "存储设备"},
    {".1.3.6.1.4.1.2011", "", "交换机"},
    {".1.3.6.1.4.1.25506", "", "交换机"},  // H3C
    {".1.3.6.1.4.1.2636", "srx", "防火墙"},  // Juniper
    {".1.3.6.1.4.1.2636", "ex", "交换机"},
    {".1.3.6.1.4.1.2636", "", "路由器"},
    {".1.3.6.1.4.1.12356", "", "防火墙"},  // Fortinet
    {".1.3.6.1.4.1.25461", "", "防火墙"},  // Palo Alto Networks
    {".1.3.6.1.4.1.2620", "", "防火墙"},   // Check Point
    {".1.3.6.1.4.1.11.2.3.7.11", "", "交换机"},  // HP ProCurve
    {".1.3.6.1.4.1.6027", "", "交换机"},         // Dell Force10
    {".1.3.6.1.4.1.30065", "", "交换机"},        // Arista
    // Power and cooling: Liebert/Vertiv builds both.
    {".1.3.6.1.4.1.476", "ups", "UPS电源"},
    {".1.3.6.1.4.1.476", "", "空调"},
    {".1.3.6.1.2.1.33", "", "UPS电源"},          // UPS-MIB's own identity
    {".1.3.6.1.4.1.318", "", "UPS电源"},         // APC
    {".1.3.6.1.4.1.534", "", "UPS电源"},         // Eaton
    {".1.3.6.1.4.1.935", "", "UPS电源"},         // generic UPS cards
    {".1.3.6.1.4.1.789", "", "存储设备"},        // NetApp
    {".1.3.6.1.4.1.1139", "", "存储设备"},       // Dell EMC
    {".1.3.6.1.4.1.674.10892", "", "服务器"},    // Dell iDRAC
    {".1.3.6.1.4.1.232", "", "服务器"},          // HPE iLO
    {".1.3.6.1.4.1.311.1.1.3", "", "服务器"},    // Windows
    {".1.3.6.1.4.1.8072.3.2.10", "", "服务器"},  // net-snmp on Linux
    // Any vendor, by what sysDescr says.
    {"", "ups", "UPS电源"},
    {"", "firewall", "防火墙"},
    {"", "switch", "交换机"},
    {"", "router", "路由器"},
    {"", "storage", "存储设备"},
    {"", "air condition", "空调"},
    {"", "linux", "服务器"},
};

// `oid` is `prefix` or lies under it (".1.3.6.1.4.1.9" is not under ".1.3.6.1.4.1.99").
bool under(std::string_view oid, std::string_view prefix) {
    if (!oid.starts_with(prefix)) return false;
    // The size test comes first, so the index is read only when a character follows the prefix.
    return oid.size() == prefix.size() || oid[prefix.size()] == '.';
}

// Only the description is lowered, so the words in the rule table must be written in lower case.
// The cast matters because std::tolower is undefined for negative values, which bytes of non-ASCII
// text can be.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A word of sysDescr, not a part of a longer one: "ar" is in "AR2220" and "ar161" but not in
// "Software" (an alphanumeric run may follow, as a model number's digits do).
bool holds_word(std::string_view descr, std::string_view word) {
    // A rejected hit does not end the search. In "software ar161" the "ar" inside "software"
    // fails, the search resumes one character on, and the second "ar" is accepted because a space
    // precedes it and a digit follows.
    for (std::size_t at = descr.find(word); at != std::string_view::npos;
         at = descr.find(word, at + 1)) {
        // Only letters block a match; digits, blanks and punctuation all count as word edges.
        bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(descr[at - 1]));
        std::size_t end = at + word.size();
        bool ends = end == descr.size() || !std::isalpha(static_cast<unsigned char>(descr[end]));
        if (starts && ends) return true;
    }
    return false;
}

// The result is in host byte order, so that masking and counting up work on it as a plain number.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// The reverse of parse_ipv4: 3232235777 gives 192.168.1.1.
std::string ipv4_text(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                       value & 0xff);
}

// What an agent sent, as text that may be shown and stored: its bytes are its own (a broken
// encoding, control characters in a sysName), so invalid bytes read as U+FFFD and controls go.
std::string text_of(const snmp::Variable& variable) {
    // An object the agent lacks becomes empty text. With an empty sysObjectID only the rules
    // without a prefix can still match.
    if (variable.kind == snmp::Variable::Kind::missing) return "";
    return text::single_line(variable.text);
}

std::string name_text_of(const snmp::Variable& variable) {
    if (variable.kind == snmp::Variable::Kind::missing) return "";
    return shown_sys_name(variable.text);
}

// discover looks addresses up by exact text, so the stored ones are put into canonical form first.
// Rows with an empty address are left out by the query.
std::set<std::string> registered_addresses(DatabaseManager& db) {
    std::set<std::string> addresses;
    for (const Row& row : db.query("SELECT DISTINCT ip_address FROM devices WHERE ip_address <> ''")) {
        addresses.insert(Validators::canonical_ip(row.get_text("ip_address")));
    }
    return addresses;
}

}  // namespace

// Each failed check returns before any address is added, so a result holds either an error or
// addresses, not both.
ParsedNetwork parse_network(std::string_view typed) {
    ParsedNetwork parsed;
    std::string text(typed);
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    const std::string format_error = "网段格式错误，请输入如 192.168.1.0/24 的 CIDR 网段";
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        parsed.error = format_error;
        return parsed;
    }
    std::optional<std::uint32_t> address = parse_ipv4(text.substr(0, slash));
    std::string bits_text = text.substr(slash + 1);
    // One or two digits only: this keeps std::stoi from throwing, and it also refuses a sign or a
    // second slash.
    if (!address || bits_text.empty() || bits_text.size() > 2 ||
        !std::all_of(bits_text.begin(), bits_text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        parsed.error = format_error;
        return parsed;
    }
    int bits = std::stoi(bits_text);
    // Two digits still allow 33 to 99, which would make the shift below negative.
    if (bits > 32) {
        parsed.error = format_error;
        return parsed;
    }
    // Needs 64 bits, since a /0 holds 2^32 addresses. A /22 gives 1024 and passes; a /21 gives
    // 2048 and is refused before any list is built.
    std::uint64_t size = std::uint64_t{1} << (32 - bits);
    if (size > MAX_DISCOVERY_ADDRESSES) {
        parsed.error = fmt::format("网段过大：/{} 含 {} 个地址，一次最多扫描 {} 个（/22）", bits,
                                   size, MAX_DISCOVERY_ADDRESSES);
        return parsed;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits. For /24
    // the mask is 0xffffff00.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    std::uint32_t network = *address & mask;
    std::uint64_t first = network;
    std::uint64_t last = network + size - 1;
    // A /31 keeps both addresses and a /32 its single one. Trimming a /32 would put `first` above
    // `last` and leave nothing to probe.
    if (bits < 31) {  // the network and broadcast addresses are nobody's
        ++first;
        --last;
    }
    for (std::uint64_t value = first; value <= last; ++value) {
        parsed.addresses.push_back(ipv4_text(static_cast<std::uint32_t>(value)));
    }
    return parsed;
}

// The span points at a constant table with static lifetime, so callers may keep it.
std::span<const TypeRule> type_rules() {
    return kTypeRules;
}

// The first match wins, so rows with a model word must stand before their vendor's row without
// one. A Cisco sysObjectID with "Catalyst" in the description fails the two firewall rows and
// stops at the switch row. An agent that fits no row of its vendor can still match the general
// words at the end.
std::string guess_device_type(std::string_view object_id, std::string_view descr) {
    std::string descr_lowered = lowered(descr);
    for (const TypeRule& rule : kTypeRules) {
        if (!rule.object_id_prefix.empty() && !under(object_id, rule.object_id_prefix)) continue;
        if (!rule.descr_word.empty() && !holds_word(descr_lowered, rule.descr_word)) continue;
        return std::string(rule.device_type);
    }
    return "";
}

std::vector<FoundAgent> discover(DatabaseManager& db, const std::vector<std::string>& addresses,
                                 const DiscoveryOptions& options,
                                 const std::function<bool()>& cancelled,
                                 const std::function<void(const DiscoveryProgress&)>& on_wave) {
    // Read once before the first wave: a device added while the scan runs is not marked as
    // registered.
    std::set<std::string> registered = registered_addresses(db);
    snmp::SnmpPoller poller;
    std::vector<FoundAgent> found;
    // A wave's GETs and, for v3, the engine-ID probe before them, each with their retries.
    const auto wave_limit =
        std::chrono::milliseconds(2 * options.timeout_ms * (options.retries + 1) + 200);
    // 1000 * 64 / 256 gives 250 ms between the starts of two waves.
    const auto wave_spacing = std::chrono::milliseconds(1000 * PROBES_IN_FLIGHT / PROBES_PER_SECOND);
    Clock::time_point next_wave = Clock::now();

    for (std::size_t start = 0; start < addresses.size(); start += PROBES_IN_FLIGHT) {
        // Looked at only between waves, so a wave already sent is finished and reported first.
        if (cancelled && cancelled()) break;
        std::this_thread::sleep_until(next_wave);
        // Counted from the actual start of this wave. After a slow wave the next one starts at
        // once, but lost time is not made up by a burst of waves.
        next_wave = Clock::now() + wave_spacing;

        // The last wave may be short: 254 addresses go out as 64, 64, 64 and 62.
        std::size_t end = std::min(addresses.size(), start + PROBES_IN_FLIGHT);
        std::vector<snmp::SnmpPoller::Request> requests;
        for (std::size_t i = start; i < end; ++i) {
            snmp::SnmpPoller::Request request;
            // Probed addresses have no device id, so the index into `addresses` stands in for one
            // and leads back to the address when the answer comes.
            request.device_id = static_cast<std::int64_t>(i);
            request.target.ip = addresses[i];
            request.target.port = options.port;
            request.target.timeout_ms = options.timeout_ms;
            request.target.retries = options.retries;
            request.target.credential = options.credential;
            // The answers are read by position below, so this order and the indexes 0, 1 and 2
            // must change together.
            request.oids = {kSysName, kSysDescr, kSysObjectId};
            requests.push_back(std::move(request));
        }
        DiscoveryProgress progress;
        // With the default options the deadline is 2 * 1000 * 1 + 200 = 2200 ms after the call.
        for (const auto& answer : poller.poll(requests, Clock::now() + wave_limit)) {
            // Done before the result is checked, so addresses that failed are forgotten too.
            poller.forget(answer.device_id);  // a probed address is not asked again
            const snmp::GetResult& result = answer.result;
            // A silent or refusing address is simply not listed. The size check protects the three
            // indexed reads below.
            if (result.failure != snmp::Failure::none || result.variables.size() != 3) continue;
            FoundAgent agent;
            agent.ip = addresses[static_cast<std::size_t>(answer.device_id)];
            agent.sys_name = name_text_of(result.variables[0]);
            agent.sys_descr = text_of(result.variables[1]);
            agent.sys_object_id = text_of(result.variables[2]);
            agent.device_type = guess_device_type(agent.sys_object_id, agent.sys_descr);
            agent.registered = registered.contains(agent.ip);
            // The copy for the progress report has to come before the move, which empties `agent`.
            progress.found.push_back(agent);
            found.push_back(std::move(agent));
        }
        // Counts addresses asked, silent ones included, so it reaches `total` with the last wave.
        progress.probed = end;
        progress.total = addresses.size();
        // Runs on the scanning thread, so a slow callback holds up the next wave.
        if (on_wave) on_wave(progress);
    }
    return found;
}

// Trimming comes last because removing a control character at either end can expose a blank.
std::string shown_sys_name(std::string_view sys_name) {
    return std::string(text::trim(text::valid_utf8_without(sys_name, text::is_control)));
}

// Trimmed a second time because the cut can leave a blank at the end. Lengths are in code points,
// so a Chinese character counts as one and is not split.
std::string device_name_from_agent(std::string_view sys_name, const std::string& ip) {
    std::string name(text::trim(
        text::take_code_points(shown_sys_name(sys_name), Validators::DEVICE_NAME_MAX_LENGTH)));
    // An empty sysName ends here as well, and the device is then named by its address.
    return text::code_point_length(name) < Validators::DEVICE_NAME_MIN_LENGTH ? ip : name;
}

bool register_found(DeviceManager& devices, const FoundAgent& agent,
                    const std::string& credential_name, std::uint16_t port) {
    // An empty type means no rule matched, so the fallback type is put in its place.
    DeviceData data{{"name", device_name_from_agent(agent.sys_name, agent.ip)},
                    {"device_type", agent.device_type.empty() ? std::string(UNKNOWN_KIND_TYPE)
                                                              : agent.device_type},
                    {"ip_address", agent.ip}};
    // The source row needs the new device's id, which is known only inside this callback; it is
    // written through the transaction handed in with it.
    return devices.add_device(data, [&](Transaction& tx, std::int64_t device_id) {
        // Timeout and retries are not set here, so they keep the defaults of DeviceSource whatever
        // values the scan used.
        DeviceSource source;
        source.device_id = device_id;
        source.method = Method::snmp;
        source.credential_name = credential_name;
        source.port = port;
        source.profile = "自动";
        write_device_source(tx, source);
    });
}

}  // namespace nimbrel::sources
