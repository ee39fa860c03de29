#include "core/sources/snmp_session.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace nimbrel::snmp::detail {

std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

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
    if (failure == Failure::other && !detail.empty()) result.reason += ": " + detail;
    return result;
}

// The library's own words for the last error of an open session.
std::string session_error(void* session, int* snmp_errno) {
    int system_errno = 0;
    char* text = nullptr;
    snmp_sess_error(session, &system_errno, snmp_errno, &text);
    std::string detail = text != nullptr ? text : "";
    std::free(text);
    return detail;
}

// Keys derived from the passphrases (RFC 3414's password-to-key) into the session.
bool set_usm(netsnmp_session& session, const Credential& credential, std::string& error) {
    session.version = SNMP_VERSION_3;
    session.securityName = const_cast<char*>(credential.user.c_str());
    session.securityNameLen = credential.user.size();
    session.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    if (credential.auth == AuthProtocol::none) return true;

    if (credential.auth == AuthProtocol::sha) {
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
    } else {
        session.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
    }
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
            variable.number = static_cast<double>(static_cast<unsigned long>(*v.val.integer));
            break;
        case ASN_COUNTER64:
            variable.kind = Variable::Kind::number;
            variable.number = static_cast<double>(v.val.counter64->high) * 4294967296.0 +
                              static_cast<double>(v.val.counter64->low);
            break;
        case ASN_OCTET_STR:
            variable.kind = Variable::Kind::text;
            variable.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
            break;
        case ASN_OBJECT_ID: {
            char value[256];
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

Opened open_session(const Target& target) {
    initialize();
    netsnmp_session settings;
    snmp_sess_init(&settings);
    std::string peer = fmt::format("udp:{}:{}", target.ip, target.port);
    settings.peername = peer.data();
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
    if (read_objid(text.c_str(), name, &length) == 0) return false;
    snmp_add_null_var(pdu, name, length);
    return true;
}

// Sends `request` (consumed) and waits for the answer; the failure when there is none.
std::optional<GetResult> exchange(void* session, netsnmp_pdu* request, PduPtr& response) {
    netsnmp_pdu* answer = nullptr;
    // The library frees the request whatever the outcome.
    int status = snmp_sess_synch_response(session, request, &answer);
    response.reset(answer);
    if (status != STAT_SUCCESS) {
        int snmp_errno = 0;
        std::string detail = session_error(session, &snmp_errno);
        if (status == STAT_TIMEOUT) snmp_errno = SNMPERR_TIMEOUT;
        return failed(failure_of(snmp_errno), detail);
    }
    return response_failure(*response);
}

std::optional<GetResult> response_failure(const netsnmp_pdu& response) {
    if (response.errstat == SNMP_ERR_TOOBIG) return failed(Failure::too_big);
    if (response.errstat != SNMP_ERR_NOERROR) {
        return failed(Failure::other, snmp_errstring(static_cast<int>(response.errstat)));
    }
    return std::nullopt;
}

void forget_usm_user(void* session) {
    netsnmp_session* settings = session != nullptr ? snmp_sess_session(session) : nullptr;
    if (settings == nullptr || settings->version != SNMP_VERSION_3) return;
    usmUser* user = usm_get_user(settings->securityEngineID, settings->securityEngineIDLen,
                                 settings->securityName);
    if (user == nullptr) return;
    usm_remove_user(user);
    usm_free_user(user);
}

}  // namespace nimbrel::snmp::detail
