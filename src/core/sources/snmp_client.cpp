/*
 * Answers blocking SNMP requests: get reads a list of OIDs in one exchange and walk follows a
 * subtree request by request. Both open a session of their own through open_session, send through
 * exchange, turn the answer into Variables with read_variable, and close the session when they
 * return. Failures come back as a GetResult with a Failure and its text. The library's
 * process-wide options are set once, by initialize, which open_session runs before it builds a
 * session.
 */
#include "core/sources/snmp_client.hpp"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::snmp {
namespace {

// Shared by all threads, since the options it guards belong to the process and not to a session.
std::once_flag initialized;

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

// Several library errors fold into one Failure: a wrong digest and a failed decryption both become
// auth, as either points at the credential. What is not listed becomes other, where failed can add
// the library's own text.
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

// The detail shows only for other: failed(Failure::other, "x") reads "SNMP 错误: x", while a timeout
// reads "超时" whatever detail came with it.
GetResult failed(Failure failure, const std::string& detail = {}) {
    GetResult result;
    result.failure = failure;
    result.reason = failure_text(failure);
    if (failure == Failure::other && !detail.empty()) result.reason += ": " + detail;
    return result;
}

// The library's own words for the last error of an open session.
std::string session_error(void* session, int* snmp_errno) {
    int system_errno = 0;
    char* text = nullptr;
    // The library allocates the text and leaves it to the caller, so it is copied and then freed;
    // free accepts the null that stays when there is no text.
    snmp_sess_error(session, &system_errno, snmp_errno, &text);
    std::string detail = text != nullptr ? text : "";
    std::free(text);
    return detail;
}

// Keys derived from the passphrases (RFC 3414's password-to-key) into the session.
bool set_usm(netsnmp_session& session, const Credential& credential, std::string& error) {
    session.version = SNMP_VERSION_3;
    // The session borrows the user name without a copy, so the credential has to live until
    // snmp_sess_open has read the settings.
    session.securityName = const_cast<char*>(credential.user.c_str());
    session.securityNameLen = credential.user.size();
    // The level climbs with the keys: no authentication here, authentication once its key exists,
    // privacy once the second key exists. A credential with priv set but auth none stays at this
    // level, because USM has no privacy without authentication.
    session.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    if (credential.auth == AuthProtocol::none) return true;

    if (credential.auth == AuthProtocol::sha) {
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
    } else {
        session.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
    }
    // Goes into generate_Ku as the size of the buffer and comes out as the length of the key, so
    // it must be set before the call.
    session.securityAuthKeyLen = USM_AUTH_KU_LEN;
    const auto* auth = reinterpret_cast<const u_char*>(credential.auth_passphrase.data());
    // Fails for a passphrase shorter than eight characters, the minimum the library accepts.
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
    // The privacy key comes from the authentication hash as well: USM derives both keys with the
    // user's auth protocol, and AES only uses the result.
    if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen, priv,
                    credential.priv_passphrase.size(), session.securityPrivKey,
                    &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        error = "无法由加密密码生成密钥";
        return false;
    }
    session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
    return true;
}

Variable read_variable(const netsnmp_variable_list& v) {
    Variable variable;
    char name[256];
    // With the numeric output set in initialize this gives text with a leading dot, such as
    // .1.3.6.1.2.1.1.3.0.
    snprint_objid(name, sizeof(name), v.name, v.name_length);
    variable.oid = name;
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
            // The value union holds these unsigned types behind a signed long pointer; the cast
            // reads the bits as unsigned first, so a large counter cannot come out negative.
            variable.number = static_cast<double>(static_cast<unsigned long>(*v.val.integer));
            break;
        case ASN_COUNTER64:
            variable.kind = Variable::Kind::number;
            // The library keeps the 64 bits as two 32-bit halves: high 1 and low 5 give 4294967296
            // + 5 = 4294967301. Above 2^53 a double no longer holds every integer, so the lowest
            // bits are rounded.
            variable.number = static_cast<double>(v.val.counter64->high) * 4294967296.0 +
                              static_cast<double>(v.val.counter64->low);
            break;
        case ASN_OCTET_STR:
            variable.kind = Variable::Kind::text;
            // Copied by length, because an octet string may contain zero bytes.
            variable.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
            break;
        case ASN_OBJECT_ID: {
            char value[256];
            // val_len counts bytes while snprint_objid wants arcs: with 8-byte arcs, 80 bytes are
            // 10 arcs.
            snprint_objid(value, sizeof(value), v.val.objid, v.val_len / sizeof(oid));
            variable.kind = Variable::Kind::object_id;
            variable.text = value;
            break;
        }
        default:  // noSuchObject, noSuchInstance, endOfMibView, and types we do not read
            variable.kind = Variable::Kind::missing;
    }
    return variable;
}

}  // namespace

