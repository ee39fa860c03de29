// The collector service against the window's own engine: 1,000 simulated devices collected
// every second, the same work either way.
//   - in-window: the services a window starts (AppServices::start in this process, no Tk
//     drawing): the process's CPU per cycle;
//   - collector: the real nimbrel-collector on a copy of the same data directory: its
//     process's CPU per cycle, read from /proc;
//   - viewed: the collector again while this process shows the monitor page on its database as
//     a viewer and refreshes it after every cycle the collector writes (PRAGMA data_version
//     tells it one did): the collector's CPU per cycle and the page's refresh time.
// Runs under a display (`make bench` wraps it in xvfb-run). Prints its figures last.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "bench_display.hpp"
#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "core/settings/settings.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "support/process.hpp"
#include "ui/pages/monitor_page.hpp"
#include "utils/console.hpp"

namespace {

using namespace nimbrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kDevices = 1'000;
constexpr int kWarmUpCycles = 3;  // the start's own work (the fills) settles
constexpr int kCycles = 30;        // then measured

// CPU time of a process's live threads, in nanoseconds from the scheduler
// (/proc/PID/task/*/schedstat), not in clock ticks: a cycle is a few milliseconds.
double cpu_seconds_of(pid_t pid) {
    std::error_code error;
    double total = 0;
    for (const auto& task :
         fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream file(task.path() / "schedstat");
        long long on_cpu_ns = 0;
        if (file >> on_cpu_ns) total += static_cast<double>(on_cpu_ns) / 1e9;
    }
    return total;
}

double cpu_seconds_of_self() { return cpu_seconds_of(::getpid()); }

// A base directory (data/datacenter.db inside) with `kDevices` simulated servers, "在线", and
// the interval at one second.
fs::path make_base(const std::string& name) {
    fs::path base = fs::temp_directory_path() / fmt::format("nimbrel-bench-collector-{}-{}",
                                                             ::getpid(), name);
    fs::remove_all(base);
    fs::create_directories(base / "data");
    console::Capture quiet;
    DatabaseManager::reset_instance();
    override_base_dir_for_testing(base.string());
    if (!init_database()) throw std::runtime_error("init_database failed");
    DatabaseManager& db = get_db();
    std::vector<Params> devices;
    for (int i = 1; i <= kDevices; ++i) {
        devices.push_back({fmt::format("服务器-Bench-{:04}", i),
                           fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256)});
    }
    db.execute_many(
        "INSERT INTO devices (name, device_type, ip_address, status) VALUES (?, '服务器', ?, '在线')",
        devices);
    settings::write(db, settings::COLLECT_INTERVAL, "1");
    db.close();
    DatabaseManager::reset_instance();
    return base;
}

