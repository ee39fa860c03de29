// The collection at 1,000 and 10,000 devices on a database with history (500 cycles per
// device), side by side with its two floors, in one run:
//   - the program: the real cycle as MonitorEngine runs it (sources, sample store, patrol);
//   - today's layout: a bare sqlite3 loop inserting the same rows into monitor_data with its two
//     indexes (one prepared statement, one transaction a cycle, the program's settings);
//   - the floor: the same bare loop on a time-ordered table without any index.
// Each reports CPU (every thread of the process, the checkpoints included) and write() volume
// (/proc/self/io wchar) per sample. Then: bytes on file per sample after a simulated hour at 1 s
// (real sample store, roll-ups included, beside the floor table), the share of nominal cycles of
// the real engine loop at 1 s over 60 s at 10,000 devices, and the device page's and monitor
// page's refresh at 10,000 devices under a display.
//
// The 10,000-device history (and the floor's) is built once and kept under build-bench/fixtures;
// every measurement that writes runs on a fresh copy of it.
#include <benchmark/benchmark.h>

#include "bench_display.hpp"
#include "raw_sqlite.hpp"
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/collection/cycle.hpp"
#include "core/collection/sample_store.hpp"
#include "core/collection/source_status.hpp"
#include "core/device_manager.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"
#include "tk/interp.hpp"
#include "ui/pages/device_page.hpp"
#include "ui/pages/monitor_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace {

using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::finish_fixture;
using nimbrel::bench::open;
using nimbrel::bench::SAMPLE_INDEXES;
using nimbrel::bench::SampleInserter;

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kDevices = 10'000;
constexpr int kHistoryCycles = 500;
constexpr const char* kFixtureName = "scale-10k-v1";
// The simulated hour: its bytes a sample do not depend on how many devices share it.
constexpr int kHourDevices = 120;
constexpr int kHourCycles = 3600;
constexpr double kScheduleSeconds = 60.0;

fs::path fixture_dir() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR);
}
fs::path history_base() {
    return fixture_dir() / kFixtureName;
}
fs::path floor_history() {
    return fixture_dir() / (std::string(kFixtureName) + "-floor") / "floor.db";
}
// Where a measurement that writes runs: a copy of the history, made afresh.
fs::path run_base() {
    return fixture_dir() / "scale-run";
}

// ---- What the process used --------------------------------------------------------------

struct Usage {
    double cpu = 0;     // seconds, every thread
    double system = 0;  // of which in the kernel
    double wchar = 0;   // bytes handed to write()
};

Usage usage_now() {
    Usage u;
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    u.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    u.system = static_cast<double>(r.ru_stime.tv_sec) + r.ru_stime.tv_usec * 1e-6;
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") u.wchar = value;
    }
    return u;
}

Usage operator-(const Usage& a, const Usage& b) {
    return {a.cpu - b.cpu, a.system - b.system, a.wchar - b.wchar};
}

// Per sample: CPU in microseconds, the kernel's share, write() volume in KiB.
struct PerSample {
    double cpu_us = 0;
    double system_share = 0;
    double write_kib = 0;
};

PerSample per_sample(const Usage& used, double samples) {
    return {used.cpu * 1e6 / samples, used.cpu > 0 ? used.system / used.cpu : 0,
            used.wchar / 1024 / samples};
}

void set_counters(benchmark::State& state, const PerSample& p) {
    state.counters["cpu_us/sample"] = p.cpu_us;
    state.counters["kernel_share"] = p.system_share;
    state.counters["write_KiB/sample"] = p.write_kib;
}

// Results for the summary, by name.
std::map<std::string, PerSample> per_sample_results;
std::map<std::string, double> results;

// ---- Fixtures ---------------------------------------------------------------------------

std::int64_t history_start() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               local_time::parse("2025-01-01 00:00:00").value().time_since_epoch())
        .count();
}

