// The monitor page's refresh: its one query for 1,000 devices (50 of them switched off
// halfway) over 5,000,000 samples, with and without the sample indexes, and the time to fill its
// table with 1,000 and 5,000 rows (the first fill, and the in-place update after each collection).
// Runs under a display
// (`make bench` wraps it in xvfb-run).
//
// The 5,000,000-sample fixture (and a copy without the indexes) is built once and kept under
// build-bench/fixtures; this program only reads it.
#include <benchmark/benchmark.h>

#include "bench_display.hpp"
#include "raw_sqlite.hpp"
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/monitor_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace {

using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::finish_fixture;
using nimbrel::bench::SAMPLE_INDEXES;
using nimbrel::bench::SampleInserter;
using nimbrel::bench::open;

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kDevices = 1'000;
constexpr std::int64_t kSamples = 5'000'000;
// Devices switched off halfway through: the engine samples only "在线" and "告警" devices, so
// their latest samples lie deep in the table. Without the index, each costs a long scan.
constexpr int kOffline = 50;
constexpr int kOfflineSinceCycle = 2'500;
constexpr const char* kFixturePrefix = "monitor-page-v2-";

// The base directory of one fixture: fixtures/monitor-page-v1-{name} in the bench build.
fs::path fixture_base(const std::string& name) {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / (kFixturePrefix + name);
}

// `devices` devices, the last `offline` of them "离线" from cycle `offline_since` on, the
// others "在线"; collection cycles 5 seconds apart, each sampling every device still on, as
// the engine stores them, until there are `total` samples. Indexed at the end (much faster).
void build_database(const fs::path& file, int devices, std::int64_t total, int offline = 0,
                    int offline_since = 0) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* device = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO devices (name, device_type, ip_address, status) "
                                 "VALUES (?, '服务器', ?, ?)",
                                 -1, &device, nullptr));
    for (int i = 1; i <= devices; ++i) {
        std::string name = fmt::format("服务器-Bench-{:04}", i);
        std::string ip = fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256);
        sqlite3_bind_text(device, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(device, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(device, 3, i > devices - offline ? "离线" : "在线", -1, SQLITE_STATIC);
        check(db, sqlite3_step(device));
        sqlite3_reset(device);
    }
    sqlite3_finalize(device);

    SampleInserter samples(db);
    auto start = local_time::parse("2025-01-01 00:00:00").value();
    std::int64_t written = 0;
    for (int cycle = 0; written < total; ++cycle) {
        std::string timestamp = local_time::format(start + std::chrono::seconds(5 * cycle));
        for (int id = 1; id <= devices && written < total; ++id) {
            if (id > devices - offline && cycle >= offline_since) continue;
            ++written;
            samples.insert(id, cycle * 5, timestamp);
        }
    }
    finish_fixture(db, partial, file, SAMPLE_INDEXES);
}

