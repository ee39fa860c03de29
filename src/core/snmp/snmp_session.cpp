/*
 * Opens net-snmp single-session handles, sends requests on them and turns the library's answers
 * and error numbers into GetResult and Variable values. For v3, a nameless probe fetches the
 * agent's engine ID into a process-wide cache, and the real session is then opened with that ID.
 * Sessions with the same engine ID and user name share one library user, so its keys are swapped
 * to the session's own before a send, read or retransmission. The engine-ID cache and the
 * shared-user table are plain static maps that rely on the caller holding the library mutex.
 * Waiting is done in one loop that releases the mutex only around poll.
 */
#include "core/snmp/snmp_session.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::snmp::detail {

std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A decryption error counts as an authentication failure, so a wrong encryption passphrase and a
// wrong authentication passphrase reach the caller as the same kind. Codes not listed become
// Failure::other and keep their meaning only in the text.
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

// The detail is appended for Failure::other alone; for the other kinds it is dropped, because the
// fixed text already says what happened.
GetResult failed(Failure failure, const std::string& detail) {
    GetResult result;
    result.failure = failure;
    result.reason = failure_text(failure);
    if (failure == Failure::other && !detail.empty()) result.reason += ": " + detail;
    return result;
}

// Codes that mean the same to an operator share one text. An unlisted code still shows its number,
// so it can be looked up.
std::string library_error_text(int snmp_errno) {
    switch (snmp_errno) {
        case SNMPERR_GENERR:
            return "一般错误";
        case SNMPERR_BAD_LOCPORT:
            return "本地端口无法使用";
        case SNMPERR_BAD_ADDRESS:
            return "地址无效或无法解析";
        case SNMPERR_BAD_SESSION:
            return "会话无效";
        case SNMPERR_TOO_LONG:
            return "请求过长";
        case SNMPERR_NO_SOCKET:
            return "无法打开套接字";
        case SNMPERR_BAD_SENDTO:
            return "发送失败";
        case SNMPERR_BAD_RECVFROM:
            return "接收失败";
        case SNMPERR_BAD_PARSE:
        case SNMPERR_ASN_PARSE_ERR:
        case SNMPERR_USM_PARSEERROR:
        case SNMPERR_INVALID_MSG:
            return "应答报文无法解析";
        case SNMPERR_BAD_VERSION:
            return "SNMP 版本不符";
        case SNMPERR_BAD_COMMUNITY:
            return "团体名错误";
        case SNMPERR_TIMEOUT:
            return "超时";
        case SNMPERR_BAD_ENG_ID:
        case SNMPERR_UNKNOWN_ENG_ID:
        case SNMPERR_USM_UNKNOWNENGINEID:
            return "代理的引擎 ID 未知";
        case SNMPERR_BAD_SEC_NAME:
        case SNMPERR_UNKNOWN_USER_NAME:
        case SNMPERR_USM_UNKNOWNSECURITYNAME:
            return "SNMPv3 用户不存在";
        case SNMPERR_BAD_SEC_LEVEL:
        case SNMPERR_UNSUPPORTED_SEC_LEVEL:
        case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
            return "代理不支持该安全级别";
        case SNMPERR_AUTHENTICATION_FAILURE:
        case SNMPERR_USM_AUTHENTICATIONFAILURE:
            return "认证失败";
        case SNMPERR_NOT_IN_TIME_WINDOW:
        case SNMPERR_USM_NOTINTIMEWINDOW:
            return "不在代理的时间窗口内";
        case SNMPERR_DECRYPTION_ERR:
        case SNMPERR_USM_DECRYPTIONERROR:
            return "解密失败（加密密码错误）";
        case SNMPERR_USM_ENCRYPTIONERROR:
            return "加密失败";
        case SNMPERR_SC_GENERAL_FAILURE:
        case SNMPERR_SC_NOT_CONFIGURED:
        case SNMPERR_KT_NOT_AVAILABLE:
        case SNMPERR_USM_GENERICERROR:
            return "安全模块错误";
        case SNMPERR_UNKNOWN_REPORT:
            return "代理报告了未知错误";
        case SNMPERR_MALLOC:
            return "内存不足";
        default:
            return fmt::format("库错误 {}", snmp_errno);
    }
}

