// The alarm page on 200,000 fault records (1,000 devices, 180 days): its refresh (four counts,
// the filtered query of 500 rows and the table fill, redraw included) with the default filters
// and with a keyword, with and without the fault_records indexes; the diagnosis's look-up of a
// device's open records before its write; the heal of selected records; and the export of
// 10,000 records to XLSX and CSV beside floors that write the same cells with libxlsxwriter and
// a plain fwrite loop. Runs under a display (`make bench` wraps it in xvfb-run).
//
// The page's queries read fault_records and devices only, so the fixture holds no samples.
// It is built once under build-bench/fixtures; every run works on a copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/heal_engine.hpp"
#include "core/logger.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "bench_display.hpp"
#include "raw_sqlite.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/alarm_page.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/export_rows.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/excel_helper.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace {

using namespace nimbrel;
using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::finish_fixture;
namespace fs = std::filesystem;

constexpr int kDevices = 1'000;
constexpr int kDays = 180;

// NIMBREL_BENCH_FAULTS sets another record count (2000000 for the counts' goal); the fixture
// is built once per count.
int record_count() {
    const char* text = std::getenv("NIMBREL_BENCH_FAULTS");
    return text ? std::atoi(text) : 200'000;
}
const int kRecords = record_count();

fs::path fixture_base(const std::string& name) {
    std::string prefix =
        kRecords == 200'000 ? "alarm-page-v1-" : fmt::format("alarm-page-v1-{}-", kRecords);
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / (prefix + name);
}
fs::path work_base(const std::string& name) {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / ("alarm-work-" + name);
}

constexpr const char* kTypes[] = {"散热故障", "内存异常", "磁盘告警", "网络故障", "电源故障", "机房温度"};
constexpr const char* kLevels[] = {"一般", "严重", "紧急"};
constexpr const char* kDeviceTypes[] = {"服务器", "交换机", "路由器", "存储设备", "UPS", "空调", "防火墙"};

