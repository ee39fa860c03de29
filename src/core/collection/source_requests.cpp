/*
 * Carries connection tests and discovery runs between a window and the collector as JSON text in a
 * request. On the asking side, test_params or discover_params build the parameters, ask_collector
 * writes the request and blocks for the answer, and test_report_text or found_agents read the
 * result. On the serving side, run_test_request and run_discover_request parse the same
 * parameters, do the work with the given credential store and return a SourceAnswer. The keys
 * written on one side must match those read on the other. Malformed JSON becomes a refusal or a
 * fallback value rather than an exception.
 */
#include "core/collection/source_requests.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/collection/heartbeat.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::collection {
namespace {

using nlohmann::json;

std::optional<json> parse(const std::string& text) {
    // The false argument turns off exceptions, so bad text comes back as a discarded value; arrays
    // and bare scalars are rejected too, because the callers look keys up by name.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

SourceAnswer refused(std::string why) {
    return {RequestState::refused, std::move(why), std::nullopt};
}

}  // namespace

bool ask_collector_for(const std::string& credential_name) {
    // Checked first so that the credentials file is opened only when a collector serves the
    // database.
    if (!collection_served_elsewhere()) return false;
    secrets::CredentialStore store(secrets::default_credentials_file());
    return !store.ok() || !store.find(credential_name);
}

std::optional<Request> ask_collector(DatabaseManager& db, RequestKind kind,
                                     const std::string& params,
                                     std::chrono::milliseconds deadline,
                                     const std::function<bool()>& cancelled) {
    std::optional<std::int64_t> id = write_request(db, kind, epoch_now(), this_process(), params);
    if (!id) throw std::runtime_error("无法写入采集服务请求");
    std::optional<Request> answered = wait_for_answer(db, db.db_path(), *id, deadline, cancelled);
    // The return value stays empty after this, which lets the caller tell a withdrawn request from
    // one the collector itself refused.
    if (!answered) answer_request(db, *id, RequestState::refused, epoch_now(), "窗口已取消");
    return answered;
}

std::string test_params(const sources::ConnectionRequest& request) {
    const sources::DeviceSource& s = request.settings;
    return json{{"method", std::string(sources::method_name(request.method))},
                {"ip_address", request.ip_address},
                {"credential_name", s.credential_name},
                {"port", s.port},
                {"timeout_ms", s.timeout_ms},
                {"retries", s.retries},
                {"profile", s.profile}}
        .dump();
}

std::optional<sources::ConnectionRequest> parse_test_params(const std::string& params) {
    std::optional<json> j = parse(params);
    if (!j) return std::nullopt;
    try {
        std::optional<sources::Method> method =
            sources::method_from_name(j->at("method").get<std::string>());
        // The simulated method is turned down like an unknown name, so it cannot be run through a
        // request.
        if (!method || *method == sources::Method::simulated) return std::nullopt;
        sources::ConnectionRequest request;
        request.method = *method;
        request.ip_address = j->at("ip_address").get<std::string>();
        request.settings.method = *method;
        request.settings.credential_name = j->at("credential_name").get<std::string>();
        request.settings.port = j->at("port").get<int>();
        request.settings.timeout_ms = j->at("timeout_ms").get<int>();
        request.settings.retries = j->at("retries").get<int>();
        request.settings.profile = j->at("profile").get<std::string>();
        return request;
    } catch (const json::exception&) {
        // at() throws on a missing key and get() on a wrong type; both exceptions derive from
        // json::exception, so one bad field rejects the whole request.
        return std::nullopt;
    }
}

SourceAnswer run_test_request(DatabaseManager& db, const Request& request,
                              const secrets::CredentialStore& store,
                              const std::function<bool()>& cancelled) {
    std::optional<sources::ConnectionRequest> test = parse_test_params(request.params);
    if (!test) return refused("请求参数无效");
    // Other methods skip the store, so an unreadable one does not stop them. A name the store
    // lacks is not refused here, unlike in run_discover_request: the test goes ahead without a
    // credential.
    if (test->method == sources::Method::snmp) {
        if (!store.ok()) return refused(store.error());
        test->credential = store.find(test->settings.credential_name);
    }
    sources::ConnectionReport report = sources::test_connection(*test, sources::load_profiles(db), cancelled);
    std::string text = sources::format_report(*test, report);
    // An unreachable device is still a finished test, hence done; refused is for requests that
    // were not run.
    return {RequestState::done, report.reached ? "已连通" : "未连通",
            json{{"report", text}}.dump()};
}

std::string test_report_text(const Request& answered) {
    if (answered.state == RequestState::refused) return "采集服务拒绝了测试: " + answered.answer;
    if (answered.result) {
        if (std::optional<json> j = parse(*answered.result)) {
            // A result without a string under "report" falls through to the plain answer line.
            if (auto report = j->find("report"); report != j->end() && report->is_string()) {
                return report->get<std::string>();
            }
        }
    }
    return answered.answer;
}

std::string discover_params(const std::string& network, const std::string& credential_name,
                            std::uint16_t port) {
    return json{{"network", network}, {"credential_name", credential_name}, {"port", port}}.dump();
}

SourceAnswer run_discover_request(DatabaseManager& db, const Request& request,
                                  const secrets::CredentialStore& store,
                                  const std::function<bool()>& cancelled) {
    std::optional<json> j = parse(request.params);
    std::string network, credential_name;
    // Held as int until the range check: 70000 is refused there, whereas a 16-bit field would have
    // wrapped it to 4464.
    int port = 0;
    try {
        if (!j) return refused("请求参数无效");
        network = j->at("network").get<std::string>();
        credential_name = j->at("credential_name").get<std::string>();
        port = j->at("port").get<int>();
    } catch (const json::exception&) {
        return refused("请求参数无效");
    }
    sources::ParsedNetwork parsed = sources::parse_network(network);
    // Discovery checks its network before it looks at the credentials, and passes the parser's own
    // message on as the refusal.
    if (!parsed.error.empty()) return refused(parsed.error);
    if (port < 1 || port > 65535) return refused("端口必须是 1–65535 之间的整数");
    if (!store.ok()) return refused(store.error());
    std::optional<snmp::Credential> credential = store.find(credential_name);
    if (!credential) return refused(fmt::format("凭据“{}”不存在", credential_name));
    sources::DiscoveryOptions options;
    options.credential = std::move(*credential);
    options.port = static_cast<std::uint16_t>(port);
    std::vector<sources::FoundAgent> found =
        sources::discover(db, parsed.addresses, options, cancelled, {});
    // Created as an array so that a scan with no hits is written as [] and not null.
    json agents = json::array();
    for (const sources::FoundAgent& a : found) {
        agents.push_back({{"ip", a.ip},
                          {"sys_name", a.sys_name},
                          {"sys_descr", a.sys_descr},
                          {"sys_object_id", a.sys_object_id},
                          {"device_type", a.device_type},
                          {"registered", a.registered}});
    }
    return {RequestState::done,
            fmt::format("扫描 {} 个地址，发现 {} 台", parsed.addresses.size(), found.size()),
            json{{"agents", agents}}.dump()};
}

std::vector<sources::FoundAgent> found_agents(const Request& answered) {
    std::vector<sources::FoundAgent> found;
    if (answered.state != RequestState::done || !answered.result) return found;
    std::optional<json> j = parse(*answered.result);
    if (!j) return found;
    try {
        for (const json& a : j->at("agents")) {
            sources::FoundAgent agent;
            agent.ip = a.at("ip").get<std::string>();
            agent.sys_name = a.at("sys_name").get<std::string>();
            agent.sys_descr = a.at("sys_descr").get<std::string>();
            agent.sys_object_id = a.at("sys_object_id").get<std::string>();
            agent.device_type = a.at("device_type").get<std::string>();
            agent.registered = a.at("registered").get<bool>();
            found.push_back(std::move(agent));
        }
    } catch (const json::exception&) {
        // A malformed entry drops the agents already read, so the caller gets the full list or
        // none.
        found.clear();
    }
    return found;
}

}  // namespace nimbrel::collection