// The specific kinds take their fixed text; only a code that failure_of leaves as other needs the
// longer wording.
GetResult library_failure(int snmp_errno) {
    Failure failure = failure_of(snmp_errno);
    if (failure != Failure::other) return failed(failure);
    return failed(Failure::other, library_error_text(snmp_errno));
}

int session_errno(void* session) {
    int system_errno = 0;
    int snmp_errno = 0;
    char* text = nullptr;
    snmp_sess_error(session, &system_errno, &snmp_errno, &text);
    // snmp_sess_error allocates the string for its caller, so it is freed here even though only
    // the number is wanted.
    std::free(text);
    return snmp_errno;
}

GetResult timeout_failure(const Target& target) {
    GetResult result = failed(Failure::timeout);
    // Only the wording changes: the kind stays Failure::timeout, so callers that test it see v2c
    // and v3 alike.
    if (target.credential.version == Version::v2c) result.reason = "团体名错误或设备无应答";
    return result;
}

// Keys derived from the passphrases (RFC 3414's password-to-key) into the session.
bool set_usm(netsnmp_session& session, const Credential& credential, std::string& error) {
    session.version = SNMP_VERSION_3;
    // The session only borrows the name, so the credential must live until the session has been
    // opened and the library has made its own copy.
    session.securityName = const_cast<char*>(credential.user.c_str());
    session.securityNameLen = credential.user.size();
    // The level starts at the lowest and is raised only after the matching key exists. With no
    // authentication the function returns here, so a privacy setting without authentication has no
    // effect.
    session.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    if (credential.auth == AuthProtocol::none) return true;

    if (credential.auth == AuthProtocol::sha) {
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
    } else {
        session.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
    }
    // generate_Ku reads this length as the size of the key buffer and overwrites it with the
    // length of the key produced, so it must be set before each call.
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
    // The privacy key is also derived with the authentication hash, as USM prescribes, which is
    // why the authentication protocol has to be set first.
    if (generate_Ku(session.securityAuthProto, session.securityAuthProtoLen, priv,
                    credential.priv_passphrase.size(), session.securityPrivKey,
                    &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        error = "无法由加密密码生成密钥";
        return false;
    }
    session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
    return true;
}

// Names the variable by the OID in the answer itself, formatted as text; read_value does the rest
// and skips that cost when the caller already has the name.
Variable read_variable(const netsnmp_variable_list& v) {
    char name[256];
    snprint_objid(name, sizeof(name), v.name, v.name_length);
    return read_value(v, name);
}

Variable read_value(const netsnmp_variable_list& v, std::string name) {
    Variable variable;
    variable.oid = std::move(name);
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
            // The library's field is a signed long, but these types are unsigned: going through
            // unsigned long keeps a value with the top bit set from turning negative.
            variable.number = static_cast<double>(static_cast<unsigned long>(*v.val.integer));
            break;
        case ASN_COUNTER64:
            variable.kind = Variable::Kind::number;
            // The two 32-bit halves are joined as high × 2^32 + low: high 1 and low 5 give
            // 4294967301. A double is exact up to 2^53; larger counters are rounded.
            variable.number = static_cast<double>(v.val.counter64->high) * 4294967296.0 +
                              static_cast<double>(v.val.counter64->low);
            break;
        case ASN_OCTET_STR:
            variable.kind = Variable::Kind::text;
            // The length comes from the variable, not from a terminator, so binary strings with
            // zero bytes are kept whole.
            variable.text.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
            break;
        case ASN_OBJECT_ID: {
            char value[256];
            // val_len counts bytes, while the formatter wants sub-identifiers: with an 8-byte oid,
            // 80 bytes are 10 of them.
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

namespace {

// Engine IDs found by discovery, by "address:port"; guarded by library_mutex().
std::map<std::string, std::vector<u_char>>& engine_ids() {
    static std::map<std::string, std::vector<u_char>> ids;
    return ids;
}

// The credential is no part of the key: the engine ID belongs to the agent, so targets with
// different users at one address and port share it.
std::string agent_key(const Target& target) {
    return fmt::format("{}:{}", target.ip, target.port);
}

// The settings every session to `target` starts from; `peer` must outlive them.
netsnmp_session base_settings(const Target& target, std::string& peer) {
    netsnmp_session settings;
    snmp_sess_init(&settings);
    peer = fmt::format("udp:{}:{}", target.ip, target.port);
    // Points into the caller's string, so the returned copy of the settings stays valid only as
    // long as that string does.
    settings.peername = peer.data();
    // The library counts in microseconds: 2000 ms becomes 2000000.
    settings.timeout = static_cast<long>(target.timeout_ms) * 1000;
    settings.retries = target.retries;
    return settings;
}

// The open v3 sessions sharing one library user, by engine ID and name, and the one whose
// keys the library's user holds now (null: none known). Guarded by library_mutex().
struct SharedUser {
    // Not owned: these point into open sessions, and close_session takes each one out before the
    // library frees it.
    std::vector<netsnmp_session*> sessions;
    netsnmp_session* keys_of = nullptr;
};
using UserKey = std::pair<std::string, std::string>;
std::map<UserKey, SharedUser>& shared_users() {
    static std::map<UserKey, SharedUser> users;
    return users;
}

// True only for v3 sessions with both a name and an engine ID, the pair that identifies a library
// user. v2c sessions and the nameless probe fail it, so sharing, key swapping and closing all pass
// them by.
bool has_named_user(const netsnmp_session* settings) {
    return settings != nullptr && settings->version == SNMP_VERSION_3 &&
           settings->securityNameLen > 0 && settings->securityEngineIDLen > 0;
}

// Built with explicit lengths, because an engine ID is binary and may contain zero bytes that
// would cut a C string short.
UserKey user_key(const netsnmp_session& settings) {
    return {std::string(reinterpret_cast<const char*>(settings.securityEngineID),
                        settings.securityEngineIDLen),
            std::string(settings.securityName, settings.securityNameLen)};
}

bool same_oid(const oid* a, std::size_t a_length, const oid* b, std::size_t b_length) {
    // Two unset protocols are equal, while one unset and one set differ; a null pointer never
    // reaches the library's comparison.
    if (a == nullptr || b == nullptr) return a == b;
    return snmp_oid_compare(a, a_length, b, b_length) == 0;
}

// The key lengths are compared before the bytes, so memcmp runs only over a length both sessions
// have.
bool same_keys(const netsnmp_session& a, const netsnmp_session& b) {
    return a.securityLevel == b.securityLevel &&
           same_oid(a.securityAuthProto, a.securityAuthProtoLen, b.securityAuthProto,
                    b.securityAuthProtoLen) &&
           same_oid(a.securityPrivProto, a.securityPrivProtoLen, b.securityPrivProto,
                    b.securityPrivProtoLen) &&
           a.securityAuthKeyLen == b.securityAuthKeyLen &&
           std::memcmp(a.securityAuthKey, b.securityAuthKey, a.securityAuthKeyLen) == 0 &&
           a.securityPrivKeyLen == b.securityPrivKeyLen &&
           std::memcmp(a.securityPrivKey, b.securityPrivKey, a.securityPrivKeyLen) == 0;
}

void remove_library_user(const netsnmp_session& settings) {
    if (usmUser* user = usm_get_user(settings.securityEngineID, settings.securityEngineIDLen,
                                     settings.securityName)) {
        // Removing only unlinks the user from the library's list; freeing it is a separate step.
        // When no user matches, nothing happens.
        usm_remove_user(user);
        usm_free_user(user);
    }
}

// The library's user made anew from `settings`: the library only fills in what an existing
// user lacks, so the old one goes first.
void rebuild_user(netsnmp_session& settings) {
    remove_library_user(settings);
    // With this flag set the library takes the user as already made and would create nothing,
    // leaving the pair without a user after the removal above.
    settings.flags &= ~SNMP_FLAGS_USER_CREATED;
    usm_create_user_from_session(&settings);
}

void share_user(void* session) {
    // This is the library's own copy inside the open session, not the settings the caller filled
    // in. Its address stays the same until the session closes, so it can serve as the session's
    // identity in the table.
    netsnmp_session* settings = snmp_sess_session(session);
    if (!has_named_user(settings)) return;
    SharedUser& shared = shared_users()[user_key(*settings)];
    // The first one: whatever the library still holds for the pair is made from it.
    if (shared.sessions.empty()) {
        rebuild_user(*settings);
        shared.keys_of = settings;
    }
    // A later session is only listed; the user keeps its present keys until use_own_user runs for
    // that session.
    shared.sessions.push_back(settings);
}

// The library copies what the settings point to while opening, so the callers' local strings need
// to last only until this returns. A session is listed as sharing a user only once it is open, and
// its deleter takes it off the list again.
Opened open_with(netsnmp_session& settings) {
    SessionPtr session(snmp_sess_open(&settings));
    if (!session) {
        // A failed open leaves its reason in the settings it was given.
        return {nullptr, library_failure(settings.s_snmp_errno)};
    }
    share_user(session.get());
    return {std::move(session), std::nullopt};
}

}  // namespace

std::optional<GetResult> address_failure(const Target& target) {
    in_addr address{};
    // inet_pton gives 1 only for a complete dotted address; an empty string or a host name gives 0
    // and is refused.
    if (::inet_pton(AF_INET, target.ip.c_str(), &address) == 1) return std::nullopt;
    GetResult result = failed(Failure::other);
    // Replaces the whole text, so the general wording for Failure::other does not precede it.
    result.reason = fmt::format("IP地址无效: {}（须为 IPv4 地址，主机名不解析）", target.ip);
    return result;
}

bool needs_engine_id(const Target& target) {
    return target.credential.version == Version::v3 && !engine_ids().contains(agent_key(target));
}

void forget_engine_id(const Target& target) {
    engine_ids().erase(agent_key(target));
}

// The caller must hold the library mutex, since the engine-ID cache and the user table are both
// touched. The peer string, the credential and the cached ID are borrowed by the settings until
// open_with returns.
Opened open_session(const Target& target) {
    if (auto refused = address_failure(target)) return {nullptr, std::move(refused)};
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
    // With the ID already in the settings, the library can localize the passphrase keys for this
    // agent without sending anything.
    settings.securityEngineID = known->second.data();
    settings.securityEngineIDLen = known->second.size();
    return open_with(settings);
}

SessionPtr open_probe_session(const Target& target) {
    if (address_failure(target)) return nullptr;
    initialize();
    std::string peer;
    netsnmp_session settings = base_settings(target, peer);
    settings.version = SNMP_VERSION_3;
    settings.securityName = const_cast<char*>("");
    settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    // The session has no user name, so open_with does not enter it in the shared-user table.
    Opened opened = open_with(settings);
    if (!opened.session) return nullptr;
    // Opening clears the flag; set on the session, it keeps the library from discovering by
    // itself (blocking) when the probe is sent.
    snmp_sess_session(opened.session.get())->flags |= SNMP_FLAGS_DONT_PROBE;
    // The session is a member of a local object, so it is not moved implicitly on return; without
    // the move this would not compile.
    return std::move(opened.session);
}

PduPtr make_probe_pdu() {
    PduPtr pdu(snmp_pdu_create(SNMP_MSG_GET));
    pdu->version = SNMP_VERSION_3;
    // Allocated on the heap because snmp_free_pdu frees the name along with the PDU.
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    return pdu;
}

bool take_engine_id(const Target& target, const netsnmp_pdu& report) {
    if (report.securityEngineIDLen == 0) return false;
    // The bytes are copied, so the report may be freed afterwards; an ID kept earlier for this
    // agent is replaced.
    engine_ids()[agent_key(target)].assign(report.securityEngineID,
                                           report.securityEngineID + report.securityEngineIDLen);
    return true;
}

// The caller holds the lock on entry and again on return; it is released only inside exchange
// while the probe waits. When the engine ID is already cached, no probe is sent.
Opened connect(const Target& target, LibraryLock& library, const Cancelled& cancelled) {
    if (auto refused = address_failure(target)) return {nullptr, std::move(refused)};
    if (needs_engine_id(target)) {
        SessionPtr probe = open_probe_session(target);
        if (!probe) return {nullptr, failed(Failure::other, "无法建立会话")};
        PduPtr report;
        // A successful probe also comes back as a failure, because the agent answers it with a
        // report. What counts is therefore whether the report carries an engine ID; the failure is
        // passed on only when it does not. The ID is stored after exchange returns, so a cache
        // entry dropped while handling the report does not undo it.
        auto failure =
            exchange(target, probe, make_probe_pdu().release(), report, library, cancelled);
        if (failure && failure->failure == Failure::cancelled) return {nullptr, *failure};
        if (!report || !take_engine_id(target, *report)) {
            return {nullptr, failure ? *failure : failed(Failure::other, "代理未给出引擎 ID")};
        }
    }
    return open_session(target);
}

bool add_oid(netsnmp_pdu* pdu, const std::string& text) {
    oid name[MAX_OID_LEN];
    // Holds the array's capacity on the way in and the number of sub-identifiers parsed on the way
    // out.
    size_t length = MAX_OID_LEN;
    if (read_objid(text.c_str(), name, &length) == 0) return false;
    snmp_add_null_var(pdu, name, length);
    return true;
}

int socket_of(void* session) {
    netsnmp_transport* transport = snmp_sess_transport(session);
    return transport != nullptr ? transport->sock : -1;
}

void read_ready(void* session, int fd) {
    netsnmp_large_fd_set fds;
    // A plain fd_set ends at 1024 descriptors, so the set is sized for this one: descriptor 1500
    // gets room for 1501.
    netsnmp_large_fd_set_init(&fds, fd + 1);
    NETSNMP_LARGE_FD_SET(fd, &fds);
    snmp_sess_read2(session, &fds);
    netsnmp_large_fd_set_cleanup(&fds);
}

std::optional<GetResult> exchange(const Target& target, SessionPtr& owned, netsnmp_pdu* request,
                                  PduPtr& response, LibraryLock& library,
                                  const Cancelled& cancelled) {
    void* session = owned.get();
    // Lives in this frame while the library holds a pointer to it, so the function may not return
    // with the request still pending: it leaves after a failed send, after the callback, or after
    // closing the session.
    struct Waiting {
        bool done = false;
        PduPtr answer;
    } waiting;
    auto on_answer = [](int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
        auto& w = *static_cast<Waiting*>(magic);
        if (operation == NETSNMP_CALLBACK_OP_RESEND) return 1;  // retransmitted: still waiting
        if (w.done) return 1;  // a report comes as a security error, then as a message
        w.done = true;
        // Other endings, such as the final timeout, set done but leave the answer empty, which is
        // reported as a timeout below.
        bool answered = operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE ||
                        operation == NETSNMP_CALLBACK_OP_SEC_ERROR;
        // The library frees its PDU after the callback, so a copy is kept.
        if (answered && pdu != nullptr) w.answer.reset(snmp_clone_pdu(pdu));
        return 1;
    };
    // The message is authenticated and encrypted while being sent, so the right keys must be in
    // place first.
    use_own_user(session);
    if (snmp_sess_async_send(session, request, on_answer, &waiting) == 0) {
        snmp_free_pdu(request);  // the library keeps it only when it was sent
        return library_failure(session_errno(session));
    }
    // Retransmissions and the final timeout happen when the library is asked after their time.
    const auto period = std::chrono::microseconds(snmp_sess_session(session)->timeout) +
                        std::chrono::milliseconds(2);
    const int fd = socket_of(session);
    auto due = std::chrono::steady_clock::now() + period;
    while (!waiting.done) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a wait of zero.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        // Waits in short slices when the request can be cancelled; the due time itself does not
        // move.
        if (cancelled) wait = std::min(wait, std::chrono::milliseconds(CANCEL_CHECK_MS));
        pollfd readable{fd, POLLIN, 0};
        library.unlock();
        // The wait can be negative once the due time has passed, and poll takes a negative timeout
        // as endless, so it is held at zero.
        int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(0, wait.count())));
        library.lock();
        // Before a retransmission: a cancelled request sends nothing more.
        if (cancelled && cancelled()) {
            owned.reset();  // its callback runs now, while `waiting` still exists
            return failed(Failure::cancelled);
        }
        use_own_user(session);  // another session may have had the user meanwhile
        if (ready > 0) {
            // Reading may run the callback and set done. An unrelated or unreadable packet leaves
            // it unset, and the loop goes on with the same due time.
            read_ready(session, fd);
        } else if (std::chrono::steady_clock::now() >= due) {
            snmp_sess_timeout(session);
            // Counted anew from the retransmission, so each try gets its full period.
            due = std::chrono::steady_clock::now() + period;
        }
    }
    // Handed over before the failures are judged, so the caller also gets the PDU when the result
    // is a failure; connect reads the engine ID from it.
    response = std::move(waiting.answer);
    if (!response) {
        // A silent v3 agent may come back as a new engine: it is asked again next time.
        if (target.credential.version == Version::v3) forget_engine_id(target);
        return timeout_failure(target);
    }
    if (response->command == SNMP_MSG_REPORT) return report_failure(target, *response);
    return response_failure(*response);
}

