// Many agents polled at once, on the calling thread: every device's GET is sent at the start,
// the answers are read as they come (epoll over the sessions' sockets, so there is no limit of
// 1,024 descriptors), retransmissions and timeouts are driven by a queue of due times, and the
// poll ends when every device has its answer or its failure, or at the deadline. A dead agent
// costs its own timeout in parallel with the others, never in series.
//
// Sessions stay open per device between polls. A v3 session finds the agent's engine ID while
// it opens, which blocks for a dead agent: it is opened on a thread of its own, and its device
// answers "正在建立会话" until it is open. A GET the agent finds too big is split in halves.
//
// Threads: poll and forget from one thread at a time (the collection thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sources/snmp_client.hpp"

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
    // Closes every session; waits for sessions still opening (at most their timeout).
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
    // The device's open session for `target`, opening it (v2c) or starting to (v3); null
    // with `failure` set when there is none to use now.
    Entry* _session_for(const Request& request, GetResult& failure);

    std::map<std::int64_t, std::unique_ptr<Entry>> entries_;

    // Sessions opened on threads of their own, handed over at the next poll.
    struct Opening {
        Target target;
        std::thread thread;
        bool done = false;                         // guarded by opened_mutex_
        std::unique_ptr<Entry> opened;             // guarded by opened_mutex_
        std::optional<GetResult> failure;          // guarded by opened_mutex_
    };
    std::mutex opened_mutex_;
    std::map<std::int64_t, std::unique_ptr<Opening>> opening_;  // the collection thread only
};

}  // namespace nimbrel::snmp