// A thread that arrives while the first call is still running waits for it, so no session opens
// with half of the options set.
void initialize() {
    std::call_once(initialized, [] {
        // No MIB files: every OID is numeric, and parsing them costs start-up time.
        setenv("MIBS", "", 1);
        // These have to be set before init_snmp, which would otherwise read configuration files
        // and saved state as it runs.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
        netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OID_OUTPUT_FORMAT,
                           NETSNMP_OID_OUTPUT_NUMERIC);
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        init_snmp("nimbrel");
    });
}

std::string failure_text(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "";
        case Failure::timeout:
            return "超时";
        case Failure::auth:
            return "认证失败";
        case Failure::unknown_user:
            return "未知用户";
        case Failure::too_big:
            return "应答过大";
        case Failure::other:
            // Leaves the switch for the general text below, which also serves any value without a
            // case of its own.
            break;
    }
    return "SNMP 错误";
}

namespace {

// A session to `target`, or the failure that kept it from opening.
struct Opened {
    // Null whenever failure is set, so callers test failure before they use it.
    SessionPtr session;
    std::optional<GetResult> failure;
};

Opened open_session(const Target& target) {
    initialize();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peer = fmt::format("udp:{}:{}", target.ip, target.port);
    settings.peername = peer.data();
    // The library counts in microseconds: 2000 ms becomes 2000000. The time applies to each try,
    // so with 2 retries a silent agent takes about three times as long.
    settings.timeout = static_cast<long>(target.timeout_ms) * 1000;
    settings.retries = target.retries;
    const Credential& credential = target.credential;
    if (credential.version == Version::v2c) {
        settings.version = SNMP_VERSION_2c;
        settings.community =
            reinterpret_cast<u_char*>(const_cast<char*>(credential.community.data()));
        settings.community_len = credential.community.size();
    } else {
        std::string error;
        if (!set_usm(settings, credential, error)) return {nullptr, failed(Failure::other, error)};
    }
    // A v3 session finds the agent's engine ID while it opens: a dead agent fails here.
    SessionPtr session(snmp_sess_open(&settings));
    if (!session) {
        // A failed open leaves its reason in the settings it was given.
        return {nullptr, failed(failure_of(settings.s_snmp_errno),
                                snmp_api_errstring(settings.s_snmp_errno))};
    }
    return {std::move(session), std::nullopt};
}

bool add_oid(netsnmp_pdu* pdu, const std::string& text) {
    oid name[MAX_OID_LEN];
    size_t length = MAX_OID_LEN;
    // length goes in as the capacity of name and comes out as the number of arcs read. On failure
    // the PDU is left as it was.
    if (read_objid(text.c_str(), name, &length) == 0) return false;
    snmp_add_null_var(pdu, name, length);
    return true;
}

// Sends `request` (consumed) and waits for the answer; the failure when there is none.
std::optional<GetResult> exchange(void* session, netsnmp_pdu* request, PduPtr& response) {
    netsnmp_pdu* answer = nullptr;
    // The library frees the request whatever the outcome.
    int status = snmp_sess_synch_response(session, request, &answer);
    // Taken over before the status is looked at, so that an answer is freed on every path.
    response.reset(answer);
    if (status != STAT_SUCCESS) {
        int snmp_errno = 0;
        std::string detail = session_error(session, &snmp_errno);
        // The status decides: a timeout is reported as one whatever number the session holds.
        if (status == STAT_TIMEOUT) snmp_errno = SNMPERR_TIMEOUT;
        return failed(failure_of(snmp_errno), detail);
    }
    if (response->errstat == SNMP_ERR_TOOBIG) return failed(Failure::too_big);
    if (response->errstat != SNMP_ERR_NOERROR) {
        return failed(Failure::other, snmp_errstring(static_cast<int>(response->errstat)));
    }
    return std::nullopt;
}

}  // namespace

