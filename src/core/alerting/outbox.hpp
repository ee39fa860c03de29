// What is to be told, kept in the database until it is sent (the outbox table, migrations.hpp):
// the patrol's cycle writes its messages in the transaction that writes the cycle, one row per
// enabled channel, and each channel's worker (notifier.hpp) sends its rows, best first. A stop
// or a crash loses nothing: the next start sends what waits.
//
// One cycle's events of one kind (raises, recoveries, reminders, failed heals) beyond
// DIGEST_ABOVE become one digest. A channel holds at most WAITING_KEPT unsent rows: beyond
// that the oldest reminders are dropped first, then the oldest rows are merged into one
// backlog digest (the console and the system log say so). Of what went out (or was dropped)
// the last SENT_KEPT rows per channel are kept.
//
// Threads: any; every function takes the database (or the transaction) it works in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/alerting/notice.hpp"
#include "core/alerting/notify_settings.hpp"
#include "core/alerting/patrol.hpp"

namespace nimbrel {
class DatabaseManager;
class Transaction;
}  // namespace nimbrel

namespace nimbrel::alerting::outbox {

inline constexpr std::size_t DIGEST_ABOVE = 10;
inline constexpr std::size_t WAITING_KEPT = 300;
inline constexpr std::size_t SENT_KEPT = 200;

// Composes the messages of one cycle's `events` (the devices looked up in `tx`, `time` the
// cycle's local time) and queues one row per message for every channel enabled now. Held
// events (PatrolEvent::held) are left out.
void enqueue(Transaction& tx, const std::vector<PatrolEvent>& events, const std::string& time);
// The same in a transaction of its own; false when it was rolled back.
bool enqueue(DatabaseManager& db, const std::vector<PatrolEvent>& events, const std::string& time);

// "desktop", "webhook", "mail": the channel as the table stores it.
std::string channel_key(ChannelKind channel);

// One row waiting to go out.
struct Entry {
    std::int64_t id = 0;
    int attempts = 0;  // failed tries so far
    Message message;
};

// The best row of `channel` that may go at `now_ms` (epoch milliseconds): raises before
// recoveries before reminders, higher levels first, then the oldest.
std::optional<Entry> next_due(DatabaseManager& db, ChannelKind channel, std::int64_t now_ms);
// When the earliest waiting row of `channel` may go (epoch ms); nothing when none waits.
std::optional<std::int64_t> next_try_ms(DatabaseManager& db, ChannelKind channel);

struct Waiting {
    std::size_t pending = 0;   // not tried yet
    std::size_t retrying = 0;  // failed, to be tried again
};
Waiting waiting(DatabaseManager& db, ChannelKind channel);

void mark_sent(DatabaseManager& db, std::int64_t id);
void mark_retrying(DatabaseManager& db, std::int64_t id, int attempts, std::int64_t next_try_ms);
void mark_dropped(DatabaseManager& db, std::int64_t id);
// Drops every waiting row of `channel` (switched off): how many.
std::int64_t discard_waiting(DatabaseManager& db, ChannelKind channel);
// Keeps the last SENT_KEPT sent or dropped rows of `channel`.
void prune(DatabaseManager& db, ChannelKind channel);

}  // namespace nimbrel::alerting::outbox
