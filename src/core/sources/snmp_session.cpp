/*
 * Opens net-snmp sessions, exchanges one request at a time on them and turns values and errors
 * into the program's own types. A v3 session is opened only with an engine ID that is already
 * known: connect obtains a missing one by sending a probe, and take_engine_id stores what the
 * agent's report carries. The library and the stored engine IDs are shared by the process, so
 * callers must hold the lock on library_mutex; exchange gives it up only while it waits for the
 * socket. Failures are returned as a GetResult.
 */
#include "core/sources/snmp_session.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::snmp::detail {

// The functions below do not take the mutex themselves. It is not recursive, so the caller locks
// it once and passes the lock to connect and exchange, which need to release it while waiting.
std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Serves errors from opening a session and from sending, and also the type of a v3 report, which
// the library expresses in the same numbers.
Failure failure_of(int snmp_errno) {
    switch (snmp_errno) {
        case SNMPERR_TIMEOUT:
            return Failure::timeout;
        case SNMPERR_AUTHENTICATION_FAILURE:
        case SNMPERR_USM_AUTHENTICATIONFAILURE:
        case SNMPERR_USM_DECRYPTIONERROR:
            return Failure::auth;
        case SNMPERR_UNKNOWN_USER_NAME:
        case SNMPERR_USM_UNKNOWNSECURITYNAME:
            return Failure::unknown_user;
        default:
            return Failure::other;
    }
}

GetResult failed(Failure failure, const std::string& detail) {
    GetResult result;
    result.failure = failure;
    result.reason = failure_text(failure);
    // For the other failures the fixed text says enough, and the detail is dropped.
    if (failure == Failure::other && !detail.empty()) result.reason += ": " + detail;
    return result;
}

// The library's own words for the last error of an open session.
std::string session_error(void* session, int* snmp_errno) {
    int system_errno = 0;
    char* text = nullptr;
    // The text is allocated for the caller, hence the copy into a string before the free.
    snmp_sess_error(session, &system_errno, snmp_errno, &text);
    std::string detail = text != nullptr ? text : "";
    std::free(text);
    return detail;
}

// Keys derived from the passphrases (RFC 3414's password-to-key) into the session.
bool set_usm(netsnmp_session& session, const Credential& credential, std::string& error) {
    session.version = SNMP_VERSION_3;
    // Only a pointer is stored: the credential must stay alive until the session has been opened
    // with these settings.
    session.securityName = const_cast<char*>(credential.user.c_str());
    session.securityNameLen = credential.user.size();
    // Raised step by step below, each time after the key it needs has been derived. An auth of
    // none ends here, even if priv is set.
    session.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    if (credential.auth == AuthProtocol::none) return true;

    if (credential.auth == AuthProtocol::sha) {
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
    } else {
        session.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
    }
    // The capacity of the key buffer on the way into generate_Ku, the length of the key
    // afterwards.
    session.securityAuthKeyLen = USM_AUTH_KU_LEN;
    const auto* auth = reinterpret_cast<const u_char*>(credential.auth_passphrase.data());
    if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen, auth,
                    credential.auth_passphrase.size(), session.securityAuthKey,
                    &session.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        error = "无法由认证密码生成密钥";
        return false;
    }
    session.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
    if (credential.priv == PrivProtocol::none) return true;

    session.securityPrivProto = usmAESPrivProtocol;
    session.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
    session.securityPrivKeyLen = USM_PRIV_KU_LEN;
    const auto* priv = reinterpret_cast<const u_char*>(credential.priv_passphrase.data());
    // Uses the authentication protocol's hash for the privacy passphrase too, as USM prescribes;
    // the AES settings above only say how the key is used.
    if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen, priv,
                    credential.priv_passphrase.size(), session.securityPrivKey,
                    &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        error = "无法由加密密码生成密钥";
        return false;
    }
    session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
    return true;
}

// Renders the OID and leaves the value to read_value, which can be called alone when the text of
// the name is already at hand.
Variable read_variable(const netsnmp_variable_list& v) {
    char name[256];
    snprint_objid(name, sizeof(name), v.name, v.name_length);
    return read_value(v, name);
}

