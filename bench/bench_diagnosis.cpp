// Diagnosis of every device, as the diagnosis page's full run does it: 1,000 devices over a
// monitor_data table of 5,000,000 rows (5,000 per device) with the sample indexes, and the same
// pass over 500,000 rows without them. Also the two halves of a diagnosis on their own: the
// look-ups, and one committed write per device. Last, the same pass through the diagnosis
// page under a display (`make bench` runs it in xvfb-run): from the click to "✅ 诊断完成",
// with the longest stall of the Tk event loop meanwhile.
//
// The fixture databases are built once and cached under the bench build directory; building
// them is outside every timed region. Each timed pass starts from the same state (no fault
// records, no operation entries).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/ai_diagnosis.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/diagnosis_page.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/random.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kDevices = 1000;

struct FixtureShape {
    const char* name;
    std::int64_t samples_per_device;
    bool indexed;
};

constexpr FixtureShape kIndexed{"diagnosis_5m_indexed", 5000, true};
constexpr FixtureShape kUnindexed{"diagnosis_500k_unindexed", 500, false};

fs::path base_dir_of(const FixtureShape& fixture) {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / fixture.name;
}

// A plausible sample: inside every band, with one metric outside its band 15 % of the time
// (as the monitor engine collects them).
Params make_sample(random::Generator& rng, std::int64_t device_id, const std::string& timestamp) {
    Params p{device_id};
    std::int64_t broken = random::chance(rng, 0.15) ? random::uniform_int(rng, 0, 5) : -1;
    for (std::int64_t i = 0; i < 7; ++i) {
        const Threshold& t = DEFAULT_THRESHOLDS[static_cast<std::size_t>(i)];
        double span = t.max - t.min;
        double value = random::uniform_real(rng, t.min + span * 0.2, t.max - span * 0.1);
        if (i == broken) {
            value = t.key == "power_voltage" && random::chance(rng, 0.5)
                        ? t.min * random::uniform_real(rng, 0.85, 0.99)
                        : t.max * random::uniform_real(rng, 1.01, 1.35);
        }
        p.emplace_back(std::round(value * 100.0) / 100.0);
    }
    p.emplace_back(timestamp);
    return p;
}