// All OIDs travel in one PDU, so a single error status fails the whole request. An OID the agent
// does not have is no failure: its variable comes back as missing.
GetResult get(const Target& target, const std::vector<std::string>& oids) {
    Opened opened = open_session(target);
    if (opened.failure) return *opened.failure;
    PduPtr request(snmp_pdu_create(SNMP_MSG_GET));
    for (const std::string& text : oids) {
        if (!add_oid(request.get(), text)) return failed(Failure::other, "OID 无效: " + text);
    }
    PduPtr response;
    // release gives up ownership because the library frees the request; kept in the PduPtr it
    // would be freed twice.
    if (auto failure = exchange(opened.session.get(), request.release(), response)) {
        return *failure;
    }
    GetResult result;
    for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
        result.variables.push_back(read_variable(*v));
    }
    return result;
}

GetResult walk(const Target& target, const std::string& root, bool use_bulk,
               int max_repetitions, std::size_t limit) {
    oid root_name[MAX_OID_LEN];
    size_t root_length = MAX_OID_LEN;
    // Checked before the session opens, so a malformed root costs no contact with the agent.
    if (read_objid(root.c_str(), root_name, &root_length) == 0) {
        return failed(Failure::other, "OID 无效: " + root);
    }
    Opened opened = open_session(target);
    if (opened.failure) return *opened.failure;

    GetResult result;
    // The last OID received, from which the next request continues; the root itself only starts
    // the walk.
    std::vector<oid> next(root_name, root_name + root_length);
    while (result.variables.size() < limit) {
        PduPtr request(snmp_pdu_create(use_bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT));
        if (use_bulk) {
            // The one OID sent is repeated: each answer may carry up to max_repetitions successors
            // of it.
            request->non_repeaters = 0;
            request->max_repetitions = max_repetitions;
        }
        snmp_add_null_var(request.get(), next.data(), next.size());
        PduPtr response;
        if (auto failure = exchange(opened.session.get(), request.release(), response)) {
            // A failure midway drops what was gathered so far: the caller gets a failure, never
            // part of a subtree that looks complete.
            return *failure;
        }
        // Stays false for an answer without variables, which ends the walk instead of asking for
        // the same OID again.
        bool more = false;
        for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
            // Strictly longer than the root, so the root itself does not count. For root
            // 1.3.6.1.2, 1.3.6.1.2.5 is inside and 1.3.6.1.3.1 ends the walk.
            bool inside = v->name_length > root_length &&
                          snmp_oid_ncompare(root_name, root_length, v->name, v->name_length,
                                            root_length) == 0;
            // Comes before the order check: endOfMibView repeats the OID that was asked, and the
            // normal end of the agent's data would otherwise be taken for an ordering error.
            if (!inside || v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT ||
                v->type == SNMP_NOSUCHINSTANCE) {
                more = false;
                break;
            }
            // An agent that answers with an OID not after the one asked would loop forever.
            if (snmp_oid_compare(v->name, v->name_length, next.data(), next.size()) <= 0) {
                return failed(Failure::other, "代理返回的 OID 顺序错误");
            }
            result.variables.push_back(read_variable(*v));
            next.assign(v->name, v->name + v->name_length);
            more = true;
            // A bulk answer can hold more than is still wanted: with limit 25 and 10 variables per
            // answer, the third is cut after 5.
            if (result.variables.size() >= limit) break;
        }
        if (!more) break;
    }
    return result;
}

}  // namespace nimbrel::snmp