constexpr const char* kFloorTable =
    "CREATE TABLE IF NOT EXISTS floor_samples (timestamp INTEGER NOT NULL, device_id INTEGER NOT "
    "NULL, cpu_temp REAL, memory_usage REAL, disk_usage REAL, network_latency REAL, "
    "power_voltage REAL, room_temp REAL, room_humidity REAL)";
constexpr const char* kFloorInsert =
    "INSERT INTO floor_samples (timestamp, device_id, cpu_temp, memory_usage, disk_usage, "
    "network_latency, power_voltage, room_temp, room_humidity) VALUES (?,?,?,?,?,?,?,?,?)";

// 10,000 devices "在线" and 500 cycles of each, 1 second apart, as the engine stores them;
// indexed at the end (much faster), then brought to the current schema as a start-up would.
// The floor gets the same samples in its own file.
void build_history() {
    fs::path file = db_file(history_base());
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* device = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO devices (name, device_type, ip_address, status) "
                                 "VALUES (?, '服务器', ?, '在线')",
                                 -1, &device, nullptr));
    for (int i = 1; i <= kDevices; ++i) {
        std::string name = fmt::format("服务器-Scale-{:05}", i);
        std::string ip = fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256);
        sqlite3_bind_text(device, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(device, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(device));
        sqlite3_reset(device);
    }
    sqlite3_finalize(device);

    fs::path floor_file = floor_history();
    fs::create_directories(floor_file.parent_path());
    fs::path floor_partial = floor_file.parent_path() / "building.db";
    fs::remove(floor_partial);
    sqlite3* floor = open(floor_partial);
    exec(floor, "PRAGMA journal_mode = OFF");
    exec(floor, "PRAGMA synchronous = OFF");
    exec(floor, kFloorTable);
    exec(floor, "BEGIN");
    sqlite3_stmt* floor_insert = nullptr;
    check(floor, sqlite3_prepare_v2(floor, kFloorInsert, -1, &floor_insert, nullptr));

    const std::int64_t start = history_start();
    SampleInserter samples(db);
    for (int cycle = 0; cycle < kHistoryCycles; ++cycle) {
        const std::int64_t epoch = start + cycle;
        std::string timestamp =
            local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
        for (int id = 1; id <= kDevices; ++id) {
            samples.insert(id, static_cast<int>(epoch % 3600), timestamp);
            Sample s = MonitorEngine::_generate_mock_data(id, epoch);
            sqlite3_bind_int64(floor_insert, 1, epoch);
            sqlite3_bind_int64(floor_insert, 2, id);
            for (int k = 0; k < 7; ++k) sqlite3_bind_double(floor_insert, k + 3, *s.values[k]);
            check(floor, sqlite3_step(floor_insert));
            sqlite3_reset(floor_insert);
        }
    }
    sqlite3_finalize(floor_insert);
    exec(floor, "COMMIT");
    exec(floor, "PRAGMA journal_mode = DELETE");
    sqlite3_close(floor);
    fs::rename(floor_partial, floor_file);

    finish_fixture(db, partial, partial.parent_path() / "indexed.db", SAMPLE_INDEXES);
    {
        console::Capture quiet;
        DatabaseManager manager((partial.parent_path() / "indexed.db").string());
        if (!migrate_database(manager)) throw std::runtime_error("migration failed");
        manager.query("PRAGMA journal_mode = DELETE");
        manager.close();
    }
    fs::rename(partial.parent_path() / "indexed.db", file);
}

void prepare_fixtures() {
    if (fs::exists(db_file(history_base())) && fs::exists(floor_history())) return;
    std::fprintf(stderr, "building the 10,000-device history (once)...\n");
    auto t0 = std::chrono::steady_clock::now();
    build_history();
    std::fprintf(stderr, "  done in %.0f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void remove_database(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(file.string() + suffix);
    }
}

// A fresh copy of the history at run_base(), not yet opened.
void copy_history() {
    fs::path to = db_file(run_base());
    fs::create_directories(to.parent_path());
    remove_database(to);
    fs::copy_file(db_file(history_base()), to);
}

