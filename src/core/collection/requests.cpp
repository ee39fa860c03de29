/*
 * Keeps a queue of requests in one table, so that the asking process and the answering one meet
 * only in the database. A row goes in through write_request, is listed by pending_requests while
 * its state is 'pending', and is settled once by answer_request, whose UPDATE matches pending rows
 * only. The reading side builds a Request with from_row, and wait_for_answer repeats that read
 * until the state changes or time runs out. standing_order and prune_requests pick the latest done
 * start or stop by the same condition and order; change both together, or pruning may delete the
 * row the other looks for.
 */
#include "core/collection/requests.hpp"

#include <unistd.h>

#include <thread>

#include "database/change_watch.hpp"
#include "database/db_manager.hpp"

namespace nimbrel::collection {
namespace {

// Counted from the answer, not from the asking: a row answered at 100000 is pruned once `now` is
// past 186400.
constexpr std::int64_t kKeepAnsweredSeconds = 24 * 3600;

// These texts also stand literally in the SQL below, so a renamed one must change there too.
std::string state_key(RequestState state) {
    switch (state) {
        case RequestState::pending: return "pending";
        case RequestState::done: return "done";
        case RequestState::refused: return "refused";
    }
    return "pending";
}

// Unknown text reads as pending, so wait_for_answer goes on waiting for such a row.
RequestState parse_state(const std::string& key) {
    if (key == "done") return RequestState::done;
    if (key == "refused") return RequestState::refused;
    return RequestState::pending;
}

std::optional<Request> from_row(const Row& row) {
    // A row of unknown kind yields no Request: pending_requests skips it, and read_request returns
    // nothing, as for a missing id.
    std::optional<RequestKind> kind = parse_request_kind(row.get_text("kind"));
    if (!kind) return std::nullopt;
    Request r;
    r.id = row.get_int("id");
    r.kind = *kind;
    r.requested_at = row.get_int("requested_at");
    r.requested_by = row.get_text("requested_by");
    r.params = row.get_text("params");
    r.state = parse_state(row.get_text("state"));
    if (!row["answered_at"].is_null()) r.answered_at = row.get_int("answered_at");
    r.answer = row.get_text("answer");
    if (!row["result"].is_null()) r.result = row.get_text("result");
    return r;
}

// Callers append their WHERE directly, so the trailing space is needed; from_row looks the columns
// up by these names.
constexpr char kColumns[] =
    "SELECT id, kind, requested_at, requested_by, params, state, answered_at, answer, result "
    "FROM collector_requests ";

}  // namespace

std::string request_kind_key(RequestKind kind) {
    switch (kind) {
        case RequestKind::collect_now: return "collect_now";
        case RequestKind::start: return "start";
        case RequestKind::stop: return "stop";
        case RequestKind::test: return "test";
        case RequestKind::discover: return "discover";
    }
    return "collect_now";
}

std::optional<RequestKind> parse_request_kind(const std::string& key) {
    if (key == "collect_now") return RequestKind::collect_now;
    if (key == "start") return RequestKind::start;
    if (key == "stop") return RequestKind::stop;
    if (key == "test") return RequestKind::test;
    if (key == "discover") return RequestKind::discover;
    return std::nullopt;
}

std::optional<std::int64_t> write_request(DatabaseManager& db, RequestKind kind,
                                          std::int64_t now, const std::string& requested_by,
                                          const std::string& params) {
    std::optional<std::int64_t> id;
    // The id is read in the transaction that inserts it: another thread may insert meanwhile.
    bool ok = db.transaction([&](Transaction& tx) {
        // The columns not named here, state among them, take the table's defaults.
        tx.execute("INSERT INTO collector_requests (kind, requested_at, requested_by, params) "
                   "VALUES (?, ?, ?, ?)",
                   {request_kind_key(kind), now, requested_by, params});
        id = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
    });
    // `id` may already be set when the transaction reports failure, so `ok` decides.
    if (!ok) return std::nullopt;
    return id;
}

std::optional<Request> read_request(DatabaseManager& db, std::int64_t id) {
    std::optional<Row> row = db.query_one(std::string(kColumns) + "WHERE id = ?", {id});
    if (!row) return std::nullopt;
    return from_row(*row);
}

std::vector<Request> pending_requests(DatabaseManager& db) {
    std::vector<Request> pending;
    for (const Row& row :
         db.query(std::string(kColumns) + "WHERE state = 'pending' ORDER BY id")) {
        if (auto r = from_row(row)) pending.push_back(std::move(*r));
    }
    return pending;
}

bool answer_request(DatabaseManager& db, std::int64_t id, RequestState state, std::int64_t now,
                    const std::string& answer, const std::optional<std::string>& result) {
    return db.execute("UPDATE collector_requests SET state = ?, answered_at = ?, answer = ?, "
                      "result = ? WHERE id = ? AND state = 'pending'",
                      {state_key(state), now, answer, result, id}) > 0;
}

std::optional<RequestKind> standing_order(DatabaseManager& db) {
    // "Latest" goes by id, the order of asking: if stop 7 is answered after start 8, the start
    // still stands.
    std::optional<Row> row = db.query_one(
        "SELECT kind FROM collector_requests WHERE state = 'done' AND kind IN ('start', 'stop') "
        "ORDER BY id DESC LIMIT 1");
    if (!row) return std::nullopt;
    return parse_request_kind(row->get_text("kind"));
}

void prune_requests(DatabaseManager& db, std::int64_t now) {
    // IS NOT rather than != matters when there is no standing order: the subquery is then NULL,
    // and `id != NULL` would match no row, so nothing would be pruned.
    db.execute(
        "DELETE FROM collector_requests WHERE state != 'pending' AND answered_at < ? "
        "AND id IS NOT (SELECT id FROM collector_requests WHERE state = 'done' "
        "AND kind IN ('start', 'stop') ORDER BY id DESC LIMIT 1)",
        {now - kKeepAnsweredSeconds});
}

std::optional<Request> wait_for_answer(DatabaseManager& db, const std::string& db_path,
                                       std::int64_t id, std::chrono::milliseconds deadline,
                                       const std::function<bool()>& cancelled,
                                       std::chrono::milliseconds poll) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    ChangeWatch watch(db_path);
    bool look = true;  // the answer may have come before the watch was opened
    for (;;) {
        if (look) {
            std::optional<Request> request = read_request(db, id);
            if (!request) return std::nullopt;
            if (request->state != RequestState::pending) return request;
        }
        // Tested after the read, so an answer already there is returned even with a deadline of
        // zero. An empty `cancelled` means that only time ends the wait.
        if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(poll);
        look = watch.changed();
    }
}

std::string this_process() {
    // A truncated host name may come without a terminator; the zeroed last byte, held back from
    // the call, supplies it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return std::string(name) + " 进程 " + std::to_string(::getpid());
}

}  // namespace nimbrel::collection
