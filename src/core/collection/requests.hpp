// What a window asks of the collector service and what the service answers: one row per
// request in collector_requests (schema version 11). The window writes a request; the
// collector takes it up as soon as it notices the write (database/change_watch.hpp), acts and
// answers "done" or "refused" with a time and a line of text.
//
//   collect_now  one collection at once, beside the loop (also while the collection is stopped)
//   stop         stops the collection; the service keeps running and beating, paused
//   start        starts it again
//   test         "测试连接" of a device's settings (params: core/collection/source_requests.hpp)
//   discover     a discovery run over a block of addresses (the same)
//
// The last two are for a window that cannot read the credentials file: the collector runs them
// with its own. Params and result are JSON and name a credential, never hold a secret.
//
// The latest answered start or stop is the operator's standing order: a collector that starts
// (after a restart, a crash or a reboot) keeps a stop, so that maintenance is never ended by
// a restart nobody asked for. Answered requests older than a day go, but never that order.
//
// Any thread (through the database manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::collection {

inline constexpr char REQUESTS_TABLE[] = "collector_requests";

enum class RequestKind { collect_now, start, stop, test, discover };
// "collect_now", "start", "stop", "test", "discover" as stored; nothing for other text.
std::string request_kind_key(RequestKind kind);
std::optional<RequestKind> parse_request_kind(const std::string& key);

enum class RequestState { pending, done, refused };

struct Request {
    std::int64_t id = 0;
    RequestKind kind = RequestKind::collect_now;
    std::int64_t requested_at = 0;  // UTC epoch seconds
    std::string requested_by;       // "{host} 进程 {pid}" of the window
    std::string params = "{}";      // JSON: what a test or a discovery is to do
    RequestState state = RequestState::pending;
    std::optional<std::int64_t> answered_at;
    std::string answer;  // what the collector did, or why not
    std::optional<std::string> result;  // JSON: what a test or a discovery found
};

// A "立即采集" asked longer ago than this is refused: the moment it was for has passed (the
// collector was away).
inline constexpr std::int64_t COLLECT_NOW_EXPIRES_SECONDS = 60;

// Writes a pending request; its id, or nothing when the write failed.
std::optional<std::int64_t> write_request(DatabaseManager& db, RequestKind kind,
                                          std::int64_t now, const std::string& requested_by,
                                          const std::string& params = "{}");
// The request `id`; nothing when there is none (or the read failed).
std::optional<Request> read_request(DatabaseManager& db, std::int64_t id);
// The pending requests, oldest first.
std::vector<Request> pending_requests(DatabaseManager& db);
// Answers a pending request (one that is answered already stays as it is). False when the
// write failed or the request was not pending.
bool answer_request(DatabaseManager& db, std::int64_t id, RequestState state, std::int64_t now,
                    const std::string& answer,
                    const std::optional<std::string>& result = std::nullopt);
// The operator's standing order: the latest start or stop answered "done"; nothing when there
// has been none.
std::optional<RequestKind> standing_order(DatabaseManager& db);
// Deletes answered requests older than a day, except the standing order.
void prune_requests(DatabaseManager& db, std::int64_t now);

// Waits for the answer to request `id`, reading it only when the database changed
// (database/change_watch.hpp on `db_path`, asked every `poll`), until `deadline` passes or
// `cancelled` turns true. The answered request, or nothing.
std::optional<Request> wait_for_answer(DatabaseManager& db, const std::string& db_path,
                                       std::int64_t id, std::chrono::milliseconds deadline,
                                       const std::function<bool()>& cancelled,
                                       std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// "{host} 进程 {pid}" of this process.
std::string this_process();

}  // namespace nimbrel::collection
