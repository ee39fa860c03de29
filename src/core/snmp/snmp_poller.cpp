#include "core/snmp/snmp_poller.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/snmp/snmp_session.hpp"

namespace nimbrel::snmp {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {

// What a poll keeps per request while it runs.
struct AnswerState {
    std::vector<Variable> variables;  // one slot per OID asked
    std::optional<GetResult> failure;
    int parts_outstanding = 0;  // GETs sent and neither answered nor timed out
};

// A GET to send (again): OIDs [begin, end) of request `request`; or the engine-ID probe that
// must come first (a v3 agent not met before).
struct Part {
    SnmpPoller::Entry* entry;
    std::size_t request;
    std::size_t begin;
    std::size_t end;
    bool probe = false;
};

// The poll under way, reached from net-snmp's callback through the entry.
struct Cycle {
    const std::vector<SnmpPoller::Request>* requests = nullptr;
    std::vector<AnswerState> answers;
    std::vector<Part> resend;      // halves of GETs that were too big
    std::vector<Part> discovered;  // probes answered: the real session can open now
    int parts_outstanding = 0;     // of all answers: the poll is over at 0
    // Each OID's text parsed once a poll (most devices ask for the same ones); empty: no OID.
    std::unordered_map<std::string_view, std::vector<oid>> names;
};

}  // namespace

struct SnmpPoller::Entry {
    Target target;
    std::map<int, Part> outstanding;  // by request id; a poll's leftovers are dropped at its end
    Cycle* cycle = nullptr;           // the poll under way, or null
    int fd = -1;
    bool probing = false;  // `session` is the engine-ID probe's, not yet the device's
    // This poll's wait for each try: the target's timeout, or less when all its tries would
    // not fit before the poll's deadline.
    Clock::duration period{};
    // Last, so that it closes first: closing may still call back into this entry.
    SessionPtr session;
};

namespace {

std::unique_ptr<SnmpPoller::Entry> make_entry(const Target& target, SessionPtr session,
                                              bool probing) {
    auto entry = std::make_unique<SnmpPoller::Entry>();
    entry->target = target;
    entry->session = std::move(session);
    entry->fd = socket_of(entry->session.get());
    entry->probing = probing;
    return entry;
}

// net-snmp's callback for every answer and every final timeout of our GETs.
int on_response(int operation, netsnmp_session*, int request_id, netsnmp_pdu* pdu,
                void* magic) {
    // A retransmission is announced too: the GET still waits for its answer.
    if (operation == NETSNMP_CALLBACK_OP_RESEND) return 1;
    auto* entry = static_cast<SnmpPoller::Entry*>(magic);
    // A report comes once as a security error, then again as a message received.
    bool report = (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE ||
                   operation == NETSNMP_CALLBACK_OP_SEC_ERROR) &&
                  pdu != nullptr && pdu->command == SNMP_MSG_REPORT;
    if (report && entry->cycle != nullptr && entry->probing) {
        // The probe's expected answer: a report carrying the agent's engine ID.
        auto found = entry->outstanding.find(request_id);
        if (found == entry->outstanding.end()) return 1;
        Part part = found->second;
        entry->outstanding.erase(found);
        AnswerState& answer = entry->cycle->answers[part.request];
        --answer.parts_outstanding;
        --entry->cycle->parts_outstanding;
        if (take_engine_id(entry->target, *pdu)) {
            entry->cycle->discovered.push_back(part);
        } else if (!answer.failure) {
            answer.failure = failed(Failure::other, "代理未给出引擎 ID");
        }
        return 1;
    }
    if (report && entry->cycle != nullptr) {
        // A v3 agent's refusal (wrong digest, unknown user ...). It may not carry the request
        // id of the GET it refuses, but every GET of the session is this device's.
        GetResult refusal = report_failure(entry->target, *pdu);
        for (const auto& [id, part] : entry->outstanding) {
            AnswerState& answer = entry->cycle->answers[part.request];
            --answer.parts_outstanding;
            --entry->cycle->parts_outstanding;
            if (!answer.failure) answer.failure = refusal;
        }
        entry->outstanding.clear();
        return 1;
    }
    auto found = entry->outstanding.find(request_id);
    if (found == entry->outstanding.end() || entry->cycle == nullptr) return 1;  // a past poll's
    Part part = found->second;
    entry->outstanding.erase(found);
    Cycle& cycle = *entry->cycle;
    AnswerState& answer = cycle.answers[part.request];
    --answer.parts_outstanding;
    --cycle.parts_outstanding;
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) {
        if (!answer.failure) answer.failure = timeout_failure(entry->target);
        return 1;
    }
    if (pdu->errstat == SNMP_ERR_TOOBIG && part.end - part.begin > 1) {
        std::size_t middle = part.begin + (part.end - part.begin) / 2;
        cycle.resend.push_back({entry, part.request, part.begin, middle});
        cycle.resend.push_back({entry, part.request, middle, part.end});
        return 1;
    }
    if (auto failure = response_failure(*pdu)) {
        if (!answer.failure) answer.failure = std::move(*failure);
        return 1;
    }
    // A GET answers in the order asked.
    const std::vector<std::string>& oids = (*cycle.requests)[part.request].oids;
    std::size_t slot = part.begin;
    for (netsnmp_variable_list* v = pdu->variables; v != nullptr && slot < part.end;
         v = v->next_variable, ++slot) {
        answer.variables[slot] = read_value(*v, oids[slot]);
    }
    return 1;
}

// When net-snmp should next look at a GET: a retransmission or the final timeout. A little
// late rather than early, so that the library finds the time has come.
struct Due {
    Clock::time_point when;
    SnmpPoller::Entry* entry;
    int request_id;
    bool operator>(const Due& other) const { return when > other.when; }
};
using DueQueue = std::priority_queue<Due, std::vector<Due>, std::greater<>>;

Clock::duration period_of(const SnmpPoller::Entry& entry) {
    return entry.period + std::chrono::milliseconds(2);
}

// A timeout × tries longer than the time to the deadline would leave the later tries, and a
// slow agent's answer, after the poll's end: every try then gets its share of that time.
Clock::duration period_within(const Target& target, Clock::duration budget) {
    Clock::duration asked = std::chrono::milliseconds(target.timeout_ms);
    Clock::duration share = budget / (target.retries + 1);
    return std::max<Clock::duration>(std::min(asked, share), std::chrono::milliseconds(1));
}

// Sends OIDs [begin, end) of the part's request, or the probe; false (the answer failed) when
// it cannot.
bool send(const Part& part, Cycle& cycle, DueQueue& due) {
    const std::vector<std::string>& oids = (*cycle.requests)[part.request].oids;
    AnswerState& answer = cycle.answers[part.request];
    PduPtr pdu;
    if (part.probe) {
        pdu = make_probe_pdu();
    } else {
        pdu.reset(snmp_pdu_create(SNMP_MSG_GET));
        for (std::size_t i = part.begin; i < part.end; ++i) {
            auto [name, parsed] = cycle.names.try_emplace(oids[i]);
            if (parsed) {
                oid parts[MAX_OID_LEN];
                std::size_t length = MAX_OID_LEN;
                if (read_objid(oids[i].c_str(), parts, &length) != 0) {
                    name->second.assign(parts, parts + length);
                }
            }
            if (name->second.empty()) {
                answer.failure = failed(Failure::other, "OID 无效: " + oids[i]);
                return false;
            }
            snmp_add_null_var(pdu.get(), name->second.data(), name->second.size());
        }
    }
    int request_id = static_cast<int>(pdu->reqid);
    use_own_user(part.entry->session.get());
    // The library takes a request's timeout from its session when it is sent.
    snmp_sess_session(part.entry->session.get())->timeout = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(part.entry->period).count());
    // The library owns the PDU once it is sent.
    if (snmp_sess_async_send(part.entry->session.get(), pdu.get(), on_response, part.entry) == 0) {
        answer.failure = library_failure(session_errno(part.entry->session.get()));
        return false;
    }
    pdu.release();
    part.entry->outstanding[request_id] = part;
    ++answer.parts_outstanding;
    ++cycle.parts_outstanding;
    due.push({Clock::now() + period_of(*part.entry), part.entry, request_id});
    return true;
}

