/*
 * Turns patrol events into messages and keeps them as rows of the outbox table, from which a
 * sender takes them one at a time. enqueue reads the channel switches and parts escalations from
 * the rest; queue_for then composes each message once, insert writes it for every channel and
 * bound trims that channel, all in the caller's transaction. next_due rebuilds a message without
 * changing its row, so the caller must follow with mark_sent, mark_retrying or mark_dropped, or it
 * gets the same row again. Nothing stays in memory between calls: the state column alone says what
 * still waits.
 */
#include "core/alerting/outbox.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "core/settings/settings.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"

namespace nimbrel::alerting::outbox {
namespace {

using nlohmann::json;

// These two fragments divide the four states between them and are pasted into the queries below. A
// state in neither list would not be sent, counted as waiting or pruned.
constexpr const char* kWaiting = "state IN ('pending', 'retrying')";
constexpr const char* kDone = "state IN ('sent', 'dropped')";

// Raises (and failed heals) before recoveries before reminders; within each, 紧急 first.
int kind_rank(PatrolEvent::Kind kind) {
    switch (kind) {
        case PatrolEvent::Kind::raised:
        case PatrolEvent::Kind::heal_failed:
        case PatrolEvent::Kind::escalated:
            // Escalations share the rank of raises, but enqueue gives them channels of their own,
            // so the two do not compete for the same place in a queue.
            return 0;
        case PatrolEvent::Kind::cleared:
            return 1;
        case PatrolEvent::Kind::reminder:
            break;
    }
    return 2;
}

// The lower number goes out first. The factor 4 keeps a level from outweighing a kind as long as
// level_rank stays within 0 to 3: the kinds then fill 0 to 3, 4 to 7 and 8 to 11, and the lowest
// raise (3) still precedes the highest recovery (4).
int priority_of(int kind_rank, const std::string& level) {
    return kind_rank * 4 + (3 - level_rank(level));
}

// The text is stored in the kind column. bound looks for 'reminder' literally in its SQL, so that
// word has to stay the same in both places.
std::string kind_key(PatrolEvent::Kind kind) {
    switch (kind) {
        case PatrolEvent::Kind::raised:
            return "raise";
        case PatrolEvent::Kind::cleared:
            return "recovery";
        case PatrolEvent::Kind::heal_failed:
            return "heal_failed";
        case PatrolEvent::Kind::escalated:
            return "escalation";
        case PatrolEvent::Kind::reminder:
            break;
    }
    return "reminder";
}

json to_json(const FaultNotice& n) {
    // The kind is stored as its number, so reordering the enumerators of PatrolEvent::Kind would
    // change the meaning of rows already queued.
    json fault = {{"kind", static_cast<int>(n.kind)},
                  {"repeated", n.repeated},
                  {"device_id", n.device_id},
                  {"device_name", n.device_name},
                  {"device_type", n.device_type},
                  {"ip_address", n.ip_address},
                  {"fault_type", n.fault_type},
                  {"level", n.level},
                  {"metric", n.metric},
                  {"bound", n.bound},
                  {"time", n.time},
                  {"lasted", n.lasted.count()},
                  {"heal_result", n.heal_result}};
    if (n.holds_back_count > 0) {
        fault["holds_back"] = n.holds_back;
        fault["holds_back_count"] = n.holds_back_count;
    }
    // A missing measurement is written as null rather than 0, so that from_json can tell "no
    // value" from a measured zero.
    fault["value"] = n.value ? json(*n.value) : json(nullptr);
    return fault;
}

// The reverse of to_json. A missing key falls back to the default given here, so a row written
// without some field still loads.
FaultNotice from_json(const json& fault) {
    FaultNotice n;
    n.kind = static_cast<PatrolEvent::Kind>(fault.value("kind", 0));
    n.repeated = fault.value("repeated", false);
    n.device_id = fault.value("device_id", std::int64_t{0});
    n.device_name = fault.value("device_name", "");
    n.device_type = fault.value("device_type", "");
    n.ip_address = fault.value("ip_address", "");
    n.fault_type = fault.value("fault_type", "");
    n.level = fault.value("level", "");
    n.metric = fault.value("metric", "");
    n.bound = fault.value("bound", "");
    n.time = fault.value("time", "");
    n.lasted = std::chrono::seconds(fault.value("lasted", std::int64_t{0}));
    n.heal_result = fault.value("heal_result", "");
    if (auto behind = fault.find("holds_back"); behind != fault.end() && behind->is_array()) {
        for (const json& name : *behind) {
            if (name.is_string()) n.holds_back.push_back(name.get<std::string>());
        }
    }
    n.holds_back_count = fault.value("holds_back_count", std::size_t{0});
    // The key may hold null, on which json::value with a number as default would throw; hence the
    // type check, which leaves n.value empty for anything but a number.
    if (auto value = fault.find("value"); value != fault.end() && value->is_number()) {
        n.value = value->get<double>();
    }
    return n;
}

// Joins the lines with single line breaks for the body column; lines_of takes them apart again. A
// line that itself contains a break comes back as two.
std::string body_of(const Message& m) {
    std::string body;
    for (std::size_t i = 0; i < m.lines.size(); ++i) body += (i == 0 ? "" : "\n") + m.lines[i];
    return body;
}

// Empty lines in the middle or at the end survive: "a\n\nb" gives "a", "" and "b". An empty body
// gives no lines, so a message of one empty line comes back with none.
std::vector<std::string> lines_of(const std::string& body) {
    std::vector<std::string> lines;
    if (body.empty()) return lines;
    std::size_t at = 0;
    for (std::size_t next = body.find('\n'); next != std::string::npos;
         at = next + 1, next = body.find('\n', at)) {
        lines.push_back(body.substr(at, next - at));
    }
    lines.push_back(body.substr(at));
    return lines;
}

// A composed message that belongs to no channel yet; queue_for inserts the same one once per
// channel.
struct Queued {
    std::string kind;
    int priority = 0;
    Message message;
};

void insert(Transaction& tx, const std::string& channel, const Queued& q,
            const std::string& time) {
    json faults = json::array();
    for (const FaultNotice& n : q.message.faults) faults.push_back(to_json(n));
    // State, attempts and next_try_ms are not named here, so a new row gets the table's defaults
    // for them. A message with head lines is marked as a digest.
    tx.execute(
        "INSERT INTO outbox (channel, kind, digest, level, priority, subject, body, head_lines, "
        "unlisted, faults, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {channel, q.kind, q.message.head_lines > 0 ? 1 : 0, q.message.level, q.priority,
         q.message.subject, body_of(q.message), static_cast<std::int64_t>(q.message.head_lines),
         static_cast<std::int64_t>(q.message.unlisted), faults.dump(), time});
}

void say(const std::string& line) {
    console::print("{}", line);
    get_logger().log_system("warning", line);
}

// Keeps the channel's waiting rows to WAITING_KEPT: the oldest reminders go first, then the
// oldest rows are merged into one backlog digest, leaving room for a while.
void bound(Transaction& tx, ChannelKind channel, const std::string& time) {
    const std::string key = channel_key(channel);
    // Counts pending and retrying rows alike, although the steps below remove pending ones only.
    auto count = [&] {
        return static_cast<std::size_t>(
            tx.query_one(fmt::format("SELECT COUNT(*) AS n FROM outbox WHERE channel = ? AND {}",
                                     kWaiting),
                         {key})
                ->get_int("n"));
    };
    std::size_t waiting = count();
    if (waiting <= WAITING_KEPT) return;
    // Drops no more reminders than the excess: with 320 rows waiting the limit is 20. If only 5
    // pending reminders exist, 315 rows remain and the merge below handles them.
    std::int64_t dropped = tx.execute(
        "UPDATE outbox SET state = 'dropped', done_at = ? WHERE id IN (SELECT id FROM outbox "
        "WHERE channel = ? AND state = 'pending' AND kind = 'reminder' ORDER BY id LIMIT ?)",
        {time, key, static_cast<std::int64_t>(waiting - WAITING_KEPT)});
    if (dropped > 0) {
        say(fmt::format("[通知] {} 待发送 {} 条，超过上限，丢弃最早的 {} 条提醒",
                        channel_name(channel), waiting, dropped));
        waiting -= static_cast<std::size_t>(dropped);
    }
    if (waiting <= WAITING_KEPT) return;
    // Half the room stays free, so the next cycles do not merge again at once.
    const std::size_t merged_count = waiting - WAITING_KEPT / 2 + 1;
    Rows oldest = tx.query(
        "SELECT id, created_at, subject, level, priority FROM outbox WHERE channel = ? AND "
        "state = 'pending' ORDER BY id LIMIT ?",
        {key, static_cast<std::int64_t>(merged_count)});
    // Merging a single row into a digest would free nothing. Retrying rows are not in the result,
    // so it can be this short even with the channel above its limit.
    if (oldest.size() < 2) return;
    std::vector<Backlogged> merged;
    merged.reserve(oldest.size());
    // Starts at the value of a reminder without a level and takes the smallest one found, so a
    // digest that contains a raise of priority 0 is itself sent with priority 0.
    int priority = priority_of(2, "");
    for (const Row& row : oldest) {
        merged.push_back({row.get_text("created_at"), row.get_text("subject"), row.get_text("level")});
        priority = std::min(priority, static_cast<int>(row.get_int("priority")));
    }
    // The rows were read in ascending id order, so the last id bounds exactly the pending rows
    // just merged. Running before the insert, this cannot drop the new digest.
    tx.execute(
        "UPDATE outbox SET state = 'dropped', done_at = ? WHERE channel = ? AND "
        "state = 'pending' AND id <= ?",
        {time, key, oldest.back().get_int("id")});
    // Being of kind "backlog", the digest is not dropped with the reminders later, but while
    // pending it can be merged into the next digest like any other row.
    insert(tx, key, {"backlog", priority, backlog_digest(merged, time)}, time);
    say(fmt::format("[通知] {} 待发送 {} 条，超过上限，最早的 {} 条合并为一条汇总",
                    channel_name(channel), waiting, merged.size()));
}

// The device's name, type and address as the notice shows them.
FaultNotice described(Transaction& tx, std::int64_t device_id) {
    FaultNotice notice;
    notice.device_id = device_id;
    std::optional<Row> device = tx.query_one(
        "SELECT name, device_type, ip_address FROM devices WHERE id = ?", {device_id});
    // A device no longer in the table does not cost the message: device 7 is then told as "设备 7",
    // with type and address left empty.
    if (!device) {
        notice.device_name = fmt::format("设备 {}", device_id);
        return notice;
    }
    notice.device_name = device->get_text("name");
    notice.device_type = device->get_text("device_type");
    notice.ip_address = device->get_text("ip_address");
    return notice;
}

}  // namespace

