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

#include "core/sources/snmp_client.hpp"

namespace nimbrel::snmp::detail {

// Debian's net-snmp is built without its own locking (NETSNMP_REENTRANT is off): the USM user
// list, the engine-ID cache and the request-id counter are process-wide and unguarded. Every
// call into the library holds this mutex. A blocking call (a v3 session's engine discovery, a
// GET of the connection test or of a device's identification) holds it while it waits, so the
// poller waits behind it: safe, at the cost of a dead v3 agent delaying a cycle by its timeout.
std::mutex& library_mutex();

// Frees a PDU when it goes out of scope.
struct PduDeleter {
    void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// Closes a single-API session when it goes out of scope.
struct SessionDeleter {
    void operator()(void* session) const { snmp_sess_close(session); }
};
using SessionPtr = std::unique_ptr<void, SessionDeleter>;

// The failure a net-snmp error number stands for.
Failure failure_of(int snmp_errno);

// A result that failed, with the operator's text (and the library's words for "other").
GetResult failed(Failure failure, const std::string& detail = {});

// The library's own words for the last error of an open session.
std::string session_error(void* session, int* snmp_errno);

// One variable of a response in our terms.
Variable read_variable(const netsnmp_variable_list& v);

// A session to `target`, or the failure that kept it from opening. A v3 session finds the
// agent's engine ID while it opens (blocking, up to the timeout).
struct Opened {
    SessionPtr session;
    std::optional<GetResult> failure;
};
Opened open_session(const Target& target);

// Drops the library's cached USM user of an open v3 session. net-snmp keeps one user per
// engine and name for the whole process, keys included, and a session opened later with other
// passphrases would go on with the old keys: a corrected passphrase would never work.
void forget_usm_user(void* session);

// Adds `text` (a numeric OID) to `pdu` with a null value; false when it is no OID.
bool add_oid(netsnmp_pdu* pdu, const std::string& text);

// Sends `request` (consumed) and waits for the answer; the failure when there is none.
std::optional<GetResult> exchange(void* session, netsnmp_pdu* request, PduPtr& response);

// The failure a response reports in its error status, if any (tooBig, genErr, ...).
std::optional<GetResult> response_failure(const netsnmp_pdu& response);

}  // namespace nimbrel::snmp::detail
