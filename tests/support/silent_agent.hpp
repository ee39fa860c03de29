// A UDP socket on 127.0.0.1 that receives and never answers: an SNMP agent that is gone, whose
// requests a test can count. Header-only; any test binary.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrel::testing {

class SilentAgent {
  public:
    SilentAgent() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no UDP socket on loopback";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentAgent() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentAgent(const SilentAgent&) = delete;
    SilentAgent& operator=(const SilentAgent&) = delete;

    int port() const { return port_; }
    // A request waits unread.
    bool asked() const {
        pollfd readable{fd_, POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }
    // Reads every request that came, and says how many.
    int requests() const {
        int count = 0;
        char buffer[2048];
        while (::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) ++count;
        return count;
    }

  private:
    int fd_;
    int port_ = 0;
};

}  // namespace nimbrel::testing
