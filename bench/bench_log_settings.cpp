// The settings page's purge of old samples and the log page's refresh, under a display.
//
//   purge/5M      the purge through the page's background task on 5,000,000 samples of 1,000
//                 devices, half of them older than the retention: total time, the longest
//                 step (one transaction), the longest stall of the Tk event loop (an `after`
//                 ticker every 10 ms), and collection cycles run meanwhile (longest, mean)
//   count_tables  the six counts of the database tab on the same 5,000,000 samples
//   log_refresh   the log page's refresh (query and 1,000 rows into the table) with
//                 1,000,000 operation entries, with the default dates and with none
//
// NIMBREL_BENCH_SAMPLES sets another sample count (the fixture is rebuilt for it). Fixtures
// are built once under the bench build directory; the purge works on a fresh copy each run.
#include <benchmark/benchmark.h>

#include "bench_display.hpp"
#include "raw_sqlite.hpp"
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/log_page.hpp"
#include "ui/pages/settings_page.hpp"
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
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1'000;
constexpr std::int64_t kLogEntries = 1'000'000;

std::int64_t sample_count() {
    const char* text = std::getenv("NIMBREL_BENCH_SAMPLES");
    return text ? std::atoll(text) : 5'000'000;
}

fs::path fixture_base(const std::string& name) {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / ("log-settings-v1-" + name);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Samples of `kDevices` devices, one cycle every 5 seconds: the first half of the cycles 60 days
// back, the second half in the last hours, so that a 30-day purge takes half of them.
void build_samples(const fs::path& file, std::int64_t total) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    for (int i = 1; i <= kDevices; ++i) {
        exec(db, fmt::format("INSERT INTO devices (name, device_type, status) "
                             "VALUES ('服务器-{:04}', '服务器', '在线')",
                             i));
    }
    SampleInserter samples(db);
    auto now = std::chrono::system_clock::now();
    std::int64_t cycles = total / kDevices;
    for (std::int64_t cycle = 0; cycle < cycles; ++cycle) {
        // 2,500 cycles of 5 seconds span under 4 hours.
        auto when = cycle < cycles / 2
                        ? now - std::chrono::hours(24 * 60) + std::chrono::seconds(5 * cycle)
                        : now - std::chrono::hours(4) + std::chrono::seconds(5 * (cycle - cycles / 2));
        std::string timestamp = local_time::format(when);
        for (int id = 1; id <= kDevices; ++id) {
            samples.insert(id, static_cast<int>(cycle * 5), timestamp);
        }
    }
    finish_fixture(db, partial, file, SAMPLE_INDEXES);
}

// 1,000,000 operation entries over the last 200 days, a few seconds apart, of every type.
void build_log(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* entry = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO operation_logs (operation_type, operation_content, "
                                 "operator, created_at) VALUES (?, ?, ?, ?)",
                                 -1, &entry, nullptr));
    const char* types[] = {"新增", "修改", "删除", "诊断", "自愈", "告警处理"};
    auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 200);
    for (std::int64_t i = 0; i < kLogEntries; ++i) {
        std::string when = local_time::format(start + std::chrono::seconds(i * 17));
        std::string content = fmt::format("对设备 服务器-{:04}（ID={}）执行操作，第 {} 次", i % 1000,
                                          i % 1000, i);
        sqlite3_bind_text(entry, 1, types[i % 6], -1, SQLITE_STATIC);
        sqlite3_bind_text(entry, 2, content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 3, i % 3 ? "管理员" : "AI诊断引擎", -1, SQLITE_STATIC);
        sqlite3_bind_text(entry, 4, when.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(entry));
        sqlite3_reset(entry);
    }
    sqlite3_finalize(entry);
    finish_fixture(db, partial, file);
}

// Points the program's connection at a base directory; the engine and the logger, which hold
// on to the connection, go first.
void use_database(const fs::path& base) {
    console::Capture quiet;
    shutdown_monitor_engine();
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    override_base_dir_for_testing(base.string());
    get_db();
}

using bench::Display;
Display* display = nullptr;

fs::path samples_base() {
    return fixture_base(fmt::format("samples-{}", sample_count()));
}

// ---- The purge through the page ---------------------------------------------------------

