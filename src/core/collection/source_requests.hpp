// A "测试连接" or a discovery run carried out by the collector service for a window that
// cannot read the credentials file (the service's is its own, mode 0600): the window writes a
// "test" or "discover" request (core/collection/requests.hpp) naming the credential, the
// collector runs it with its store and answers with what the window shows. Params and results
// hold credential names, never a secret.
//
// Threads: the run_* functions block for the agents' timeouts (the collector's request
// thread); the rest are plain functions for any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/collection/requests.hpp"
#include "core/sources/connection_test.hpp"
#include "core/sources/discovery.hpp"

namespace nimbrel::secrets {
class CredentialStore;
}

namespace nimbrel::collection {

// True when the window must ask the collector to use `credential_name`: a collector serves
// the database, and this process's credentials file cannot be read or lacks the name.
bool ask_collector_for(const std::string& credential_name);

// Writes a `kind` request with `params` and waits for its answer (wait_for_answer on the
// database's file). When `cancelled` turns true or `deadline` passes, the request is withdrawn
// (answered "refused" by the window), so that a collector that comes to it later does not run
// it for nobody; nothing then. Throws std::runtime_error when the request cannot be written.
std::optional<Request> ask_collector(DatabaseManager& db, RequestKind kind,
                                     const std::string& params,
                                     std::chrono::milliseconds deadline,
                                     const std::function<bool()>& cancelled);

// ---- 测试连接 ----
// The request's params: method, address and settings (the credential by name).
std::string test_params(const sources::ConnectionRequest& request);
std::optional<sources::ConnectionRequest> parse_test_params(const std::string& params);

// What the collector answers a request: its state, its line and its result.
struct SourceAnswer {
    RequestState state = RequestState::done;
    std::string answer;
    std::optional<std::string> result;
};

// Runs a "test" request with `store`'s credential; the result holds the report's text.
// `cancelled` (may be empty) ends it early, as sources::test_connection's does.
SourceAnswer run_test_request(DatabaseManager& db, const Request& request,
                              const secrets::CredentialStore& store,
                              const std::function<bool()>& cancelled = {});
// The text the form shows for an answered "test" request.
std::string test_report_text(const Request& answered);

// ---- 网络发现 ----
std::string discover_params(const std::string& network, const std::string& credential_name,
                            std::uint16_t port);
// Runs a "discover" request with `store`'s credential; the result lists the agents found.
// `cancelled` (may be empty) ends it after the wave under way.
SourceAnswer run_discover_request(DatabaseManager& db, const Request& request,
                                  const secrets::CredentialStore& store,
                                  const std::function<bool()>& cancelled = {});
// The agents of an answered "discover" request, in address order; empty when it found none
// (or was refused).
std::vector<sources::FoundAgent> found_agents(const Request& answered);

}  // namespace nimbrel::collection
