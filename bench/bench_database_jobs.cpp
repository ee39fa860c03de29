// The database jobs on a large database, under a display: how long the Tk event loop stalls
// (the longest gap between ticks of a 10 ms `after` ticker, minus the 10 ms) while each runs.
//
//   backup_through_page    "💾 立即备份数据库" of the settings page: the stepped online backup
//                          on the page's job, progress on the page
//   restore_copies         what a restore runs on its job: the safety copy of the live
//                          database (a stepped backup), then the copy of a backup into the
//                          live connection, progress posted to the Tk thread
//   log_purge_through_page "🧹 清理30天前日志" of the log page: the stepped purge on its
//   job idle_10s               the ticker alone: the noise floor of a shared machine
//
// The fixture (built once under the bench build directory): 1,000 devices, 5,000,000 samples,
// 1,000,000 operation entries (about three quarters older than 30 days) — about 800 MB.
// NIMBREL_BENCH_SAMPLES sets another sample count. Each run works on a fresh copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "bench_display.hpp"
#include "raw_sqlite.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/pages/log_page.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/kit/theme.hpp"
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

using namespace nimbrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1'000;
constexpr std::int64_t kLogEntries = 1'000'000;

std::int64_t sample_count() {
    const char* text = std::getenv("NIMBREL_BENCH_SAMPLES");
    return text ? std::atoll(text) : 5'000'000;
}

fs::path fixture_base() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / fmt::format("database-jobs-v1-{}", sample_count());
}

fs::path work_base() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "database-jobs-work";
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void build_fixture(const fs::path& file, std::int64_t samples) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    for (int i = 1; i <= kDevices; ++i) {
        exec(db, fmt::format("INSERT INTO devices (name, device_type, status) "
                             "VALUES ('服务器-{:04}', '服务器', '在线')",
                             i));
    }
    SampleInserter inserter(db);
    auto now = std::chrono::system_clock::now();
    std::int64_t cycles = samples / kDevices;
    for (std::int64_t cycle = 0; cycle < cycles; ++cycle) {
        std::string timestamp =
            local_time::format(now - std::chrono::seconds(5 * (cycles - cycle)));
        for (int id = 1; id <= kDevices; ++id)
            inserter.insert(id, static_cast<int>(cycle), timestamp);
    }
    sqlite3_stmt* entry = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO operation_logs (operation_type, operation_content, "
                                 "operator, created_at) VALUES (?, ?, ?, ?)",
                                 -1, &entry, nullptr));
    const char* types[] = {"新增", "修改", "删除", "诊断", "自愈", "告警处理"};
    auto start = now - std::chrono::hours(24 * 120);
    for (std::int64_t i = 0; i < kLogEntries; ++i) {
        std::string when = local_time::format(start + std::chrono::seconds(i * 10));
        std::string content =
            fmt::format("对设备 服务器-{:04}（ID={}）执行操作，第 {} 次", i % 1000, i % 1000, i);
        sqlite3_bind_text(entry, 1, types[i % 6], -1, SQLITE_STATIC);
        sqlite3_bind_text(entry, 2, content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 3, "管理员", -1, SQLITE_STATIC);
        sqlite3_bind_text(entry, 4, when.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(entry));
        sqlite3_reset(entry);
    }
    sqlite3_finalize(entry);
    std::vector<std::string_view> indexes(std::begin(SAMPLE_INDEXES), std::end(SAMPLE_INDEXES));
    indexes.push_back(CREATE_OPERATION_LOGS_TIME_INDEX);
    finish_fixture(db, partial, file, indexes);
}

// Points the program's connection at a fresh copy of the fixture.
void fresh_copy() {
    console::Capture quiet;
    shutdown_monitor_engine();
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    fs::remove_all(work_base());
    fs::create_directories(work_base() / "data");
    fs::copy_file(db_file(fixture_base()), db_file(work_base()));
    override_base_dir_for_testing(work_base().string());
    get_db();
}

using bench::Display;
Display* display = nullptr;

// The longest stall of a 10 ms ticker while the event loop ran, and when it ended (ms from
// the start).
struct Stall {
    double longest_ms = 0;
    double at_ms = 0;
};

// Runs the event loop until `busy` turns false, ticking.
Stall stall_while(const std::function<bool()>& busy) {
    Stall stall;
    auto start = Clock::now();
    auto last = start;
    tk::TimerId ticker = 0;  // the pending tick, cancelled at the end
    std::function<void()> tick = [&] {
        auto now = Clock::now();
        if (ms(now - last) - 10.0 > stall.longest_ms) {
            stall.longest_ms = ms(now - last) - 10.0;
            stall.at_ms = ms(now - start);
        }
        last = now;
        ticker = tk::after(10, tick);
    };
    ticker = tk::after(10, tick);
    while (busy()) tk::Interp::current().do_one_event(true);
    tk::after_cancel(ticker);
    return stall;
}