// The program's connection on a fresh copy of the history, with `active` devices "在线" and
// the rest "离线".
void open_program_copy(int active) {
    console::Capture quiet;
    shutdown_monitor_engine();
    DatabaseManager::reset_instance();
    copy_history();
    override_base_dir_for_testing(run_base().string());
    DatabaseManager& db = get_db();
    if (schema_version(db) != SCHEMA_VERSION) throw std::runtime_error("fixture not migrated");
    db.execute("UPDATE devices SET status = CASE WHEN id <= ? THEN '在线' ELSE '离线' END",
               {active});
}

void close_program() {
    console::Capture quiet;
    shutdown_monitor_engine();
    DatabaseManager::reset_instance();
}

// The settings the program's connection ended up with, for the bare loops (the log's
// automatic checkpoint left at SQLite's default, as a bare loop runs it).
std::vector<std::string> program_pragmas() {
    DatabaseManager& db = get_db();
    std::vector<std::string> out;
    for (const char* p : {"journal_mode", "synchronous", "cache_size", "journal_size_limit"}) {
        const Value v = db.query_one(std::string("PRAGMA ") + p)->values().at(0);
        out.push_back(fmt::format("PRAGMA {} = {}", p,
                                  v.is_int() ? std::to_string(v.as_int()) : v.as_text()));
    }
    return out;
}

std::vector<Sample> generated(int devices, std::int64_t epoch) {
    std::vector<Sample> rows;
    rows.reserve(devices);
    for (int id = 1; id <= devices; ++id) rows.push_back(MonitorEngine::_generate_mock_data(id, epoch));
    return rows;
}

// ---- The cycle and its floors -----------------------------------------------------------

void BM_ProgramCycle(benchmark::State& state) {
    const int active = static_cast<int>(state.range(0));
    open_program_copy(active);
    std::int64_t sampled = 0;
    double samples = 0;
    Usage used;
    {
        console::Capture quiet;
        MonitorEngine engine(1.0);
        engine._do_collect();  // warm-up: the first cycle reads the pages from disk
        get_db().wait_for_checkpoint(std::chrono::seconds(30));
        Usage before = usage_now();
        for (auto _ : state) {
            sampled = engine._do_collect();
            samples += static_cast<double>(sampled);
        }
        // The log's copy into the file is part of what a sample costs.
        get_db().wait_for_checkpoint(std::chrono::seconds(30));
        used = usage_now() - before;
    }
    close_program();
    if (sampled != active) state.SkipWithError("wrong number of devices sampled");
    PerSample p = per_sample(used, samples);
    set_counters(state, p);
    per_sample_results[fmt::format("program/{}", active)] = p;
}

// Where a cycle's CPU goes: the sources alone, then the sample store alone on their samples.
void BM_ProgramStages(benchmark::State& state) {
    const int active = static_cast<int>(state.range(0));
    open_program_copy(active);
    double samples = 0;
    double sources_s = 0, store_s = 0;
    {
        console::Capture quiet;
        collection::SourceStatus status;
        collection::CollectionCycle cycle(get_db(), status);
        collection::SampleStore store(get_db());
        store.store(cycle.run(std::chrono::seconds(1)).epoch, generated(active, 0));
        get_db().wait_for_checkpoint(std::chrono::seconds(30));
        std::int64_t epoch = history_start() + kHistoryCycles + 10;
        for (auto _ : state) {
            Usage a = usage_now();
            collection::CycleResult result = cycle.run(std::chrono::seconds(1));
            Usage b = usage_now();
            store.store(++epoch, result.samples);
            get_db().wait_for_checkpoint(std::chrono::seconds(30));
            Usage c = usage_now();
            sources_s += (b - a).cpu;
            store_s += (c - b).cpu;
            samples += static_cast<double>(result.samples.size());
        }
    }
    close_program();
    state.counters["sources_us/sample"] = sources_s * 1e6 / samples;
    state.counters["store_us/sample"] = store_s * 1e6 / samples;
    results[fmt::format("sources/{}", active)] = sources_s * 1e6 / samples;
    results[fmt::format("store/{}", active)] = store_s * 1e6 / samples;
}

