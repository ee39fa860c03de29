// Network latency measured by the program itself, the best way this process is allowed:
//   1. ICMP echo on an unprivileged socket (SOCK_DGRAM, IPPROTO_ICMP), when the kernel's
//      net.ipv4.ping_group_range admits one of the process's groups;
//   2. ICMP echo on a raw socket, when the process holds CAP_NET_RAW;
//   3. otherwise the time a TCP connect takes to be answered: a refused connection is an
//      answer too (the host's stack sent the reset).
// A probe that gets no answer within its timeout has no latency (stored NULL), never 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::sources {

enum class LatencyMethod { icmp_unprivileged, icmp_raw, tcp_connect };

// How the method is named to the operator and in the README.
std::string_view latency_method_name(LatencyMethod method);

struct LatencyResult {
    std::optional<double> milliseconds;  // empty: no answer, or the probe failed
    LatencyMethod method = LatencyMethod::tcp_connect;
    std::string error;  // why there is no latency; empty when there is one
};

class LatencyProbe {
  public:
    // Picks the first method the process may use (see the file comment) by opening its socket
    // once. `tcp_port` is the port a TCP probe connects to.
    explicit LatencyProbe(std::uint16_t tcp_port = 22);
    // A given method, whether or not the process may use it (tests).
    LatencyProbe(LatencyMethod method, std::uint16_t tcp_port = 22);

    LatencyMethod method() const { return method_; }

    // One probe of the IPv4 address `ip` (dotted). Blocks up to `timeout`. Any thread; each
    // call uses sockets of its own.
    LatencyResult measure(const std::string& ip, std::chrono::milliseconds timeout) const;

    // One probe of each address, all sent at once and answered side by side: the whole takes
    // at most `timeout`, however many do not answer. One result per address, in their order.
    std::vector<LatencyResult> measure_many(const std::vector<std::string>& ips,
                                            std::chrono::milliseconds timeout) const;

  private:
    std::vector<LatencyResult> _icmp(const std::vector<std::string>& ips,
                                     std::chrono::milliseconds timeout, bool raw) const;
    std::vector<LatencyResult> _tcp(const std::vector<std::string>& ips,
                                    std::chrono::milliseconds timeout) const;

    LatencyMethod method_;
    std::uint16_t tcp_port_;
};

}  // namespace nimbrel::sources