// This text ties a row to its channel in every query, so changing a word would leave the rows
// already stored under the old one unreachable.
std::string channel_key(ChannelKind channel) {
    switch (channel) {
        case ChannelKind::desktop:
            return "desktop";
        case ChannelKind::webhook:
            return "webhook";
        case ChannelKind::escalation_webhook:
            return "escalation_webhook";
        case ChannelKind::escalation_mail:
            return "escalation_mail";
        case ChannelKind::mail:
            break;
    }
    return "mail";
}

namespace {

// Composes the messages of `events` and queues them for each of `channels`.
void queue_for(Transaction& tx, const std::vector<PatrolEvent>& events,
               const std::vector<ChannelKind>& channels, const std::string& time) {
    if (channels.empty()) return;  // nothing to tell anybody: nothing kept

    std::map<std::int64_t, FaultNotice> devices;  // looked up once per device
    std::map<PatrolEvent::Kind, std::vector<FaultNotice>> by_kind;
    std::vector<FaultNotice> after_maintenance;
    for (const PatrolEvent& event : events) {
        if (event.held) continue;
        auto known = devices.find(event.device_id);
        if (known == devices.end()) {
            known = devices.emplace(event.device_id, described(tx, event.device_id)).first;
        }
        // A copy, so the fields of this event do not leak into the cached device entry that later
        // events of the same device start from.
        FaultNotice notice = known->second;
        notice.kind = event.kind;
        notice.repeated = event.kind == PatrolEvent::Kind::reminder;
        notice.fault_type = event.fault_type;
        notice.level = event.level;
        notice.metric = event.metric;
        notice.value = event.value;
        notice.bound = event.bound;
        notice.time = time;
        notice.lasted = event.lasted;
        notice.heal_result = event.heal_result;
        // The count covers all devices held back while the list is cut to HOLDS_BACK_LISTED, so a
        // notice can give the full number and name only some.
        notice.holds_back_count = event.holds_back.size();
        notice.holds_back.assign(
            event.holds_back.begin(),
            event.holds_back.begin() +
                static_cast<std::ptrdiff_t>(std::min(event.holds_back.size(), HOLDS_BACK_LISTED)));
        notice.after_maintenance = event.kind == PatrolEvent::Kind::raised &&
                                   event.after_hold == PatrolHold::Kind::maintenance;
        // What a window's end finds still wrong is told apart from the cycle's new raises.
        if (notice.after_maintenance) {
            after_maintenance.push_back(std::move(notice));
            continue;
        }
        by_kind[event.kind].push_back(std::move(notice));
    }
    std::vector<Queued> queued;
    // Counted apart from the other raises: 8 found after maintenance and 8 new ones give 16 single
    // messages, while 11 of either sort become one digest.
    if (after_maintenance.size() > DIGEST_ABOVE) {
        Message digest = after_maintenance_digest(std::move(after_maintenance));
        const PatrolEvent::Kind kind = PatrolEvent::Kind::raised;
        // Braces evaluate their items from left to right, so digest.level is read before the
        // digest is moved away.
        queued.push_back({kind_key(kind), priority_of(kind_rank(kind), digest.level),
                          std::move(digest)});
        // A moved-from vector has no guaranteed content; clearing it makes sure the loop below
        // adds no single messages beside the digest.
        after_maintenance.clear();
    }
    for (const FaultNotice& n : after_maintenance) {
        const PatrolEvent::Kind kind = PatrolEvent::Kind::raised;
        queued.push_back({kind_key(kind), priority_of(kind_rank(kind), n.level), message_for(n)});
    }
    // At equal priority the lower id goes first, so the order of queuing decides: raises after
    // maintenance were queued above and precede the cycle's other raises of their level.
    for (auto& [kind, notices] : by_kind) {
        if (notices.size() > DIGEST_ABOVE) {
            Message digest = digest_for(kind, std::move(notices));
            queued.push_back({kind_key(kind), priority_of(kind_rank(kind), digest.level),
                              std::move(digest)});
            continue;
        }
        for (const FaultNotice& n : notices) {
            queued.push_back({kind_key(kind), priority_of(kind_rank(kind), n.level), message_for(n)});
        }
    }
    // Each channel gets rows of its own, so one can fail and retry without touching another. The
    // limit is applied once all of the cycle's rows are in.
    for (ChannelKind channel : channels) {
        const std::string key = channel_key(channel);
        for (const Queued& q : queued) insert(tx, key, q, time);
        bound(tx, channel, time);
    }
}

}  // namespace