// Records evenly spread over the last 180 days up to now, newest last; the last 1,000 open,
// a quarter of the rest ignored, the others handled. Descriptions as the diagnosis writes them.
void build_fixture(const fs::path& file, bool indexed) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* device = nullptr;
    check(db, sqlite3_prepare_v2(
                  db, "INSERT INTO devices (name, device_type, status) VALUES (?, ?, '在线')", -1,
                  &device, nullptr));
    for (int i = 1; i <= kDevices; ++i) {
        std::string name = fmt::format("服务器-Bench-{:04}", i);
        sqlite3_bind_text(device, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(device, 2, kDeviceTypes[i % 7], -1, SQLITE_STATIC);
        check(db, sqlite3_step(device));
        sqlite3_reset(device);
    }
    sqlite3_finalize(device);
    sqlite3_stmt* fault = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO fault_records (device_id, fault_type, fault_level, "
                                 "fault_desc, diagnosis_result, repair_suggestion, status, "
                                 "created_at, resolved_at) VALUES (?,?,?,?,?,?,?,?,?)",
                                 -1, &fault, nullptr));
    auto now = local_time::Clock::now();
    const auto step = std::chrono::seconds(kDays * 86'400 / kRecords);
    for (int i = 0; i < kRecords; ++i) {
        auto created = now - step * (kRecords - 1 - i);
        std::string created_text = local_time::format(created);
        std::string resolved_text = local_time::format(created + std::chrono::hours(1));
        const char* type = kTypes[i % 6];
        std::string desc = fmt::format("{}：指标 {}.{} 超过阈值，设备存在风险，需要检查", type,
                                       60 + i % 40, i % 10);
        bool open = i >= kRecords - 1'000;
        const char* status = open ? "未处理" : (i % 4 == 0 ? "已忽略" : "已处理");
        sqlite3_bind_int(fault, 1, (i * 7919) % kDevices + 1);
        sqlite3_bind_text(fault, 2, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(fault, 3, kLevels[i % 3], -1, SQLITE_STATIC);
        sqlite3_bind_text(fault, 4, desc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fault, 5,
                          "根据监控数据分析，设备的散热系统可能存在灰尘堆积、风扇故障或机房空调"
                          "异常等问题，建议尽快处理以免造成硬件损坏",
                          -1, SQLITE_STATIC);
        sqlite3_bind_text(fault, 6, "1. 检查风扇运行状态；2. 清理散热片灰尘；3. 检查机房空调", -1,
                          SQLITE_STATIC);
        sqlite3_bind_text(fault, 7, status, -1, SQLITE_STATIC);
        sqlite3_bind_text(fault, 8, created_text.c_str(), -1, SQLITE_TRANSIENT);
        if (open) {
            sqlite3_bind_null(fault, 9);
        } else {
            sqlite3_bind_text(fault, 9, resolved_text.c_str(), -1, SQLITE_TRANSIENT);
        }
        check(db, sqlite3_step(fault));
        sqlite3_reset(fault);
    }
    sqlite3_finalize(fault);
    finish_fixture(db, partial, file,
                   indexed ? std::span<const std::string_view>(CREATE_FAULT_RECORDS_INDEXES)
                           : std::span<const std::string_view>());
}

// The fixture of `variant` (built when missing): "plain" (no indexes), "indexed" (the indexes,
// schema version 0: the program before its kept counts and search index), "current" (the
// indexed fixture migrated to the current schema, search index filled).
fs::path fixture_file(const std::string& variant) {
    fs::path source = db_file(fixture_base(variant));
    if (fs::exists(source)) return source;
    if (variant == "current") {
        fs::path indexed = fixture_file("indexed");
        std::fprintf(stderr, "migrating the %d-record fixture (once)...\n", kRecords);
        nimbrel::bench::migrated_copy(indexed, source);
        return source;
    }
    std::fprintf(stderr, "building the %d-record fixture (%s, once)...\n", kRecords,
                 variant.c_str());
    build_fixture(source, variant == "indexed");
    return source;
}

// Opens a fixture itself as the program's database, for benchmarks that only read.
void use_fixture(const std::string& variant) {
    fs::path source = fixture_file(variant);
    console::Capture quiet;
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    override_base_dir_for_testing(source.parent_path().parent_path().string());
    get_db();
}

// A fresh working copy of a fixture (built when missing), opened as the program's database.
void use_copy(const std::string& variant) {
    fs::path source = fixture_file(variant);
    console::Capture quiet;
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    fs::path target = db_file(work_base(variant));
    fs::remove_all(work_base(variant));
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target);
    override_base_dir_for_testing(work_base(variant).string());
    get_db();
}

// ---- The page under a display -----------------------------------------------------------

using bench::Display;
Display* display = nullptr;

std::unique_ptr<ui::AlarmPage> show_page() {
    auto page = std::make_unique<ui::AlarmPage>(display->content);
    page->get_frame().pack({{"-fill", "both"}, {"-expand", 1}});
    tk::update();
    return page;
}

// Types `text` into the keyword entry (the first entry of the page).
void set_keyword(const tk::Widget& frame, const std::string& text) {
    std::vector<tk::Widget> todo{frame};
    while (!todo.empty()) {
        tk::Widget w = todo.back();
        todo.pop_back();
        if (w.widget_class() == "TEntry") {
            tk::Entry entry(w.path());
            if (entry.get().empty() || entry.get() == "全部") {
                entry.set(text);
                return;
            }
        }
        for (const auto& child : w.children()) todo.push_back(child);
    }
}

void BM_Refresh(benchmark::State& state, std::string variant, std::string keyword) {
    use_fixture(variant);
    auto page = show_page();
    if (!keyword.empty()) set_keyword(page->get_frame(), keyword);
    page->refresh();
    tk::update();
    for (auto _ : state) {
        page->refresh();
        tk::update();
    }
    page->get_frame().destroy();
}

// The counts alone, and the list query alone, to tell their shares.
void BM_Statistics(benchmark::State& state, std::string variant) {
    use_fixture(variant);
    AlarmEngine engine;
    for (auto _ : state) benchmark::DoNotOptimize(engine.get_statistics());
}

