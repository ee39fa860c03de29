/*
 * Runs snmpd as a child process for the lifetime of one object, on a configuration written from
 * the options. The constructor settles the port, writes the file into its own temporary directory,
 * starts the daemon and waits for its version line. A non-null process_ is what marks the agent as
 * running: the destructor and kill() both do nothing without it.
 */
#include "support/snmp_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace nimbrel::testing {

// Binds with port 0, so the kernel picks an unused one, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is not held for the caller.
std::uint16_t SnmpAgent::free_udp_port(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
    socklen_t size = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    ::close(fd);
    return ntohs(bound.sin_port);
}

std::string SnmpAgent::modules_left_out() const {
    // hrh_storage: the storage table comes from `storage`, not from this machine.
    std::string list = "-smux,hrh_storage";
    // The leading minus applies to the whole list: leaving out `memory` gives
    // -smux,hrh_storage,memory.
    for (const std::string& module : options_.without_modules) list += "," + module;
    return list;
}

SnmpAgent::SnmpAgent(SnmpAgentOptions options) : options_(std::move(options)) {
    port_ = options_.port != 0 ? options_.port : free_udp_port(options_.address);
    std::string config = dir_.file("snmpd.conf");
    {
        std::ofstream out(config);
        out << "agentAddress udp:" << options_.address << ":" << port_ << "\n";
        out << "rocommunity " << options_.community << " 127.0.0.0/8\n";
        // One log line per request would fill the pipe nobody reads during a long test.
        out << "dontLogTCPWrappersConnects yes\n";
        // A privacy passphrase adds the AES part and raises the required level to priv; without
        // one, the user is admitted at auth.
        if (options_.user) {
            const auto& user = *options_.user;
            out << "createUser " << user.name << " " << user.auth_protocol << " \""
                << user.auth_passphrase << "\"";
            if (!user.priv_passphrase.empty()) out << " AES \"" << user.priv_passphrase << "\"";
            out << "\nrouser " << user.name << " " << (user.priv_passphrase.empty() ? "auth" : "priv")
                << "\n";
        }
        for (const auto& [oid, value] : options_.values) out << "override " << oid << " " << value << "\n";
        const std::string table = ".1.3.6.1.2.1.25.2.3.1.";
        // Each OID is the table, then the column, then the row: the size of row 31 is served at
        // .1.3.6.1.2.1.25.2.3.1.5.31.
        for (const auto& row : options_.storage) {
            std::string index = "." + std::to_string(row.index);
            out << "override " << table << "1" << index << " integer " << row.index << "\n";
            out << "override " << table << "2" << index << " object_id " << row.type << "\n";
            out << "override " << table << "3" << index << " octet_str \"" << row.description
                << "\"\n";
            out << "override " << table << "4" << index << " integer " << row.unit_bytes << "\n";
            out << "override " << table << "5" << index << " integer " << row.size << "\n";
            out << "override " << table << "6" << index << " integer " << row.used << "\n";
        }
    }
    // -f keeps snmpd in the foreground, so this child is the daemon itself; -Lo logs to standard
    // output, where wait_for_output looks; -C keeps the system's own configuration files out.
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/snmpd", dir_.path().string(),
        std::map<std::string, std::optional<std::string>>{
            {"MIBS", ""}, {"SNMP_PERSISTENT_DIR", dir_.file("persist")}},
        std::vector<std::string>{"-f", "-Lo", "-C", "-c", config, "-I", modules_left_out()});
    if (!process_->wait_for_output("NET-SNMP version", SERVER_START_DEADLINE)) {
        ADD_FAILURE() << "snmpd did not start:\n" << process_->output();
        process_.reset();
        return;
    }
    // snmpd starts despite a line it cannot read; a test built on that line would mislead.
    if (process_->output().find("Error:") != std::string::npos) {
        ADD_FAILURE() << "snmpd refused part of its configuration:\n" << process_->output();
    }
}

SnmpAgent::~SnmpAgent() {
    if (!process_) return;
    process_->send_signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(10));
}

void SnmpAgent::kill() {
    if (!process_) return;
    process_->send_signal(SIGKILL);
    process_->wait_exit(std::chrono::seconds(10));
    // With the pointer cleared, running() turns false and the destructor has nothing left to
    // signal.
    process_.reset();
}

}  // namespace nimbrel::testing