// The indexed 5,000,000-sample fixture and its copy without the sample indexes, built when
// missing.
void prepare_fixtures() {
    fs::path indexed = db_file(fixture_base("5m-indexed"));
    if (!fs::exists(indexed)) {
        std::fprintf(stderr, "building the 5,000,000-sample fixture (once)...\n");
        auto t0 = std::chrono::steady_clock::now();
        build_database(indexed, kDevices, kSamples, kOffline, kOfflineSinceCycle);
        std::fprintf(stderr, "  done in %.0f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    fs::path plain = db_file(fixture_base("5m-plain"));
    if (!fs::exists(plain)) {
        fs::path partial = plain.parent_path() / "building.db";
        fs::create_directories(plain.parent_path());
        fs::copy_file(indexed, partial, fs::copy_options::overwrite_existing);
        sqlite3* db = open(partial);
        exec(db, "DROP INDEX IF EXISTS idx_monitor_data_device");
        exec(db, "DROP INDEX IF EXISTS idx_monitor_data_device_time");
        exec(db, "VACUUM");
        sqlite3_close(db);
        fs::rename(partial, plain);
    }
}

// Points the program's connection at a base directory (data/datacenter.db inside).
void use_database(const fs::path& base) {
    console::Capture quiet;
    DatabaseManager::reset_instance();
    override_base_dir_for_testing(base.string());
    get_db();
}

std::string query_plan() {
    Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
    params.emplace_back();
    std::string plan;
    for (const Row& step : get_db().query(
             "EXPLAIN QUERY PLAN " + std::string(monitor_queries::LATEST_SAMPLES_SQL), params)) {
        plan += "    " + step.get_text("detail") + "\n";
    }
    return plan;
}

void BM_PageQuery(benchmark::State& state, std::string variant) {
    use_database(fixture_base("5m-" + variant));
    std::size_t rows = 0;
    for (auto _ : state) rows = monitor_queries::query_latest_samples("全部")->size();
    if (rows != kDevices) state.SkipWithError("wrong number of rows");
}

// ---- The table under a display ----------------------------------------------------------

// One Tk interpreter for the whole run, with the page's frame mapped in a 1280 x 800 window.
using bench::Display;
Display* display = nullptr;

// A database of `devices` devices with one sample each (built once).
fs::path small_database(int devices) {
    fs::path base = fixture_base(std::to_string(devices) + "x1");
    if (!fs::exists(db_file(base))) build_database(db_file(base), devices, 1);
    return base;
}

std::unique_ptr<ui::MonitorPage> show_page() {
    auto page = std::make_unique<ui::MonitorPage>(display->content);
    page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
    tk::update();
    return page;
}

// The first refresh of a new page: query, every row inserted, and the redraw.
void BM_FirstFill(benchmark::State& state, fs::path base) {
    use_database(base);
    for (auto _ : state) {
        state.PauseTiming();
        auto page = show_page();
        state.ResumeTiming();
        page->refresh();
        tk::update();
        state.PauseTiming();
        page->get_frame().destroy();
        page.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
}

// The refresh after a collection: query, every row changed in place, and the redraw.
void BM_RefreshInPlace(benchmark::State& state, fs::path base) {
    use_database(base);
    auto page = show_page();
    page->refresh();
    tk::update();
    for (auto _ : state) {
        page->refresh();
        tk::update();
    }
    page->get_frame().destroy();
    state.counters["rows"] = static_cast<double>(state.range(0));
}

// The query alone on the same database, to tell the table's share.
void BM_QueryOnly(benchmark::State& state, fs::path base) {
    use_database(base);
    for (auto _ : state) benchmark::DoNotOptimize(monitor_queries::query_latest_samples("全部"));
}

}  // namespace

int main(int argc, char** argv) {
    prepare_fixtures();
    for (const std::string variant : {"indexed", "plain"}) {
        use_database(fixture_base("5m-" + variant));
        std::printf("Plan of the page's query, %s:\n%s", variant.c_str(), query_plan().c_str());
    }
    Display shown;
    display = &shown;

    benchmark::RegisterBenchmark("page_query/5M/indexed", BM_PageQuery, "indexed")
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    // A scan of every sample for each device: one pass is enough to see it.
    benchmark::RegisterBenchmark("page_query/5M/plain", BM_PageQuery, "plain")
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    fs::path five_million = fixture_base("5m-indexed");
    benchmark::RegisterBenchmark("refresh_first/5M", BM_FirstFill, five_million)
        ->Arg(kDevices)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("refresh_in_place/5M", BM_RefreshInPlace, five_million)
        ->Arg(kDevices)
        ->Unit(benchmark::kMillisecond);
    for (int rows : {1'000, 5'000}) {
        fs::path base = small_database(rows);
        std::string suffix = "/" + std::to_string(rows) + "x1";
        benchmark::RegisterBenchmark(("query_only" + suffix).c_str(), BM_QueryOnly, base)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("refresh_first" + suffix).c_str(), BM_FirstFill, base)
            ->Arg(rows)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("refresh_in_place" + suffix).c_str(), BM_RefreshInPlace, base)
            ->Arg(rows)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        console::Capture quiet;
        DatabaseManager::reset_instance();
    }
    return 0;
}
