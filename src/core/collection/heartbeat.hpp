// The collector's heartbeat: one row (collector_heartbeat, schema version 7) that the
// collector service writes at its start, refreshes after every cycle and marks at its stop, so
// that whoever reads the database (a window, on this machine or another) can tell whether
// anything collects into it and since when nothing has.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/collection/observer.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::collection {

inline constexpr char HEARTBEAT_TABLE[] = "collector_heartbeat";

struct Heartbeat {
    std::string host;
    std::string version;  // APP_VERSION of the collector
    std::int64_t pid = 0;
    std::int64_t started_at = 0;  // UTC epoch seconds, as are the other instants
    std::int64_t beat_at = 0;     // the latest refresh
    double interval = 0;          // seconds, in force at the latest refresh
    std::optional<std::int64_t> cycle_at;  // the latest cycle's instant
    std::int64_t devices = 0;              // devices the latest cycle asked
    std::int64_t samples = 0;              // samples it stored
    std::int64_t failed = 0;               // devices that brought none
    std::optional<std::int64_t> stopped_at;  // a clean stop; nothing while it runs (or died)
    // The collection is stopped on a window's request (core/collection/requests.hpp): the
    // service runs and beats, nothing is collected.
    bool paused = false;
};

// The row of a collector that starts now, in place of an earlier one's (one collector per
// database). False when the write failed (the database manager said why).
bool write_heartbeat_start(DatabaseManager& db, const Heartbeat& heartbeat);
// The refresh after a cycle.
bool write_heartbeat_beat(DatabaseManager& db, std::int64_t now, double interval,
                          const CycleResult& cycle);
// The beat of a collector whose collection is stopped (or started again): no cycle refreshes
// the row meanwhile.
bool write_heartbeat_paused(DatabaseManager& db, std::int64_t now, double interval, bool paused);
// A clean stop at `now`.
bool write_heartbeat_stop(DatabaseManager& db, std::int64_t now);

// The row; nothing when no collector ever ran on the file (or the read failed).
std::optional<Heartbeat> read_heartbeat(DatabaseManager& db);

// Nothing has been heard for more than three intervals.
bool heartbeat_stale(const Heartbeat& heartbeat, std::int64_t now);
// The service runs, beats and collects: not stopped, not stale, not paused.
bool heartbeat_collecting(const Heartbeat& heartbeat, std::int64_t now);

// UTC epoch seconds now.
std::int64_t epoch_now();

// What a viewer's status bar says of the collector at `now`:
//   "采集服务: 运行中（主机 {host}，间隔 {interval} 秒）"
//   "⚠ 采集服务无响应，最后心跳 {local time}"  (stale, and not stopped cleanly)
//   "采集服务: 已停止（{local time}）"          (a clean stop)
//   "采集服务: 采集已停止（主机 {host}，在“实时监控”页启动采集）"  (paused on request)
std::string heartbeat_status_text(const Heartbeat& heartbeat, std::int64_t now);

// Refreshes the row after every cycle, on the collecting thread (one UPDATE).
class HeartbeatObserver : public CycleObserver {
  public:
    HeartbeatObserver(DatabaseManager& db, std::function<double()> interval);
    void cycle_finished(const CycleResult& cycle) override;

  private:
    DatabaseManager& db_;
    std::function<double()> interval_;
};

}  // namespace nimbrel::collection