// Without a way to wait for its socket an answer could never be read: the request would only
// wait for its deadline.
GetResult wait_failure(int error) {
    return failed(Failure::other, fmt::format("无法等待应答: {}", std::strerror(error)));
}

// Readiness of the entry's socket is reported with the entry; the failure when it cannot be.
std::optional<GetResult> watch(int epoll, SnmpPoller::Entry& entry) {
    if (entry.fd < 0) return std::nullopt;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &entry;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, entry.fd, &event) != 0) return wait_failure(errno);
    return std::nullopt;
}

// The probe named the engine: the device's own session replaces the probe's, and its GET
// leaves at once.
void open_discovered(const Part& part, int epoll, Cycle& cycle, DueQueue& due) {
    SnmpPoller::Entry& entry = *part.entry;
    Opened opened = open_session(entry.target);
    if (opened.failure) {
        cycle.answers[part.request].failure = std::move(opened.failure);
        return;
    }
    epoll_ctl(epoll, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.session = std::move(opened.session);  // the probe's closes
    entry.fd = socket_of(entry.session.get());
    entry.probing = false;
    if (auto unwatched = watch(epoll, entry)) {
        cycle.answers[part.request].failure = std::move(*unwatched);
        return;
    }
    send({&entry, part.request, 0, (*cycle.requests)[part.request].oids.size()}, cycle, due);
}

bool settled(const AnswerState& answer) {
    return answer.parts_outstanding == 0;
}

}  // namespace

