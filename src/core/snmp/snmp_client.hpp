// Asking an SNMP agent for values, with net-snmp's single-session API (each session its own,
// so any thread may hold one). Numeric OIDs only: no MIB file is ever loaded, and net-snmp
// reads no configuration and writes no persistent state into the user's home.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::snmp {

enum class Version { v2c, v3 };
enum class AuthProtocol { none, sha, sha256 };
enum class PrivProtocol { none, aes };

// What an agent wants to see. The secrets live here only as long as a request needs them.
struct Credential {
    Version version = Version::v2c;
    std::string community;  // v2c
    std::string user;       // v3 (USM)
    AuthProtocol auth = AuthProtocol::none;
    std::string auth_passphrase;
    PrivProtocol priv = PrivProtocol::none;
    std::string priv_passphrase;

    bool operator==(const Credential&) const = default;
};

struct Target {
    std::string ip;  // dotted IPv4
    std::uint16_t port = 161;
    int timeout_ms = 1000;
    int retries = 1;
    Credential credential;

    bool operator==(const Target&) const = default;
};

// One variable of a response.
struct Variable {
    enum class Kind { number, text, object_id, missing };
    std::string oid;  // numeric, as asked: ".1.3.6.1.2.1.1.5.0"
    Kind kind = Kind::missing;
    double number = 0;  // integers, gauges, counters, time ticks
    std::string text;   // octet strings; an OID value in numeric form
};

enum class Failure {
    none,
    timeout,       // no answer within the timeout and its retries
    auth,          // wrong community passphrase or key (v3: usmStatsWrongDigests)
    unknown_user,  // v3 user the agent does not know
    too_big,       // the response would exceed the agent's message size
    cancelled,     // the caller stopped waiting
    other,
};

struct GetResult {
    Failure failure = Failure::none;
    std::string reason;               // for the operator, Chinese; empty on success
    std::vector<Variable> variables;  // in the order asked, when failure is none
};

// Makes net-snmp ready: no MIB files, no configuration or persistent files read or written.
// Idempotent. The first call sets MIBS in the environment: start-up makes it before any other
// thread runs (every SNMP call makes it too, for tests and tools).
void initialize();

// Looked at while a blocking request waits for its agent (at least every CANCEL_CHECK_MS): when it
// turns true the request is given up (Failure::cancelled). Empty: never.
using Cancelled = std::function<bool()>;
inline constexpr int CANCEL_CHECK_MS = 20;

// One GET of every OID in `oids` (numeric text) from `target`. Blocks up to the timeout times
// (retries + 1), plus a v3 agent's engine discovery the first time, or until `cancelled`; other
// SNMP work goes on meanwhile. Never throws; any thread.
GetResult get(const Target& target, const std::vector<std::string>& oids,
              const Cancelled& cancelled = {});

// Every variable under `root` (numeric text), in OID order: GETBULK with at most
// `max_repetitions` per request, or GETNEXT one at a time when `use_bulk` is false (agents
// that mishandle GETBULK). Stops after `limit` variables, or when `cancelled`. Never throws;
// any thread.
GetResult walk(const Target& target, const std::string& root, bool use_bulk = true,
               int max_repetitions = 25, std::size_t limit = 10000,
               const Cancelled& cancelled = {});

// The text an operator sees for a failure: "超时", "认证失败", "未知用户", ...
std::string failure_text(Failure failure);

}  // namespace nimbrel::snmp
