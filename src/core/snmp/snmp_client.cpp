/*
 * Fetches values from one SNMP agent while the caller waits, either a list of OIDs or the whole
 * subtree under a root. Both paths initialize the library, take its lock, open a session for this
 * call and pass each request through exchange, which gets the lock and the cancel check too.
 * Errors travel back as a GetResult with its failure set, and variables gathered before an error
 * are not returned.
 */
#include "core/snmp/snmp_client.hpp"

#include "core/snmp/snmp_session.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace nimbrel::snmp {
namespace {

std::once_flag initialized;

}  // namespace

using namespace detail;

// Threads that arrive during the first call wait in call_once until it has finished, so none goes
// on with a library half set up.
void initialize() {
    std::call_once(initialized, [] {
        // No MIB files: every OID is numeric, and parsing them costs start-up time.
        setenv("MIBS", "", 1);
        // These options must be set before init_snmp, which would otherwise already have read the
        // configuration files.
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
        case Failure::cancelled:
            return "已取消";
        case Failure::other:
            break;
    }
    // Reached by Failure::other and by a value outside the enum.
    return "SNMP 错误";
}

GetResult get(const Target& target, const std::vector<std::string>& oids,
              const Cancelled& cancelled) {
    initialize();
    LibraryLock library(library_mutex());
    Opened opened = connect(target, library, cancelled);
    if (opened.failure) return *opened.failure;
    PduPtr request(snmp_pdu_create(SNMP_MSG_GET));
    for (const std::string& text : oids) {
        // An OID that does not parse ends the call before anything is sent, and PduPtr frees the
        // half-built request.
        if (!add_oid(request.get(), text)) return failed(Failure::other, "OID 无效: " + text);
    }
    PduPtr response;
    // release() hands the request PDU over to exchange; it must not be used here afterwards.
    if (auto failure =
            exchange(target, opened.session, request.release(), response, library, cancelled)) {
        return *failure;
    }
    GetResult result;
    for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
        result.variables.push_back(read_variable(*v));
    }
    return result;
}

GetResult walk(const Target& target, const std::string& root, bool use_bulk,
               int max_repetitions, std::size_t limit, const Cancelled& cancelled) {
    initialize();  // read_objid needs the library set up (MIBS empty) first
    LibraryLock library(library_mutex());
    oid root_name[MAX_OID_LEN];
    // Capacity on the way in; read_objid replaces it with the number of parts it parsed.
    size_t root_length = MAX_OID_LEN;
    if (read_objid(root.c_str(), root_name, &root_length) == 0) {
        return failed(Failure::other, "OID 无效: " + root);
    }
    Opened opened = connect(target, library, cancelled);
    if (opened.failure) return *opened.failure;

    GetResult result;
    // The OID to ask after: the root at first, then the last variable accepted.
    std::vector<oid> next(root_name, root_name + root_length);
    // A limit of 0 returns an empty success without sending a request.
    while (result.variables.size() < limit) {
        PduPtr request(snmp_pdu_create(use_bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT));
        if (use_bulk) {
            request->non_repeaters = 0;
            request->max_repetitions = max_repetitions;
        }
        snmp_add_null_var(request.get(), next.data(), next.size());
        PduPtr response;
        if (auto failure =
                exchange(target, opened.session, request.release(), response, library, cancelled)) {
            return *failure;
        }
        // Stays false when a response carries no variables, which ends the walk instead of
        // repeating the same request.
        bool more = false;
        for (netsnmp_variable_list* v = response->variables; v != nullptr; v = v->next_variable) {
            // Strictly below the root: for .1.3.6.1.2.1.1 (7 parts), .1.3.6.1.2.1.1.5.0 has 9
            // parts and the same first 7, so it counts, while the root itself and
            // .1.3.6.1.2.1.2.1.0 do not.
            bool inside = v->name_length > root_length &&
                          snmp_oid_ncompare(root_name, root_length, v->name, v->name_length,
                                            root_length) == 0;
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
            // Copied, because the name belongs to the response, which is freed before the next
            // request is built.
            next.assign(v->name, v->name + v->name_length);
            more = true;
            // A GETBULK response can overshoot the limit: with a limit of 30 and 25 variables per
            // response, the second one is cut after 5.
            if (result.variables.size() >= limit) break;
        }
        if (!more) break;
    }
    return result;
}

}  // namespace nimbrel::snmp