void BM_Purge(benchmark::State& state) {
    fs::path work = fixture_base("purge-work");
    for (auto _ : state) {
        state.PauseTiming();
        {
            console::Capture quiet;
            shutdown_monitor_engine();
            OperationLogger::reset_for_testing();
            DatabaseManager::reset_instance();
        }
        fs::remove_all(work);
        fs::create_directories(work / "data");
        fs::copy_file(db_file(samples_base()), db_file(work));
        use_database(work);
        std::int64_t before = get_db().get_table_count("monitor_data");
        auto page = std::make_unique<ui::SettingsPage>(display->content);
        page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        tk::update();

        // The Tk loop's stalls: the longest gap between ticks of a 10 ms ticker.
        double longest_stall = 0;
        auto last_tick = Clock::now();
        std::function<void()> tick = [&] {
            auto now = Clock::now();
            longest_stall = std::max(longest_stall, ms(now - last_tick) - 10.0);
            last_tick = now;
            tk::after(10, tick);
        };
        // Collection cycles meanwhile, one every 200 ms, on their own thread.
        std::atomic<bool> purging{true};
        std::vector<double> cycles;
        std::mutex cycles_mutex;
        MonitorEngine& engine = get_monitor_engine();
        std::thread collector([&] {
            while (purging) {
                auto t0 = Clock::now();
                engine._do_collect();
                double took = ms(Clock::now() - t0);
                {
                    std::lock_guard lock(cycles_mutex);
                    cycles.push_back(took);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        state.ResumeTiming();

        auto t0 = Clock::now();
        console::Capture quiet;
        last_tick = Clock::now();
        tk::TimerId ticker = tk::after(10, tick);
        page->_clean_old_data();
        while (page->purging()) tk::Interp::current().do_one_event(true);
        double total = ms(Clock::now() - t0);

        state.PauseTiming();
        tk::after_cancel(ticker);
        purging = false;
        collector.join();
        std::int64_t after = get_db().get_table_count("monitor_data");
        double longest_cycle = 0, sum = 0;
        for (double c : cycles) {
            longest_cycle = std::max(longest_cycle, c);
            sum += c;
        }
        state.counters["total_ms"] = total;
        state.counters["deleted"] = static_cast<double>(before + kDevices * cycles.size() - after);
        state.counters["tk_stall_max_ms"] = longest_stall;
        state.counters["cycles"] = static_cast<double>(cycles.size());
        state.counters["cycle_max_ms"] = longest_cycle;
        state.counters["cycle_mean_ms"] = cycles.empty() ? 0 : sum / cycles.size();
        page.reset();
        state.ResumeTiming();
    }
}

// The steps alone, without Tk: the longest single transaction and the step size's effect.
void BM_PurgeSteps(benchmark::State& state) {
    fs::path work = fixture_base("purge-work");
    for (auto _ : state) {
        state.PauseTiming();
        {
            console::Capture quiet;
            OperationLogger::reset_for_testing();
            DatabaseManager::reset_instance();
        }
        fs::remove_all(work);
        fs::create_directories(work / "data");
        fs::copy_file(db_file(samples_base()), db_file(work));
        use_database(work);
        state.ResumeTiming();

        std::vector<double> steps;
        auto last = Clock::now();
        console::Capture quiet;
        auto t0 = Clock::now();
        sample_purge::Outcome outcome = sample_purge::purge_old_samples(
            30, nullptr,
            [&](const sample_purge::Progress&) {
                auto now = Clock::now();
                steps.push_back(ms(now - last));
                last = now;
            },
            {.ids_per_step = state.range(0), .pause_ms = 0});
        state.counters["total_ms"] = ms(Clock::now() - t0);
        std::sort(steps.begin(), steps.end());
        state.counters["steps"] = static_cast<double>(steps.size());
        state.counters["step_p50_ms"] = steps[steps.size() / 2];
        state.counters["step_p95_ms"] = steps[steps.size() * 95 / 100];
        state.counters["step_max_ms"] = steps.back();
        state.counters["steps_over_150ms"] = static_cast<double>(
            steps.end() - std::upper_bound(steps.begin(), steps.end(), 150.0));
        state.counters["deleted"] = static_cast<double>(outcome.deleted);
    }
}

void BM_CountTables(benchmark::State& state) {
    use_database(samples_base());
    for (auto _ : state) {
        for (const auto& counted : ui::SettingsPage::COUNTED_TABLES) {
            benchmark::DoNotOptimize(get_db().get_table_count(counted.table));
        }
    }
}

// ---- The log page -------------------------------------------------------------------------

void BM_LogRefresh(benchmark::State& state, std::string variant, bool default_dates,
                   std::string keyword) {
    use_database(fixture_base("log-1m-" + variant));
    ui::LogPage page(display->content);
    page.get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
    // The date entries are 10 wide, the keyword's 18, wherever the filter bar nests them.
    std::vector<tk::Widget> todo{page.get_frame()};
    int keyword_entries = 0;
    while (!todo.empty()) {
        tk::Widget widget = todo.back();
        todo.pop_back();
        for (const auto& child : widget.children()) todo.push_back(child);
        if (widget.widget_class() != "TEntry") continue;
        if (!default_dates && widget.cget("-width") == "10") tk::Entry(widget.path()).set("");
        if (widget.cget("-width") == "18") {
            tk::Entry(widget.path()).set(keyword);
            ++keyword_entries;
        }
    }
    if (keyword_entries != 1) state.SkipWithError("the keyword entry was not found");
    tk::update();
    for (auto _ : state) {
        page.refresh();
        tk::update();
    }
    page.get_frame().pack_forget();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path samples = db_file(samples_base());
    if (!fs::exists(samples)) {
        std::fprintf(stderr, "building the %lld-sample fixture (once)...\n",
                     static_cast<long long>(sample_count()));
        auto t0 = Clock::now();
        build_samples(samples, sample_count());
        std::fprintf(stderr, "  done in %.0f s\n", ms(Clock::now() - t0) / 1000);
    }
    fs::path log = db_file(fixture_base("log-1m-plain"));
    if (!fs::exists(log)) {
        std::fprintf(stderr, "building the 1,000,000-entry log fixture (once)...\n");
        build_log(log);
    }
    // The same with the index on created_at that init_database creates.
    fs::path indexed = db_file(fixture_base("log-1m-indexed"));
    if (!fs::exists(indexed)) {
        fs::create_directories(indexed.parent_path());
        fs::path partial = indexed.parent_path() / "building.db";
        fs::copy_file(log, partial, fs::copy_options::overwrite_existing);
        sqlite3* db = open(partial);
        exec(db, std::string(CREATE_OPERATION_LOGS_TIME_INDEX));
        sqlite3_close(db);
        fs::rename(partial, indexed);
    }

    // The same brought to the current schema: kept counts and the filled search index.
    fs::path searchable = db_file(fixture_base("log-1m-searchable"));
    if (!fs::exists(searchable)) {
        std::fprintf(stderr, "migrating the log fixture (once)...\n");
        nimbrel::bench::migrated_copy(indexed, searchable);
    }
    Display shown;
    display = &shown;

    for (const std::string variant : {"plain", "indexed", "searchable"}) {
        benchmark::RegisterBenchmark(("log_refresh/1M/last_7_days/" + variant).c_str(),
                                     BM_LogRefresh, variant, true, std::string())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("log_refresh/1M/no_dates/" + variant).c_str(), BM_LogRefresh,
                                     variant, false, std::string())
            ->Unit(benchmark::kMillisecond);
    }
    // Keywords with no dates (the whole log): one found nowhere, one device of a thousand
    // (1,000 entries), an operator in two entries of three, a short one (LIKE).
    for (const std::string variant : {"indexed", "searchable"}) {
        for (const std::string keyword : {"不存在的词", "服务器-0042", "管理员", "42"}) {
            benchmark::RegisterBenchmark(
                ("log_refresh/1M/keyword/" + keyword + "/" + variant).c_str(), BM_LogRefresh,
                variant, false, keyword)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("count_tables", BM_CountTables)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("purge_steps", BM_PurgeSteps)
        ->ArgName("ids")
        ->Arg(10'000)
        ->Arg(20'000)
        ->Arg(40'000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("purge_through_page", BM_Purge)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        console::Capture quiet;
        shutdown_monitor_engine();
        DatabaseManager::reset_instance();
    }
    return 0;
}
