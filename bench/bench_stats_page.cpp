// The statistics page: a refresh (four queries, the figure drawn, the photo updated) at the
// two sizes the page meets (the canvas in the 1280 × 800 main window, and the 1200 × 800 it
// asks for), a resize redraw alone, its two halves (cairo and Tk_PhotoPutBlock), and the heap
// over 100 refreshes. 1,000 devices, 200,000 fault records, 100,000 heal logs.
// Runs under a display (`make bench` wraps it in xvfb-run).
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "charts/figure.hpp"
#include "config.hpp"
#include "core/queries/statistics_queries.hpp"
#include "database/db_manager.hpp"
#include "raw_sqlite.hpp"
#include "tk/interp.hpp"
#include "tk/photo.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/stats_page.hpp"
#include "utils/console.hpp"

namespace {

using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::finish_fixture;

using namespace nimbrel;
namespace fs = std::filesystem;

// Device ids are drawn as 1 + rng() % kDevices, so they run from 1 to 1,000, in step with the
// number of device rows inserted.
constexpr int kDevices = 1'000;
// NIMBREL_BENCH_FAULTS sets another fault-record count (2000000 for the counts' goal; the heal
// logs stay half of it); the fixture is built once per count.
int fault_count() {
    // Text that is not a number gives 0. The fault and heal loops then run zero times, so the
    // rng() % kFaults below is never reached with a zero divisor.
    const char* text = std::getenv("NIMBREL_BENCH_FAULTS");
    return text ? std::atoi(text) : 200'000;
}
// Set during static initialization, before main, so the variable must be in the environment when
// the process starts. kHeals reads kFaults and has to stay below it.
const int kFaults = fault_count();
const int kHeals = kFaults / 2;

// "before": schema version 0 as built; "current": the same migrated (kept counts).
fs::path fixture_base(const std::string& variant = "before") {
    // The default count keeps the bare name. With 2000000 faults the bases are
    // stats-page-v1-2000000 and stats-page-v1-2000000-current, so fixtures of different sizes
    // never overwrite each other.
    std::string name =
        kFaults == 200'000 ? "stats-page-v1" : fmt::format("stats-page-v1-{}", kFaults);
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) /
           (variant == "before" ? name : name + "-" + variant);
}

// Statuses, fault types and results in the demo data's proportions; built once.
void prepare_fixture() {
    fs::path file = db_file(fixture_base());
    // Existence is the whole test. After a change to the rows built below, an old file is still
    // used until it is deleted or the name in fixture_base changes.
    if (fs::exists(file)) return;
    fs::create_directories(file.parent_path());
    // In the same directory as the final file, so the closing rename stays within one filesystem.
    // A leftover from an interrupted build is removed by create_fixture_file.
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    // A fixed seed makes rebuilds repeatable. All the tables draw from this one generator in turn,
    // so an added or moved draw changes every row after it.
    std::mt19937 rng(12);
    // One transaction spans all three tables. finish_fixture issues the COMMIT and would fail
    // without this BEGIN.
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO devices (name, device_type, status, health_score) "
                                 "VALUES (?, '服务器', ?, ?)",
                                 -1, &st, nullptr));
    // The weights add up to 100 and pair with `statuses` by index: of 1,000 devices about 900 get
    // the first status, 50 the second, 30 the third and 20 the last.
    std::discrete_distribution<int> status_weights{90, 5, 3, 2};
    const std::array<const char*, 4> statuses{"在线", "离线", "告警", "维护中"};
    for (int i = 1; i <= kDevices; ++i) {
        std::string name = fmt::format("服务器-{:04}", i);
        // SQLite copies this text because `name` dies at the end of the iteration while the
        // binding outlives it. The status is a string literal, so SQLITE_STATIC is enough there.
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, statuses[status_weights(rng)], -1, SQLITE_STATIC);
        // rng() % 51 gives 0 to 50, so scores run from 50 to 100 inclusive.
        sqlite3_bind_int(st, 3, 50 + static_cast<int>(rng() % 51));
        check(db, sqlite3_step(st));
        // A stepped statement must be reset before it takes new bindings; without this the next
        // bind is refused as misuse.
        sqlite3_reset(st);
    }
    // `st` is reused for the next insert, so the old statement is released first. One left open
    // would also keep sqlite3_close from closing the connection.
    sqlite3_finalize(st);
    const std::array<const char*, 6> types{"CPU过热",  "内存不足", "磁盘空间不足",
                                           "网络延迟", "电源异常", "机房环境异常"};
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO fault_records (device_id, fault_type, status, "
                                 "created_at) VALUES (?, ?, '未处理', '2025-01-01 00:00:00')",
                                 -1, &st, nullptr));
    for (int i = 0; i < kFaults; ++i) {
        sqlite3_bind_int(st, 1, 1 + static_cast<int>(rng() % kDevices));
        sqlite3_bind_text(st, 2, types[rng() % types.size()], -1, SQLITE_STATIC);
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO heal_logs (device_id, fault_id, heal_action, "
                                 "heal_result, created_at) VALUES (?, ?, '重启服务', ?, "
                                 "'2025-01-01 00:00:00')",
                                 -1, &st, nullptr));
    for (int i = 0; i < kHeals; ++i) {
        sqlite3_bind_int(st, 1, 1 + static_cast<int>(rng() % kDevices));
        // Device and fault are drawn separately, so a heal log may name another device than its
        // fault does.
        sqlite3_bind_int(st, 2, 1 + static_cast<int>(rng() % kFaults));
        // One draw in four fails: about 25,000 of 100,000 heal logs.
        sqlite3_bind_text(st, 3, rng() % 4 == 0 ? "失败" : "成功", -1, SQLITE_STATIC);
        check(db, sqlite3_step(st));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    finish_fixture(db, partial, file);
}

