/*
 * Checks LatencyProbe's three ways of timing an address, two kinds of ICMP echo and a TCP connect,
 * against loopback addresses only. What the process may open differs between machines, so
 * may_use() tries the socket itself, and the tests that need an ICMP answer pass over a method
 * that is not permitted. LoopbackPort supplies the TCP side with a port that either accepts or
 * refuses. The tests go from one address to a thousand in one call, and end with one that cannot
 * be parsed.
 */
#include "core/sources/latency_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace nimbrel::sources {
namespace {

using namespace std::chrono_literals;

// Whether this process may open the socket a method needs.
bool may_use(int type) {
    int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A TCP port on 127.0.0.1: listening while the object lives, or bound and closed (refused).
class LoopbackPort {
  public:
    explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname() then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (listening) {
            ::listen(fd_, 4);
        } else {
            ::close(fd_);
            // Keeps the destructor from closing the descriptor a second time, when its number may
            // already belong to another socket.
            fd_ = -1;
        }
    }
    ~LoopbackPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(LatencyProbeTest, TheChosenMethodIsOneTheProcessMayUse) {
    LatencyProbe probe;
    // The order of preference is the order of these branches: the unprivileged ICMP socket, then
    // the raw one, then TCP, which needs no permission.
    if (may_use(SOCK_DGRAM)) {
        EXPECT_EQ(probe.method(), LatencyMethod::icmp_unprivileged);
    } else if (may_use(SOCK_RAW)) {
        EXPECT_EQ(probe.method(), LatencyMethod::icmp_raw);
    } else {
        EXPECT_EQ(probe.method(), LatencyMethod::tcp_connect);
    }
    // Only the method is compared, since a TCP connect to the default port depends on what this
    // machine runs.
    LatencyResult result = probe.measure("127.0.0.1", 1000ms);
    EXPECT_EQ(result.method, probe.method());
}

TEST(LatencyProbeTest, IcmpEchoOfLoopbackAnswers) {
    struct Case {
        LatencyMethod method;
        int socket_type;
    };
    for (Case c : {Case{LatencyMethod::icmp_unprivileged, SOCK_DGRAM},
                   Case{LatencyMethod::icmp_raw, SOCK_RAW}}) {
        SCOPED_TRACE(std::string(latency_method_name(c.method)));
        if (!may_use(c.socket_type)) {
            // net.ipv4.ping_group_range leaves this process out, or it lacks CAP_NET_RAW.
            std::printf("[ SKIPPED ] %s: not allowed for this process\n",
                        std::string(latency_method_name(c.method)).c_str());
            // Goes on to the next method; GTEST_SKIP() would return from the whole test and leave
            // the raw socket untried.
            continue;
        }
        for (const char* ip : {"127.0.0.1", "127.0.0.42"}) {
            LatencyResult result = LatencyProbe(c.method).measure(ip, 2000ms);
            ASSERT_TRUE(result.milliseconds.has_value()) << ip << ": " << result.error;
            EXPECT_GE(*result.milliseconds, 0.0);
            EXPECT_LT(*result.milliseconds, 2000.0);
            EXPECT_EQ(result.error, "");
        }
    }
}

TEST(LatencyProbeTest, ATcpConnectCountsAnAcceptedOrRefusedConnectionAsAnAnswer) {
    // Nothing calls accept(): the kernel completes the handshake from the listen backlog. A
    // refusal also proves that the host is up, so both count.
    for (bool listening : {true, false}) {
        LoopbackPort port(listening);
        LatencyResult result =
            LatencyProbe(LatencyMethod::tcp_connect, port.port()).measure("127.0.0.1", 2000ms);
        ASSERT_TRUE(result.milliseconds.has_value()) << listening << ": " << result.error;
        EXPECT_EQ(result.method, LatencyMethod::tcp_connect);
    }
}

// Many addresses in one call, answered side by side, each result in its place.
TEST(LatencyProbeTest, ManyAddressesAtOnceKeepTheirOrder) {
    LoopbackPort listening(true);
    std::vector<std::string> ips{"127.0.0.1", "no address", "127.0.0.7", "127.0.0.8"};
    for (LatencyMethod method :
         {LatencyMethod::icmp_unprivileged, LatencyMethod::icmp_raw, LatencyMethod::tcp_connect}) {
        if (method == LatencyMethod::icmp_unprivileged && !may_use(SOCK_DGRAM)) continue;
        if (method == LatencyMethod::icmp_raw && !may_use(SOCK_RAW)) continue;
        SCOPED_TRACE(std::string(latency_method_name(method)));
        auto results = LatencyProbe(method, listening.port()).measure_many(ips, 2000ms);
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t i : {0u, 2u, 3u}) {
            EXPECT_TRUE(results[i].milliseconds.has_value()) << ips[i] << ": " << results[i].error;
            EXPECT_EQ(results[i].method, method);
        }
        EXPECT_FALSE(results[1].milliseconds.has_value());
        EXPECT_EQ(results[1].error, "IP地址无效");
    }
}

// A thousand devices in one call: far more replies than a socket's default receive buffer
// holds if they were all read after the last send. Every one is answered.
TEST(LatencyProbeTest, AThousandAddressesAreAllAnswered) {
    LoopbackPort refused(false);
    std::vector<std::string> ips;
    for (int i = 0; i < 1000; ++i) ips.push_back(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250));
    for (LatencyMethod method :
         {LatencyMethod::icmp_unprivileged, LatencyMethod::icmp_raw, LatencyMethod::tcp_connect}) {
        if (method == LatencyMethod::icmp_unprivileged && !may_use(SOCK_DGRAM)) continue;
        if (method == LatencyMethod::icmp_raw && !may_use(SOCK_RAW)) continue;
        SCOPED_TRACE(std::string(latency_method_name(method)));
        auto results = LatencyProbe(method, refused.port()).measure_many(ips, 10s);
        ASSERT_EQ(results.size(), ips.size());
        std::size_t answered = 0;
        // One error is enough to explain a failure; a thousand would bury it.
        std::string first_error;
        for (const LatencyResult& result : results) {
            if (result.milliseconds) {
                ++answered;
            } else if (first_error.empty()) {
                first_error = result.error;
            }
        }
        EXPECT_EQ(answered, ips.size()) << first_error;
    }
}

TEST(LatencyProbeTest, AnAddressThatIsNoneHasNoLatency) {
    // No may_use() check here: the address has to be named as the error even for a method whose
    // socket this process may not open.
    for (LatencyMethod method :
         {LatencyMethod::icmp_unprivileged, LatencyMethod::icmp_raw, LatencyMethod::tcp_connect}) {
        LatencyResult result = LatencyProbe(method).measure("300.1.1.1", 100ms);
        EXPECT_FALSE(result.milliseconds.has_value());
        EXPECT_EQ(result.error, "IP地址无效");
    }
}

}  // namespace
}  // namespace nimbrel::sources
