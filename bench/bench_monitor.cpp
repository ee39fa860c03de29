// One collection cycle of the monitor engine on a database that already holds 5,000,000
// samples, beside the floor: a plain sqlite3 loop inserting the same rows into the same table
// (same indexes, one prepared statement, one transaction), under several connection settings,
// with and without the sample indexes.
//
// The fixture is built once and kept under build-bench/fixtures; rows a run adds are deleted
// again, so reruns start from the same 5,000,000 samples.
#include <benchmark/benchmark.h>

#include "raw_sqlite.hpp"
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"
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

constexpr int kSamples = 5'000'000;
constexpr int kDevices = 10'000;
constexpr const char* kFixtureName = "monitor-5m-v1";

// The base directory of one fixture copy: <base>/data/datacenter.db, as the program lays it out.
fs::path fixture_base(const std::string& variant) {
    fs::path exe = fs::read_symlink("/proc/self/exe");
    return exe.parent_path().parent_path() / "fixtures" /
           (std::string(kFixtureName) + "-" + variant);
}

// 10,000 devices and 5,000,000 samples (500 per device, 5 seconds apart, one cycle per
// 10,000 rows), built without indexes and indexed at the end, as that is much faster.
void build_fixture(const fs::path& base) {
    fs::create_directories(base / "data");
    fs::path partial = base / "data" / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    sqlite3_stmt* device = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO devices (name, device_type, status) "
                                 "VALUES (?, '服务器', '在线')",
                                 -1, &device, nullptr));
    for (int i = 1; i <= kDevices; ++i) {
        std::string name = "srv-" + std::to_string(i);
        sqlite3_bind_text(device, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(device));
        sqlite3_reset(device);
    }
    sqlite3_finalize(device);

    SampleInserter samples(db);
    auto start = local_time::parse("2025-01-01 00:00:00").value();
    std::string timestamp;
    for (int i = 0; i < kSamples; ++i) {
        int cycle = i / kDevices;
        if (i % kDevices == 0) {
            timestamp = local_time::format(start + std::chrono::seconds(5 * cycle));
        }
        samples.insert(i % kDevices + 1, cycle * 5, timestamp);
    }
    finish_fixture(db, partial, db_file(base), SAMPLE_INDEXES);
}

// Brings a fixture file to the program's current schema, as a start-up does (the collection
// reads each device's source from a table of a later version). Leaves it with a rollback journal,
// as it was built.
void bring_to_current_schema(const fs::path& file) {
    console::Capture quiet;
    DatabaseManager db(file.string());
    if (schema_version(db) < SCHEMA_VERSION && !migrate_database(db)) {
        throw std::runtime_error("migration failed: " + file.string());
    }
    db.query("PRAGMA journal_mode = DELETE");
    db.close();
}

