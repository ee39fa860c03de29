#include "core/sources/latency_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace nimbrel::sources {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool can_open(int type) {
    Socket probe(::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
    return probe.valid();
}

std::optional<sockaddr_in> ipv4_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

// RFC 1071: the ones' complement of the ones' complement sum of 16-bit words.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (size % 2 == 1) sum += data[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

double elapsed_ms(Clock::time_point since) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    return std::round(ms * 100.0) / 100.0;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sequence numbers tell a probe's reply from those of earlier probes on a raw socket, which
// sees every echo reply the host receives.
std::atomic<std::uint16_t> next_sequence{1};

}  // namespace

std::string_view latency_method_name(LatencyMethod method) {
    switch (method) {
        case LatencyMethod::icmp_unprivileged:
            return "ICMP（无特权套接字）";
        case LatencyMethod::icmp_raw:
            return "ICMP（原始套接字）";
        case LatencyMethod::tcp_connect:
            return "TCP 连接";
    }
    return "TCP 连接";
}

LatencyProbe::LatencyProbe(std::uint16_t tcp_port) : tcp_port_(tcp_port) {
    // A TCP probe holds one descriptor per device waiting for its answer: a thousand devices
    // do not fit under the usual soft limit of 1,024.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (can_open(SOCK_DGRAM)) {
        method_ = LatencyMethod::icmp_unprivileged;
    } else if (can_open(SOCK_RAW)) {
        method_ = LatencyMethod::icmp_raw;
    } else {
        method_ = LatencyMethod::tcp_connect;
    }
}

LatencyProbe::LatencyProbe(LatencyMethod method, std::uint16_t tcp_port)
    : method_(method), tcp_port_(tcp_port) {}

LatencyResult LatencyProbe::measure(const std::string& ip,
                                    std::chrono::milliseconds timeout) const {
    return measure_many({ip}, timeout).front();
}

std::vector<LatencyResult> LatencyProbe::measure_many(const std::vector<std::string>& ips,
                                                      std::chrono::milliseconds timeout) const {
    switch (method_) {
        case LatencyMethod::icmp_unprivileged:
            return _icmp(ips, timeout, false);
        case LatencyMethod::icmp_raw:
            return _icmp(ips, timeout, true);
        case LatencyMethod::tcp_connect:
            break;
    }
    return _tcp(ips, timeout);
}

