// A PostgreSQL server of Debian's postgresql-15 for one test suite (or benchmark): initdb into
// a temporary folder, the server on a Unix socket in that folder and on a free port of
// 127.0.0.1, stopped (fast shutdown) and removed with the object.
//
// The server refuses to run as root, and CI runs as root: there initdb and the server run as
// nobody:nogroup (setpriv), in a folder handed to that user. Anyone else runs them as
// themselves.
//
// Two roles: the superuser "postgres", trusted over the socket, for setting up; and "nimbrel"
// with a random password, which TCP connections must give (scram-sha-256). The password is in
// a pass file (mode 0600) that PGPASSFILE names while the object lives, so that no connection
// string holds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_base.hpp"

namespace nimbrel::testing {

class PostgresServer {
  public:
    // Why no server can be started here (the binaries are missing), or nothing.
    static std::optional<std::string> unavailable();

    // Starts the server, waiting at most SERVER_START_DEADLINE; a failure is a test failure
    // (ADD_FAILURE, with the server's log) and leaves running() false.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    // The folder of the server's socket.
    std::string socket_dir() const;

    // A new empty database owned by "nimbrel" (named "test_1", "test_2"...); its name.
    std::string create_database();

    // A connection string for `dbname` over the Unix socket as the superuser.
    std::string socket_conninfo(const std::string& dbname) const;
    // A connection string for `dbname` over TCP to 127.0.0.1 as "nimbrel", without the
    // password (the pass file gives it).
    std::string tcp_conninfo(const std::string& dbname) const;

    // The password of "nimbrel" (for tests that check it shows nowhere).
    const std::string& password() const { return password_; }
    std::string pass_file() const { return dir_.file("pgpass"); }

    // Runs `sql` as the superuser in database `dbname`; a failure is a test failure.
    void admin(const std::string& sql, const std::string& dbname = "postgres") const;

    // The server's log so far.
    std::string log() const;

  private:
    bool start();
    void stop();

    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string password_;
    int databases_ = 0;
    std::optional<std::string> previous_passfile_;
};

}  // namespace nimbrel::testing