// The indexed fixture (built when missing) and a copy without the sample indexes, both at the
// current schema.
void prepare_fixtures() {
    fs::path indexed = fixture_base("indexed");
    if (!fs::exists(db_file(indexed))) {
        std::fprintf(stderr, "building the 5,000,000-sample fixture (once)...\n");
        auto t0 = std::chrono::steady_clock::now();
        build_fixture(indexed);
        std::fprintf(stderr, "  done in %.0f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    bring_to_current_schema(db_file(indexed));
    fs::path plain = fixture_base("plain");
    if (!fs::exists(db_file(plain))) {
        fs::create_directories(plain / "data");
        fs::path partial = plain / "data" / "building.db";
        fs::copy_file(db_file(indexed), partial, fs::copy_options::overwrite_existing);
        sqlite3* db = open(partial);
        exec(db, "PRAGMA journal_mode = DELETE");
        exec(db, "DROP INDEX IF EXISTS idx_monitor_data_device");
        exec(db, "DROP INDEX IF EXISTS idx_monitor_data_device_time");
        exec(db, "VACUUM");
        sqlite3_close(db);
        fs::rename(partial, db_file(plain));
    }
    bring_to_current_schema(db_file(plain));
}

// Connection settings under comparison. "program" is whatever DatabaseManager applies.
struct Settings {
    std::string label;
    std::vector<std::string> pragmas;  // applied after the program's own
};
const std::vector<Settings>& settings_list() {
    static const std::vector<Settings> list{
        {"program", {}},
        {"sqlite-defaults",
         {"PRAGMA journal_mode = DELETE", "PRAGMA cache_size = -2000",
          "PRAGMA wal_autocheckpoint = 1000"}},
        {"delete+64MiB", {"PRAGMA journal_mode = DELETE", "PRAGMA wal_autocheckpoint = 1000"}},
        {"wal+64MiB", {"PRAGMA wal_autocheckpoint = 1000"}},
    };
    return list;
}

// The program's connection on one fixture, with `settings` on top. Reopened per benchmark so
// that every measurement starts from the same state.
struct ProgramDatabase {
    ProgramDatabase(const std::string& variant, const Settings& settings) {
        console::Capture quiet;
        shutdown_monitor_engine();
        DatabaseManager::reset_instance();
        override_base_dir_for_testing(fixture_base(variant).string());
        DatabaseManager& db = get_db();
        if (schema_version(db) != SCHEMA_VERSION) throw std::runtime_error("fixture not migrated");
        for (const auto& pragma : settings.pragmas) db.query(pragma);
        // Rows left by an interrupted run go first.
        db.execute("DELETE FROM monitor_data WHERE id > ?", {kSamples});
    }
    ~ProgramDatabase() {
        console::Capture quiet;
        get_db().execute("DELETE FROM monitor_data WHERE id > ?", {kSamples});
        // Leave the file as it was built, so the next benchmark starts from the same state.
        get_db().query("PRAGMA journal_mode = DELETE");
        DatabaseManager::reset_instance();
    }
    void set_active(int active) {
        get_db().execute(
            "UPDATE devices SET status = CASE WHEN id <= ? THEN '在线' ELSE '离线' END", {active});
    }
};

// The settings the program's own connection ended up with, to give the floor the same (the
// log size limit included: it decides whether the log file is cut back and regrown).
std::vector<std::string> current_pragmas() {
    DatabaseManager& db = get_db();
    std::vector<std::string> out;
    out.push_back("PRAGMA journal_mode = " +
                  db.query_one("PRAGMA journal_mode")->values().at(0).as_text());
    out.push_back("PRAGMA synchronous = " +
                  db.query_one("PRAGMA synchronous")->values().at(0).as_text());
    out.push_back("PRAGMA cache_size = " +
                  db.query_one("PRAGMA cache_size")->values().at(0).as_text());
    out.push_back("PRAGMA wal_autocheckpoint = " +
                  db.query_one("PRAGMA wal_autocheckpoint")->values().at(0).as_text());
    out.push_back("PRAGMA journal_size_limit = " +
                  db.query_one("PRAGMA journal_size_limit")->values().at(0).as_text());
    return out;
}

std::string describe_pragmas() {
    std::string out;
    for (const auto& p : current_pragmas()) out += p.substr(7) + "; ";
    return out;
}

void BM_Cycle(benchmark::State& state, std::string variant, Settings settings) {
    int active = static_cast<int>(state.range(0));
    ProgramDatabase program(variant, settings);
    program.set_active(active);
    std::string described = describe_pragmas();
    std::int64_t sampled = 0;
    {
        console::Capture quiet;
        MonitorEngine engine(5.0);
        engine._do_collect();  // warm-up: the first cycle reads the pages from disk
        for (auto _ : state) sampled = engine._do_collect();
    }
    if (sampled != active) {
        std::fprintf(stderr, "%lld devices sampled of %d\n", static_cast<long long>(sampled),
                     active);
        state.SkipWithError("wrong number of devices sampled");
    }
    state.SetLabel(described);
}

// The generator is seeded anew for every sample, so its seeding is part of this cost (with
// std::mt19937 it was 4 us a sample, most of a cycle's own CPU time).
void BM_GenerateSample(benchmark::State& state) {
    std::int64_t n = 0;
    for (auto _ : state) {
        ++n;
        benchmark::DoNotOptimize(MonitorEngine::_generate_mock_data(n % 10000, n % 3600));
    }
}

void BM_Floor(benchmark::State& state, std::string variant, Settings settings) {
    int active = static_cast<int>(state.range(0));
    ProgramDatabase program(variant, settings);
    program.set_active(active);
    std::vector<std::string> pragmas = current_pragmas();
    std::string described = describe_pragmas();

    // The same rows a cycle writes, generated before the clock runs.
    std::vector<Sample> rows;
    for (int id = 1; id <= active; ++id) rows.push_back(MonitorEngine::_generate_mock_data(id));
    std::string timestamp = local_time::now_text();

    sqlite3* db = open(db_file(fixture_base(variant)));
    for (const auto& p : pragmas) exec(db, p);
    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, "
                                 "disk_usage, network_latency, power_voltage, room_temp, "
                                 "room_humidity, timestamp) VALUES (?,?,?,?,?,?,?,?,?)",
                                 -1, &insert, nullptr));
    auto cycle = [&] {
        exec(db, "BEGIN");
        for (const Sample& s : rows) {
            sqlite3_bind_int64(insert, 1, s.device_id);
            for (int k = 0; k < 7; ++k) sqlite3_bind_double(insert, k + 2, *s.values[k]);
            sqlite3_bind_text(insert, 9, timestamp.c_str(), -1, SQLITE_STATIC);
            check(db, sqlite3_step(insert));
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
    };
    cycle();  // warm-up, as for the cycle
    for (auto _ : state) cycle();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetLabel(described);
}

// Keeps the mean time per iteration of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // unit: milliseconds
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            ms[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> ms;
};

std::string name(const std::string& kind, const std::string& variant, const std::string& label) {
    return kind + "/" + variant + "/" + label;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_fixtures();
    const int sizes[] = {1000, 10000};
    benchmark::RegisterBenchmark("generate_sample", BM_GenerateSample)
        ->Unit(benchmark::kMicrosecond);
    for (const std::string variant : {"indexed", "plain"}) {
        for (const Settings& s : settings_list()) {
            // Without the indexes only the program's own settings are of interest.
            if (variant == "plain" && s.label != "program") continue;
            for (const char* kind : {"cycle", "floor"}) {
                auto* b = std::string(kind) == "cycle"
                              ? benchmark::RegisterBenchmark(name(kind, variant, s.label).c_str(),
                                                             BM_Cycle, variant, s)
                              : benchmark::RegisterBenchmark(name(kind, variant, s.label).c_str(),
                                                             BM_Floor, variant, s);
                for (int n : sizes) b->Arg(n);
                // The disk is shared with other work: the median of three runs.
                b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
                b->Repetitions(3)->ReportAggregatesOnly(true);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nCycle against floor (median ms per cycle; ratio = cycle / floor)\n");
    std::printf("%-9s %-14s %8s %10s %10s %7s\n", "fixture", "settings", "devices", "cycle",
                "floor", "ratio");
    for (const std::string variant : {"indexed", "plain"}) {
        for (const Settings& s : settings_list()) {
            for (int n : sizes) {
                std::string suffix = fmt::format("/{}", n);
                auto c = reporter.ms.find(name("cycle", variant, s.label) + suffix);
                auto f = reporter.ms.find(name("floor", variant, s.label) + suffix);
                if (c == reporter.ms.end() || f == reporter.ms.end()) continue;
                std::printf("%-9s %-14s %8d %10.2f %10.2f %7.2f\n", variant.c_str(),
                            s.label.c_str(), n, c->second, f->second, c->second / f->second);
            }
        }
    }
    shutdown_monitor_engine();
    DatabaseManager::reset_instance();
    benchmark::Shutdown();
    return 0;
}
