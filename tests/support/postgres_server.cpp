/*
 * Runs a throwaway PostgreSQL server for tests out of a temporary folder. The constructor runs
 * initdb to its end, starts the server, creates the login role over the trusted Unix socket and
 * then names a pass file in PGPASSFILE, each step needing the one before. Both programs go through
 * server_command and spawn, which send their output to log files that are quoted when a step
 * fails. pid_ is the mark of a live server: start sets it only once the server accepts
 * connections, and stop clears it.
 */
#include "support/postgres_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/notify_servers.hpp"
#include "support/process.hpp"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinDir = "/usr/lib/postgresql/15/bin";
const std::string kSetpriv = "/usr/bin/setpriv";
constexpr const char* kServerUser = "nobody";
constexpr const char* kServerGroup = "nogroup";

bool as_root() {
    return ::geteuid() == 0;
}

// The command line that runs `program` as the server's user: through setpriv for root, which
// also hands the parent-death signal on (a change of user clears it).
std::vector<std::string> server_command(const std::string& program,
                                        std::vector<std::string> args) {
    // setpriv replaces itself with the program it is given, so the process id that spawn returns
    // is initdb's or the server's own, and signals and waitpid reach it directly under root as
    // well.
    std::vector<std::string> command;
    if (as_root()) {
        command = {kSetpriv,      std::string("--reuid=") + kServerUser,
                   std::string("--regid=") + kServerGroup, "--clear-groups",
                   "--pdeathsig", "KILL", "--"};
    }
    command.push_back(kBinDir + "/" + program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Starts `command` with its output appended to `log_path`; the child dies with the test.
pid_t spawn(const std::vector<std::string>& command, const std::string& log_path,
            const std::string& working_dir) {
    // Built before the fork: the child only execs.
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and prctl, and then no death signal would ever
    // come; a changed parent id shows it.
    if (::getppid() != parent) _exit(127);
    // These descriptors close at the exec and only their dup2 copies on 0, 1 and 2 stay open.
    // O_APPEND keeps the text of an earlier start attempt, since each attempt logs to the same
    // file.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0 || ::chdir(working_dir.c_str()) != 0) _exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    _exit(127);
}

// The exit status of `pid` once it ends within `deadline`; nothing (and `pid` still running)
// otherwise.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs. The value returned is the raw wait
        // status, to be taken apart with WIFEXITED and WEXITSTATUS; the child is reaped with it.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hands `path` to the server's user, readable by nobody else.
void hand_over(const fs::path& path) {
    fs::create_directories(path);
    if (as_root()) {
        const passwd* user = ::getpwnam(kServerUser);
        const group* grp = ::getgrnam(kServerGroup);
        if (user == nullptr || grp == nullptr || ::chown(path.c_str(), user->pw_uid, grp->gr_gid) != 0) {
            ADD_FAILURE() << "cannot hand " << path << " to " << kServerUser;
        }
    }
    ::chmod(path.c_str(), 0700);
}

// 24 hexadecimal digits, 96 random bits. Having no quote, colon or backslash, the text goes
// unescaped into the SQL literal and the pass file.
std::string random_password() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string password;
    for (int i = 0; i < 24; ++i) password += "0123456789abcdef"[digit(device)];
    return password;
}

}  // namespace

std::optional<std::string> PostgresServer::unavailable() {
    for (const char* program : {"initdb", "postgres"}) {
        if (::access((kBinDir + "/" + program).c_str(), X_OK) != 0) {
            return kBinDir + "/" + program + " is missing (scripts/install-deps.sh installs postgresql-15)";
        }
    }
    if (as_root() && (::access(kSetpriv.c_str(), X_OK) != 0 || ::getpwnam(kServerUser) == nullptr)) {
        return "running as root, but " + kSetpriv + " or the user " + kServerUser +
               " to run the server as is missing";
    }
    return std::nullopt;
}