// A bare loop of `active` rows a cycle into `table` through `insert_sql` on `file`.
PerSample bare_loop(benchmark::State& state, const fs::path& file,
                    const std::vector<std::string>& pragmas, int active, bool floor) {
    sqlite3* db = open(file);
    for (const auto& p : pragmas) exec(db, p);
    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 floor ? kFloorInsert
                                       : "INSERT INTO monitor_data (device_id, cpu_temp, "
                                         "memory_usage, disk_usage, network_latency, "
                                         "power_voltage, room_temp, room_humidity, timestamp) "
                                         "VALUES (?,?,?,?,?,?,?,?,?)",
                                 -1, &insert, nullptr));
    std::int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(
                             local_time::Clock::now().time_since_epoch())
                             .count();
    auto cycle = [&] {
        ++epoch;
        std::string timestamp =
            local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
        exec(db, "BEGIN");
        for (int id = 1; id <= active; ++id) {
            Sample s = MonitorEngine::_generate_mock_data(id, epoch);
            if (floor) {
                sqlite3_bind_int64(insert, 1, epoch);
                sqlite3_bind_int64(insert, 2, id);
                for (int k = 0; k < 7; ++k) sqlite3_bind_double(insert, k + 3, *s.values[k]);
            } else {
                sqlite3_bind_int64(insert, 1, id);
                for (int k = 0; k < 7; ++k) sqlite3_bind_double(insert, k + 2, *s.values[k]);
                sqlite3_bind_text(insert, 9, timestamp.c_str(), -1, SQLITE_STATIC);
            }
            check(db, sqlite3_step(insert));
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
    };
    cycle();  // warm-up, as for the program
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    Usage before = usage_now();
    double samples = 0;
    for (auto _ : state) {
        cycle();
        samples += active;
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    Usage used = usage_now() - before;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return per_sample(used, samples);
}

void BM_TodayLayout(benchmark::State& state) {
    const int active = static_cast<int>(state.range(0));
    open_program_copy(active);
    std::vector<std::string> pragmas = program_pragmas();
    close_program();
    PerSample p = bare_loop(state, db_file(run_base()), pragmas, active, false);
    set_counters(state, p);
    per_sample_results[fmt::format("today/{}", active)] = p;
}

void BM_Floor(benchmark::State& state) {
    const int active = static_cast<int>(state.range(0));
    open_program_copy(active);
    std::vector<std::string> pragmas = program_pragmas();
    close_program();
    fs::path file = run_base() / "floor.db";
    remove_database(file);
    fs::copy_file(floor_history(), file);
    PerSample p = bare_loop(state, file, pragmas, active, true);
    set_counters(state, p);
    per_sample_results[fmt::format("floor/{}", active)] = p;
}

// ---- Bytes on file ----------------------------------------------------------------------

// Bytes the file's pages in use hold.
double bytes_in_use(sqlite3* db) {
    auto one = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr));
        check(db, sqlite3_step(s));
        double v = sqlite3_column_double(s, 0);
        sqlite3_finalize(s);
        return v;
    };
    return (one("PRAGMA page_count") - one("PRAGMA freelist_count")) * one("PRAGMA page_size");
}

// Bytes of each table and index (SQLite's dbstat, when the library has it).
std::vector<std::pair<std::string, double>> bytes_by_object(sqlite3* db) {
    std::vector<std::pair<std::string, double>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name "
                           "ORDER BY SUM(pgsize) DESC",
                           -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                         sqlite3_column_double(s, 1));
    }
    sqlite3_finalize(s);
    return out;
}

