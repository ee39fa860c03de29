/*
 * Gathers one cycle's samples from this host or from SNMP agents. For the host, one reading is
 * shared by the devices and each gets its own latency. For SNMP, collect asks _identified for a
 * device's resolved profile; a device without one goes through _queue to the threads running
 * _identify_queued, and meanwhile its outcome carries a reason instead of values. Devices with a
 * profile are polled together while the latency probes run. The queue and the state inside an
 * Identification are shared between threads under queue_mutex_; identifications_ itself is used
 * without that lock.
 */
#include "core/sources/metric_source.hpp"

#include <future>
#include <mutex>

namespace nimbrel::sources {
namespace {

// Resolved at compile time, since both sources write this column for an answered device.
constexpr std::size_t kLatency = metric_index("network_latency");
const std::string kSysObjectId = ".1.3.6.1.2.1.1.2.0";

std::string address_of(const SourceDevice& device) {
    return device.ip_address.empty() ? "127.0.0.1" : device.ip_address;
}

// At least 1 ms, even when the deadline has passed: 300 ms too late gives max(-300, 1) = 1, so a
// wait built on it is never zero or negative.
std::chrono::milliseconds until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

// ---- HostMetricSource ---------------------------------------------------------------------

HostMetricSource::HostMetricSource(HostSource host, LatencyProbe probe)
    : host_(std::move(host)), probe_(probe) {}

// Addresses are pushed one per device, repeats included, so that latencies[i] belongs to
// devices[i]. The host is read once, after the probes, and its three values are copied to every
// device.
std::vector<DeviceOutcome> HostMetricSource::collect(const std::vector<SourceDevice>& devices,
                                                     Clock::time_point deadline) {
    std::vector<std::string> addresses;
    for (const SourceDevice& device : devices) addresses.push_back(address_of(device));
    std::vector<LatencyResult> latencies = probe_.measure_many(addresses, until(deadline));
    HostReading reading = host_.read();
    std::vector<DeviceOutcome> outcomes;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The host counts as answered even when a reading or the latency is empty; columns not set
        // here stay empty.
        DeviceOutcome outcome{devices[i].id, true, {}, {}};
        outcome.values[metric_index("cpu_temp")] = reading.cpu_temp;
        outcome.values[metric_index("memory_usage")] = reading.memory_usage;
        outcome.values[metric_index("disk_usage")] = reading.disk_usage;
        outcome.values[kLatency] = latencies[i].milliseconds;
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

// ---- SnmpMetricSource ---------------------------------------------------------------------

struct SnmpMetricSource::Identification {
    // Filled before the identification is queued and not changed afterwards, which is why a worker
    // may read it without the lock.
    SourceDevice device;  // the settings it was started with
    // Guarded by queue_mutex_:
    bool done = false;
    bool superseded = false;  // the device's settings changed or it is gone: not worth doing
    std::optional<ResolvedProfile> resolved;  // written once, when done; then read freely
    std::string failure;
    std::string last_failure;  // the previous attempt's, answered while this one waits
};

SnmpMetricSource::SnmpMetricSource(const std::vector<MetricProfile>& profiles, LatencyProbe probe)
    : profiles_(profiles), probe_(probe) {}

// Clearing the queue drops the devices still waiting, and the flag ends each worker at its next
// wait. The lock must be released before the joins, because a worker needs it to store its result
// and to see the flag.
SnmpMetricSource::~SnmpMetricSource() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        queue_.clear();
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

// Returns a copy, made under the lock because a worker may be storing the result at that moment.
// Unknown devices and devices not yet identified both give nothing.
std::optional<ResolvedProfile> SnmpMetricSource::resolved(std::int64_t device_id) const {
    auto found = identifications_.find(device_id);
    if (found == identifications_.end()) return std::nullopt;
    std::lock_guard lock(queue_mutex_);
    return found->second->resolved;
}

std::size_t SnmpMetricSource::identification_threads() const {
    std::lock_guard lock(queue_mutex_);
    return threads_.size();
}

// A thread started here blocks on the mutex until this scope ends, then finds the queue filled
// without needing the notification. Threads are kept until the destructor, so their number only
// grows, up to the bound.
void SnmpMetricSource::_queue(std::shared_ptr<Identification> identification) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(identification));
        // A thread more only when none is free, up to the bound.
        if (idle_ == 0 && threads_.size() < MOST_IDENTIFYING) {
            threads_.emplace_back([this] { _identify_queued(); });
        }
    }
    queued_.notify_one();
}