// Builds the fixture file once: written under a temporary name and renamed when complete,
// so an interrupted build is never taken for a finished one.
void ensure_fixture(const FixtureShape& fixture) {
    fs::path db_path = base_dir_of(fixture) / "data" / "datacenter.db";
    if (fs::exists(db_path)) return;
    fs::path partial = db_path.string() + ".partial";
    fs::remove(partial);
    fmt::print(stderr, "building fixture {} ({} rows)...\n", db_path.string(),
               kDevices * fixture.samples_per_device);
    auto started = SteadyClock::now();
    {
        DatabaseManager db(partial.string());
        db.execute("PRAGMA synchronous = OFF");  // a fixture, rebuilt when lost
        for (std::string_view statement :
             {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
              CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE, CREATE_OPERATION_LOGS_TABLE,
              CREATE_SYSTEM_CONFIG_TABLE}) {
            db.execute(statement);
        }
        std::vector<Params> devices;
        for (std::int64_t i = 1; i <= kDevices; ++i) {
            devices.push_back({fmt::format("服务器-Bench-{:04}", i), "服务器", "在线"});
        }
        db.execute_many("INSERT INTO devices (name, device_type, status) VALUES (?, ?, ?)",
                        devices);

        // One collection per step, every device in it, as the monitor engine stores them.
        random::Generator rng(20240101);
        auto start = *local_time::parse("2024-01-01 00:00:00");
        constexpr std::int64_t kStepsPerBatch = 20;
        for (std::int64_t step = 0; step < fixture.samples_per_device; step += kStepsPerBatch) {
            std::vector<Params> batch;
            for (std::int64_t s = step;
                 s < std::min(step + kStepsPerBatch, fixture.samples_per_device); ++s) {
                std::string timestamp = local_time::format(start + std::chrono::seconds(5 * s));
                for (std::int64_t d = 1; d <= kDevices; ++d) {
                    batch.push_back(make_sample(rng, d, timestamp));
                }
            }
            db.execute_many(
                "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
                "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                batch);
        }
        if (fixture.indexed) {
            db.execute(CREATE_MONITOR_DATA_DEVICE_INDEX);
            db.execute(CREATE_MONITOR_DATA_DEVICE_TIME_INDEX);
        }
        if (db.get_table_count("monitor_data") != kDevices * fixture.samples_per_device) {
            throw std::runtime_error("fixture build failed");
        }
        db.close();
    }
    fs::rename(partial, db_path);
    fmt::print(stderr, "  built in {:.1f} s\n",
               std::chrono::duration<double>(SteadyClock::now() - started).count());
}

// Points the process-wide database and logger at the fixture and clears what a pass writes.
// The journal mode is stored in the file: it goes back to a new file's default, so that
// the database manager's own connection settings are what every run measures.
void open_fixture(const FixtureShape& fixture) {
    ensure_fixture(fixture);
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    {
        DatabaseManager raw((base_dir_of(fixture) / "data" / "datacenter.db").string());
        raw.execute("PRAGMA journal_mode = DELETE");
        raw.close();
    }
    override_base_dir_for_testing(base_dir_of(fixture).string());
}

void reset_written_state() {
    DatabaseManager& db = get_db();
    db.execute("DELETE FROM fault_records");
    db.execute("DELETE FROM operation_logs");
    db.execute("UPDATE devices SET health_score = 100");
}

// Per-device wall time of the last run of each benchmark, for the summary.
double indexed_ms_per_device = 0.0;
double unindexed_ms_per_device = 0.0;
double indexed_lookup_ms_per_device = 0.0;
double unindexed_lookup_ms_per_device = 0.0;

void run_diagnosis_pass(benchmark::State& state, const FixtureShape& fixture, double& ms_out) {
    open_fixture(fixture);
    AIDiagnosisEngine engine;
    // One pass first, untimed: every run below then starts with the same warm page cache.
    for (std::int64_t id = 1; id <= kDevices; ++id) engine.diagnose_device(id);
    double total_ms = 0.0;
    std::int64_t findings = 0;
    std::int64_t faulty = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_written_state();
        findings = 0;
        faulty = 0;
        state.ResumeTiming();
        auto started = SteadyClock::now();
        for (std::int64_t id = 1; id <= kDevices; ++id) {
            DiagnosisResult r = engine.diagnose_device(id);
            if (auto* d = r.diagnosed()) findings += static_cast<std::int64_t>(d->faults.size());
            faulty += r.has_fault();
        }
        total_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    }
    ms_out = total_ms / static_cast<double>(state.iterations()) / kDevices;
    state.counters["ms_per_device"] = ms_out;
    state.counters["faulty_devices"] = static_cast<double>(faulty);
    state.counters["findings"] = static_cast<double>(findings);
    // One commit for the device's score; per faulty device, one transaction for its findings
    // and one log entry.
    state.counters["commits"] = static_cast<double>(kDevices + 2 * faulty);
}

void BM_DiagnoseAll_5M_Indexed(benchmark::State& state) {
    run_diagnosis_pass(state, kIndexed, indexed_ms_per_device);
}

void BM_DiagnoseAll_500k_NoIndex(benchmark::State& state) {
    run_diagnosis_pass(state, kUnindexed, unindexed_ms_per_device);
}

// The read half of a diagnosis: the device row and its latest sample, for `devices` devices.
void run_lookups(benchmark::State& state, const FixtureShape& fixture, std::int64_t devices,
                 double& ms_out) {
    open_fixture(fixture);
    DatabaseManager& db = get_db();
    double total_ms = 0.0;
    for (auto _ : state) {
        auto started = SteadyClock::now();
        for (std::int64_t id = 1; id <= devices; ++id) {
            benchmark::DoNotOptimize(db.query_one("SELECT * FROM devices WHERE id = ?", {id}));
            benchmark::DoNotOptimize(
                db.query_one("SELECT * FROM monitor_data WHERE device_id = ? "
                             "ORDER BY timestamp DESC, id DESC LIMIT 1",
                             {id}));
        }
        total_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    }
    ms_out = total_ms / static_cast<double>(state.iterations()) / static_cast<double>(devices);
    state.counters["ms_per_device"] = ms_out;
}

void BM_Lookups_5M_Indexed(benchmark::State& state) {
    run_lookups(state, kIndexed, kDevices, indexed_lookup_ms_per_device);
}

// Each look-up scans the whole table: 100 devices are enough to measure it.
void BM_Lookups_500k_NoIndex_100Devices(benchmark::State& state) {
    run_lookups(state, kUnindexed, 100, unindexed_lookup_ms_per_device);
}