// A simulated hour at 1 s through the real sample store on an empty database (the first
// cycle of the next hour writes the hour's last block of roll-ups), beside the same hour into the
// floor table. Bytes in use on file a sample.
void BM_DiskHour(benchmark::State& state) {
    const fs::path base = fixture_dir() / "scale-hour";
    double program_bytes = 0, floor_bytes = 0;
    std::vector<std::pair<std::string, double>> objects;
    const double samples = static_cast<double>(kHourDevices) * (kHourCycles + 1);
    for (auto _ : state) {
        {
            console::Capture quiet;
            shutdown_monitor_engine();
            DatabaseManager::reset_instance();
            remove_database(db_file(base));
            fs::create_directories(db_file(base).parent_path());
            override_base_dir_for_testing(base.string());
            if (!init_database()) throw std::runtime_error("init_database failed");
            for (int i = 1; i <= kHourDevices; ++i) {
                get_db().execute(
                    "INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '在线')",
                    {fmt::format("srv-{}", i)});
            }
            // Syncing changes no byte on file, and an hour of it would take the run's time.
            get_db().query("PRAGMA synchronous = OFF");
        }
        sqlite3* raw = open(db_file(base));
        const double empty = bytes_in_use(raw);
        {
            console::Capture quiet;
            MonitorEngine engine(1.0);
            const std::int64_t start = history_start();
            std::size_t held_peak = 0;
            for (int i = 0; i <= kHourCycles; ++i) {
                engine._store_cycle(start + i, generated(kHourDevices, start + i));
                held_peak = std::max(held_peak, engine.held_rollups_bytes_for_testing());
            }
            // The most the roll-ups' block held, by device-minute (20 a device at most), and
            // what it holds once the hour's last block is written.
            results["memory/peak_B_per_device_minute"] =
                static_cast<double>(held_peak) / (kHourDevices * 20.0);
            results["memory/after_hour_B_per_device"] =
                static_cast<double>(engine.held_rollups_bytes_for_testing()) / kHourDevices;
            get_db().wait_for_checkpoint(std::chrono::seconds(30));
        }
        close_program();
        program_bytes = (bytes_in_use(raw) - empty) / samples;
        objects = bytes_by_object(raw);
        sqlite3_close(raw);

        fs::path floor_file = base / "floor.db";
        remove_database(floor_file);
        sqlite3* floor = open(floor_file);
        exec(floor, "PRAGMA journal_mode = WAL");
        exec(floor, "PRAGMA synchronous = OFF");
        exec(floor, kFloorTable);
        const double floor_empty = bytes_in_use(floor);
        sqlite3_stmt* insert = nullptr;
        check(floor, sqlite3_prepare_v2(floor, kFloorInsert, -1, &insert, nullptr));
        const std::int64_t start = history_start();
        for (int i = 0; i <= kHourCycles; ++i) {
            exec(floor, "BEGIN");
            for (int id = 1; id <= kHourDevices; ++id) {
                Sample s = MonitorEngine::_generate_mock_data(id, start + i);
                sqlite3_bind_int64(insert, 1, start + i);
                sqlite3_bind_int64(insert, 2, id);
                for (int k = 0; k < 7; ++k) sqlite3_bind_double(insert, k + 3, *s.values[k]);
                check(floor, sqlite3_step(insert));
                sqlite3_reset(insert);
            }
            exec(floor, "COMMIT");
        }
        sqlite3_finalize(insert);
        sqlite3_wal_checkpoint_v2(floor, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        floor_bytes = (bytes_in_use(floor) - floor_empty) / samples;
        sqlite3_close(floor);
    }
    state.counters["program_B/sample"] = program_bytes;
    state.counters["floor_B/sample"] = floor_bytes;
    results["disk/program"] = program_bytes;
    results["disk/floor"] = floor_bytes;
    for (const auto& [name, bytes] : objects) {
        if (bytes / samples >= 0.5) results["disk/object/" + name] = bytes / samples;
    }
}

// ---- The engine's own loop --------------------------------------------------------------

// The real loop at 1 s for a minute: cycles finished over the cycles the minute should hold.
void BM_Schedule(benchmark::State& state) {
    const int active = static_cast<int>(state.range(0));
    open_program_copy(active);
    double ratio = 0;
    double seconds_per_cycle = 0;
    PerSample p;
    for (auto _ : state) {
        console::Capture quiet;
        MonitorEngine engine(1.0);
        engine._do_collect();  // the first cycle reads the pages from disk
        std::atomic<int> cycles{0};
        // The collection thread's own CPU (the callbacks run on it), at its first and last cycle.
        std::atomic<double> thread_cpu_first{0}, thread_cpu_last{0};
        engine.add_callback([&] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            const double now = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
            if (cycles.fetch_add(1) == 0) thread_cpu_first.store(now);
            thread_cpu_last.store(now);
        });
        Usage before = usage_now();
        auto t0 = std::chrono::steady_clock::now();
        engine.start();
        std::this_thread::sleep_for(std::chrono::duration<double>(kScheduleSeconds));
        const int counted = cycles.load();
        engine.stop();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Usage used = usage_now() - before;
        const int finished = cycles.load();
        ratio = counted / kScheduleSeconds;
        seconds_per_cycle = elapsed / std::max(finished, 1);
        p = per_sample(used, static_cast<double>(finished) * active);
        results[fmt::format("loop_thread/{}", active)] =
            (thread_cpu_last.load() - thread_cpu_first.load()) * 1e6 /
            (std::max(finished - 1, 1) * static_cast<double>(active));
    }
    close_program();
    state.counters["cycles_of_nominal"] = ratio;
    state.counters["s/cycle"] = seconds_per_cycle;
    set_counters(state, p);
    results[fmt::format("schedule/{}", active)] = ratio;
    per_sample_results[fmt::format("loop/{}", active)] = p;
}

