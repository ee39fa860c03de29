// One SNMP collection cycle over 1,000 real agents: 8 snmpd processes, each answering on 125
// loopback addresses (127.0.10.1 ... 127.0.17.125), every device asked for the same 7 OIDs,
// plus 10 addresses where nothing answers (127.0.18.1 ... 127.0.18.10). Per cycle: the wall
// time of the poll, the CPU of the polling thread (sending, receiving, decoding and scaling;
// no storage, bench_monitor measures that) and the samples produced. Side by side, cycle by
// cycle in the same run:
//   - the floor: net-snmp's traditional async API and select() over the large fd set, one GET
//     of the same 7 OIDs to each live agent, nothing kept: what the library itself costs;
//   - Debian's prometheus-snmp-exporter, with a module for the same OIDs, scraped for every
//     live agent in parallel (curl --parallel): its process's CPU per full round.
// Every process the benchmark starts (the agents, the exporter, curl) is stopped before it
// ends, and dies with it if it is killed.
#include <benchmark/benchmark.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/snmp/snmp_client.hpp"
#include "core/snmp/snmp_poller.hpp"
#include "core/sources/metric_profile.hpp"

// The benchmark starts its own agents, builds three pollers over the same addresses and OIDs, runs
// each once to warm up, then runs them in rotation and collects wall time, CPU time and answer
// counts per cycle. The fleet chooses one UDP port and hands it to the poller, the floor and the
// exporter, so it has to be answering before they are built. Figures pass from the benchmark
// function to main through one global, whose done flag is set last. Child processes and the
// temporary directory belong to objects on the benchmark function's stack, so an exception cleans
// them up as a normal end does.
extern char** environ;

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kAgents = 8;
constexpr int kAddressesPerAgent = 125;
constexpr int kLive = kAgents * kAddressesPerAgent;
// Waited for in series, ten dead devices at 2 × 500 ms each would take 10 s, twice the interval;
// in parallel they take about 1 s.
constexpr int kDead = 10;
constexpr int kCycles = 20;
const char* const kCommunity = "public";
// Every device the same settings: a dead one costs 2 × 500 ms, well inside the 5-second
// interval, so a cycle shows whether the dead devices wait in parallel or in series.
constexpr int kTimeoutMs = 500;
constexpr int kRetries = 1;
constexpr auto kInterval = std::chrono::seconds(5);

// The 7 OIDs of every device, at the places the built-in profiles read, each with the value
// its agent is told to give (snmpd's `override`), and how it is scaled.
struct Oid {
    // Written with the leading dot, which the exporter's configuration leaves out by starting one
    // character later.
    const char* oid;
    const char* value;
};
// The order matters: bench_profile picks entries by index, and the exporter's metric names
// bench_v0 to bench_v6 follow the same positions.
constexpr Oid kOids[] = {
    {".1.3.6.1.4.1.2021.4.5.0", "integer 16384000"},        // memTotalReal (kB)
    {".1.3.6.1.4.1.2021.4.27.0", "integer 8192000"},        // memSysAvail (kB)
    {".1.3.6.1.4.1.2021.9.1.9.1", "integer 42"},            // dskPercent.1
    {".1.3.6.1.4.1.2021.13.16.2.1.3.1", "integer 45000"},   // lmTempSensorsValue.1 (m°C)
    {".1.3.6.1.2.1.33.1.3.3.1.3.1", "integer 230"},         // upsInputVoltage.1 (V)
    {".1.3.6.1.2.1.99.1.1.1.4.1", "integer 23"},            // entPhySensorValue.1 (°C)
    {".1.3.6.1.2.1.99.1.1.1.4.2", "integer 45"},            // entPhySensorValue.2 (%RH)
};

sources::ResolvedProfile bench_profile() {
    using sources::Combine;
    // Seven OIDs give six metrics, because memory_usage takes the first two together. The last
    // number is the scale: the temperature arrives as 45000 thousandths of a degree, and 0.001
    // makes it 45.
    return {"bench",
            {
                {"memory_usage", Combine::used_percent, {kOids[0].oid, kOids[1].oid}, 1.0},
                {"disk_usage", Combine::value, {kOids[2].oid}, 1.0},
                {"cpu_temp", Combine::value, {kOids[3].oid}, 0.001},
                {"power_voltage", Combine::value, {kOids[4].oid}, 1.0},
                {"room_temp", Combine::value, {kOids[5].oid}, 1.0},
                {"room_humidity", Combine::value, {kOids[6].oid}, 1.0},
            }};
}