void count_stall(benchmark::State& state, const Stall& stall) {
    state.counters["tk_stall_max_ms"] = stall.longest_ms;
    state.counters["tk_stall_at_ms"] = stall.at_ms;
}

// The same ticker with nothing else running on the Tk thread: the machine's own noise floor.
void BM_Idle(benchmark::State& state) {
    for (auto _ : state) {
        auto end = Clock::now() + std::chrono::seconds(10);
        count_stall(state, stall_while([&] { return Clock::now() < end; }));
    }
}

void BM_BackupThroughPage(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_copy();
        display->dialogs.path = (work_base() / "backup.db").string();
        auto page = std::make_unique<ui::SettingsPage>(display->content);
        page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        tk::update();
        while (page->counting()) tk::Interp::current().do_one_event(true);
        state.ResumeTiming();

        console::Capture quiet;
        auto t0 = Clock::now();
        page->_backup_db();
        Stall stall = stall_while([&] { return page->purging(); });
        state.counters["total_ms"] = ms(Clock::now() - t0);
        count_stall(state, stall);
        state.counters["size_mb"] =
            static_cast<double>(fs::file_size(display->dialogs.path)) / (1 << 20);
        state.PauseTiming();
        page.reset();
        state.ResumeTiming();
    }
}

void BM_RestoreCopies(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_copy();
        // The backup to restore from: the fixture itself.
        std::string source = db_file(fixture_base()).string();
        std::string safety = (work_base() / "data" / "safety.db").string();
        state.ResumeTiming();

        console::Capture quiet;
        std::atomic<bool> running{true};
        std::atomic<int> posts{0};
        double safety_ms = 0, restore_ms = 0;
        bool ok = false;
        auto t0 = Clock::now();
        std::thread worker([&] {
            DatabaseManager::CopySteps steps;
            steps.on_progress = [&](double) {
                posts++;
                tk::post([] {});
            };
            auto a = Clock::now();
            ok = get_db().backup(safety, nullptr, steps);
            safety_ms = ms(Clock::now() - a);
            a = Clock::now();
            ok = ok && get_db().restore(source, nullptr, steps);
            restore_ms = ms(Clock::now() - a);
            tk::post([&] { running = false; });
        });
        Stall stall = stall_while([&] { return running.load(); });
        worker.join();
        state.counters["total_ms"] = ms(Clock::now() - t0);
        state.counters["safety_copy_ms"] = safety_ms;
        state.counters["restore_copy_ms"] = restore_ms;
        count_stall(state, stall);
        state.counters["ok"] = ok ? 1 : 0;
    }
}

void BM_LogPurgeThroughPage(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_copy();
        std::int64_t before = get_db().get_table_count("operation_logs");
        auto page = std::make_unique<ui::LogPage>(display->content);
        page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        tk::update();
        state.ResumeTiming();

        console::Capture quiet;
        auto t0 = Clock::now();
        page->_on_clean_old();
        Stall stall = stall_while([&] { return page->purging(); });
        state.counters["total_ms"] = ms(Clock::now() - t0);
        count_stall(state, stall);
        state.counters["deleted"] =
            static_cast<double>(before + 1 - get_db().get_table_count("operation_logs"));
        state.PauseTiming();
        page.reset();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path fixture = db_file(fixture_base());
    if (!fs::exists(fixture)) {
        std::fprintf(stderr, "building the database-jobs fixture (once)...\n");
        auto t0 = Clock::now();
        build_fixture(fixture, sample_count());
        std::fprintf(stderr, "  done in %.0f s, %.0f MB\n", ms(Clock::now() - t0) / 1000,
                     static_cast<double>(fs::file_size(fixture)) / (1 << 20));
    }
    Display shown;
    display = &shown;
    for (auto [name, fn] :
         {std::pair{"idle_10s", &BM_Idle}, std::pair{"backup_through_page", &BM_BackupThroughPage},
          std::pair{"restore_copies", &BM_RestoreCopies},
          std::pair{"log_purge_through_page", &BM_LogPurgeThroughPage}}) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        console::Capture quiet;
        shutdown_monitor_engine();
        DatabaseManager::reset_instance();
    }
    fs::remove_all(work_base());
    return 0;
}