// With the default dates (the last 7 days), or with none (every record, the worst case for a
// keyword).
void BM_ListQuery(benchmark::State& state, std::string variant, std::string keyword, bool dates) {
    use_fixture(variant);
    AlarmEngine engine;
    std::optional<std::string> start, end;
    if (dates) {
        start = local_time::date_from_today(-7);
        end = local_time::today_text();
    }
    std::optional<std::string> word;
    if (!keyword.empty()) word = keyword;
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = engine.query_fault_records("全部", "全部", "全部", start, end, word).size();
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The diagnosis's look-ups before its write: the open record of each of a device's findings
// (three here), as AIDiagnosisEngine::_save_fault_records runs them.
void BM_SaveLookup(benchmark::State& state, std::string variant) {
    use_copy(variant);
    std::int64_t device = 1;
    for (auto _ : state) {
        for (const char* type : {"散热故障", "内存异常", "网络故障"}) {
            benchmark::DoNotOptimize(get_db().query_one(
                "SELECT id FROM fault_records WHERE device_id = ? AND fault_type = ? AND "
                "status = ? ORDER BY id LIMIT 1",
                {device, type, "未处理"}));
        }
        device = device % kDevices + 1;
    }
}

// heal_fault of 20 open records, each committed (heal log, fault, device, operation log).
void BM_Heal20(benchmark::State& state) {
    use_copy("indexed");
    HealEngine healer(7);
    for (auto _ : state) {
        state.PauseTiming();
        get_db().execute(
            "UPDATE fault_records SET status = '未处理' WHERE id > ? AND id <= ?",
            {kRecords - 20, kRecords});
        state.ResumeTiming();
        for (std::int64_t id = kRecords - 19; id <= kRecords; ++id) {
            benchmark::DoNotOptimize(healer.heal_fault(id));
        }
    }
}

// ---- Export ------------------------------------------------------------------------------

ExportRows export_rows() {
    use_copy("indexed");
    AlarmEngine engine;
    Rows records = engine.query_fault_records("全部", "全部", "全部", std::nullopt, std::nullopt,
                                              std::nullopt, 10'000);
    return ui::to_export_rows(records, ui::AlarmPage::EXPORT_COLUMNS);
}

void BM_ExportXlsx(benchmark::State& state, const ExportRows* rows) {
    std::string path = (work_base("export") / "faults.xlsx").string();
    fs::create_directories(work_base("export"));
    for (auto _ : state) {
        if (!ExcelHelper::export_to_excel(*rows, path).success) state.SkipWithError("failed");
    }
}

void BM_ExportCsv(benchmark::State& state, const ExportRows* rows) {
    std::string path = (work_base("export") / "faults.csv").string();
    fs::create_directories(work_base("export"));
    for (auto _ : state) {
        if (!ExcelHelper::export_to_csv(*rows, path).success) state.SkipWithError("failed");
    }
}

// The floor: the same cells through libxlsxwriter directly (no styles, no widths).
void BM_FloorXlsx(benchmark::State& state, const ExportRows* rows) {
    std::string path = (work_base("export") / "floor.xlsx").string();
    for (auto _ : state) {
        lxw_workbook* book = workbook_new(path.c_str());
        lxw_worksheet* sheet = workbook_add_worksheet(book, "数据导出");
        lxw_col_t col = 0;
        for (const auto& [heading, value] : rows->front()) {
            worksheet_write_string(sheet, 0, col++, heading.c_str(), nullptr);
        }
        lxw_row_t r = 1;
        for (const ExportRow& row : *rows) {
            col = 0;
            for (const auto& [heading, value] : row) {
                if (const auto* n = std::get_if<std::int64_t>(&value)) {
                    worksheet_write_number(sheet, r, col, static_cast<double>(*n), nullptr);
                } else if (const auto* s = std::get_if<std::string>(&value)) {
                    worksheet_write_string(sheet, r, col, s->c_str(), nullptr);
                }
                ++col;
            }
            ++r;
        }
        if (workbook_close(book) != LXW_NO_ERROR) state.SkipWithError("failed");
    }
}

// The floor: the same fields with a plain fwrite loop (no quoting checks).
void BM_FloorCsv(benchmark::State& state, const ExportRows* rows) {
    std::string path = (work_base("export") / "floor.csv").string();
    for (auto _ : state) {
        FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite("\xEF\xBB\xBF", 1, 3, out);
        for (const ExportRow& row : *rows) {
            bool first = true;
            for (const auto& [heading, value] : row) {
                if (!first) std::fputc(',', out);
                first = false;
                if (const auto* n = std::get_if<std::int64_t>(&value)) {
                    std::string text = std::to_string(*n);
                    std::fwrite(text.data(), 1, text.size(), out);
                } else if (const auto* s = std::get_if<std::string>(&value)) {
                    std::fwrite(s->data(), 1, s->size(), out);
                }
            }
            std::fwrite("\r\n", 1, 2, out);
        }
        std::fclose(out);
    }
}

std::string plan(const std::string& sql, const Params& params) {
    std::string text;
    for (const Row& step : get_db().query("EXPLAIN QUERY PLAN " + sql, params)) {
        text += "    " + step.get_text("detail") + "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Without indexes only at the default size: a 2,000,000-record scan per run says nothing new.
    const std::vector<std::string> variants =
        kRecords == 200'000 ? std::vector<std::string>{"indexed", "plain", "current"}
                            : std::vector<std::string>{"indexed", "current"};
    for (const std::string variant : {"indexed", "plain"}) {
        if (kRecords != 200'000 && variant == "plain") continue;
        use_copy(variant);
        std::printf("Plan of the list with the default filters, %s:\n%s", variant.c_str(),
                    plan("SELECT f.*, d.name AS device_name FROM fault_records f LEFT JOIN "
                         "devices d ON f.device_id = d.id WHERE DATE(f.created_at) >= ? AND "
                         "DATE(f.created_at) <= ? ORDER BY f.created_at DESC LIMIT 500",
                         {local_time::date_from_today(-7), local_time::today_text()})
                        .c_str());
    }
    Display shown;
    display = &shown;

    for (const std::string& variant : variants) {
        auto unit = [&](benchmark::internal::Benchmark* b) {
            b->Unit(benchmark::kMillisecond);
            if (variant == "plain") b->Iterations(3);
        };
        unit(benchmark::RegisterBenchmark(("refresh/default/" + variant).c_str(), BM_Refresh,
                                          variant, std::string()));
        unit(benchmark::RegisterBenchmark(("refresh/keyword/" + variant).c_str(), BM_Refresh,
                                          variant, std::string("网络")));
        benchmark::RegisterBenchmark(("save_lookup/3_findings/" + variant).c_str(),
                                     BM_SaveLookup, variant)
            ->Unit(benchmark::kMicrosecond);
    }
    // Before (schema 0: grouped counts, LIKE) and after (kept counts, search index).
    for (const std::string variant : {"indexed", "current"}) {
        benchmark::RegisterBenchmark(("statistics/" + variant).c_str(), BM_Statistics, variant)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("list_query/default/" + variant).c_str(), BM_ListQuery,
                                     variant, std::string(), true)
            ->Unit(benchmark::kMillisecond);
        // A short keyword (LIKE), one found nowhere, a device's name (its records), a common
        // phrase (every record).
        for (const std::string keyword : {"网络", "不存在的词", "服务器-Bench-0042", "超过阈值"}) {
            benchmark::RegisterBenchmark(("list_query/keyword/" + keyword + "/" + variant).c_str(),
                                         BM_ListQuery, variant, keyword, true)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                ("list_query/keyword_no_dates/" + keyword + "/" + variant).c_str(), BM_ListQuery,
                variant, keyword, false)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("refresh/keyword/" + keyword + "/" + variant).c_str(),
                                         BM_Refresh, variant, keyword)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("heal/20_records", BM_Heal20)->Unit(benchmark::kMillisecond);

    ExportRows rows = export_rows();
    std::printf("export rows: %zu\n", rows.size());
    benchmark::RegisterBenchmark("export/10000/xlsx", BM_ExportXlsx, &rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("export/10000/xlsx_floor", BM_FloorXlsx, &rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("export/10000/csv", BM_ExportCsv, &rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("export/10000/csv_floor", BM_FloorCsv, &rows)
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
