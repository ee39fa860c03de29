// Many agents polled at once, on the calling thread: every device's GET is sent at the start,
// the answers are read as they come (epoll over the sessions' sockets, so there is no limit of
// 1,024 descriptors), retransmissions and timeouts are driven by a queue of due times, and the
// poll ends when every device has its answer or its failure, or at the deadline. A dead agent
// costs its own timeout in parallel with the others, never in series. A device whose timeout
// × (retries + 1) would run past the deadline has each try shortened to its share of the time
// left, so that its retries are still sent within the poll.
//
// Sessions stay open per device between polls. A v3 agent not met before is first asked its
// engine ID by a probe in the same loop (the library's own discovery would block the thread
// for a dead agent); its GET follows the probe's answer. A GET the agent finds too big is
// split in halves.
//
// Threads: poll and forget from one thread at a time (the collection thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/snmp/snmp_client.hpp"

namespace nimbrel::snmp {

class SnmpPoller {
  public:
    struct Request {
        std::int64_t device_id = 0;
        Target target;
        std::vector<std::string> oids;
    };
    struct Answer {
        std::int64_t device_id = 0;
        GetResult result;  // variables in the order of the request's OIDs
    };

    // Raises this process's soft limit of open descriptors to its hard limit (one socket per
    // device).
    SnmpPoller();
    // Closes every session.
    ~SnmpPoller();
    SnmpPoller(const SnmpPoller&) = delete;
    SnmpPoller& operator=(const SnmpPoller&) = delete;

    // One GET per request, all at once; returns one answer per request, in their order.
    // Requests without an answer at `deadline` fail as "超时".
    std::vector<Answer> poll(const std::vector<Request>& requests,
                             std::chrono::steady_clock::time_point deadline);

    // Closes the device's session (its settings changed, or it is gone).
    void forget(std::int64_t device_id);

    struct Entry;  // one device's session and what it waits for

  private:
    // The device's session for `target` (or its agent's probe session), opened when there is
    // none yet; null with `failure` set when it cannot open. Holds the library lock.
    Entry* _session_for(const Request& request, GetResult& failure);

    std::map<std::int64_t, std::unique_ptr<Entry>> entries_;
    // Every entry's socket, registered once when it opens; -1 while it cannot be made (each
    // poll then tries again, and fails its requests at once when it still cannot).
    int epoll_ = -1;
};

}  // namespace nimbrel::snmp