std::string live_address(int agent, int k) {
    // Both parts are zero-based on the way in: agent 3 with k = 24 gives 127.0.13.25. The host
    // part starts at 1.
    return fmt::format("127.0.{}.{}", 10 + agent, k + 1);
}
std::string dead_address(int k) {
    return fmt::format("127.0.18.{}", k + 1);
}

// A port the kernel finds free on loopback (bound for a moment; the agents' start checks the
// other addresses).
std::uint16_t free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    // The port stays 0 from the value initialisation, which asks the kernel to choose one.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    // getsockname reads back the port the kernel chose, in network byte order, hence the ntohs on
    // return.
    socklen_t size = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    ::close(fd);
    return ntohs(bound.sin_port);
}

// A child process with its output in a file; SIGTERM (then SIGKILL) and waited for when the
// object goes, and killed by the kernel if this process dies first.
class Child {
  public:
    // The argument and environment arrays are built in full before the fork, so the child has only
    // system calls left to make before it becomes the new program.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const fs::path& log) {
        // The extra variables go in front of the inherited ones: getenv returns the first match,
        // so they win over a variable of the same name in our own environment.
        std::vector<std::string> env = extra_env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // The pointers are taken only once env has stopped growing; a reallocation would move the
        // strings and leave earlier pointers dangling.
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        // Read before the fork, so that the child can compare it with its parent afterwards.
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the prctl, the death signal was set too late
            // to be sent. The child then has a different parent, and leaves here.
            if (::getppid() != parent) ::_exit(127);
            // Close-on-exec applies to this descriptor only; the copies made on 1 and 2 do not
            // inherit the flag and stay open in the new program. If the log can't be opened, the
            // child keeps our output.
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Asking also reaps: a child that has ended is collected here and pid_ goes back to -1, so no
    // later signal can reach another process that was given the same number.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Can be called more than once, and on a child that has already ended: running() then returns
    // false and nothing is signalled.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        auto until = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid returns 0 as long as the child is alive, so the loop ends as soon as it has been
        // reaped. After 5 seconds SIGKILL follows, and the wait after it may block because that
        // signal can't be ignored.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A directory of our own under /tmp, removed at the end.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-snmp-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer; the path is stored only after it has succeeded.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal doesn't throw out of a
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Live and dead addresses both get their settings here, so they differ in nothing but whether
// someone answers.
snmp::Target target_for(const std::string& ip, std::uint16_t port) {
    snmp::Target target;
    target.ip = ip;
    target.port = port;
    target.timeout_ms = kTimeoutMs;
    target.retries = kRetries;
    target.credential.community = kCommunity;
    return target;
}

// The eight agents. One snmpd serves many addresses: its agentaddress list is read into one
// buffer of 2,560 characters, so the entries go without the "udp:" prefix to fit 125.
class Fleet {
  public:
    // All agents are started first and waited for afterwards, so their start-up times overlap. If
    // the constructor throws, the agents already in agents_ are destroyed with it, which stops
    // them.
    explicit Fleet(const fs::path& dir) : port_(free_port(SOCK_DGRAM)) {
        for (int a = 0; a < kAgents; ++a) {
            fs::path conf = dir / fmt::format("snmpd-{}.conf", a);
            {
                // The inner scope closes the file, and so flushes it, before snmpd is started to
                // read it.
                std::ofstream out(conf);
                // 125 addresses at 25 to a line make five agentaddress lines, starting at k = 0,
                // 25, 50, 75 and 100.
                for (int first = 0; first < kAddressesPerAgent; first += 25) {
                    out << "agentaddress ";
                    for (int k = first; k < std::min(first + 25, kAddressesPerAgent); ++k) {
                        // With a five-digit port, one agent's 125 entries take 2,142 characters,
                        // and 2,266 with the commas between them. A four-character prefix on each
                        // would add 500 and pass the 2,560 limit.
                        out << (k == first ? "" : ",") << live_address(a, k) << ":" << port_;
                    }
                    out << "\n";
                }
                out << "rocommunity " << kCommunity << " 127.0.0.0/8\n";
                out << "dontLogTCPWrappersConnects yes\n";
                for (const Oid& o : kOids) out << "override " << o.oid << " " << o.value << "\n";
            }
            // Each agent has its own persistent directory, so the eight don't write to the same
            // state files.
            fs::path persist = dir / fmt::format("persist-{}", a);
            // -f keeps snmpd in the foreground, so the pid held by Child is the agent itself and
            // not a launcher that has already exited. -C with -c makes it read this configuration
            // file instead of the default ones.
            agents_.push_back(std::make_unique<Child>(
                std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lf", "/dev/null", "-C", "-c",
                                         conf.string(), "-I", "-smux"},
                std::vector<std::string>{"MIBS=", "SNMP_PERSISTENT_DIR=" + persist.string()},
                dir / fmt::format("snmpd-{}.log", a)));
        }
        // An agent binds all its addresses before it answers any: its last one answering
        // means it serves them all.
        for (int a = 0; a < kAgents; ++a) {
            snmp::Target last = target_for(live_address(a, kAddressesPerAgent - 1), port_);
            auto until = Clock::now() + std::chrono::seconds(30);
            while (snmp::get(last, {kOids[0].oid}).failure != snmp::Failure::none) {
                // An agent that has exited is reported at once instead of after the full 30
                // seconds; each agent gets its own 30 seconds, counted from when its turn to be
                // checked comes.
                if (!agents_[a]->running() || Clock::now() > until) {
                    throw std::runtime_error(fmt::format("snmpd {} did not start", a));
                }
            }
        }
    }

    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    std::vector<std::unique_ptr<Child>> agents_;
};