Variable read_value(const netsnmp_variable_list& v, std::string name) {
    Variable variable;
    variable.oid = std::move(name);
    // The type decides which member of the value union is valid, so no value is read before it is
    // known.
    switch (v.type) {
        case ASN_INTEGER:
            variable.kind = Variable::Kind::number;
            variable.number = static_cast<double>(*v.val.integer);
            break;
        case ASN_GAUGE:
        case ASN_COUNTER:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            variable.kind = Variable::Kind::number;
            // Unsigned on the wire but reached through a signed long pointer: without the inner
            // cast a value with the top bit set could turn negative.
            variable.number = static_cast<double>(static_cast<unsigned long>(*v.val.integer));
            break;
        case ASN_COUNTER64:
            variable.kind = Variable::Kind::number;
            // high counts units of 2^32: high 2 and low 7 give 8589934592 + 7 = 8589934599.
            variable.number = static_cast<double>(v.val.counter64->high) * 4294967296.0 +
                              static_cast<double>(v.val.counter64->low);
            break;
        case ASN_OCTET_STR:
            variable.kind = Variable::Kind::text;
            variable.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
            break;
        case ASN_OBJECT_ID: {
            char value[256];
            // Bytes divided by the size of one arc give the number of arcs that snprint_objid
            // expects.
            snprint_objid(value, sizeof(value), v.val.objid, v.val_len / sizeof(oid));
            variable.kind = Variable::Kind::object_id;
            variable.text = value;
            break;
        }
        default:  // noSuchObject, noSuchInstance, endOfMibView, and types we do not read
            // The name is already filled in, so the caller can still tell which OID had no value.
            variable.kind = Variable::Kind::missing;
    }
    return variable;
}

namespace {

// Engine IDs found by discovery, by "address:port"; guarded by library_mutex().
std::map<std::string, std::vector<u_char>>& engine_ids() {
    // An entry stays until forget_engine_id erases it or take_engine_id overwrites it. Targets
    // with the same address and port share one, whatever their credentials.
    static std::map<std::string, std::vector<u_char>> ids;
    return ids;
}

std::string agent_key(const Target& target) {
    return fmt::format("{}:{}", target.ip, target.port);
}

// The settings every session to `target` starts from; `peer` must outlive them.
netsnmp_session base_settings(const Target& target, std::string& peer) {
    netsnmp_session settings;
    snmp_sess_init(&settings);
    // Written into the caller's string, because the pointer taken from it next must stay valid
    // after this function returns.
    peer = fmt::format("udp:{}:{}", target.ip, target.port);
    settings.peername = peer.data();
    // Microseconds for the library; exchange reads the value back from the session to time its
    // retransmissions.
    settings.timeout = static_cast<long>(target.timeout_ms) * 1000;
    settings.retries = target.retries;
    return settings;
}

Opened open_with(netsnmp_session& settings) {
    SessionPtr session(snmp_sess_open(&settings));
    if (!session) {
        // A failed open leaves its reason in the settings it was given.
        return {nullptr, failed(failure_of(settings.s_snmp_errno),
                                snmp_api_errstring(settings.s_snmp_errno))};
    }
    return {std::move(session), std::nullopt};
}

}  // namespace

// Always false for v2c, which has no engine IDs.
bool needs_engine_id(const Target& target) {
    return target.credential.version == Version::v3 && !engine_ids().contains(agent_key(target));
}

// Makes the next connect to this agent probe again; erasing an entry that does not exist changes
// nothing.
void forget_engine_id(const Target& target) {
    engine_ids().erase(agent_key(target));
}

Opened open_session(const Target& target) {
    initialize();
    std::string peer;
    netsnmp_session settings = base_settings(target, peer);
    const Credential& credential = target.credential;
    if (credential.version == Version::v2c) {
        settings.version = SNMP_VERSION_2c;
        settings.community =
            reinterpret_cast<u_char*>(const_cast<char*>(credential.community.data()));
        settings.community_len = credential.community.size();
        return open_with(settings);
    }
    auto known = engine_ids().find(agent_key(target));
    // Without it the library would discover the engine ID itself, blocking with the lock held.
    if (known == engine_ids().end()) return {nullptr, failed(Failure::other, "引擎 ID 未知")};
    std::string error;
    if (!set_usm(settings, credential, error)) return {nullptr, failed(Failure::other, error)};
    // With the ID filled in, the library has no reason to look for it. The pointer leads into the
    // map's entry, which must not change before the session is open.
    settings.securityEngineID = known->second.data();
    settings.securityEngineIDLen = known->second.size();
    return open_with(settings);
}

