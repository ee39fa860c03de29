// One cycle's latency probes of 1,000 devices on loopback addresses (127.0.1.1 ...
// 127.0.4.250), by each method this process may use: the wall time of `measure_many` and the
// devices that got a latency. The unprivileged ICMP socket needs net.ipv4.ping_group_range
// to admit the process (run under tests/support/with_ping_sockets.sh as root to measure it);
// the TCP connect goes to a closed port, so every device answers with a reset.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sources/latency_probe.hpp"

namespace {

using namespace nimbrel::sources;
using namespace std::chrono_literals;

constexpr int kDevices = 1000;

std::vector<std::string> loopback_addresses() {
    std::vector<std::string> ips;
    for (int i = 0; i < kDevices; ++i) {
        ips.push_back(fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250));
    }
    return ips;
}

bool may_use(LatencyMethod method) {
    if (method == LatencyMethod::tcp_connect) return true;
    int fd = ::socket(AF_INET, method == LatencyMethod::icmp_raw ? SOCK_RAW : SOCK_DGRAM,
                      IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A loopback TCP port nobody listens on.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void BM_LatencyProbe(benchmark::State& state, LatencyMethod method) {
    if (!may_use(method)) {
        state.SkipWithError("this process may not open the method's socket");
        return;
    }
    const std::vector<std::string> ips = loopback_addresses();
    LatencyProbe probe(method, closed_port());
    double answered = 0;
    for (auto _ : state) {
        auto results = probe.measure_many(ips, 5s);
        int count = 0;
        for (const LatencyResult& result : results) count += result.milliseconds ? 1 : 0;
        answered = count;
        if (count != kDevices) state.SkipWithError("not every device answered");
    }
    state.counters["answered"] = answered;
}

}  // namespace

BENCHMARK_CAPTURE(BM_LatencyProbe, icmp_unprivileged/1000, LatencyMethod::icmp_unprivileged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LatencyProbe, icmp_raw/1000, LatencyMethod::icmp_raw)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LatencyProbe, tcp_connect/1000, LatencyMethod::tcp_connect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
