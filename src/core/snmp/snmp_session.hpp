// The parts of the SNMP client that speak net-snmp's own types, shared by the blocking
// requests (snmp_client.cpp) and the poller. Only those two include it.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/snmp/snmp_client.hpp"

namespace nimbrel::snmp::detail {

// Debian's net-snmp is built without its own locking (NETSNMP_REENTRANT is off): the USM user
// list, the engine-ID cache and the request-id counter are process-wide and unguarded. Every
// call into the library holds this mutex, and nobody holds it while waiting for an agent: a
// blocking request (the connection test, a device's identification) releases it between its
// library calls, so a dead agent never holds up the others.
std::mutex& library_mutex();
using LibraryLock = std::unique_lock<std::mutex>;

// Frees a PDU when it goes out of scope.
struct PduDeleter {
    void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// net-snmp keeps one USM user per engine ID and name for the whole process, keys included,
// and finds it by those two when it sends or reads a v3 message. Every v3 session we open
// shares that one user with the others to the same agent and name (the poller's, a connection
// test's, a discovery's), each with passphrases of its own: before the library sends, reads or
// retransmits for a session, `use_own_user` makes the library's user hold that session's keys
// (a corrected passphrase works at once, and a wrong one tried beside the poll is checked as
// wrong). Closing a session drops the library's user only with the last session using it.
void use_own_user(void* session);
// Closes a single-API session (see `use_own_user`).
void close_session(void* session);
struct SessionDeleter {
    void operator()(void* session) const { close_session(session); }
};
using SessionPtr = std::unique_ptr<void, SessionDeleter>;

// The failure a net-snmp error number stands for.
Failure failure_of(int snmp_errno);

// A result that failed, with the operator's text (and the library's words for "other").
GetResult failed(Failure failure, const std::string& detail = {});

// The operator's words for a net-snmp error number (the library's own are English).
std::string library_error_text(int snmp_errno);
// A result failed with the library's error number: its failure and the operator's words.
GetResult library_failure(int snmp_errno);
// The last error number of an open session.
int session_errno(void* session);

// The failure of a request that got no answer. A v2c agent does not answer a wrong community
// at all, so for v2c the operator reads both causes.
GetResult timeout_failure(const Target& target);

// One variable of a response in our terms.
Variable read_variable(const netsnmp_variable_list& v);
// The same, named `name` (the OID asked, when the answer is known to be its): formatting the
// answer's own name is a good part of the cost of reading a response.
Variable read_value(const netsnmp_variable_list& v, std::string name);

// A session to `target`, or the failure that kept it from opening.
struct Opened {
    SessionPtr session;
    std::optional<GetResult> failure;
};

// The failure of a target whose address is no dotted IPv4 address (a host name from a restored
// file, say): the library would resolve a name itself, under library_mutex(), holding up every
// other request while it waits for the resolver. Such an address is refused, never resolved.
std::optional<GetResult> address_failure(const Target& target);

// A v3 session needs the agent's engine ID (RFC 3414's discovery) before it can localize its
// keys. The IDs found are kept for the whole process, by address and port; an agent that
// refuses a kept ID as unknown (it was replaced) has it forgotten and is asked again.
bool needs_engine_id(const Target& target);
void forget_engine_id(const Target& target);

// Opens a session without any traffic: v2c, or v3 with the agent's engine ID known
// (`needs_engine_id` false). Never waits.
Opened open_session(const Target& target);

// The discovery exchange, in parts for callers that wait themselves: a session to send the
// probe on (null when it cannot open), the probe (an empty unauthenticated GET), and the
// engine ID the agent's report carries, which is then kept. Every v3 agent answers the probe
// with such a report.
SessionPtr open_probe_session(const Target& target);
PduPtr make_probe_pdu();
bool take_engine_id(const Target& target, const netsnmp_pdu& report);

// A session to `target`, discovering the engine ID first when it must, waiting (without the
// library) for the agent, or until `cancelled`.
Opened connect(const Target& target, LibraryLock& library, const Cancelled& cancelled = {});

// Adds `text` (a numeric OID) to `pdu` with a null value; false when it is no OID.
bool add_oid(netsnmp_pdu* pdu, const std::string& text);

// Sends `request` (consumed) and waits for the answer, the retransmissions and the timeout as
// the session sets them; the failure when there is none. `library` holds library_mutex() and
// is released while waiting. When `cancelled` turns true the wait ends with
// Failure::cancelled and the session is closed: the request it still holds would otherwise
// call back into this frame when the session closes later.
std::optional<GetResult> exchange(const Target& target, SessionPtr& session, netsnmp_pdu* request,
                                  PduPtr& response, LibraryLock& library,
                                  const Cancelled& cancelled = {});

// The failure a v3 report (a refusal instead of an answer) stands for. An agent that reports
// the engine ID it was sent as unknown has it forgotten.
GetResult report_failure(const Target& target, const netsnmp_pdu& report);

// A session's socket, and reading what it has ready (answers go to their callbacks).
int socket_of(void* session);
void read_ready(void* session, int fd);

// The failure a response reports in its error status, if any (tooBig, genErr, ...).
std::optional<GetResult> response_failure(const netsnmp_pdu& response);

}  // namespace nimbrel::snmp::detail