// The report's type becomes a library error number and then takes the same mapping as local
// errors, so a user the agent does not know ends as Failure::unknown_user.
GetResult report_failure(const Target& target, const netsnmp_pdu& report) {
    int type = snmpv3_get_report_type(const_cast<netsnmp_pdu*>(&report));
    // The agent no longer has the engine ID kept for it (it was replaced): ask it again.
    if (type == SNMPERR_UNKNOWN_ENG_ID) forget_engine_id(target);
    return library_failure(type);
}

std::optional<GetResult> response_failure(const netsnmp_pdu& response) {
    switch (response.errstat) {
        case SNMP_ERR_NOERROR:
            return std::nullopt;
        case SNMP_ERR_TOOBIG:
            // Has a kind of its own, so a caller can tell it from other refusals and ask for fewer
            // variables.
            return failed(Failure::too_big);
        case SNMP_ERR_NOSUCHNAME:
            return failed(Failure::other, "代理无此对象");
        case SNMP_ERR_GENERR:
            return failed(Failure::other, "代理内部错误");
        case SNMP_ERR_NOACCESS:
        case SNMP_ERR_AUTHORIZATIONERROR:
            return failed(Failure::other, "代理拒绝访问（未授权）");
        case SNMP_ERR_RESOURCEUNAVAILABLE:
            return failed(Failure::other, "代理资源不足");
        default:
            // Keeps the agent's number for statuses without a text: badValue, status 3, reads
            // "代理错误状态 3".
            return failed(Failure::other, fmt::format("代理错误状态 {}", response.errstat));
    }
}

