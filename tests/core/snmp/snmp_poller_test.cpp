// The poller against Debian's snmpd on loopback: many agents in one poll, dead ones costing
// their timeout in parallel, v3 engine discovery inside the poll, a killed or replaced agent.
#include "core/snmp/snmp_poller.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "support/snmp_agent.hpp"

namespace nimbrel::snmp {
namespace {

using namespace std::chrono_literals;
using testing::SnmpAgent;
using testing::SnmpAgentOptions;
using Clock = std::chrono::steady_clock;

const std::string kSysName = ".1.3.6.1.2.1.1.5.0";

SnmpAgentOptions named(const std::string& address, const std::string& name) {
    SnmpAgentOptions options;
    options.address = address;
    options.user = SnmpAgentOptions::User{"nimbrel", "SHA-256", "auth-pass-1", "priv-pass-1"};
    options.values = {{kSysName, "octet_str \"" + name + "\""}};
    return options;
}

SnmpPoller::Request request_to(std::int64_t device, const std::string& ip, std::uint16_t port,
                               int timeout_ms = 400, int retries = 0) {
    SnmpPoller::Request request;
    request.device_id = device;
    request.target.ip = ip;
    request.target.port = port;
    request.target.timeout_ms = timeout_ms;
    request.target.retries = retries;
    request.target.credential.community = "public";
    request.oids = {kSysName};
    return request;
}

std::string name_in(const SnmpPoller::Answer& answer) {
    if (answer.result.failure != Failure::none || answer.result.variables.empty()) {
        return "(" + answer.result.reason + ")";
    }
    return answer.result.variables[0].text;
}

// Five dead agents come first in the list; the live one after them still answers within a
// deadline of under three of their timeouts (1.4 s each with the retry), where one after
// another they would cost 7 s: they were waited for side by side. The room left is for a
// machine under load.
TEST(SnmpPollerTest, DeadAgentsCostTheirTimeoutOnceAndSideBySide) {
    SnmpAgent live(named("127.0.0.2", "活的"));
    ASSERT_TRUE(live.running());
    std::vector<SnmpPoller::Request> requests;
    for (int i = 0; i < 5; ++i) {
        std::string ip = "127.0.1." + std::to_string(10 + i);
        requests.push_back(request_to(i + 1, ip, SnmpAgent::free_udp_port(ip), 700, 1));
    }
    // A v3 agent's engine ID is asked first: a dead one's probe waits beside the others too.
    requests[0].target.credential = {Version::v3, "", "nimbrel", AuthProtocol::sha, "auth-pass-1",
                                     PrivProtocol::none, ""};
    requests.push_back(request_to(9, live.address(), live.port(), 700, 1));
    SnmpPoller poller;
    for (int round = 0; round < 2; ++round) {
        auto answers = poller.poll(requests, Clock::now() + 4000ms);
        ASSERT_EQ(answers.size(), 6u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(answers[i].device_id, i + 1);
            EXPECT_EQ(answers[i].result.failure, Failure::timeout);
            EXPECT_EQ(answers[i].result.reason, i == 0 ? "超时" : "团体名错误或设备无应答");
        }
        EXPECT_EQ(name_in(answers[5]), "活的");
    }
}

// A UDP relay on `address` in front of an agent that loses the first datagram it is sent:
// a GET through it is answered only when it is sent again.
class LossyRelay {
  public:
    LossyRelay(const std::string& address, const std::string& agent_address,
               std::uint16_t agent_port) {
        front_ = bound_socket(address);
        back_ = bound_socket(address);
        sockaddr_in agent = endpoint(agent_address, agent_port);
        ::connect(back_, reinterpret_cast<sockaddr*>(&agent), sizeof(agent));
        thread_ = std::thread([this] { relay(); });
    }
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }

    std::uint16_t port() const {
        sockaddr_in bound{};
        socklen_t size = sizeof(bound);
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&bound), &size);
        return ntohs(bound.sin_port);
    }

  private:
    static sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        return where;
    }
    static int bound_socket(const std::string& address) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in where = endpoint(address, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
        return fd;
    }

    void relay() {
        bool lost_one = false;
        sockaddr_in client{};
        char buffer[65536];
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                socklen_t size = sizeof(client);
                ssize_t n = ::recvfrom(front_, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&client), &size);
                if (n > 0 && lost_one) ::send(back_, buffer, static_cast<std::size_t>(n), 0);
                lost_one = true;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                ssize_t n = ::recv(back_, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    ::sendto(front_, buffer, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), sizeof(client));
                }
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device's retries are sent, and waited for, within the poll: with one retry a lost packet
// costs a timeout, not the sample; without, it costs the sample. A timeout whose tries would
// not all fit before the poll's deadline is shortened so that they do.
TEST(SnmpPollerTest, AGetWhoseFirstPacketIsLostIsAnsweredByItsRetry) {
    SnmpAgent agent(named("127.0.0.2", "重发"));
    ASSERT_TRUE(agent.running());
    struct Case {
        int timeout_ms;
        int retries;
        std::string expected;
    };
    for (const Case& c : {Case{300, 1, "重发"}, Case{300, 0, "(团体名错误或设备无应答)"},
                          Case{5000, 1, "重发"}}) {
        LossyRelay relay("127.0.0.4", agent.address(), agent.port());
        SnmpPoller poller;
        auto answers = poller.poll(
            {request_to(1, "127.0.0.4", relay.port(), c.timeout_ms, c.retries)},
            Clock::now() + 3s);
        EXPECT_EQ(name_in(answers.at(0)), c.expected)
            << "timeout " << c.timeout_ms << ", retries " << c.retries;
    }
}

