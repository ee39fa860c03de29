// The register import of 10,000 devices: reading the file and previewing every row against a
// register of 10,000 devices (half the rows changed, half new), from XLSX and from CSV; and the
// import itself (5,000 inserts and 5,000 updates with their sources, one transaction, one log
// entry).
//
// Prints last: "import: 10000 rows, xlsx preview {ms} ms, csv preview {ms} ms, import {ms} ms".
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/sources/register_import.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "utils/console.hpp"
#include "utils/excel_helper.hpp"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

// Keep this even. The register loop steps by two and the preview check expects kRows / 2 of each
// kind, so an odd count would register one device more than the check allows.
constexpr int kRows = 10'000;

// Deleted whole by fresh_register, which is why the XLSX and CSV files lie beside it and not
// inside.
fs::path work_base() { return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "import_base"; }

std::string ip_of(int i) { return fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256); }

// A fresh database with the register the file is compared with: the even rows' devices.
void fresh_register() {
    console::Capture quiet;
    // The logger holds on to the connection, so it is dropped before the manager, and both before
    // the database's directory is removed.
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
    fs::remove_all(work_base());
    fs::create_directories(work_base());
    // Has to come before init_database, so that the tables are created under the emptied
    // directory.
    override_base_dir_for_testing(work_base().string());
    init_database();
    std::vector<Params> rows;
    for (int i = 0; i < kRows; i += 2) {
        // Name and address are built exactly as in file_rows, while location, serial number and
        // purchase date differ, so each of these rows counts as an update. The values follow the
        // column order of the INSERT below.
        rows.push_back({fmt::format("服务器-{:05}", i), "服务器", ip_of(i), "A区-01机柜", "", "华为",
                        "2023-01-01", "在保"});
    }
    get_db().execute_many(
        "INSERT INTO devices (name, device_type, ip_address, location, serial_number, manufacturer, "
        "purchase_date, warranty_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
}

// The file: every row, the even ones with a new location.
ExportRows file_rows() {
    ExportRows rows;
    for (int i = 0; i < kRows; ++i) {
        // Multiples of ten are also even, so the 1,000 SNMP rows with a credential all fall on
        // devices already registered; the new devices are all "模拟".
        rows.push_back({{"设备名称", fmt::format("服务器-{:05}", i)},
                        {"设备类型", std::string("服务器")},
                        {"IP地址", ip_of(i)},
                        {"机柜位置", std::string("B区-02机柜")},
                        {"序列号", fmt::format("SN{:06}", i)},
                        {"厂商", std::string("华为")},
                        {"购入日期", std::string("2024-01-01")},
                        {"保修状态", std::string("在保")},
                        {"采集方式", std::string(i % 10 == 0 ? "SNMP" : "模拟")},
                        {"凭据", std::string(i % 10 == 0 ? "机房只读" : "")},
                        {"端口", std::int64_t{161}},
                        {"指标模板", std::string("自动")}});
    }
    return rows;
}

std::string xlsx_path() { return (fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "import_10000.xlsx").string(); }
std::string csv_path() { return (fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "import_10000.csv").string(); }

// Overwritten on each iteration, so the closing line shows the last run and not a mean. A
// benchmark that a filter leaves out stays at 0.
double last_xlsx_ms = 0, last_csv_ms = 0, last_import_ms = 0;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void preview_file(benchmark::State& state, const std::string& path, double* last) {
    // Once for all iterations is enough as long as a preview stores nothing: if it did, the second
    // pass would no longer find 5,000 rows to add and the check would stop the run.
    fresh_register();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        sources::ImportPreview preview = sources::preview_import_file(get_db(), path);
        *last = ms_since(start);
        if (!preview.ok || preview.added != kRows / 2 || preview.updated != kRows / 2) {
            state.SkipWithError(("unexpected preview: " + preview.message).c_str());
            return;
        }
        // The library takes seconds: 250 ms is passed as 0.25.
        state.SetIterationTime(*last / 1000.0);
    }
}

void BM_XlsxPreview(benchmark::State& state) { preview_file(state, xlsx_path(), &last_xlsx_ms); }
void BM_CsvPreview(benchmark::State& state) { preview_file(state, csv_path(), &last_csv_ms); }

void BM_Import(benchmark::State& state) {
    for (auto _ : state) {
        // The reported time is the one set by hand below; pausing keeps the rebuild and the
        // preview out of the CPU time as well.
        state.PauseTiming();
        // An import changes the register, so each iteration needs a new one, and the preview must
        // be made against that same state.
        fresh_register();
        sources::ImportPreview preview = sources::preview_import_file(get_db(), csv_path());
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        console::Capture quiet;
        sources::ImportResult result = sources::apply_import(get_db(), get_logger(), preview);
        last_import_ms = ms_since(start);
        if (!result.ok) {
            state.SkipWithError(result.message.c_str());
            return;
        }
        state.SetIterationTime(last_import_ms / 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(NIMBREL_BENCH_FIXTURE_DIR);
    {
        // The block frees the rows and ends the capture before the benchmarks start to report.
        ExportRows rows = file_rows();
        console::Capture quiet;
        if (!ExcelHelper::export_to_excel(rows, xlsx_path(), "设备台账").success ||
            !ExcelHelper::export_to_csv(rows, csv_path()).success) {
            std::fprintf(stderr, "cannot write the import files\n");
            return 1;
        }
    }
    benchmark::RegisterBenchmark("import/xlsx_preview", BM_XlsxPreview)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("import/csv_preview", BM_CsvPreview)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    // The fixed count also limits the untimed work, since each iteration rebuilds the register and
    // reads the CSV again.
    benchmark::RegisterBenchmark("import/import", BM_Import)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        console::Capture quiet;
        OperationLogger::reset_for_testing();
        DatabaseManager::reset_instance();
    }
    std::printf("import: %d rows, xlsx preview %.0f ms, csv preview %.0f ms, import %.0f ms\n", kRows,
                last_xlsx_ms, last_csv_ms, last_import_ms);
    return 0;
}