void use_own_user(void* session) {
    netsnmp_session* settings = snmp_sess_session(session);
    if (!has_named_user(settings)) return;
    auto found = shared_users().find(user_key(*settings));
    if (found == shared_users().end()) return;
    SharedUser& shared = found->second;
    // Cheap exit for the usual case, in which the same session used the user last.
    if (shared.keys_of == settings) return;
    // The user is rebuilt only when the keys differ or their holder has closed. If sessions A and
    // B have different passphrases, sending for A, then B, then reading for A rebuilds it at both
    // switches; with equal passphrases it is left alone.
    if (shared.keys_of == nullptr || !same_keys(*shared.keys_of, *settings)) {
        rebuild_user(*settings);
    }
    // Recorded even when the keys were equal, so that closing the former holder does not force a
    // needless rebuild.
    shared.keys_of = settings;
}

// All bookkeeping comes before snmp_sess_close, because the settings read here belong to the
// session and are freed with it.
void close_session(void* session) {
    if (session == nullptr) return;
    netsnmp_session* settings = snmp_sess_session(session);
    // The probe's nameless user is the library's own (it hands out a default one for "").
    if (has_named_user(settings)) {
        auto found = shared_users().find(user_key(*settings));
        if (found != shared_users().end()) {
            SharedUser& shared = found->second;
            std::erase(shared.sessions, settings);
            // The pointer would dangle after the close; null makes the next session that uses the
            // pair rebuild the user from its own keys.
            if (shared.keys_of == settings) shared.keys_of = nullptr;
            if (shared.sessions.empty()) {
                // Nobody else uses the pair now, so the keys leave the library too. The table
                // entry goes last, since erasing it ends the reference held above.
                remove_library_user(*settings);
                shared_users().erase(found);
            }
        }
    }
    snmp_sess_close(session);
}

}  // namespace nimbrel::snmp::detail