// Needs prepare_fixture to have run, since it copies that file. An existing copy is kept, so
// rebuilding the base alone leaves the migrated one as it was.
void prepare_current_fixture() {
    nimbrel::bench::migrated_copy(db_file(fixture_base()), db_file(fixture_base("current")));
}

// Members are destroyed in reverse order, so the interpreter, declared first, outlives the frame
// and the page that live in it.
struct Display {
    tk::Interp interp;
    tk::Frame content;
    std::unique_ptr<ui::StatsPage> page;
    Display() {
        ui::apply_theme();
        tk::root().set_geometry("1300x950");
        content = tk::Frame(tk::root(), {{"-background", THEME.bg_dark}});
        content.pack({{"-fill", "both"}, {"-expand", 1}});
        page = std::make_unique<ui::StatsPage>(content);
        page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
        // Lets Tk carry out the pending layout, so that later winfo calls see real sizes.
        tk::update();
    }
    ~Display() { page.reset(); }

    int canvas(const char* what) const { return std::stoi(page->canvas().winfo(what)); }

    // Sizes the window so that the canvas gets `width` × `height`.
    bool size_canvas(int width, int height) {
        // Each pass changes the window by what the canvas is off. If a 1300-wide window holds a
        // 1260-wide canvas and 1200 is wanted, it asks for 1300 + 1200 - 1260 = 1240. The result
        // is measured again after the update, and after three misses the answer is false.
        for (int attempt = 0; attempt < 3; ++attempt) {
            int w = std::stoi(tk::root().winfo("width")) + width - canvas("width");
            int h = std::stoi(tk::root().winfo("height")) + height - canvas("height");
            tk::root().set_geometry(fmt::format("{}x{}", w, h));
            tk::update();
            if (canvas("width") == width && canvas("height") == height) return true;
        }
        return false;
    }
};
// Points at the Display local to main, which sets it before any benchmark runs.
Display* display = nullptr;

void use_fixture(const std::string& variant = "before") {
    console::Capture quiet;
    // The old instance is dropped before the base directory changes, and get_db() is called last,
    // so this work falls outside the timed loops.
    DatabaseManager::reset_instance();
    override_base_dir_for_testing(fixture_base(variant).string());
    get_db();
}

// The four queries, the figure, the photo, and Tk showing it.
void BM_Refresh(benchmark::State& state) {
    if (!display->size_canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))) {
        state.SkipWithError("the window cannot give the canvas that size");
        return;
    }
    // One untimed refresh, so that first-use costs stay out of the loop.
    display->page->refresh();
    tk::update();
    for (auto _ : state) {
        display->page->refresh();
        // Tk defers drawing to its event loop; without the update the time to show the photo would
        // be missed.
        tk::update();
    }
}

void BM_QueriesOnly(benchmark::State& state, std::string variant) {
    use_fixture(variant);
    for (auto _ : state) {
        benchmark::DoNotOptimize(statistics_queries::count_devices_by_status());
        benchmark::DoNotOptimize(statistics_queries::count_faults_by_type());
        benchmark::DoNotOptimize(statistics_queries::average_health_score());
        benchmark::DoNotOptimize(statistics_queries::count_heals_by_result());
    }
    // Goes back to the "before" fixture, which the benchmarks that do not choose one expect to
    // find.
    use_fixture();
}