std::vector<LatencyResult> LatencyProbe::_icmp(const std::vector<std::string>& ips,
                                               std::chrono::milliseconds timeout,
                                               bool raw) const {
    std::vector<LatencyResult> results(ips.size());
    std::vector<std::optional<sockaddr_in>> addresses;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        results[i].method = method_;
        addresses.push_back(ipv4_address(ips[i], 0));
        if (!addresses.back()) results[i].error = "IP地址无效";
    }
    Socket socket(::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!socket.valid()) {
        std::string error = fmt::format("无法打开 ICMP 套接字: {}", std::strerror(errno));
        for (std::size_t i = 0; i < ips.size(); ++i) {
            if (addresses[i]) results[i].error = error;
        }
        return results;
    }
    // An unprivileged socket gets its identifier from the kernel (its port) and sees only
    // its own replies; a raw one sees every echo reply of the host, told apart by our
    // identifier and the sequence numbers.
    const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
    struct Sent {
        std::size_t index;
        in_addr_t address;
        Clock::time_point at;
    };
    std::map<std::uint16_t, Sent> sent;  // by sequence number
    if (raw) {
        // A raw socket is handed every ICMP message the host receives, our own echo requests
        // to loopback addresses among them: only echo replies are let through.
        // <linux/icmp.h>'s ICMP_FILTER (that header clashes with <netinet/ip_icmp.h>): a bit
        // set per ICMP type the socket is not given.
        constexpr int icmp_filter_option = 1;
        std::uint32_t filter = ~(1U << ICMP_ECHOREPLY);
        ::setsockopt(socket.get(), SOL_RAW, icmp_filter_option, &filter, sizeof(filter));
    }
    // Room for the replies that come while the later echoes are still being sent (the kernel
    // caps it at net.core.rmem_max).
    int buffer_size = 4 << 20;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));

    std::array<unsigned char, 1500> reply{};
    // Every reply waiting now, without blocking.
    auto take_replies = [&] {
        while (!sent.empty()) {
            sockaddr_in from{};
            socklen_t from_size = sizeof(from);
            ssize_t size = ::recvfrom(socket.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
            if (size < 0) {
                if (errno == EINTR) continue;
                return;  // nothing more now (or an error the next poll reports)
            }
            std::size_t offset = raw ? static_cast<std::size_t>(reply[0] & 0x0f) * 4 : 0;  // IP header
            if (static_cast<std::size_t>(size) < offset + 8) continue;
            const unsigned char* icmp = reply.data() + offset;
            if (icmp[0] != ICMP_ECHOREPLY) continue;
            auto reply_identifier = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
            auto reply_sequence = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
            if (raw && reply_identifier != identifier) continue;
            auto found = sent.find(reply_sequence);
            if (found == sent.end() || found->second.address != from.sin_addr.s_addr) continue;
            results[found->second.index].milliseconds = elapsed_ms(found->second.at);
            sent.erase(found);
        }
    };

    for (std::size_t i = 0; i < ips.size(); ++i) {
        const std::optional<sockaddr_in>& address = addresses[i];
        if (!address) continue;
        const std::uint16_t sequence = next_sequence.fetch_add(1);
        std::array<unsigned char, 16> packet{};
        packet[0] = ICMP_ECHO;
        packet[4] = identifier >> 8;
        packet[5] = identifier & 0xff;
        packet[6] = sequence >> 8;
        packet[7] = sequence & 0xff;
        std::memcpy(packet.data() + 8, "nimbrel!", 8);
        std::uint16_t sum = checksum(packet.data(), packet.size());
        packet[2] = sum >> 8;
        packet[3] = sum & 0xff;
        Clock::time_point at = Clock::now();
        if (::sendto(socket.get(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) < 0) {
            results[i].error = fmt::format("发送失败: {}", std::strerror(errno));
            continue;
        }
        sent[sequence] = {i, address->sin_addr.s_addr, at};
        // Read as we go: replies left waiting until the last echo is sent would overflow the
        // socket's buffer at a few hundred devices, and be lost.
        take_replies();
    }

    Clock::time_point deadline = Clock::now() + timeout;
    while (!sent.empty()) {
        pollfd waiting{socket.get(), POLLIN, 0};
        int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready == 0) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        take_replies();
    }
    for (const auto& [sequence, probe] : sent) results[probe.index].error = "超时";
    return results;
}

std::vector<LatencyResult> LatencyProbe::_tcp(const std::vector<std::string>& ips,
                                              std::chrono::milliseconds timeout) const {
    std::vector<LatencyResult> results(ips.size());
    std::vector<std::unique_ptr<Socket>> sockets(ips.size());
    std::vector<Clock::time_point> started(ips.size());
    std::vector<pollfd> waiting;
    std::vector<std::size_t> waiting_index;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        LatencyResult& result = results[i];
        result.method = LatencyMethod::tcp_connect;
        auto address = ipv4_address(ips[i], tcp_port_);
        if (!address) {
            result.error = "IP地址无效";
            continue;
        }
        sockets[i] = std::make_unique<Socket>(
            ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!sockets[i]->valid()) {
            result.error = fmt::format("无法打开 TCP 套接字: {}", std::strerror(errno));
            continue;
        }
        started[i] = Clock::now();
        int rc = ::connect(sockets[i]->get(), reinterpret_cast<const sockaddr*>(&*address),
                           sizeof(*address));
        // Connected or refused at once: either way the host answered.
        if (rc == 0 || errno == ECONNREFUSED) {
            result.milliseconds = elapsed_ms(started[i]);
            sockets[i].reset();  // one descriptor per device still waiting, no more
        } else if (errno == EINPROGRESS) {
            waiting.push_back({sockets[i]->get(), POLLOUT, 0});
            waiting_index.push_back(i);
        } else {
            result.error = fmt::format("连接失败: {}", std::strerror(errno));
        }
    }

    Clock::time_point deadline = Clock::now() + timeout;
    std::size_t open = waiting.size();
    while (open > 0) {
        int ready = ::poll(waiting.data(), waiting.size(), remaining_ms(deadline));
        if (ready == 0) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
            std::size_t i = waiting_index[k];
            int error = 0;
            socklen_t size = sizeof(error);
            ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0 || error == ECONNREFUSED) {
                results[i].milliseconds = elapsed_ms(started[i]);
            } else {
                results[i].error = fmt::format("连接失败: {}", std::strerror(error));
            }
            waiting[k].fd = -1;  // poll skips it from now on
            sockets[i].reset();
            --open;
        }
    }
    for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].fd >= 0) results[waiting_index[k]].error = "超时";
    }
    return results;
}

}  // namespace nimbrel::sources