SnmpPoller::SnmpPoller() {
    initialize();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

SnmpPoller::~SnmpPoller() {
    {
        std::lock_guard lock(library_mutex());  // closing sessions calls into the library
        entries_.clear();
    }
    if (epoll_ >= 0) ::close(epoll_);
}

void SnmpPoller::forget(std::int64_t device_id) {
    std::lock_guard lock(library_mutex());
    entries_.erase(device_id);
}

SnmpPoller::Entry* SnmpPoller::_session_for(const Request& request, GetResult& failure) {
    auto known = entries_.find(request.device_id);
    if (known != entries_.end()) {
        const Entry& entry = *known->second;
        // A probe is no longer needed once the engine is known; a session is no longer of use
        // once the agent has forgotten the engine ID it was opened with.
        bool usable =
            entry.target == request.target && entry.probing == needs_engine_id(request.target);
        if (usable) return known->second.get();
        entries_.erase(known);
    }
    if (auto refused = address_failure(request.target)) {
        failure = std::move(*refused);
        return nullptr;
    }
    // No packet leaves while a session opens: a v3 agent not met before gets a probe session,
    // and its device's session opens once the probe's answer names the engine.
    bool probing = needs_engine_id(request.target);
    SessionPtr session;
    if (probing) {
        session = open_probe_session(request.target);
        if (!session) {
            failure = failed(Failure::other, "无法建立会话");
            return nullptr;
        }
    } else {
        Opened opened = open_session(request.target);
        if (opened.failure) {
            failure = *opened.failure;
            return nullptr;
        }
        session = std::move(opened.session);
    }
    auto& slot = entries_[request.device_id];
    slot = make_entry(request.target, std::move(session), probing);
    if (auto unwatched = watch(epoll_, *slot)) {
        failure = std::move(*unwatched);
        entries_.erase(request.device_id);  // opened again at the next poll
        return nullptr;
    }
    return slot.get();
}

std::vector<SnmpPoller::Answer> SnmpPoller::poll(const std::vector<Request>& requests,
                                                 Clock::time_point deadline) {
    Cycle cycle;
    cycle.requests = &requests;
    cycle.answers.resize(requests.size());
    DueQueue due;

    std::vector<Entry*> used(requests.size(), nullptr);
    int highest_fd = 0;
    std::unique_lock library(library_mutex());
    // Made again when it could not be before (descriptors or memory may have come free since).
    if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        GetResult failure = wait_failure(errno);
        std::vector<Answer> answers;
        for (const Request& request : requests) answers.push_back({request.device_id, failure});
        return answers;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        GetResult failure;
        Entry* entry = _session_for(requests[i], failure);
        if (entry == nullptr) {
            cycle.answers[i].failure = std::move(failure);
            continue;
        }
        used[i] = entry;
        entry->cycle = &cycle;
        entry->period = period_within(requests[i].target, deadline - Clock::now());
        highest_fd = std::max(highest_fd, entry->fd);
        cycle.answers[i].variables.resize(requests[i].oids.size());
        send({entry, i, 0, requests[i].oids.size(), entry->probing}, cycle, due);
    }

    std::vector<epoll_event> events(64);
    // One descriptor set for every read, its bit set for the session being read.
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, highest_fd + 1);
    while (cycle.parts_outstanding > 0 && Clock::now() < deadline) {
        Clock::time_point wake = deadline;
        if (!due.empty()) wake = std::min(wake, due.top().when);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        library.unlock();  // nobody's library calls wait while this thread waits
        int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::max<long long>(0, wait.count())));
        const int wait_error = errno;
        library.lock();
        if (ready < 0 && wait_error != EINTR) {
            // Every wait would fail the same way: what is unanswered fails now.
            for (AnswerState& answer : cycle.answers) {
                if (!settled(answer) && !answer.failure) answer.failure = wait_failure(wait_error);
            }
            break;
        }
        for (int k = 0; k < ready; ++k) {
            auto* entry = static_cast<Entry*>(events[k].data.ptr);
            // A session opened during the poll (after a probe) may have a higher descriptor.
            if (entry->fd >= static_cast<int>(fds.lfs_setsize)) {
                netsnmp_large_fd_set_resize(&fds, entry->fd + 1);
            }
            NETSNMP_LARGE_FD_SET(entry->fd, &fds);
            use_own_user(entry->session.get());
            snmp_sess_read2(entry->session.get(), &fds);
            NETSNMP_LARGE_FD_CLR(entry->fd, &fds);
        }
        Clock::time_point now = Clock::now();
        while (!due.empty() && due.top().when <= now) {
            Due next = due.top();
            due.pop();
            if (!next.entry->outstanding.contains(next.request_id)) continue;
            use_own_user(next.entry->session.get());
            snmp_sess_timeout(next.entry->session.get());  // retransmits, or times out
            if (next.entry->outstanding.contains(next.request_id)) {
                due.push({now + period_of(*next.entry), next.entry, next.request_id});
            }
        }
        std::vector<Part> resend = std::move(cycle.resend);
        cycle.resend.clear();
        for (const Part& part : resend) send(part, cycle, due);
        std::vector<Part> discovered = std::move(cycle.discovered);
        cycle.discovered.clear();
        for (const Part& part : discovered) open_discovered(part, epoll_, cycle, due);
    }
    netsnmp_large_fd_set_cleanup(&fds);

    std::vector<Answer> answers;
    answers.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        AnswerState& state = cycle.answers[i];
        Answer answer{requests[i].device_id, {}};
        if (state.failure) {
            answer.result = std::move(*state.failure);
        } else if (!settled(state)) {
            answer.result = timeout_failure(requests[i].target);
        } else {
            answer.result.variables = std::move(state.variables);
        }
        // A v3 agent that went silent may come back as a new engine (replaced, or its engine
        // ID reset), which drops requests for the old one: it is asked again next time.
        if (answer.result.failure == Failure::timeout && used[i] != nullptr &&
            !used[i]->probing && requests[i].target.credential.version == Version::v3) {
            forget_engine_id(requests[i].target);
        }
        answers.push_back(std::move(answer));
    }
    // What is still outstanding belongs to this poll only: its answers are dropped.
    for (Entry* entry : used) {
        if (entry == nullptr) continue;
        entry->outstanding.clear();
        entry->cycle = nullptr;
    }
    library.unlock();
    return answers;
}

}  // namespace nimbrel::snmp