// ---- The pages --------------------------------------------------------------------------

bench::Display* display = nullptr;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

// The device page's refresh (the whole list reloaded) and its update after a cycle, and the
// monitor page's first fill and its refresh after a cycle, at 10,000 devices with history.
void BM_Pages(benchmark::State& state) {
    open_program_copy(kDevices);
    std::vector<double> device_refresh, device_follow, monitor_first, monitor_refresh;
    std::vector<double> device_queries, monitor_query;
    for (auto _ : state) {
        console::Capture quiet;
        // The queries alone, to tell the tables' share.
        for (int i = 0; i < 5; ++i) {
            DeviceManager devices;
            auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(devices.list_devices());
            benchmark::DoNotOptimize(devices.list_device_states());
            device_queries.push_back(ms_since(t0));
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(monitor_queries::query_latest_samples("全部"));
            monitor_query.push_back(ms_since(t1));
        }
        {
            ui::DevicePage page(display->content);
            page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
            tk::update();
            for (int i = 0; i < 5; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                page.refresh();
                tk::update();
                device_refresh.push_back(ms_since(t0));
            }
            for (int i = 0; i < 5; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                page.on_collection_cycle();
                tk::update();
                device_follow.push_back(ms_since(t0));
            }
            page.get_frame().destroy();
        }
        {
            auto t0 = std::chrono::steady_clock::now();
            ui::MonitorPage page(display->content);
            page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
            page.refresh();
            tk::update();
            monitor_first.push_back(ms_since(t0));
            for (int i = 0; i < 5; ++i) {
                auto t1 = std::chrono::steady_clock::now();
                page.refresh();
                tk::update();
                monitor_refresh.push_back(ms_since(t1));
            }
            page.get_frame().destroy();
        }
    }
    close_program();
    results["page/device/queries"] = median(device_queries);
    results["page/monitor/query"] = median(monitor_query);
    results["page/device/refresh"] = median(device_refresh);
    results["page/device/follow"] = median(device_follow);
    results["page/monitor/first"] = median(monitor_first);
    results["page/monitor/refresh"] = median(monitor_refresh);
    state.counters["device_refresh_ms"] = results["page/device/refresh"];
    state.counters["device_follow_ms"] = results["page/device/follow"];
    state.counters["monitor_first_ms"] = results["page/monitor/first"];
    state.counters["monitor_refresh_ms"] = results["page/monitor/refresh"];
}

}  // namespace