SnmpPoller::Request v3_request(std::int64_t device, const SnmpAgent& agent,
                               const std::string& auth_passphrase) {
    SnmpPoller::Request request = request_to(device, agent.address(), agent.port());
    request.target.credential = {Version::v3, "", "nimbrel", AuthProtocol::sha256,
                                 auth_passphrase, PrivProtocol::aes, "priv-pass-1"};
    return request;
}

// A v3 agent met for the first time is asked its engine ID and then its values, in one poll.
TEST(SnmpPollerTest, AV3AgentAnswersInItsFirstPollAndACorrectedPassphraseWorks) {
    SnmpAgent agent(named("127.0.0.2", "三号"));
    ASSERT_TRUE(agent.running());
    SnmpPoller::Request v2c = request_to(1, agent.address(), agent.port());
    SnmpPoller::Request v3 = v3_request(2, agent, "wrong-pass-1");

    SnmpPoller poller;
    auto first = poller.poll({v2c, v3}, Clock::now() + 2s);
    EXPECT_EQ(name_in(first[0]), "三号");
    EXPECT_EQ(first[1].result.failure, Failure::auth) << first[1].result.reason;
    EXPECT_EQ(first[1].result.reason, "认证失败");

    v3.target.credential.auth_passphrase = "auth-pass-1";  // the operator corrects it
    EXPECT_EQ(name_in(poller.poll({v3}, Clock::now() + 2s).at(0)), "三号");
}

// A blocking request to a polled v3 agent (a connection test, a discovery) shares the
// library's user for that engine and name with the poller's session: closing it leaves the
// poller's user in place, and its own passphrases are the ones it is checked with.
TEST(SnmpPollerTest, ARequestBesideThePollToTheSameV3AgentLeavesThePollWorking) {
    SnmpAgent agent(named("127.0.0.2", "共用"));
    ASSERT_TRUE(agent.running());
    struct Case {
        std::string request_passphrase;
        Failure request_outcome;
    };
    for (const Case& c : {Case{"auth-pass-1", Failure::none}, Case{"wrong-pass-1", Failure::auth}}) {
        SnmpPoller poller;
        SnmpPoller::Request v3 = v3_request(1, agent, "auth-pass-1");
        ASSERT_EQ(name_in(poller.poll({v3}, Clock::now() + 2s).at(0)), "共用");

        Target beside = v3_request(1, agent, c.request_passphrase).target;
        EXPECT_EQ(get(beside, {kSysName}).failure, c.request_outcome) << c.request_passphrase;
        for (int poll = 0; poll < 2; ++poll) {
            EXPECT_EQ(name_in(poller.poll({v3}, Clock::now() + 2s).at(0)), "共用")
                << c.request_passphrase << ", poll " << poll;
        }
    }
}

// An agent replaced by a new one (a new engine ID) at the same address is asked again.
TEST(SnmpPollerTest, AReplacedV3AgentIsDiscoveredAgain) {
    std::uint16_t port = SnmpAgent::free_udp_port("127.0.0.2");
    SnmpAgentOptions options = named("127.0.0.2", "旧");
    options.port = port;
    auto agent = std::make_unique<SnmpAgent>(options);
    ASSERT_TRUE(agent->running());
    SnmpPoller poller;
    SnmpPoller::Request v3 = v3_request(1, *agent, "auth-pass-1");
    EXPECT_EQ(name_in(poller.poll({v3}, Clock::now() + 2s).at(0)), "旧");

    agent.reset();
    options.values = named("127.0.0.2", "新").values;
    agent = std::make_unique<SnmpAgent>(options);
    ASSERT_TRUE(agent->running());
    std::string name;
    for (int poll = 0; poll < 3 && name != "新"; ++poll) {
        name = name_in(poller.poll({v3}, Clock::now() + 2s).at(0));
    }
    EXPECT_EQ(name, "新");
}

// A request that waits for a dead agent (a connection test, an identification) does not hold
// up the poll of a live one.
TEST(SnmpPollerTest, AWaitForADeadV3AgentElsewhereDoesNotHoldUpThePoll) {
    SnmpAgent live(named("127.0.0.2", "活的"));
    ASSERT_TRUE(live.running());
    Target dead = v3_request(1, live, "auth-pass-1").target;
    dead.ip = "127.0.1.20";
    dead.port = SnmpAgent::free_udp_port(dead.ip);
    dead.timeout_ms = 4000;
    std::atomic<bool> waited{false};
    std::thread waiting([&] {
        EXPECT_EQ(get(dead, {kSysName}).failure, Failure::timeout);
        waited = true;
    });
    std::this_thread::sleep_for(200ms);  // the request is waiting for its answer now
    SnmpPoller poller;
    auto answers =
        poller.poll({request_to(2, live.address(), live.port(), 1500)}, Clock::now() + 2s);
    EXPECT_EQ(name_in(answers.at(0)), "活的");
    EXPECT_FALSE(waited.load());  // answered while the other request still waited
    waiting.join();
}