void enqueue(Transaction& tx, const std::vector<PatrolEvent>& events, const std::string& time) {
    // What is held back is recorded, never told.
    if (std::all_of(events.begin(), events.end(), [](const PatrolEvent& e) { return e.held; })) {
        return;
    }
    const settings::Snapshot stored(
        tx, {&settings::NOTIFY_DESKTOP, &settings::NOTIFY_WEBHOOK, &settings::NOTIFY_MAIL,
             &settings::ESCALATE_WEBHOOK, &settings::ESCALATE_MAIL_TO});
    // Escalations go to the second receivers only, everything else to the first ones.
    std::vector<ChannelKind> first;
    if (stored.on(settings::NOTIFY_DESKTOP)) first.push_back(ChannelKind::desktop);
    if (stored.on(settings::NOTIFY_WEBHOOK)) first.push_back(ChannelKind::webhook);
    if (stored.on(settings::NOTIFY_MAIL)) first.push_back(ChannelKind::mail);
    std::vector<ChannelKind> second;
    if (stored.on(settings::ESCALATE_WEBHOOK)) second.push_back(ChannelKind::escalation_webhook);
    // The escalation mail has no switch here: having at least one recipient turns it on, whatever
    // NOTIFY_MAIL says.
    if (!split_recipients(stored.text(settings::ESCALATE_MAIL_TO)).empty()) {
        second.push_back(ChannelKind::escalation_mail);
    }
    // Held events may still be in either list; queue_for skips them.
    std::vector<PatrolEvent> told;
    std::vector<PatrolEvent> escalated;
    for (const PatrolEvent& event : events) {
        (event.kind == PatrolEvent::Kind::escalated ? escalated : told).push_back(event);
    }
    if (!told.empty()) queue_for(tx, told, first, time);
    if (!escalated.empty()) queue_for(tx, escalated, second, time);
}

