// The heal centre on a large database: 2,000 devices, 200,000 fault records of which 100,000
// are still open (未处理 or 处理中), 20,000 heal logs. Measures the page's first show
// (construction with its fault choices, the first refresh, the layout), a manual heal as the
// operator runs it ("⚡ 执行自愈" answered yes: the heal, the cards, the heal log and the
// fault choices reloaded), the refresh of every show alone with its two queries, and
// "🔄 刷新故障列表" alone. Runs under a display (`make bench` wraps it in xvfb-run).
//
// The fixture is built once under the bench build's fixtures directory; every run works on a
// copy, since the heals write.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_display.hpp"
#include "config.hpp"
#include "core/heal_engine.hpp"
#include "core/logger.hpp"
#include "core/queries/heal_queries.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "raw_sqlite.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/heal_page.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace {

using namespace nimbrel;
using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::finish_fixture;
namespace fs = std::filesystem;

constexpr int kDevices = 2'000;
constexpr int kRecords = 200'000;
constexpr int kHealLogs = 20'000;
constexpr int kDays = 180;

fs::path fixture_base() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "heal-page-v1";
}
fs::path work_base() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "heal-work";
}

constexpr const char* kTypes[] = {"散热故障", "内存异常", "磁盘告警",
                                  "网络故障", "电源故障", "机房温度"};

// Records evenly spread over 180 days up to now; every other one open (a tenth of those
// 处理中 after a failed heal), the others handled or ignored.
void build_fixture(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    check(db,
          sqlite3_prepare_v2(
              db, "INSERT INTO devices (name, device_type, status) VALUES (?, '服务器', '告警')",
              -1, &st, nullptr));
    for (int i = 1; i <= kDevices; ++i) {
        std::string name = fmt::format("服务器-Bench-{:04}", i);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO fault_records (device_id, fault_type, fault_level, "
                                 "fault_desc, status, created_at) VALUES (?, ?, '严重', ?, ?, ?)",
                                 -1, &st, nullptr));
    auto now = local_time::Clock::now();
    const auto step = std::chrono::seconds(kDays * 86'400 / kRecords);
    for (int i = 0; i < kRecords; ++i) {
        std::string created = local_time::format(now - step * (kRecords - 1 - i));
        const char* type = kTypes[i % 6];
        std::string desc = fmt::format("{}：指标 {} 超过阈值", type, 60 + i % 40);
        const char* status =
            i % 2 == 0 ? (i % 20 == 0 ? "处理中" : "未处理") : (i % 4 == 1 ? "已忽略" : "已处理");
        sqlite3_bind_int(st, 1, (i * 7919) % kDevices + 1);
        sqlite3_bind_text(st, 2, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, desc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, status, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, created.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO heal_logs (device_id, fault_id, heal_action, "
                             "heal_result, detail, created_at) VALUES (?, ?, '清理设备灰尘', ?, "
                             "'模拟执行：清理设备灰尘', ?)",
                             -1, &st, nullptr));
    for (int i = 0; i < kHealLogs; ++i) {
        std::string created = local_time::format(now - std::chrono::minutes(kHealLogs - i));
        sqlite3_bind_int(st, 1, i % kDevices + 1);
        sqlite3_bind_int(st, 2, 2 * i + 2);
        sqlite3_bind_text(st, 3, i % 4 == 0 ? "失败" : "成功", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, created.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    finish_fixture(db, partial, file, CREATE_FAULT_RECORDS_INDEXES);
}

// A fresh working copy of the fixture (built when missing), opened as the program's database.
void use_copy() {
    fs::path source = db_file(fixture_base());
    if (!fs::exists(source)) {
        std::fprintf(stderr, "building the 200,000-record heal fixture (once)...\n");
        build_fixture(source);
    }
    console::Capture quiet;
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    fs::path target = db_file(work_base());
    fs::remove_all(work_base());
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target);
    override_base_dir_for_testing(work_base().string());
    // As the program starts: the indexes of this build are created on the copy.
    init_database();
}

using bench::Display;
Display* display = nullptr;

// The page as the main window shows it: built, packed, refreshed, laid out.
std::unique_ptr<ui::HealPage> show_page() {
    auto page = std::make_unique<ui::HealPage>(display->content, 7);
    page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
    page->refresh();
    tk::update();
    return page;
}

tk::Widget find_button(const tk::Widget& root, const std::string& text) {
    std::vector<tk::Widget> todo{root};
    while (!todo.empty()) {
        tk::Widget w = todo.back();
        todo.pop_back();
        if (w.widget_class() == "TButton" && w.cget("-text") == text) return w;
        for (const auto& child : w.children()) todo.push_back(child);
    }
    throw std::runtime_error("no button " + text);
}

void BM_FirstShow(benchmark::State& state) {
    use_copy();
    std::size_t choices = 0;
    for (auto _ : state) {
        auto page = show_page();
        choices = page->pending_fault_ids().size();
        state.PauseTiming();
        page.reset();
        tk::update();
        state.ResumeTiming();
    }
    state.counters["choices"] = static_cast<double>(choices);
}

// One heal per iteration, each on the newest open fault (the first choice).
void BM_ManualHeal(benchmark::State& state) {
    use_copy();
    auto page = show_page();
    tk::Button execute(find_button(page->get_frame(), "⚡ 执行自愈").path());
    for (auto _ : state) {
        execute.invoke();
        tk::update();
    }
    page.reset();
}

// The cards and the heal log alone (what every show of the page runs).
void BM_Refresh(benchmark::State& state) {
    use_copy();
    auto page = show_page();
    for (auto _ : state) {
        page->refresh();
        tk::update();
    }
    page.reset();
}

void BM_StatisticsQuery(benchmark::State& state) {
    use_copy();
    HealEngine engine(7);
    for (auto _ : state) benchmark::DoNotOptimize(engine.get_heal_statistics());
}

void BM_LogQuery(benchmark::State& state) {
    use_copy();
    for (auto _ : state) {
        benchmark::DoNotOptimize(heal_queries::recent_heal_logs(ui::HealPage::MAX_LOG_ROWS));
    }
}

void BM_ReloadChoices(benchmark::State& state) {
    use_copy();
    auto page = show_page();
    tk::Button reload(find_button(page->get_frame(), "🔄 刷新故障列表").path());
    for (auto _ : state) {
        reload.invoke();
        tk::update();
    }
    page.reset();
}

}  // namespace

int main(int argc, char** argv) {
    Display shown;
    display = &shown;
    benchmark::RegisterBenchmark("heal_page/first_show", BM_FirstShow)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heal_page/manual_heal", BM_ManualHeal)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heal_page/refresh", BM_Refresh)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heal_page/refresh/statistics_query", BM_StatisticsQuery)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heal_page/refresh/log_query", BM_LogQuery)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heal_page/reload_choices", BM_ReloadChoices)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        console::Capture quiet;
        OperationLogger::reset_for_testing();
        DatabaseManager::reset_instance();
    }
    return 0;
}