// A host name where the address belongs (a restored file) is refused with the reason, by the
// poll and by a blocking request alike, and never resolved: the library would resolve it
// holding the lock every other request needs.
TEST(SnmpPollerTest, AHostNameAsAddressIsRefusedNotResolved) {
    SnmpAgent agent(named("127.0.0.1", "本地"));
    ASSERT_TRUE(agent.running());
    SnmpPoller poller;
    for (const std::string ip : {"localhost", "127.0.0.1"}) {
        SnmpPoller::Request request = request_to(1, ip, agent.port());
        auto answers = poller.poll({request}, Clock::now() + 2s);
        GetResult blocking = get(request.target, {kSysName});
        if (ip == "127.0.0.1") {
            EXPECT_EQ(name_in(answers.at(0)), "本地");
            EXPECT_EQ(blocking.failure, Failure::none) << blocking.reason;
            continue;
        }
        const std::string reason = "IP地址无效: localhost（须为 IPv4 地址，主机名不解析）";
        EXPECT_EQ(answers.at(0).result.failure, Failure::other);
        EXPECT_EQ(answers.at(0).result.reason, reason);
        EXPECT_EQ(blocking.failure, Failure::other);
        EXPECT_EQ(blocking.reason, reason);
    }
}

TEST(SnmpPollerTest, AnAgentKilledBetweenPollsTimesOutAndTheOthersGoOn) {
    SnmpAgent first(named("127.0.0.2", "一"));
    SnmpAgent second(named("127.0.0.3", "二"));
    ASSERT_TRUE(first.running() && second.running());
    std::vector<SnmpPoller::Request> requests{request_to(1, first.address(), first.port()),
                                              request_to(2, second.address(), second.port())};
    SnmpPoller poller;
    auto before = poller.poll(requests, Clock::now() + 2s);
    EXPECT_EQ(name_in(before[0]), "一");
    EXPECT_EQ(name_in(before[1]), "二");
    first.kill();
    auto after = poller.poll(requests, Clock::now() + 2s);
    EXPECT_EQ(after[0].result.failure, Failure::timeout);
    EXPECT_EQ(name_in(after[1]), "二");
}

// The lowest descriptor number free now: with it as the limit, no descriptor can be opened.
int lowest_free_descriptor() {
    int probe = ::dup(0);
    ::close(probe);
    return probe;
}

// A poller made while no descriptor was free (its wait over the sockets could not be made then)
// makes that wait at its poll and reads the answer, instead of waiting blind to the deadline.
TEST(SnmpPollerTest, APollerMadeWithoutAFreeDescriptorStillReadsItsAnswers) {
    SnmpAgent agent(named("127.0.0.2", "活的"));
    ASSERT_TRUE(agent.running());
    initialize();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::optional<SnmpPoller> poller;
    poller.emplace();  // raises the limit again
    setrlimit(RLIMIT_NOFILE, &saved);
    auto answers = poller->poll({request_to(1, agent.address(), agent.port(), 400, 1)},
                                Clock::now() + 3s);
    EXPECT_EQ(name_in(answers.at(0)), "活的");
}

// When the wait over the sockets cannot be made at the poll either, every request fails at once
// with the reason, and no session is opened. In a child process: its descriptor limit is
// lowered for good.
TEST(SnmpPollerTest, APollThatCannotWaitFailsItsRequestsWithTheReason) {
#ifdef NIMBREL_UBSAN
    // UBSan's vptr check reads memory through a pipe it opens: in a process with no free
    // descriptor it reports every virtual call as one on an invalid object.
    GTEST_SKIP() << "UBSan needs free descriptors";
#endif
    initialize();
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        rlimit none{};
        none.rlim_cur = none.rlim_max = static_cast<rlim_t>(lowest_free_descriptor());
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
        std::string outcome;
        {
            SnmpPoller poller;
            auto answers =
                poller.poll({request_to(7, "127.0.0.1", 161), request_to(8, "127.0.0.2", 161)},
                            Clock::now() + 2s);
            for (const SnmpPoller::Answer& answer : answers) {
                outcome += std::to_string(answer.device_id) + " " +
                           (answer.result.failure == Failure::other ? "other" : "not other") +
                           " " + answer.result.reason + "\n";
            }
        }
        bool written = ::write(channel[1], outcome.data(), outcome.size()) ==
                       static_cast<ssize_t>(outcome.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(channel[1]);
    std::string outcome;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, got);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string reason = "SNMP 错误: 无法等待应答: " + std::string(std::strerror(EMFILE));
    EXPECT_EQ(outcome, "7 other " + reason + "\n8 other " + reason + "\n");
}

}  // namespace
}  // namespace nimbrel::snmp