bool enqueue(DatabaseManager& db, const std::vector<PatrolEvent>& events, const std::string& time) {
    // The rows of all channels and any trimming commit together or not at all.
    return db.transaction([&](Transaction& tx) { enqueue(tx, events, time); });
}

std::optional<Entry> next_due(DatabaseManager& db, ChannelKind channel, std::int64_t now_ms) {
    // A retrying row whose time has not come is passed over, so it does not block others of lower
    // priority that are due.
    std::optional<Row> row = db.query_one(
        fmt::format("SELECT id, attempts, level, subject, body, head_lines, unlisted, faults "
                    "FROM outbox WHERE channel = ? AND {} AND next_try_ms <= ? "
                    "ORDER BY priority, id LIMIT 1",
                    kWaiting),
        {channel_key(channel), now_ms});
    if (!row) return std::nullopt;
    Entry entry;
    entry.id = row->get_int("id");
    entry.attempts = static_cast<int>(row->get_int("attempts"));
    Message& m = entry.message;
    m.subject = row->get_text("subject");
    m.lines = lines_of(row->get_text("body"));
    m.level = row->get_text("level");
    // A negative number would turn into a huge one when cast to the unsigned size, so it is raised
    // to 0 first.
    m.head_lines = static_cast<std::size_t>(std::max<std::int64_t>(0, row->get_int("head_lines")));
    m.unlisted = static_cast<std::size_t>(std::max<std::int64_t>(0, row->get_int("unlisted")));
    // Parsing without exceptions yields a discarded value for malformed text. That is no array, so
    // the message still goes out with its subject and lines, only without faults.
    json faults = json::parse(row->get_text("faults"), nullptr, false);
    if (faults.is_array()) {
        for (const json& fault : faults) {
            if (fault.is_object()) m.faults.push_back(from_json(fault));
        }
    }
    return entry;
}

