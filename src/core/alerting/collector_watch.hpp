// What a window that views the collector service's database learns of the service's alerts:
// no listener of the patrol runs in the window, so it reads them from the database.
//
// RaiseTracker: the patrol's raises. patrol_state holds one row per raised (device, fault)
// with the instant of the raise, written in the cycle that raised it and removed when it
// clears; a row the previous look did not hold, or holds with another raise instant, is a
// raise. A restarted collector takes the rows up unchanged (nothing counted twice); reminders
// and a heal's outcome change other columns (not counted). A raise that clears again between
// two looks would be missed, but a clear takes several cycles and a viewer looks after every
// change of the file.
//
// CollectorSilence: the service itself as an alert. Once its heartbeat is older than three
// intervals (it hangs or died), or it stopped, the viewer says so once: a message for the
// desktop channel and a raise for the bell. Collecting again ends the episode, so the next
// silence is told again. A stop of the collection on the operator's request is no silence: the
// service still beats.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/alerting/notice.hpp"
#include "core/alerting/patrol.hpp"
#include "core/collection/heartbeat.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::alerting {

class RaiseTracker {
  public:
    // The raises since the previous look, as the patrol's events (kind raised; device, fault
    // type, whether from an alarm rule, level, metric, raise time; a raise held back carries
    // its hold, and comes again without it once the hold lifts). The first look only notes
    // what is held (what was raised before the viewer came is not new to it). A failed read
    // gives nothing and keeps the previous view.
    std::vector<PatrolEvent> look(DatabaseManager& db);

  private:
    // device, key, raised_at, held back: a hold lifted is a raise told now.
    using Held = std::tuple<std::int64_t, std::string, std::int64_t, bool>;
    std::optional<std::set<Held>> held_;
};

// The bell's event for a silent collector (fault type "采集服务无响应", or "采集服务已停止").
inline constexpr char COLLECTOR_SILENT[] = "采集服务无响应";
inline constexpr char COLLECTOR_STOPPED[] = "采集服务已停止";

class CollectorSilence {
  public:
    struct Alert {
        Message message;   // for the desktop channel
        PatrolEvent event;  // for the bell
    };
    // `heartbeat` as read now (nothing: no row yet, which tells nothing). The alert when the
    // collector has just fallen silent; nothing otherwise.
    std::optional<Alert> look(const std::optional<collection::Heartbeat>& heartbeat,
                              std::int64_t now);
    bool silent() const { return silent_; }

  private:
    bool silent_ = false;
};

}  // namespace nimbrel::alerting