PostgresServer::PostgresServer() : password_(random_password()) {
    // The server's user must reach its folders through ours, without reading it.
    if (as_root()) ::chmod(dir_.path().c_str(), 0711);
    hand_over(dir_.path() / "data");
    hand_over(dir_.path() / "run");

    pid_t initdb = spawn(
        server_command("initdb", {"-D", dir_.file("data"), "-U", "postgres", "--auth-local=trust",
                                  "--auth-host=scram-sha-256", "-E", "UTF8",
                                  "--locale=C.UTF-8", "--no-sync", "--no-instructions"}),
        dir_.file("initdb.log"), dir_.path().string());
    auto status = wait_for_exit(initdb, SERVER_START_DEADLINE);
    if (!status) {
        ::kill(initdb, SIGKILL);
        ::waitpid(initdb, nullptr, 0);
    }
    // A child ended by a signal has no exit code, so WIFEXITED is asked first; an empty status
    // means the deadline passed and initdb was killed above.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        ADD_FAILURE() << "initdb failed:\n" << read_file(dir_.path() / "initdb.log");
        return;
    }
    // A port found free may be taken before the server binds it: another one then.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        if (start()) break;
    }
    if (!running()) {
        ADD_FAILURE() << "PostgreSQL did not start:\n" << log();
        return;
    }

    admin("CREATE ROLE nimbrel LOGIN PASSWORD '" + password_ + "'");
    {
        // The fields are host, port, database, user and password; * lets the one line serve each
        // database made later. The block closes the stream, so the line is on file before any
        // connection looks it up.
        std::ofstream pass(pass_file());
        pass << "127.0.0.1:" << port_ << ":*:nimbrel:" << password_ << "\n";
    }
    // libpq ignores a pass file that others may read.
    ::chmod(pass_file().c_str(), 0600);
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* previous = std::getenv("PGPASSFILE")) previous_passfile_ = previous;
    ::setenv("PGPASSFILE", pass_file().c_str(), 1);
}

PostgresServer::~PostgresServer() {
    stop();
    if (previous_passfile_) {
        ::setenv("PGPASSFILE", previous_passfile_->c_str(), 1);
    } else {
        ::unsetenv("PGPASSFILE");
    }
}

bool PostgresServer::start() {
    port_ = free_tcp_port();
    pid_t pid = spawn(server_command("postgres", {"-D", dir_.file("data"), "-k", socket_dir(),
                                                  "-h", "127.0.0.1", "-p", std::to_string(port_)}),
                      dir_.file("server.log"), dir_.path().string());
    // Asked over the socket, so that another program that took the TCP port cannot answer in the
    // server's place. The timeout keeps one ping from outlasting the loop's deadline by more than
    // about 5 s.
    const std::string probe = socket_conninfo("postgres") + " connect_timeout=5";
    auto until = std::chrono::steady_clock::now() + SERVER_START_DEADLINE;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // If the port was taken meanwhile, the server exits; returning at once lets the
        // constructor try another port instead of waiting out the deadline.
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended: its log says why
        if (PQping(probe.c_str()) == PQPING_OK) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

void PostgresServer::stop() {
    if (pid_ <= 0) return;
    // SIGINT: the fast shutdown (open sessions are ended, nothing is waited for).
    ::kill(pid_, SIGINT);
    if (!wait_for_exit(pid_, SERVER_START_DEADLINE)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Keeps a second call from signalling an id the system may have given to another process.
    pid_ = -1;
}

std::string PostgresServer::socket_dir() const {
    return dir_.file("run");
}

// A host that starts with a slash makes libpq use the Unix socket in that folder. The port still
// counts, as it is part of the socket's file name: port 54321 means .s.PGSQL.54321.
std::string PostgresServer::socket_conninfo(const std::string& dbname) const {
    return "host='" + socket_dir() + "' port=" + std::to_string(port_) + " dbname='" + dbname +
           "' user=postgres";
}

std::string PostgresServer::tcp_conninfo(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname='" + dbname +
           "' user=nimbrel";
}

std::string PostgresServer::create_database() {
    std::string name = "test_" + std::to_string(++databases_);
    admin("CREATE DATABASE " + name + " OWNER nimbrel");
    return name;
}

void PostgresServer::admin(const std::string& sql, const std::string& dbname) const {
    // Each call has a connection of its own and opens no transaction block, inside which CREATE
    // DATABASE would be refused.
    PGconn* conn = PQconnectdb(socket_conninfo(dbname).c_str());
    // PQconnectdb returns an object on failure too: it holds the message and must be freed with
    // PQfinish.
    if (PQstatus(conn) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot connect as the superuser: " << PQerrorMessage(conn);
        PQfinish(conn);
        return;
    }
    PGresult* result = PQexec(conn, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        ADD_FAILURE() << "admin statement failed: " << PQresultErrorMessage(result);
    }
    PQclear(result);
    PQfinish(conn);
}

std::string PostgresServer::log() const {
    return read_file(dir_.path() / "server.log");
}

}  // namespace nimbrel::testing