int main(int argc, char** argv) {
    prepare_fixtures();
    bench::Display shown;
    display = &shown;

    // Few iterations: each is a whole cycle, and the counters are per sample.
    for (int n : {1'000, 10'000}) {
        const int cycles = n == 1'000 ? 30 : 8;
        benchmark::RegisterBenchmark("cycle/program", BM_ProgramCycle)
            ->Arg(n)->Iterations(cycles)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("cycle/program_stages", BM_ProgramStages)
            ->Arg(n)->Iterations(cycles)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("cycle/today_layout", BM_TodayLayout)
            ->Arg(n)->Iterations(cycles)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("cycle/floor", BM_Floor)
            ->Arg(n)->Iterations(cycles)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("disk/simulated_hour", BM_DiskHour)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("schedule/1s_over_60s", BM_Schedule)
        ->Arg(kDevices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("pages/10000", BM_Pages)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto ps = [](const std::string& key) {
        auto it = per_sample_results.find(key);
        return it == per_sample_results.end() ? PerSample{} : it->second;
    };
    auto r = [](const std::string& key) {
        auto it = results.find(key);
        return it == results.end() ? 0.0 : it->second;
    };
    std::printf("\nPer sample (CPU of every thread, write() volume; kernel = share of the CPU)\n");
    std::printf("%-8s %-14s %10s %8s %12s\n", "devices", "what", "cpu us", "kernel", "write KiB");
    for (int n : {1'000, 10'000}) {
        for (const char* what : {"program", "loop", "today", "floor"}) {
            auto it = per_sample_results.find(fmt::format("{}/{}", what, n));
            if (it == per_sample_results.end()) continue;
            std::printf("%-8d %-14s %10.2f %8.2f %12.2f\n", n, what, it->second.cpu_us,
                        it->second.system_share, it->second.write_kib);
        }
        if (results.contains(fmt::format("loop_thread/{}", n))) {
            std::printf("%-8d %-14s %10.2f\n", n, "loop's thread", r(fmt::format("loop_thread/{}", n)));
        }
        std::printf("%-8d %-14s %10.2f\n", n, "sources only", r(fmt::format("sources/{}", n)));
        std::printf("%-8d %-14s %10.2f\n", n, "store only", r(fmt::format("store/{}", n)));
    }
    std::printf("\nOn file after a simulated hour at 1 s (%d devices): program %.1f B/sample, "
                "floor %.1f B/sample\n",
                kHourDevices, r("disk/program"), r("disk/floor"));
    for (const auto& [key, value] : results) {
        if (key.starts_with("disk/object/")) {
            std::printf("  %-40s %8.1f B/sample\n", key.substr(12).c_str(), value);
        }
    }
    std::printf("Roll-ups held in memory over the simulated hour: peak %.0f B per device-minute, "
                "%.0f B per device once the hour is written\n",
                r("memory/peak_B_per_device_minute"), r("memory/after_hour_B_per_device"));
    std::printf("Pages at 10,000 devices (median ms): device refresh %.1f (its queries %.1f), "
                "device after a cycle %.1f, monitor first show %.1f, monitor refresh %.1f (its "
                "query %.1f)\n",
                r("page/device/refresh"), r("page/device/queries"), r("page/device/follow"),
                r("page/monitor/first"), r("page/monitor/refresh"), r("page/monitor/query"));
    std::printf(
        "scale: 10000 devices, cpu %.1f us/sample (today's layout %.1f, floor %.1f), writes %.1f "
        "KiB/sample, disk %.0f B/sample, cycles %.2f of nominal at 1 s, device page %.0f ms, "
        "monitor page %.0f ms\n",
        ps("program/10000").cpu_us, ps("today/10000").cpu_us, ps("floor/10000").cpu_us,
        ps("program/10000").write_kib, r("disk/program"), r("schedule/10000"),
        r("page/device/refresh"), r("page/monitor/refresh"));
    {
        console::Capture quiet;
        shutdown_monitor_engine();
        DatabaseManager::reset_instance();
    }
    // The copies the run wrote into; the history stays for the next run.
    fs::remove_all(run_base());
    fs::remove_all(fixture_dir() / "scale-hour");
    return 0;
}