// The whole refresh on a fixture, the page's first size.
void BM_RefreshOn(benchmark::State& state, std::string variant) {
    use_fixture(variant);
    display->size_canvas(1040, 700);
    for (auto _ : state) {
        display->page->refresh();
        tk::update();
    }
    use_fixture();
}

// What a resize does once the <Configure> burst has settled: draw and show, no queries.
void BM_ResizeRedraw(benchmark::State& state) {
    display->size_canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Fills the figure from the fixture once, outside the timing, so the loop has data to draw.
    display->page->refresh();
    tk::update();
    for (auto _ : state) {
        display->page->_redraw();
        tk::update();
    }
}

void BM_RenderOnly(benchmark::State& state) {
    // Nothing is refreshed here: the figure is drawn as the page last left it.
    const charts::Figure& figure = display->page->figure();
    for (auto _ : state) {
        benchmark::DoNotOptimize(charts::render(figure, static_cast<int>(state.range(0)),
                                                static_cast<int>(state.range(1))));
    }
}

void BM_PhotoPutOnly(benchmark::State& state) {
    // Rendered once, outside the loop. `image` owns the pixels that put() is handed by pointer, so
    // it has to outlive the loop.
    charts::Image image = charts::render(display->page->figure(), static_cast<int>(state.range(0)),
                                         static_cast<int>(state.range(1)));
    tk::Photo photo;
    for (auto _ : state) photo.put({image.data(), image.width(), image.height(), image.stride()});
}

std::size_t heap_in_use() {
    // glibc's count of allocated bytes, without the large blocks it maps directly; those show up
    // in the resident size once touched.
    return mallinfo2().uordblks;
}

std::size_t resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    // The second field of statm counts pages, taken here as 4 KiB each: 10,000 pages give 40,000
    // KiB. A file that cannot be opened or parsed gives 0.
    return static_cast<std::size_t>(resident) * 4;
}

// The heap after 100 more refreshes, against the heap after the first 10 (fonts and caches
// warm). Flat means nothing per refresh is left behind.
void BM_HeapOver100Refreshes(benchmark::State& state) {
    display->size_canvas(1040, 700);
    for (int i = 0; i < 10; ++i) {
        display->page->refresh();
        tk::update();
    }
    std::size_t heap_before = heap_in_use(), rss_before = resident_kib();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            display->page->refresh();
            tk::update();
        }
    }
    // Converted to double before subtracting, because the heap may shrink: 1,024 bytes less gives
    // -1, where unsigned subtraction would wrap to a huge number.
    state.counters["heap_growth_KiB"] =
        (static_cast<double>(heap_in_use()) - static_cast<double>(heap_before)) / 1024;
    state.counters["rss_growth_KiB"] =
        static_cast<double>(resident_kib()) - static_cast<double>(rss_before);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_fixture();
    prepare_current_fixture();
    // The database is selected before Display builds the page.
    use_fixture();
    Display shown;
    display = &shown;
    for (auto [w, h] : {std::pair{1040, 700}, {1200, 800}}) {
        benchmark::RegisterBenchmark("refresh", BM_Refresh)
            ->Args({w, h})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("resize_redraw", BM_ResizeRedraw)
            ->Args({w, h})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("render_only", BM_RenderOnly)
            ->Args({w, h})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("photo_put_only", BM_PhotoPutOnly)
            ->Args({w, h})
            ->Unit(benchmark::kMillisecond);
    }
    for (const std::string variant : {"before", "current"}) {
        benchmark::RegisterBenchmark(("queries_only/" + variant).c_str(), BM_QueriesOnly, variant)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("refresh_on/" + variant).c_str(), BM_RefreshOn, variant)
            ->Unit(benchmark::kMillisecond);
    }
    // A single iteration keeps the growth counters to exactly 100 refreshes; with n iterations
    // they would cover 100 × n.
    benchmark::RegisterBenchmark("heap_over_100_refreshes", BM_HeapOver100Refreshes)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The page goes first, while the interpreter and the database instance both still exist. The
    // reset in ~Display then finds nothing left to do.
    shown.page.reset();
    {
        console::Capture quiet;
        DatabaseManager::reset_instance();
    }
    return 0;
}