// The write every diagnosis has: one committed update of the device. The score changes on
// every pass, since SQLite skips the write of an update that changes nothing.
void BM_Commits_5M_Indexed(benchmark::State& state) {
    open_fixture(kIndexed);
    DatabaseManager& db = get_db();
    std::string now = local_time::now_text();
    std::int64_t score = 100;
    double total_ms = 0.0;
    for (auto _ : state) {
        --score;
        auto started = SteadyClock::now();
        for (std::int64_t id = 1; id <= kDevices; ++id) {
            db.execute("UPDATE devices SET health_score = ?, updated_at = ? WHERE id = ?",
                       {score, now, id});
        }
        total_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    }
    state.counters["ms_per_commit"] =
        total_ms / static_cast<double>(state.iterations()) / static_cast<double>(kDevices);
}

// The page's full run over the indexed fixture: the click, every result posted back and shown,
// and the end. A ticker every 10 ms on the Tk thread records the longest gap between two of
// its ticks: the longest time the window could not answer.
double page_ms_per_device = 0.0;

void BM_PageFullRun_5M_Indexed(benchmark::State& state) {
    open_fixture(kIndexed);
    tk::Interp interp;
    ui::apply_theme();
    tk::root().set_geometry("1070x768");
    tk::Frame content(tk::root(), {{"-background", THEME.bg_dark}});
    content.pack({{"-fill", "both"}, {"-expand", 1}});
    double total_ms = 0.0;
    double longest_stall_ms = 0.0;
    int posts = 0;
    {
        ui::DiagnosisPage page(content);
        page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        tk::update();
        // One run first, untimed, as for the engine-only pass: the same warm page cache.
        page.run_full_diagnosis();
        while (page.diagnosing()) interp.do_one_event(true);
        for (auto _ : state) {
            state.PauseTiming();
            reset_written_state();
            state.ResumeTiming();
            auto started = SteadyClock::now();
            auto last_tick = started;
            tk::TimerId pending = 0;
            std::function<void()> tick = [&] {
                auto now = SteadyClock::now();
                longest_stall_ms = std::max(
                    longest_stall_ms,
                    std::chrono::duration<double, std::milli>(now - last_tick).count());
                last_tick = now;
                pending = tk::after(10, tick);
            };
            pending = tk::after(10, tick);
            page.run_full_diagnosis();
            while (page.diagnosing()) interp.do_one_event(true);
            total_ms += std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
            tk::after_cancel(pending);
            posts = page.posts_made();
        }
    }
    content.destroy();
    page_ms_per_device = total_ms / static_cast<double>(state.iterations()) / kDevices;
    state.counters["ms_per_device"] = page_ms_per_device;
    state.counters["longest_stall_ms"] = longest_stall_ms;
    state.counters["posts"] = posts;
}

}  // namespace
}  // namespace nimbrel

BENCHMARK(nimbrel::BM_PageFullRun_5M_Indexed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(nimbrel::BM_DiagnoseAll_5M_Indexed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(nimbrel::BM_Lookups_5M_Indexed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(nimbrel::BM_Commits_5M_Indexed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(nimbrel::BM_DiagnoseAll_500k_NoIndex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(nimbrel::BM_Lookups_500k_NoIndex_100Devices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv) {
    using namespace nimbrel;
    benchmark::Initialize(&argc, argv);
    fs::create_directories(NIMBREL_BENCH_FIXTURE_DIR);
    {
        // The fixtures first, so their building shows apart from every measurement.
        console::Capture quiet;
        ensure_fixture(kIndexed);
        ensure_fixture(kUnindexed);
    }
    console::Capture quiet;  // connection lines of the engines
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    auto ratio_line = [](const char* what, double indexed, double unindexed) {
        if (indexed <= 0 || unindexed <= 0) return;
        fmt::print(
            "{} per device: {:.3f} ms with the indexes on 5,000,000 rows, {:.3f} ms without them "
            "on 500,000 rows: {:.0f}x\n",
            what, indexed, unindexed, unindexed / indexed);
    };
    ratio_line("diagnose_device", indexed_ms_per_device, unindexed_ms_per_device);
    ratio_line("look-ups alone", indexed_lookup_ms_per_device, unindexed_lookup_ms_per_device);
    if (page_ms_per_device > 0 && indexed_ms_per_device > 0) {
        fmt::print("full run through the page: {:.3f} ms per device, {:.2f}x the engine-only pass\n",
                   page_ms_per_device, page_ms_per_device / indexed_ms_per_device);
    }
    return 0;
}