void SnmpMetricSource::_identify_queued() {
    std::unique_lock lock(queue_mutex_);
    while (true) {
        // Counted under the lock, so that _queue sees whether some thread is waiting before it
        // starts another one.
        ++idle_;
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        std::shared_ptr<Identification> identification = std::move(queue_.front());
        queue_.pop_front();
        // The lock is still held here, as the top of the loop expects; the device is dropped
        // without a request to its agent.
        if (identification->superseded) continue;
        // The requests below can take as long as the agent's timeouts. Holding the lock through
        // them would stall the collecting thread and the other workers.
        lock.unlock();

        const SourceDevice& d = identification->device;
        auto get = [&](const std::vector<std::string>& oids) { return snmp::get(d.target, oids); };
        // An agent that mishandles GETBULK is walked one GETNEXT at a time from then on.
        bool bulk = true;
        auto walk = [&](const std::string& root) {
            if (bulk) {
                snmp::GetResult result = snmp::walk(d.target, root, true);
                // Refused credentials would be refused again without GETBULK, so that result is
                // returned at once. Any other failure, a timeout included, repeats the same root
                // with GETNEXT and keeps to it for the rest of this identification.
                bool refused = result.failure == snmp::Failure::auth ||
                               result.failure == snmp::Failure::unknown_user;
                if (result.failure == snmp::Failure::none || refused) return result;
                bulk = false;
            }
            return snmp::walk(d.target, root, false);
        };
        std::optional<ResolvedProfile> resolved;
        std::string failure;
        const MetricProfile* profile = nullptr;
        if (d.profile == "自动") {
            snmp::GetResult object_id = get({kSysObjectId});
            if (object_id.failure != snmp::Failure::none) {
                failure = object_id.reason;
            } else {
                // An agent that answers without a variable is matched by an empty text instead of
                // failing.
                std::string text = object_id.variables.empty() ? "" : object_id.variables[0].text;
                profile = &profile_for_object_id(profiles_, text);
            }
        } else {
            for (const MetricProfile& p : profiles_) {
                if (p.name == d.profile) profile = &p;
            }
            if (profile == nullptr) failure = "指标模板不存在: " + d.profile;
        }
        // Without a profile, `failure` already holds the reason and `resolved` stays empty, which
        // _identified reads as a failed attempt.
        if (profile != nullptr) resolved = resolve_profile(*profile, get, walk);

        // The three fields change under one lock, so the collecting thread never sees `done`
        // without its result.
        lock.lock();
        identification->resolved = std::move(resolved);
        identification->failure = std::move(failure);
        identification->done = true;
    }
}