SessionPtr open_probe_session(const Target& target) {
    initialize();
    std::string peer;
    netsnmp_session settings = base_settings(target, peer);
    settings.version = SNMP_VERSION_3;
    // Discovery works without a user or keys, so a wrong passphrase cannot stand in its way and
    // shows only on the real session.
    settings.securityName = const_cast<char*>("");
    settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    Opened opened = open_with(settings);
    if (!opened.session) return nullptr;
    // Opening clears the flag; set on the session, it keeps the library from discovering by
    // itself (blocking) when the probe is sent.
    snmp_sess_session(opened.session.get())->flags |= SNMP_FLAGS_DONT_PROBE;
    return std::move(opened.session);
}

// Carries no OIDs: what is wanted is not a value but the report an agent sends back, with its
// engine ID in the header.
PduPtr make_probe_pdu() {
    PduPtr pdu(snmp_pdu_create(SNMP_MSG_GET));
    pdu->version = SNMP_VERSION_3;
    // Must be heap memory, since snmp_free_pdu frees the name along with the PDU.
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    return pdu;
}

bool take_engine_id(const Target& target, const netsnmp_pdu& report) {
    // A message without an engine ID leaves any stored one untouched.
    if (report.securityEngineIDLen == 0) return false;
    engine_ids()[agent_key(target)].assign(report.securityEngineID,
                                           report.securityEngineID + report.securityEngineIDLen);
    return true;
}

Opened connect(const Target& target, LibraryLock& library, const Cancelled& cancelled) {
    if (needs_engine_id(target)) {
        // Lives only in this block, so the probe's session is closed before the real one opens.
        SessionPtr probe = open_probe_session(target);
        if (!probe) return {nullptr, failed(Failure::other, "无法建立会话")};
        PduPtr report;
        // A probe that succeeds still returns a failure, because exchange treats a report as one.
        // The report is handed over all the same, so apart from cancellation only the engine ID in
        // it counts.
        auto failure =
            exchange(target, probe, make_probe_pdu().release(), report, library, cancelled);
        if (failure && failure->failure == Failure::cancelled) return {nullptr, *failure};
        // Runs after exchange, which may itself have dropped the stored ID because of this very
        // report; the new one is therefore the one that stays.
        if (!report || !take_engine_id(target, *report)) {
            return {nullptr, failure ? *failure : failed(Failure::other, "代理未给出引擎 ID")};
        }
    }
    return open_session(target);
}

bool add_oid(netsnmp_pdu* pdu, const std::string& text) {
    oid name[MAX_OID_LEN];
    size_t length = MAX_OID_LEN;
    if (read_objid(text.c_str(), name, &length) == 0) return false;
    snmp_add_null_var(pdu, name, length);
    return true;
}

int socket_of(void* session) {
    netsnmp_transport* transport = snmp_sess_transport(session);
    // poll ignores a negative descriptor, so with -1 exchange would just wait out its due times.
    return transport != nullptr ? transport->sock : -1;
}

void read_ready(void* session, int fd) {
    // Sized to the descriptor, as a plain fd_set ends at 1,024: descriptor 3000 gets a set of
    // 3001.
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, fd + 1);
    NETSNMP_LARGE_FD_SET(fd, &fds);
    // May call exchange's on_answer before it returns.
    snmp_sess_read2(session, &fds);
    netsnmp_large_fd_set_cleanup(&fds);
}

