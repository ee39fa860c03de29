// The devices collected for real, from SNMP agents and from this host. Each cycle asks their
// sources (all at once, by the cycle's deadline) and returns what to store. A real device is
// polled whatever its status except "维护中", so one that comes back is seen: after 3 cycles
// without an answer it becomes "离线", and after 2 answered cycles in a row an "离线" one is
// "在线" again, each change with one operation-log entry (operator "系统") and a console line.
// A status the operator set meanwhile gives way at the next cycle of a streak that long.
//
// Threads: one cycle at a time (the collection cycle serialises them).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/metric_source.hpp"
#include "core/sources/source_settings.hpp"

namespace nimbrel {
class DatabaseManager;
}

namespace nimbrel::sources {

// The reason given for every SNMP device of a cycle that could not read the credentials file
// (damaged, unreadable): no fault of the devices, which keep their status and streaks.
inline constexpr std::string_view CREDENTIALS_UNREADABLE = "凭据文件无法读取";

class RealCollection {
  public:
    // Reads the profiles once; SNMP credentials are read from `credentials_file` every cycle
    // that has SNMP devices (a file edited meanwhile is followed). When the file cannot be
    // read, no SNMP device is asked that cycle: each fails with CREDENTIALS_UNREADABLE, which
    // counts neither way towards its status, and the console and the system log say why once.
    RealCollection(DatabaseManager& db, std::string credentials_file);
    ~RealCollection();

    // One outcome per device of `devices` that is SNMP or 本机 and not "维护中", in order.
    std::vector<DeviceOutcome> collect(const std::vector<CollectedDevice>& devices,
                                       Clock::time_point deadline);

    // Cycles in a row without an answer after which a device is "离线", and answered ones in a
    // row after which an "离线" device is "在线" again.
    static constexpr int OFFLINE_AFTER = 3;
    static constexpr int ONLINE_AFTER = 2;

  private:
    struct Streak {
        int missed = 0;
        int answered = 0;
    };
    void _follow_status(const CollectedDevice& device, const DeviceOutcome& outcome);

    DatabaseManager& db_;
    std::string credentials_file_;
    std::vector<MetricProfile> profiles_;  // before the SNMP source, which refers to them
    std::unique_ptr<SnmpMetricSource> snmp_;
    std::unique_ptr<HostMetricSource> host_;
    std::map<std::int64_t, Streak> streaks_;
};

}  // namespace nimbrel::sources
