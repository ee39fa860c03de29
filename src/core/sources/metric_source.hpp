// Where a device's samples come from, behind one interface: the simulation
// (simulated_source.hpp), an SNMP agent, or this host. A collection cycle hands each source its
// devices and a deadline, and stores what comes back in one batch. A metric a source cannot give is empty (stored NULL), never 0.
//
// Threads: a source is used by one thread at a time (the collection thread).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/model/sample.hpp"
#include "core/snmp/snmp_poller.hpp"
#include "core/sources/host_source.hpp"
#include "core/sources/latency_probe.hpp"
#include "core/sources/metric_profile.hpp"

namespace nimbrel::sources {

using Clock = std::chrono::steady_clock;

// A device as a source needs it.
struct SourceDevice {
    std::int64_t id = 0;
    std::string ip_address;
    snmp::Target target;           // SNMP: the agent (ip, port, timeout, retries, credential)
    std::string profile = "自动";  // SNMP: a profile's name, or "自动" (by sysObjectID)
};

// One device's part of a cycle.
struct DeviceOutcome {
    std::int64_t device_id = 0;
    bool answered = false;  // a sample was taken; otherwise `reason` says why not
    MetricValues values;
    std::string reason;
};

class MetricSource {
  public:
    virtual ~MetricSource() = default;
    // One outcome per device, in their order, by `deadline`.
    virtual std::vector<DeviceOutcome> collect(const std::vector<SourceDevice>& devices,
                                               Clock::time_point deadline) = 0;
};

// This host: memory, disk and CPU temperature from the kernel, and the latency to the device's
// address (127.0.0.1 when it has none). Voltage and the room stay empty.
class HostMetricSource : public MetricSource {
  public:
    explicit HostMetricSource(HostSource host = HostSource(), LatencyProbe probe = LatencyProbe());
    std::vector<DeviceOutcome> collect(const std::vector<SourceDevice>& devices,
                                       Clock::time_point deadline) override;

  private:
    HostSource host_;
    LatencyProbe probe_;
};

// SNMP agents. A device is identified once (its sysObjectID chooses the profile when it is
// "自动"; the profile is resolved on the agent) by one of a few identification threads that
// take devices from one queue in turn; it answers "正在识别设备" until then. A device whose
// identification failed answers that failure every cycle (it counts towards 离线) while it
// waits its turn to be tried again. Each cycle polls every identified device at once, with
// the latency probes running beside the poll.
class SnmpMetricSource : public MetricSource {
  public:
    // At most this many devices are identified at once, however many wait.
    static constexpr std::size_t MOST_IDENTIFYING = 8;

    explicit SnmpMetricSource(const std::vector<MetricProfile>& profiles = builtin_profiles(),
                              LatencyProbe probe = LatencyProbe());
    // Waits for identifications under way (at most their agents' timeouts); those that wait
    // their turn are dropped.
    ~SnmpMetricSource() override;

    std::vector<DeviceOutcome> collect(const std::vector<SourceDevice>& devices,
                                       Clock::time_point deadline) override;

    // The profile a device was identified with, or nothing (tests, the connection test).
    std::optional<ResolvedProfile> resolved(std::int64_t device_id) const;

    // The identification threads started so far (tests).
    std::size_t identification_threads() const;

  private:
    struct Identification;  // one device's identification under way or done

    // The device's resolved profile, or the reason there is none yet (queueing one).
    const ResolvedProfile* _identified(const SourceDevice& device, std::string& reason);
    void _queue(std::shared_ptr<Identification> identification);
    void _identify_queued();  // an identification thread's loop

    const std::vector<MetricProfile>& profiles_;
    LatencyProbe probe_;
    snmp::SnmpPoller poller_;
    std::map<std::int64_t, std::shared_ptr<Identification>> identifications_;

    mutable std::mutex queue_mutex_;  // the queue, the threads, and every Identification's state
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Identification>> queue_;
    std::size_t idle_ = 0;  // identification threads waiting for the queue
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace nimbrel::sources