// The lock is held on entry and again on return. Nothing is returned only for a response without
// an error status; response is also filled when a report or an error status makes the result a
// failure. After a cancellation owned is null.
std::optional<GetResult> exchange(const Target& target, SessionPtr& owned, netsnmp_pdu* request,
                                  PduPtr& response, LibraryLock& library,
                                  const Cancelled& cancelled) {
    void* session = owned.get();
    // The library keeps the address of this local once the request is sent, so the function may
    // leave only after the callback has run or the session is closed.
    struct Waiting {
        bool done = false;
        PduPtr answer;
    } waiting;
    auto on_answer = [](int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
        auto& w = *static_cast<Waiting*>(magic);
        if (operation == NETSNMP_CALLBACK_OP_RESEND) return 1;  // retransmitted: still waiting
        if (w.done) return 1;  // a report comes as a security error, then as a message
        w.done = true;
        bool answered = operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE ||
                        operation == NETSNMP_CALLBACK_OP_SEC_ERROR;
        // The PDU belongs to the library and is gone after the callback, hence the clone. For a
        // timeout there is none, and the empty answer is what tells the code after the loop.
        if (answered && pdu != nullptr) w.answer.reset(snmp_clone_pdu(pdu));
        return 1;
    };
    if (snmp_sess_async_send(session, request, on_answer, &waiting) == 0) {
        snmp_free_pdu(request);  // the library keeps it only when it was sent
        int snmp_errno = 0;
        std::string detail = session_error(session, &snmp_errno);
        return failed(failure_of(snmp_errno), detail);
    }
    // Retransmissions and the final timeout happen when the library is asked after their time.
    const auto period = std::chrono::microseconds(snmp_sess_session(session)->timeout) +
                        std::chrono::milliseconds(2);
    const int fd = socket_of(session);
    auto due = std::chrono::steady_clock::now() + period;
    while (!waiting.done) {
        // Rounded up, so that the last 0.4 ms become a wait of 1 ms and not a busy loop of zero
        // waits.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        // Wakes the loop often enough to notice a cancellation while the agent is silent.
        if (cancelled) wait = std::min(wait, std::chrono::milliseconds(CANCEL_CHECK_MS));
        pollfd readable{fd, POLLIN, 0};
        // Other threads may use the library during the wait, so nothing until the lock is back may
        // touch it or the session.
        library.unlock();
        // The due time may already have passed, and a negative timeout would make poll wait
        // without end.
        int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, wait.count())));
        library.lock();
        // Before a retransmission: a cancelled request sends nothing more.
        if (cancelled && cancelled()) {
            owned.reset();  // its callback runs now, while `waiting` still exists
            return failed(Failure::cancelled);
        }
        if (ready > 0) {
            // Leaves the due time alone: a packet that is not the answer does not extend the wait.
            read_ready(session, fd);
        } else if (std::chrono::steady_clock::now() >= due) {
            // Sends again or, when the retries are used up, calls on_answer with the timeout. With
            // 2 retries that is the third time round.
            snmp_sess_timeout(session);
            due = std::chrono::steady_clock::now() + period;
        }
    }
    response = std::move(waiting.answer);
    if (!response) {
        // A silent v3 agent may come back as a new engine: it is asked again next time.
        if (target.credential.version == Version::v3) forget_engine_id(target);
        return failed(Failure::timeout);
    }
    // Tested before the error status, since a report says what went wrong by its type and not by
    // that field.
    if (response->command == SNMP_MSG_REPORT) return report_failure(target, *response);
    return response_failure(*response);
}

GetResult report_failure(const Target& target, const netsnmp_pdu& report) {
    int type = snmpv3_get_report_type(const_cast<netsnmp_pdu*>(&report));
    // The agent no longer has the engine ID kept for it (it was replaced): ask it again.
    if (type == SNMPERR_UNKNOWN_ENG_ID) forget_engine_id(target);
    // The type is a library error number: a report of an unknown user name becomes unknown_user,
    // for example.
    return failed(failure_of(type), snmp_api_errstring(type));
}

// tooBig keeps a Failure of its own, so a caller can tell that fewer OIDs may succeed where this
// request did not.
std::optional<GetResult> response_failure(const netsnmp_pdu& response) {
    if (response.errstat == SNMP_ERR_TOOBIG) return failed(Failure::too_big);
    if (response.errstat != SNMP_ERR_NOERROR) {
        return failed(Failure::other, snmp_errstring(static_cast<int>(response.errstat)));
    }
    return std::nullopt;
}

void close_session(void* session) {
    if (session == nullptr) return;
    netsnmp_session* settings = snmp_sess_session(session);
    // The probe's nameless user is the library's own (it hands out a default one for "").
    if (settings != nullptr && settings->version == SNMP_VERSION_3 &&
        settings->securityNameLen > 0) {
        // Looked up before the session is closed, because the engine ID and the name are read from
        // the session's own memory.
        if (usmUser* user = usm_get_user(settings->securityEngineID,
                                         settings->securityEngineIDLen, settings->securityName)) {
            // Removing only unlinks the user from the library's list; freeing it releases the
            // memory, keys included.
            usm_remove_user(user);
            usm_free_user(user);
        }
    }
    snmp_sess_close(session);
}

}  // namespace nimbrel::snmp::detail