// A second connection to the data directory's file that only asks what was written.
class Reader {
  public:
    explicit Reader(const fs::path& base) {
        std::string file = (base / "data" / "datacenter.db").string();
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Reader() { sqlite3_close(db_); }
    long long scalar(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        long long value = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return value;
    }
    long long data_version() { return scalar("PRAGMA data_version"); }

  private:
    sqlite3* db_ = nullptr;
};

// Waits until `count` more distinct cycle timestamps than `from` exist.
bool wait_for_cycles(Reader& reader, long long from, long long count,
                     testing::ChildProcess& collector) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 + 5 * count);
    while (reader.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data") < from + count) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Reading its output keeps the child from blocking on a full pipe.
        collector.wait_for_output("\x01", 0s);
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double in_window_ms = -1;
double collector_ms = -1;
double viewed_collector_ms = -1;
double viewer_refresh_ms = -1;

// The cycles are counted by the services' own listener: nothing else of this process runs
// while it measures.
void BM_InWindowEngine(benchmark::State& state) {
    fs::path base = make_base("window");
    for (auto _ : state) {
        console::Capture quiet;
        override_base_dir_for_testing(base.string());
        get_db();
        std::mutex mutex;
        std::condition_variable ticked;
        long long cycles = 0;
        app::AppServices services;
        services.on_cycle_done([&] {
            std::lock_guard lock(mutex);
            ++cycles;
            ticked.notify_all();
        });
        services.start();
        auto wait_for = [&](long long count) {
            std::unique_lock lock(mutex);
            return ticked.wait_for(lock, std::chrono::seconds(30 + 5 * count),
                                   [&] { return cycles >= count; });
        };
        if (!wait_for(kWarmUpCycles)) state.SkipWithError("no first cycles");
        const double cpu0 = cpu_seconds_of_self();
        if (!wait_for(kWarmUpCycles + kCycles)) state.SkipWithError("too slow");
        in_window_ms = (cpu_seconds_of_self() - cpu0) * 1e3 / kCycles;
        services.stop();
        DatabaseManager::reset_instance();
    }
    state.counters["cpu_ms_per_cycle"] = in_window_ms;
    fs::remove_all(base);
}

// The real service on `base`, running from its start line until the object goes (SIGTERM).
class RunningCollector {
  public:
    explicit RunningCollector(const fs::path& base)
        : process_(NIMBREL_COLLECTOR_EXE, "/",
                   {{"NOTIFY_SOCKET", std::nullopt}, {"WATCHDOG_USEC", std::nullopt}},
                   {"--data-dir", (base / "data").string()}),
          started_(process_.wait_for_output("采集服务已启动", 60s)) {}
    ~RunningCollector() {
        process_.send_signal(SIGTERM);
        process_.wait_exit(60s);
    }
    bool started() const { return started_; }
    testing::ChildProcess& process() { return process_; }

  private:
    testing::ChildProcess process_;
    bool started_;
};

// The collector's CPU per cycle over kCycles cycles after its first; `between` runs while it
// waits (the viewer's refreshes).
double collector_cpu_per_cycle(testing::ChildProcess& collector, Reader& reader,
                               const std::function<void()>& between) {
    const long long start = reader.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data");
    if (!wait_for_cycles(reader, start, kWarmUpCycles, collector)) return -1;
    const long long first = reader.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data");
    const double cpu0 = cpu_seconds_of(collector.pid());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 + 5 * kCycles);
    long long done = first;
    while (done < first + kCycles) {
        if (std::chrono::steady_clock::now() > until) return -1;
        collector.wait_for_output("\x01", 0s);
        if (between) between();
        std::this_thread::sleep_for(10ms);
        done = reader.scalar("SELECT COUNT(DISTINCT timestamp) FROM monitor_data");
    }
    return (cpu_seconds_of(collector.pid()) - cpu0) * 1e3 / static_cast<double>(done - first);
}

void BM_Collector(benchmark::State& state) {
    fs::path base = make_base("collector");
    for (auto _ : state) {
        RunningCollector collector(base);
        if (!collector.started()) {
            state.SkipWithError("the collector did not start");
            break;
        }
        Reader reader(base);
        collector_ms = collector_cpu_per_cycle(collector.process(), reader, nullptr);
    }
    state.counters["cpu_ms_per_cycle"] = collector_ms;
    fs::remove_all(base);
}

void BM_CollectorViewed(benchmark::State& state) {
    fs::path base = make_base("viewed");
    for (auto _ : state) {
        RunningCollector collector(base);
        if (!collector.started()) {
            state.SkipWithError("the collector did not start");
            break;
        }
        Reader reader(base);
        console::Capture quiet;
        override_base_dir_for_testing(base.string());
        set_collection_served_elsewhere(true);
        get_db();
        bench::Display display;
        ui::MonitorPage page(display.content);
        page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        page.refresh();
        tk::update();
        std::vector<double> refreshes;
        long long seen = reader.data_version();
        auto refresh_when_written = [&] {
            long long now = reader.data_version();
            if (now == seen) return;
            seen = now;
            auto t0 = std::chrono::steady_clock::now();
            page.refresh();
            tk::update();
            refreshes.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        };
        viewed_collector_ms =
            collector_cpu_per_cycle(collector.process(), reader, refresh_when_written);
        if (!refreshes.empty()) {
            std::sort(refreshes.begin(), refreshes.end());
            viewer_refresh_ms = refreshes[refreshes.size() / 2];
        }
        page.get_frame().destroy();
        DatabaseManager::reset_instance();
        set_collection_served_elsewhere(false);
    }
    state.counters["cpu_ms_per_cycle"] = viewed_collector_ms;
    state.counters["refresh_ms"] = viewer_refresh_ms;
    fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("collector/in_window_engine", BM_InWindowEngine)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("collector/service", BM_Collector)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("collector/service_viewed", BM_CollectorViewed)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = in_window_ms > 0 ? collector_ms / in_window_ms : -1;
    std::printf("collector viewed: cpu/cycle %.1f ms\n", viewed_collector_ms);
    std::printf("collector: %d devices, cpu/cycle %.1f ms (in-window %.1f ms, ratio %.3f), "
                "viewer refresh %.1f ms\n",
                kDevices, collector_ms, in_window_ms, ratio, viewer_refresh_ms);
    return 0;
}