// Four cases: same settings and still running gives the last failure or the waiting text; same
// settings and resolved gives the profile; same settings and failed reports the failure and queues
// a retry; changed or new settings start afresh. The returned pointer is used without the lock,
// which holds because a resolved identification is not queued again.
const ResolvedProfile* SnmpMetricSource::_identified(const SourceDevice& device,
                                                     std::string& reason) {
    auto found = identifications_.find(device.id);
    if (found != identifications_.end()) {
        std::shared_ptr<Identification> known = found->second;
        std::unique_lock lock(queue_mutex_);
        bool same =
            known->device.profile == device.profile && known->device.target == device.target;
        if (same && !known->done) {
            reason = known->last_failure.empty() ? "正在识别设备" : known->last_failure;
            return nullptr;
        }
        if (same && known->resolved) return &*known->resolved;
        if (same) {
            // This cycle's answer is the failure; the device queues to be tried again, and
            // answers the same until then.
            reason = known->failure;
            // `reason` has its copy already, so the text can move on to answer the cycles in which
            // the retry waits.
            known->last_failure = std::move(known->failure);
            known->failure.clear();
            known->done = false;
            // _queue takes the same mutex, which is not recursive: calling it with the lock held
            // would deadlock.
            lock.unlock();
            poller_.forget(device.id);
            _queue(std::move(known));
            return nullptr;
        }
        // A worker that has not started on it will skip it. One already at work finishes into this
        // object, kept alive by its own shared_ptr, and the result reaches nobody.
        known->superseded = true;
        lock.unlock();
        identifications_.erase(found);
        poller_.forget(device.id);
    }
    auto started = std::make_shared<Identification>();
    started->device = device;
    identifications_[device.id] = started;
    _queue(std::move(started));
    reason = "正在识别设备";
    return nullptr;
}

std::vector<DeviceOutcome> SnmpMetricSource::collect(const std::vector<SourceDevice>& devices,
                                                     Clock::time_point deadline) {
    std::vector<DeviceOutcome> outcomes(devices.size());
    std::vector<snmp::SnmpPoller::Request> requests;
    // With devices A, B, C and B unidentified, this holds 0 and 2, so answer 1 goes to outcome 2.
    std::vector<std::size_t> polled;  // index in `devices` of each request
    std::vector<const ResolvedProfile*> profiles(devices.size(), nullptr);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        outcomes[i].device_id = devices[i].id;
        profiles[i] = _identified(devices[i], outcomes[i].reason);
        if (profiles[i] == nullptr) continue;
        requests.push_back({devices[i].id, devices[i].target, profiles[i]->all_oids()});
        polled.push_back(i);
    }
    // The probes wait on sockets of their own beside the poll, and no longer than the poll
    // waits for its slowest device: one host that drops echoes must not hold every cycle
    // until its deadline.
    std::vector<std::string> addresses;
    std::chrono::milliseconds probe_wait{1};
    for (std::size_t i : polled) {
        addresses.push_back(address_of(devices[i]));
        const snmp::Target& target = devices[i].target;
        // The slowest device sets the wait: 2000 ms with 2 retries gives 2000 × 3 = 6000 ms. The
        // cast comes before the product so that it is computed in long long.
        probe_wait = std::max(probe_wait, std::chrono::milliseconds(static_cast<long long>(
                                              target.timeout_ms) * (target.retries + 1)));
    }
    probe_wait = std::min(probe_wait, until(deadline));
    // Runs on a thread of its own with copies of its inputs. Should the poll throw, the future's
    // destructor still waits for the probes, so `this` stays valid for them.
    auto latencies = std::async(std::launch::async, [this, addresses, probe_wait] {
        return probe_.measure_many(addresses, probe_wait);
    });
    std::vector<snmp::SnmpPoller::Answer> answers = poller_.poll(requests, deadline);
    std::vector<LatencyResult> latency = latencies.get();

    for (std::size_t k = 0; k < polled.size(); ++k) {
        DeviceOutcome& outcome = outcomes[polled[k]];
        const snmp::GetResult& result = answers[k].result;
        // A failed poll leaves the values empty, and the latency measured for the device is not
        // used.
        if (result.failure != snmp::Failure::none) {
            outcome.reason = result.reason;
            continue;
        }
        outcome.answered = true;
        for (const ResolvedMetric& metric : profiles[polled[k]]->metrics) {
            std::size_t column = metric_index(metric.metric);
            // A metric name whose index lies outside the array is skipped instead of written past
            // its end.
            if (column < outcome.values.size()) {
                outcome.values[column] = evaluate(metric, result.variables);
            }
        }
        // Set after the profile's metrics, so the probe's latency replaces one that a profile may
        // have given.
        outcome.values[kLatency] = latency[k].milliseconds;
    }
    return outcomes;
}

}  // namespace nimbrel::sources