std::optional<std::int64_t> next_try_ms(DatabaseManager& db, ChannelKind channel) {
    std::optional<Row> row = db.query_one(
        fmt::format("SELECT MIN(next_try_ms) AS at FROM outbox WHERE channel = ? AND {}",
                    kWaiting),
        {channel_key(channel)});
    // MIN over no rows still returns one row, holding NULL; the empty text is what tells this from
    // a real time of 0.
    if (!row || row->get_text("at").empty()) return std::nullopt;
    return row->get_int("at");
}

Waiting waiting(DatabaseManager& db, ChannelKind channel) {
    Waiting counts;
    // A state without rows produces no group, so its count keeps the 0 it started with.
    for (const Row& row : db.query(
             fmt::format("SELECT state, COUNT(*) AS n FROM outbox WHERE channel = ? AND {} "
                         "GROUP BY state",
                         kWaiting),
             {channel_key(channel)})) {
        auto n = static_cast<std::size_t>(row.get_int("n"));
        (row.get_text("state") == "pending" ? counts.pending : counts.retrying) = n;
    }
    return counts;
}

void mark_sent(DatabaseManager& db, std::int64_t id) {
    db.execute("UPDATE outbox SET state = 'sent', done_at = datetime('now', 'localtime') "
               "WHERE id = ?",
               {id});
}

// Stores the number of attempts as given, so the caller does the counting. next_due offers the row
// again once its now_ms reaches next_try_ms.
void mark_retrying(DatabaseManager& db, std::int64_t id, int attempts, std::int64_t next_try_ms) {
    db.execute("UPDATE outbox SET state = 'retrying', attempts = ?, next_try_ms = ? WHERE id = ?",
               {attempts, next_try_ms, id});
}

void mark_dropped(DatabaseManager& db, std::int64_t id) {
    db.execute("UPDATE outbox SET state = 'dropped', done_at = datetime('now', 'localtime') "
               "WHERE id = ?",
               {id});
}

std::int64_t discard_waiting(DatabaseManager& db, ChannelKind channel) {
    // A negative result from execute is reported as nothing dropped.
    return std::max<std::int64_t>(
        0, db.execute(fmt::format("UPDATE outbox SET state = 'dropped', done_at = "
                                  "datetime('now', 'localtime') WHERE channel = ? AND {}",
                                  kWaiting),
                      {channel_key(channel)}));
}

void prune(DatabaseManager& db, ChannelKind channel) {
    const std::string key = channel_key(channel);
    // The subquery finds the newest row beyond those kept, the 201st counted from the newest, and
    // it goes with everything older. With 200 rows or fewer it yields NULL, the comparison is not
    // true for any row, and nothing is deleted.
    db.execute(fmt::format("DELETE FROM outbox WHERE channel = ? AND {0} AND id <= (SELECT id "
                           "FROM outbox WHERE channel = ? AND {0} ORDER BY id DESC LIMIT 1 "
                           "OFFSET ?)",
                           kDone),
               {key, key, static_cast<std::int64_t>(SENT_KEPT)});
}

}  // namespace nimbrel::alerting::outbox