// RUSAGE_THREAD counts the calling thread alone, user and system time together, so it has to be
// read on the thread that does the polling. 1 s and 250,000 µs give 1,250 ms.
double thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Resident memory of this process (VmRSS), in MB.
double rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is six characters long; stod skips the blanks after it and stops at the unit.
        // The figure is in kB, so 204800 gives 200 MB.
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// A process's CPU time so far (user + system, all threads), in ms.
double process_cpu_ms(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // count starts after the last closing one. The 2 steps over it and the space that follows, to
    // the state field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the command: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // The kernel gives these times in clock ticks. At 100 ticks a second, 250 ticks are 2,500 ms
    // and the finest step is 10 ms.
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One result type for all three contenders, with cpu_ms measured differently: the calling thread
// for the poller and the floor, the whole server process for the exporter. A sample is a device
// that answered, not a single value.
struct CycleResult {
    double wall_ms = 0;
    double cpu_ms = 0;
    int samples = 0;
};

// ---- the poller, as the SNMP source drives it: poll, then scale --------------------------

class PollerRun {
  public:
    // Ids run from 1 without gaps: 1 to 1000 for the live devices, agent by agent, and 1001 to
    // 1010 for the dead ones. The same request list serves every cycle.
    explicit PollerRun(std::uint16_t port) : profile_(bench_profile()) {
        std::vector<std::string> oids = profile_.all_oids();
        std::int64_t id = 1;
        for (int a = 0; a < kAgents; ++a) {
            for (int k = 0; k < kAddressesPerAgent; ++k) {
                requests_.push_back({id++, target_for(live_address(a, k), port), oids});
            }
        }
        for (int k = 0; k < kDead; ++k) {
            requests_.push_back({id++, target_for(dead_address(k), port), oids});
        }
    }

    CycleResult cycle() {
        CycleResult result;
        auto start = Clock::now();
        double cpu = thread_cpu_ms();
        // The deadline is one interval after the start, the time a cycle may take before the next
        // would be due.
        std::vector<snmp::SnmpPoller::Answer> answers = poller_.poll(requests_, start + kInterval);
        double checksum = 0;
        for (const snmp::SnmpPoller::Answer& answer : answers) {
            // Dead devices come back with a failure and are left out of the sample count, so a
            // full cycle gives 1,000 samples, not 1,010.
            if (answer.result.failure != snmp::Failure::none) continue;
            ++result.samples;
            for (const sources::ResolvedMetric& metric : profile_.metrics) {
                if (auto value = sources::evaluate(metric, answer.result.variables)) {
                    checksum += *value;
                }
            }
        }
        // The sum has no other use: it keeps the compiler from dropping the scaling whose cost is
        // being measured.
        benchmark::DoNotOptimize(checksum);
        // Read after the scaling loop, so the figure includes evaluate() as well as the poll
        // itself.
        result.cpu_ms = thread_cpu_ms() - cpu;
        result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return result;
    }

  private:
    sources::ResolvedProfile profile_;
    std::vector<snmp::SnmpPoller::Request> requests_;
    snmp::SnmpPoller poller_;
};

// ---- the floor: the library's traditional API, nothing kept ------------------------------

class FloorRun {
  public:
    // Sessions are opened once and kept for all cycles, so a cycle measures requests and answers
    // but not the opening of sockets.
    explicit FloorRun(std::uint16_t port) {
        snmp::initialize();
        for (const Oid& o : kOids) {
            Name name;
            // read_objid uses the length both ways: the room available going in, the number of
            // parts used coming out. Without this line it would read an uninitialised size.
            name.length = MAX_OID_LEN;
            if (read_objid(o.oid, name.parts, &name.length) == 0) throw std::runtime_error(o.oid);
            names_.push_back(name);
        }
        for (int a = 0; a < kAgents; ++a) {
            for (int k = 0; k < kAddressesPerAgent; ++k) {
                // snmp_sess_init fills the structure with defaults, so it has to come before the
                // fields are set.
                netsnmp_session settings;
                snmp_sess_init(&settings);
                std::string peer = fmt::format("udp:{}:{}", live_address(a, k), port);
                // The session points at this loop's local string; that is enough because snmp_open
                // makes its own copy of the settings.
                settings.peername = peer.data();
                settings.version = SNMP_VERSION_2c;
                settings.community = reinterpret_cast<u_char*>(const_cast<char*>(kCommunity));
                settings.community_len = std::char_traits<char>::length(kCommunity);
                // net-snmp counts the timeout in microseconds: 500 ms becomes 500,000.
                settings.timeout = kTimeoutMs * 1000L;
                settings.retries = kRetries;
                settings.callback = on_response;
                // The library keeps this object's address for its callbacks, so the object must
                // stay where it is; copying is deleted below.
                settings.callback_magic = this;
                netsnmp_session* session = snmp_open(&settings);
                if (session == nullptr) throw std::runtime_error("snmp_open failed: " + peer);
                sessions_.push_back(session);
            }
        }
    }
    ~FloorRun() {
        for (netsnmp_session* session : sessions_) snmp_close(session);
    }
    FloorRun(const FloorRun&) = delete;
    FloorRun& operator=(const FloorRun&) = delete;

    CycleResult cycle() {
        CycleResult result;
        auto start = Clock::now();
        double cpu = thread_cpu_ms();
        answered_ = 0;
        outstanding_ = 0;
        for (netsnmp_session* session : sessions_) {
            // Each request needs a new PDU because snmp_send takes ownership when it succeeds. On
            // a return of 0 it is still ours and has to be freed here.
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
            for (const Name& name : names_) snmp_add_null_var(pdu, name.parts, name.length);
            if (snmp_send(session, pdu) == 0) {
                snmp_free_pdu(pdu);
                continue;
            }
            // Counted only once sent: a request that never left gets no answer, and counting it
            // would keep the loop below waiting.
            ++outstanding_;
        }
        // A plain fd_set ends at FD_SETSIZE, usually 1,024 descriptors, and this run's 1,000
        // sockets come on top of those the poller holds open. The large set can grow beyond that.
        netsnmp_large_fd_set fds;
        netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
        while (outstanding_ > 0) {
            int numfds = 0;
            // Going in, 1 allows an endless wait; snmp_select_info2 clears it when a request has a
            // timer running and puts the time left in timeout. The null pointer below is for the
            // case with no timer.
            int block = 1;
            timeval timeout{};
            NETSNMP_LARGE_FD_ZERO(&fds);
            snmp_select_info2(&numfds, &fds, &timeout, &block);
            int ready = netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr,
                                                    block != 0 ? nullptr : &timeout);
            if (ready > 0) {
                snmp_read2(&fds);
            } else if (ready == 0) {
                // No socket was ready before the nearest timer ran out, so the library is told to
                // resend or give up on requests that are due.
                snmp_timeout();
            }
        }
        netsnmp_large_fd_set_cleanup(&fds);
        result.cpu_ms = thread_cpu_ms() - cpu;
        result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        result.samples = answered_;
        return result;
    }

  private:
    struct Name {
        oid parts[MAX_OID_LEN];
        size_t length;
    };

    // Each call takes one off the count that cycle() waits on, but only a received message counts
    // as an answer; a timeout therefore shows as a missing sample. Returning 1 tells the library
    // that the request is finished.
    static int on_response(int operation, netsnmp_session*, int, netsnmp_pdu*, void* magic) {
        auto* self = static_cast<FloorRun*>(magic);
        --self->outstanding_;
        if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) ++self->answered_;
        return 1;
    }

    std::vector<Name> names_;
    std::vector<netsnmp_session*> sessions_;
    int outstanding_ = 0;
    int answered_ = 0;
};

