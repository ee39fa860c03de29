/*
 * Keeps the collector's single heartbeat row, id 1, and judges from it whether a collector is
 * alive. The start write creates the row, and the beat, pause and stop writes each update only
 * their own columns of it. Readers load it into a Heartbeat and compare its beat_at with the time
 * they pass in; stopped, stale and paused are worked out from that, not stored as one state.
 */
#include "core/collection/heartbeat.hpp"

#include <chrono>
#include <ctime>

#include "core/collection/cycle.hpp"
#include "database/db_manager.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::collection {
namespace {

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::from_time_t(static_cast<std::time_t>(epoch)));
}

// Keeps NULL apart from a real number, so a missing stop or cycle instant is not taken for epoch
// 0.
std::optional<std::int64_t> optional_int(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return value.as_int();
}

}  // namespace

// Replaces the whole row: the earlier run's stop instant and last cycle become NULL and its counts
// 0, whatever h holds in those fields.
bool write_heartbeat_start(DatabaseManager& db, const Heartbeat& h) {
    return db.execute(
               "INSERT OR REPLACE INTO collector_heartbeat (id, host, version, pid, started_at, "
               "beat_at, interval, cycle_at, devices, samples, failed, stopped_at, paused) "
               "VALUES (1, ?, ?, ?, ?, ?, ?, NULL, 0, 0, 0, NULL, ?)",
               {h.host, h.version, h.pid, h.started_at, h.beat_at, h.interval,
                static_cast<std::int64_t>(h.paused ? 1 : 0)}) >= 0;
}

// With 5 outcomes of which 2 did not answer, a result from CollectionCycle::run gives devices 5,
// samples 3 and failed 2. stopped_at and paused are left as they were.
bool write_heartbeat_beat(DatabaseManager& db, std::int64_t now, double interval,
                          const CycleResult& cycle) {
    std::int64_t failed = 0;
    for (const auto& outcome : cycle.outcomes) failed += outcome.answered ? 0 : 1;
    return db.execute("UPDATE collector_heartbeat SET beat_at = ?, interval = ?, cycle_at = ?, "
                      "devices = ?, samples = ?, failed = ? WHERE id = 1",
                      {now, interval, cycle.epoch,
                       static_cast<std::int64_t>(cycle.outcomes.size()),
                       static_cast<std::int64_t>(cycle.samples.size()), failed}) >= 0;
}

// Leaves cycle_at and the counts alone, so the row still describes the last cycle that ran.
bool write_heartbeat_paused(DatabaseManager& db, std::int64_t now, double interval, bool paused) {
    return db.execute("UPDATE collector_heartbeat SET beat_at = ?, interval = ?, paused = ? "
                      "WHERE id = 1",
                      {now, interval, static_cast<std::int64_t>(paused ? 1 : 0)}) >= 0;
}

bool write_heartbeat_stop(DatabaseManager& db, std::int64_t now) {
    return db.execute("UPDATE collector_heartbeat SET stopped_at = ? WHERE id = 1", {now}) >= 0;
}

std::optional<Heartbeat> read_heartbeat(DatabaseManager& db) {
    std::optional<Row> row = db.query_one(
        "SELECT host, version, pid, started_at, beat_at, interval, cycle_at, devices, samples, "
        "failed, stopped_at, paused FROM collector_heartbeat WHERE id = 1");
    if (!row) return std::nullopt;
    Heartbeat h;
    h.host = row->get_text("host");
    h.version = row->get_text("version");
    h.pid = row->get_int("pid");
    h.started_at = row->get_int("started_at");
    h.beat_at = row->get_int("beat_at");
    h.interval = row->get_real("interval");
    h.cycle_at = optional_int((*row)["cycle_at"]);
    h.devices = row->get_int("devices");
    h.samples = row->get_int("samples");
    h.failed = row->get_int("failed");
    h.stopped_at = optional_int((*row)["stopped_at"]);
    h.paused = row->get_int("paused") != 0;
    return h;
}

// The comparison is strict: with an interval of 10 seconds, a beat 30 seconds old is still fresh
// and one 31 seconds old is stale. A beat_at later than now, as when two machines' clocks differ,
// gives a negative age and counts as fresh.
bool heartbeat_stale(const Heartbeat& h, std::int64_t now) {
    return static_cast<double>(now - h.beat_at) > 3.0 * h.interval;
}

bool heartbeat_collecting(const Heartbeat& h, std::int64_t now) {
    return !h.stopped_at && !h.paused && !heartbeat_stale(h, now);
}

std::int64_t epoch_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The order of the tests matters. A cleanly stopped collector also goes stale in time, so the stop
// is tested first. A paused one is expected to keep beating, so silence is reported ahead of the
// pause.
std::string heartbeat_status_text(const Heartbeat& h, std::int64_t now) {
    if (h.stopped_at) return "采集服务: 已停止（" + local_text(*h.stopped_at) + "）";
    if (heartbeat_stale(h, now)) return "⚠ 采集服务无响应，最后心跳 " + local_text(h.beat_at);
    if (h.paused) return "采集服务: 采集已停止（主机 " + h.host + "，在“实时监控”页启动采集）";
    return "采集服务: 运行中（主机 " + h.host + "，间隔 " + text::format_real(h.interval) + " 秒）";
}

HeartbeatObserver::HeartbeatObserver(DatabaseManager& db, std::function<double()> interval)
    : db_(db), interval_(std::move(interval)) {}

void HeartbeatObserver::cycle_finished(const CycleResult& cycle) {
    // beat_at takes the time of this write, while cycle_at keeps the cycle's own, earlier instant.
    // Without an interval function 0 is stored, and the row then counts as stale as soon as it is
    // one second old.
    write_heartbeat_beat(db_, epoch_now(), interval_ ? interval_() : 0.0, cycle);
}

}  // namespace nimbrel::collection