// ---- the exporter ------------------------------------------------------------------------

class ExporterRun {
  public:
    // Writes the configuration and the list of scrapes, starts the server and returns once a real
    // scrape through it works, so round() never measures its start-up.
    ExporterRun(const fs::path& dir, std::uint16_t snmp_port) : dir_(dir) {
        if (!fs::exists("/usr/bin/prometheus-snmp-exporter") || !fs::exists("/usr/bin/curl")) {
            throw std::runtime_error("prometheus-snmp-exporter or curl missing (make deps)");
        }
        std::uint16_t http_port = free_port(SOCK_STREAM);
        fs::path config = dir / "snmp.yml";
        {
            // Version 0.21's layout: the credentials inside the module.
            std::ofstream out(config);
            out << "bench:\n  version: 2\n  auth:\n    community: " << kCommunity << "\n";
            out << "  timeout: " << kTimeoutMs << "ms\n  retries: " << kRetries << "\n  get:\n";
            // The 1 steps over the leading dot: .1.3.6 is written as 1.3.6.
            for (const Oid& o : kOids) out << "    - " << (o.oid + 1) << "\n";
            out << "  metrics:\n";
            for (std::size_t i = 0; i < std::size(kOids); ++i) {
                out << "    - name: bench_v" << i << "\n      oid: " << (kOids[i].oid + 1)
                    << "\n      type: gauge\n      help: bench value " << i << "\n";
            }
        }
        urls_ = dir / "scrapes.txt";
        {
            // curl reads the thousand addresses from this file, which keeps them off the command
            // line. The list doesn't change, so all rounds share it.
            std::ofstream out(urls_);
            for (int a = 0; a < kAgents; ++a) {
                for (int k = 0; k < kAddressesPerAgent; ++k) {
                    out << "url = \"http://127.0.0.1:" << http_port << "/snmp?module=bench&target="
                        << live_address(a, k) << ":" << snmp_port << "\"\n";
                }
            }
        }
        exporter_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/prometheus-snmp-exporter",
                                     "--config.file=" + config.string(),
                                     fmt::format("--web.listen-address=127.0.0.1:{}", http_port),
                                     "--log.level=error"},
            std::vector<std::string>{}, dir / "exporter.log");
        // Ready when one scrape gives all seven values.
        std::string probe = fmt::format(
            "curl -s 'http://127.0.0.1:{}/snmp?module=bench&target={}:{}'", http_port,
            live_address(0, 0), snmp_port);
        auto until = Clock::now() + std::chrono::seconds(15);
        while (count_values(probe) != static_cast<int>(std::size(kOids))) {
            if (!exporter_->running() || Clock::now() > until) {
                throw std::runtime_error("prometheus-snmp-exporter did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // One scrape of every live agent, 100 at a time. Samples: scrapes that gave all 7 values.
    CycleResult round() {
        CycleResult result;
        std::string command = "curl -s --no-progress-meter --parallel --parallel-max 100 -K " + urls_.string();
        auto start = Clock::now();
        // Only the exporter's CPU is read; curl's is not in it. The wall time does include
        // starting the shell and curl.
        double cpu = process_cpu_ms(exporter_->pid());
        int values = count_values(command);
        result.cpu_ms = process_cpu_ms(exporter_->pid()) - cpu;
        result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // 7,000 value lines give 1,000 samples. The division drops the remainder, so 6,995 lines
        // give 999.
        result.samples = values / static_cast<int>(std::size(kOids));
        return result;
    }

    double rss_mb() const {
        std::ifstream status(fmt::format("/proc/{}/status", exporter_->pid()));
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

  private:
    // Runs `command` (waited for) and counts the lines of our values in what it prints.
    static int count_values(const std::string& command) {
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) return 0;
        int values = 0;
        // A longer line arrives in several pieces. at_start is true only if the previous piece
        // ended in a newline, so a match in the middle of a line isn't counted. Help and type
        // lines start with # and don't match either.
        char line[4096];
        bool at_start = true;
        while (std::fgets(line, sizeof(line), out) != nullptr) {
            if (at_start && std::string_view(line).starts_with("bench_v")) ++values;
            at_start = std::string_view(line).ends_with('\n');
        }
        ::pclose(out);
        return values;
    }

    fs::path dir_;
    fs::path urls_;
    std::unique_ptr<Child> exporter_;
};

// ---- the run -----------------------------------------------------------------------------

struct Series {
    std::vector<CycleResult> cycles;
    double percentile_wall(double p) const {
        std::vector<double> walls;
        for (const auto& c : cycles) walls.push_back(c.wall_ms);
        std::sort(walls.begin(), walls.end());
        // Nearest rank, with no interpolation. Of 20 cycles, p = 0.5 gives rank 10, the tenth
        // smallest; p = 0.99 gives ceil(19.8) = 20, so the p99 here is the slowest cycle.
        std::size_t rank = static_cast<std::size_t>(std::ceil(p * walls.size()));
        return walls[std::clamp<std::size_t>(rank, 1, walls.size()) - 1];
    }
    double mean_cpu() const {
        double sum = 0;
        for (const auto& c : cycles) sum += c.cpu_ms;
        return sum / cycles.size();
    }
    // The machine is shared: the median is what a cycle costs, the mean shows the noise.
    double median_cpu() const {
        std::vector<double> cpu;
        for (const auto& c : cycles) cpu.push_back(c.cpu_ms);
        std::sort(cpu.begin(), cpu.end());
        std::size_t n = cpu.size();
        // An even count has two middle values and takes their average: for 20 cycles, those at
        // indexes 9 and 10.
        return n % 2 == 1 ? cpu[n / 2] : (cpu[n / 2 - 1] + cpu[n / 2]) / 2;
    }
    double mean_wall() const {
        double sum = 0;
        for (const auto& c : cycles) sum += c.wall_ms;
        return sum / cycles.size();
    }
    // The worst cycle, not the average: one cycle with a missing answer is enough to bring it
    // below 1,000.
    int min_samples() const {
        int least = cycles.empty() ? 0 : cycles[0].samples;
        for (const auto& c : cycles) least = std::min(least, c.samples);
        return least;
    }
};

struct Results {
    Series poller, floor, exporter;
    // Taken in this order, so that the memory for the floor's sessions falls between rss_opened
    // and rss_floor_opened and can be left out of the poller's growth.
    double rss_before = 0, rss_opened = 0, rss_floor_opened = 0, rss_after = 0;
    double exporter_rss = 0;
    bool done = false;
};
Results results;

// The order of the locals matters: they are destroyed in reverse, so the pollers close before the
// agents stop, and the directory goes last, when no child uses its files.
void BM_SnmpPoll(benchmark::State& state) {
    try {
        TempDir dir;
        Fleet fleet(dir.path);
        results.rss_before = rss_mb();
        PollerRun poller(fleet.port());
        poller.cycle();  // opens the sessions
        results.rss_opened = rss_mb();
        FloorRun floor(fleet.port());
        // The warm-up results of all three are thrown away, so first-time costs don't enter the
        // series.
        floor.cycle();
        results.rss_floor_opened = rss_mb();
        ExporterRun exporter(dir.path, fleet.port());
        exporter.round();

        int turn = 0;
        for (auto _ : state) {
            // Each goes first in turn: none always follows the exporter's busy round.
            for (int k = 0; k < 3; ++k) {
                // Turn 0 runs poller, floor, exporter; turn 1 floor, exporter, poller; turn 2
                // exporter, poller, floor; turn 3 starts over.
                switch ((turn + k) % 3) {
                    case 0: {
                        CycleResult cycle = poller.cycle();
                        // The benchmark uses manual time, in seconds, so the framework's reported
                        // time is the poller's alone although all three run in each iteration.
                        state.SetIterationTime(cycle.wall_ms / 1e3);
                        results.poller.cycles.push_back(cycle);
                        break;
                    }
                    case 1:
                        results.floor.cycles.push_back(floor.cycle());
                        break;
                    default:
                        results.exporter.cycles.push_back(exporter.round());
                }
            }
            ++turn;
        }
        results.rss_after = rss_mb();
        results.exporter_rss = exporter.rss_mb();
        state.counters["cpu_ms"] = results.poller.median_cpu();
        state.counters["floor_ms"] = results.floor.median_cpu();
        state.counters["exporter_ms"] = results.exporter.median_cpu();
        state.counters["samples"] = results.poller.min_samples();
        // Set last, so an exception on the way leaves it false and main reports no result instead
        // of part of one.
        results.done = true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    snmp::initialize();
    benchmark::RegisterBenchmark("snmp_poll/1000_agents", BM_SnmpPoll)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Also reached when a command-line filter left the benchmark out. The non-zero exit code lets
    // a script notice.
    if (!results.done) {
        std::printf("snmp poll: no result\n");
        benchmark::Shutdown();
        return 1;
    }
    const Results& r = results;
    std::printf("\nPer cycle over %d cycles: %d live agents (+%d dead addresses for the poller)\n",
                kCycles, kLive, kDead);
    std::printf("%-9s %9s %9s %9s %10s %9s %9s %13s\n", "(ms)", "wall p50", "wall p99",
                "wall avg", "cpu median", "cpu avg", "samples", "cpu us/device");
    // The last column divides the median CPU by the live devices: 20 ms over 1,000 devices is 20
    // µs each. The poller's work for the dead addresses is in its CPU but not in the divisor.
    auto row = [](const char* name, const Series& s) {
        std::printf("%-9s %9.1f %9.1f %9.1f %10.2f %9.2f %9d %13.1f\n", name,
                    s.percentile_wall(0.5), s.percentile_wall(0.99), s.mean_wall(), s.median_cpu(),
                    s.mean_cpu(), s.min_samples(), s.median_cpu() * 1e3 / kLive);
    };
    row("poller", r.poller);
    row("floor", r.floor);
    row("exporter", r.exporter);
    // Growth while the poller opened its sessions plus growth over the measured cycles; the step
    // in between, when the floor opened its own, is skipped. The second part covers the whole
    // process.
    double growth = (r.rss_opened - r.rss_before) + (r.rss_after - r.rss_floor_opened);
    std::printf("poller memory: RSS +%.1f MB with its %d sessions open, +%.1f MB over the run "
                "(%.1f MB in all; the exporter's RSS %.1f MB)\n",
                r.rss_opened - r.rss_before, kLive + kDead, r.rss_after - r.rss_floor_opened,
                growth, r.exporter_rss);
    double cpu = r.poller.median_cpu();
    double floor = r.floor.median_cpu();
    double exporter = r.exporter.median_cpu();
    // Both ratios use median CPU. 30 ms against a floor of 20 ms gives 1.50, half as much again as
    // the library alone; an exporter ratio below 1 means the poller used less than the exporter.
    std::printf("snmp poll: %d agents, cycle p99 %.0f ms, cpu %.1f ms/cycle, floor %.1f ms/cycle, "
                "exporter %.0f ms/round, floor ratio %.2f, exporter ratio %.3f\n",
                kLive, r.poller.percentile_wall(0.99), cpu, floor, exporter, cpu / floor,
                cpu / exporter);
    benchmark::Shutdown();
    return 0;
}
