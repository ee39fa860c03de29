// The trend window's history and the collection's roll-up upkeep.
//
//   range/{1h..1y}  one device's seven metrics over the range through core/history_queries at
//                   900 columns, then drawn as seven band-and-line charts with cairo; fixture:
//                   1,000 devices with a day of raw samples every 5 seconds (17.3 M rows) and
//                   their roll-ups, a year of hour roll-ups (8.8 M rows), and 30 days of
//                   minute roll-ups for the first ten devices (the ones drawn)
//   raw/24h         the same day read from the raw samples alone (no roll-ups)
//   upkeep          the engine's storing of a cycle (samples plus roll-ups) against the same
//                   inserts without roll-ups, cycle by cycle in turn, 5 simulated seconds apart,
//                   over a simulated hour after a block of roll-ups to warm up
//   growth          the file's pages in use after a simulated hour, extrapolated to a day,
//                   against the settings tab's prediction
//   purge           the automatic purge of 1.5 M old samples while the collection runs every
//                   200 ms: each purge transaction, each cycle, and the write-ahead log's size
//
// Fixtures are built once under the bench build directory; the upkeep and purge work on a
// fresh copy each run. Prints last:
//   history: 24h {ms} ms, 7d {ms} ms, 1y {ms} ms, raw 24h {ms} ms, upkeep {ratio}
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_sqlite.hpp"

#include "config.hpp"
#include "core/collection/idle.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/rollups.hpp"
#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "database/db_manager.hpp"
#include "database/migrations.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace {

using nimbrel::bench::check;
using nimbrel::bench::create_fixture_file;
using nimbrel::bench::db_file;
using nimbrel::bench::exec;
using nimbrel::bench::open;
using nimbrel::bench::SAMPLE_INDEXES;

using namespace nimbrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1'000;
constexpr int kWideDevices = 10;  // devices with 30 days of minute roll-ups
// Devices in the history fixture: 1,000 unless NIMBREL_BENCH_HISTORY_DEVICES says fewer (a
// busy machine takes an hour over the full one; one device's query reads the same rows either
// way, from a shallower table).
int history_devices() {
    const char* text = std::getenv("NIMBREL_BENCH_HISTORY_DEVICES");
    int n = text ? std::atoi(text) : kDevices;
    return std::clamp(n, kWideDevices, kDevices);
}
constexpr std::int64_t kInterval = 5;
constexpr int kWidth = 900;
constexpr std::int64_t kDay = 86'400;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

fs::path fixture_base(const std::string& name) {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / ("history-v2-" + name);
}

std::string local_text(std::int64_t epoch) {
    return local_time::format(local_time::Clock::time_point(std::chrono::seconds(epoch)));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// ---- Fixtures ----------------------------------------------------------------------------

// Prepared inserts of roll-up rows, bound straight from an Aggregate.
class RollupInserter {
  public:
    RollupInserter(sqlite3* db, std::string_view table) : db_(db) {
        std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?, ?", table);
        for (std::size_t i = 0; i < METRIC_COLUMNS.size(); ++i) sql += ", ?, ?, ?, ?";
        sql += ")";
        check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr));
    }
    ~RollupInserter() { sqlite3_finalize(stmt_); }
    RollupInserter(const RollupInserter&) = delete;
    RollupInserter& operator=(const RollupInserter&) = delete;

    void insert(std::int64_t device, std::int64_t bucket, const rollups::Aggregate& a) {
        sqlite3_bind_int64(stmt_, 1, device);
        sqlite3_bind_int64(stmt_, 2, bucket);
        sqlite3_bind_int64(stmt_, 3, a.n);
        int k = 4;
        for (const rollups::MetricAggregate& m : a.metrics) {
            sqlite3_bind_int64(stmt_, k++, m.n);
            if (m.n > 0) {
                sqlite3_bind_double(stmt_, k++, m.min);
                sqlite3_bind_double(stmt_, k++, m.max);
            } else {
                sqlite3_bind_null(stmt_, k++);
                sqlite3_bind_null(stmt_, k++);
            }
            sqlite3_bind_double(stmt_, k++, m.sum);
        }
        check(db_, sqlite3_step(stmt_));
        sqlite3_reset(stmt_);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A made-up bucket of `samples` samples around the generated sample of `device` at `epoch`.
rollups::Aggregate synthetic(std::int64_t device, std::int64_t epoch, std::int64_t samples) {
    Sample s = MonitorEngine::_generate_mock_data(device, epoch);
    rollups::Aggregate a;
    a.n = samples;
    for (std::size_t i = 0; i < a.metrics.size(); ++i) {
        a.metrics[i] = {samples, *s.values[i] * 0.9, *s.values[i] * 1.1, *s.values[i] * samples};
    }
    return a;
}

// What a fixture holds.
struct FixtureShape {
    int devices = kDevices;
    std::int64_t recent_cycles = 0;  // cycles of raw samples ending at `end`
    std::int64_t old_cycles = 0;     // cycles of raw samples 60 days before `end`
    bool history = false;            // the year of hour rows and the wide devices' minutes
};

// A fixture at `file` as the program would hold it at schema version 3: `shape.devices`
// simulated devices, the raw samples of `shape` and their minute and hour roll-ups (everything
// accounted for), the samples' two indexes. Built without a journal, in a few big
// transactions. `end`: the UTC minute the recent samples end at.
void build_fixture(const fs::path& file, const FixtureShape& shape, std::int64_t end) {
    fs::create_directories(file.parent_path());
    fs::path partial = file.parent_path() / "building.db";
    sqlite3* db = create_fixture_file(partial);
    exec(db, "BEGIN");
    for (int i = 1; i <= shape.devices; ++i) {
        exec(db, fmt::format("INSERT INTO devices (name, device_type, status) "
                             "VALUES ('服务器-{:04}', '服务器', '在线')",
                             i));
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    {
        console::Capture quiet;
        DatabaseManager manager(partial.string());
        if (!migrate_database(manager)) throw std::runtime_error("migration failed");
        manager.close();
    }
    db = open(partial);
    exec(db, "PRAGMA journal_mode = OFF");
    exec(db, "PRAGMA synchronous = OFF");
    exec(db, "PRAGMA cache_size = -262144");
    RollupInserter minutes(db, ROLLUP_TABLES[0]);
    RollupInserter hours(db, ROLLUP_TABLES[1]);
    sqlite3_stmt* sample = nullptr;
    check(db, sqlite3_prepare_v2(db,
                                 "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, "
                                 "disk_usage, network_latency, power_voltage, room_temp, "
                                 "room_humidity, timestamp) VALUES (?,?,?,?,?,?,?,?,?)",
                                 -1, &sample, nullptr));

    // Samples cycle by cycle, as the collection writes them, each minute and hour written
    // once it is over.
    auto write_samples = [&](std::int64_t first_epoch, std::int64_t cycles) {
        std::vector<rollups::Aggregate> minute(shape.devices + 1), hour(shape.devices + 1);
        std::int64_t open_minute = rollups::bucket_of(first_epoch, rollups::MINUTE);
        std::int64_t open_hour = rollups::bucket_of(first_epoch, rollups::HOUR);
        auto flush_minute = [&] {
            for (int d = 1; d <= shape.devices; ++d) {
                if (minute[d].n == 0) continue;
                minutes.insert(d, open_minute, minute[d]);
                hour[d].merge(minute[d]);
                minute[d] = {};
            }
        };
        auto flush_hour = [&] {
            for (int d = 1; d <= shape.devices; ++d) {
                if (hour[d].n > 0) hours.insert(d, open_hour, hour[d]);
                hour[d] = {};
            }
        };
        exec(db, "BEGIN");
        for (std::int64_t c = 0; c < cycles; ++c) {
            const std::int64_t epoch = first_epoch + c * kInterval;
            if (rollups::bucket_of(epoch, rollups::MINUTE) != open_minute) {
                flush_minute();
                open_minute = rollups::bucket_of(epoch, rollups::MINUTE);
            }
            if (rollups::bucket_of(epoch, rollups::HOUR) != open_hour) {
                flush_hour();
                open_hour = rollups::bucket_of(epoch, rollups::HOUR);
                exec(db, "COMMIT");
                exec(db, "BEGIN");
            }
            const std::string stamp = local_text(epoch);
            for (int d = 1; d <= shape.devices; ++d) {
                Sample s = MonitorEngine::_generate_mock_data(d, epoch);
                sqlite3_bind_int(sample, 1, d);
                MetricValues values;
                for (int k = 0; k < 7; ++k) {
                    sqlite3_bind_double(sample, k + 2, *s.values[k]);
                    values[k] = s.values[k];
                }
                sqlite3_bind_text(sample, 9, stamp.c_str(), -1, SQLITE_STATIC);
                check(db, sqlite3_step(sample));
                sqlite3_reset(sample);
                minute[d].add(values);
            }
        }
        flush_minute();
        flush_hour();
        exec(db, "COMMIT");
    };
    write_samples(end - 60 * kDay - shape.old_cycles * kInterval, shape.old_cycles);
    write_samples(end - shape.recent_cycles * kInterval, shape.recent_cycles);

    if (shape.history) {
        // A year of hours before the raw day, and a month of minutes for the devices drawn.
        const std::int64_t raw_start = end - shape.recent_cycles * kInterval;
        const std::int64_t first_hour = rollups::bucket_of(raw_start - 365 * kDay, rollups::HOUR);
        const std::int64_t last_hour = rollups::bucket_of(raw_start, rollups::HOUR) - rollups::HOUR;
        const std::int64_t first_minute = rollups::bucket_of(raw_start - 30 * kDay, rollups::MINUTE);
        for (int d = 1; d <= shape.devices; ++d) {
            exec(db, "BEGIN");
            for (std::int64_t h = first_hour; h <= last_hour; h += rollups::HOUR) {
                hours.insert(d, h, synthetic(d, h, 720));
            }
            if (d <= kWideDevices) {
                for (std::int64_t m = first_minute; m < rollups::bucket_of(raw_start, rollups::MINUTE);
                     m += rollups::MINUTE) {
                    minutes.insert(d, m, synthetic(d, m, 12));
                }
            }
            exec(db, "COMMIT");
        }
    }
    sqlite3_finalize(sample);
    exec(db, fmt::format(
                 "UPDATE rollup_state SET covered_to = (SELECT MAX(id) FROM monitor_data), "
                 "last_minute = {}",
                 rollups::bucket_of(end, rollups::MINUTE) - rollups::MINUTE));
    for (std::string_view index : SAMPLE_INDEXES) exec(db, std::string(index));
    exec(db, "PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
    fs::rename(partial, file);
    std::ofstream(file.string() + ".end") << end;
}

std::int64_t fixture_end(const fs::path& file) {
    std::int64_t end = 0;
    std::ifstream(file.string() + ".end") >> end;
    return end;
}

void ensure_fixture(const fs::path& file, const FixtureShape& shape) {
    if (fs::exists(file)) return;
    std::fprintf(stderr, "building %s (once)...\n", file.c_str());
    auto t0 = Clock::now();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    build_fixture(file, shape, rollups::bucket_of(now, rollups::MINUTE));
    std::fprintf(stderr, "  done in %.0f s (%.2f GB)\n", ms(Clock::now() - t0) / 1000,
                 static_cast<double>(fs::file_size(file)) / 1e9);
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

fs::path history_base() {
    return fixture_base(fmt::format("day-and-year-{}", history_devices()));
}
fs::path work_base() {
    return fixture_base("work");
}
FixtureShape history_shape() {
    return {history_devices(), kDay / kInterval, 0, true};
}
// 1,500 cycles 60 days old (for the purge) and 1,500 recent ones.
const FixtureShape kWorkShape{kDevices, 1'500, 1'500, false};

// What main prints last.
std::map<std::string, double> results;

// ---- Ranges ------------------------------------------------------------------------------

// Seven band-and-line charts stacked, 900 × 120 pixels each: min–max as a band, the average as
// a line, broken where a bucket is missing.
void draw(const history_queries::Series& series, std::int64_t from, std::int64_t to) {
    constexpr int kChart = 120;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, 7 * kChart);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const double span = static_cast<double>(std::max<std::int64_t>(to - from, 1));
    const std::int64_t gap = series.plan.bucket_seconds;
    for (std::size_t m = 0; m < 7; ++m) {
        double low = 1e300, high = -1e300;
        for (const auto& p : series.points) {
            if (!p.metrics[m]) continue;
            low = std::min(low, p.metrics[m]->min);
            high = std::max(high, p.metrics[m]->max);
        }
        if (low > high) continue;
        const double top = static_cast<double>(m) * kChart + 8, height = kChart - 16;
        auto x = [&](std::int64_t t) { return static_cast<double>(t - from) / span * kWidth; };
        auto y = [&](double v) { return top + height - (v - low) / std::max(high - low, 1e-9) * height; };
        // Runs of consecutive buckets.
        std::size_t i = 0;
        const auto& pts = series.points;
        while (i < pts.size()) {
            while (i < pts.size() && !pts[i].metrics[m]) ++i;
            std::size_t j = i;
            while (j + 1 < pts.size() && pts[j + 1].metrics[m] && pts[j + 1].time - pts[j].time <= gap) ++j;
            if (i >= pts.size()) break;
            cairo_move_to(cr, x(pts[i].time), y(pts[i].metrics[m]->max));
            for (std::size_t k = i; k <= j; ++k) cairo_line_to(cr, x(pts[k].time), y(pts[k].metrics[m]->max));
            for (std::size_t k = j + 1; k-- > i;) cairo_line_to(cr, x(pts[k].time), y(pts[k].metrics[m]->min));
            cairo_close_path(cr);
            cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, 0.25);
            cairo_fill(cr);
            cairo_move_to(cr, x(pts[i].time), y(pts[i].metrics[m]->avg));
            for (std::size_t k = i; k <= j; ++k) cairo_line_to(cr, x(pts[k].time), y(pts[k].metrics[m]->avg));
            cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
            i = j + 1;
        }
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void BM_Range(benchmark::State& state, std::string name, std::int64_t seconds, bool raw) {
    ensure_fixture(db_file(history_base()), history_shape());
    if (get_db().db_path() != db_file(history_base()).string()) use_database(history_base());
    const std::int64_t end = fixture_end(db_file(history_base()));
    DatabaseManager& db = get_db();
    std::vector<double> took;
    std::size_t points = 0;
    int device = 0;
    for (auto _ : state) {
        device = device % kWideDevices + 1;  // another device each time: its pages not cached
        const std::int64_t from = end - seconds, to = end;
        auto t0 = Clock::now();
        history_queries::Series series =
            raw ? history_queries::query_history(
                      db, device, from, to,
                      history_queries::plan_history(from, to, kWidth, {}, false))
                : history_queries::query_history(db, device, from, to, kWidth);
        if (series.failed) state.SkipWithError("query failed");
        auto t1 = Clock::now();
        draw(series, from, to);
        auto t2 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        took.push_back(ms(t2 - t0));
        state.counters["query_ms"] = ms(t1 - t0);
        state.counters["draw_ms"] = ms(t2 - t1);
        points = series.points.size();
        state.counters["bucket_s"] = static_cast<double>(series.plan.bucket_seconds);
    }
    state.counters["points"] = static_cast<double>(points);
    results[name] = percentile(took, 0.5);
}

// ---- Upkeep and growth -------------------------------------------------------------------

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The samples of one cycle at `epoch`.
std::vector<Sample> cycle_samples(std::int64_t epoch) {
    std::vector<Sample> samples(kDevices);
    for (int d = 1; d <= kDevices; ++d) {
        Sample s = MonitorEngine::_generate_mock_data(d, epoch);
        samples[d - 1].device_id = d;
        for (int k = 0; k < 7; ++k) samples[d - 1].values[k] = s.values[k];
    }
    return samples;
}

// The same rows stored without roll-ups: the engine's insert in one transaction.
void store_plain(DatabaseManager& db, std::int64_t epoch,
                 const std::vector<Sample>& samples) {
    const Value stamp(local_text(epoch));
    db.transaction([&](Transaction& tx) {
        for (const auto& s : samples) {
            Params params;
            params.reserve(9);
            params.emplace_back(static_cast<long long>(s.device_id));
            for (const auto& v : s.values) params.push_back(v ? Value(*v) : Value());
            params.push_back(stamp);
            tx.execute(
                "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
                "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                params);
        }
    });
}

std::int64_t used_bytes(DatabaseManager& db) {
    auto row = db.query_one(
        "SELECT (SELECT page_count FROM pragma_page_count()) - "
        "(SELECT freelist_count FROM pragma_freelist_count()) AS used, "
        "(SELECT page_size FROM pragma_page_size()) AS size");
    return row ? row->get_int("used") * row->get_int("size") : 0;
}

void fresh_work_copy() {
    use_database(fixture_base("idle"));  // closes the work copy if open
    fs::path work = work_base() / "run";
    fs::remove_all(work);
    fs::create_directories(work / "data");
    fs::copy_file(db_file(work_base()), db_file(work));
    use_database(work);
}

void BM_Upkeep(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_work_copy();
        DatabaseManager& db = get_db();
        MonitorEngine& engine = get_monitor_engine();
        {
            console::Capture quiet;
            engine.prepare_rollups();
        }
        const std::int64_t fixture_ends = fixture_end(db_file(work_base()));
        // Each cycle stored both ways, the order swapped every cycle (the second finds the
        // pages the first read). The first block of minutes warms the caches and is not
        // counted; then a simulated hour, three blocks of roll-ups written.
        // Wall time, and the thread's own processor time (which a busy machine does not
        // stretch; the log's syncs and the checkpoints are not in it).
        const std::int64_t start =
            rollups::bucket_of(fixture_ends, rollups::WRITE_BLOCK) + rollups::WRITE_BLOCK;
        constexpr int kWarmCycles = rollups::WRITE_BLOCK / kInterval;
        constexpr int kCycles = kWarmCycles + 60 * 60 / kInterval;
        std::vector<double> with, without;
        double cpu_with = 0, cpu_without = 0;
        for (int c = 0; c < kCycles; ++c) {
            const std::int64_t epoch = start + c * kInterval;
            auto samples = cycle_samples(epoch);
            double wall[2], cpu[2];
            for (int way : {c % 2, 1 - c % 2}) {
                const double c0 = thread_cpu_ms();
                auto t0 = Clock::now();
                if (way == 0) {
                    engine._store_cycle(epoch, samples);
                } else {
                    store_plain(db, epoch, samples);
                }
                wall[way] = ms(Clock::now() - t0);
                cpu[way] = thread_cpu_ms() - c0;
            }
            if (c < kWarmCycles) continue;
            with.push_back(wall[0]);
            without.push_back(wall[1]);
            cpu_with += cpu[0];
            cpu_without += cpu[1];
        }
        state.counters["cpu_ratio"] = cpu_with / cpu_without;
        results["upkeep_cpu"] = cpu_with / cpu_without;
        double sum_with = 0, sum_without = 0;
        for (double v : with) sum_with += v;
        for (double v : without) sum_without += v;
        std::vector<double> block_cycles;
        for (std::size_t c = 0; c < with.size(); ++c) {
            const std::int64_t epoch = start + (kWarmCycles + static_cast<std::int64_t>(c)) * kInterval;
            if (epoch % rollups::WRITE_BLOCK == 0) block_cycles.push_back(with[c]);
        }
        state.counters["cycle_ms"] = sum_with / with.size();
        state.counters["plain_ms"] = sum_without / without.size();
        state.counters["block_cycle_ms"] = percentile(block_cycles, 0.5);
        state.counters["ratio"] = sum_with / sum_without;
        results["upkeep"] = sum_with / sum_without;

        // Growth: a simulated hour with roll-ups, from one hour's start to the next (where
        // the collection writes the minutes it held and the hour's rows), against the
        // settings tab's prediction.
        const std::int64_t grow_start =
            rollups::bucket_of(start + kCycles * kInterval, rollups::HOUR) + 2 * rollups::HOUR;
        engine._store_cycle(grow_start - kInterval, cycle_samples(grow_start - kInterval));
        engine._store_cycle(grow_start, cycle_samples(grow_start));
        const std::int64_t samples_before = db.get_table_count("monitor_data");
        auto cost = monitor_queries::query_storage_cost();
        double predicted = 0;
        if (cost) {
            if (auto per = monitor_queries::bytes_per_sample(*cost, samples_before, kInterval)) {
                predicted = monitor_queries::growth_per_day_mb(*per, kDevices, kInterval);
            }
        }
        const std::int64_t before = used_bytes(db);
        constexpr int kGrowthCycles = rollups::HOUR / kInterval;
        for (int c = 1; c <= kGrowthCycles; ++c) {
            const std::int64_t epoch = grow_start + c * kInterval;
            engine._store_cycle(epoch, cycle_samples(epoch));
        }
        const double measured = static_cast<double>(used_bytes(db) - before) /
                                (1024.0 * 1024.0) * (kDay / kInterval) / kGrowthCycles;
        state.counters["predicted_mb_day"] = predicted;
        state.counters["measured_mb_day"] = measured;
        results["growth_predicted"] = predicted;
        results["growth_measured"] = measured;
        state.ResumeTiming();
    }
}

// ---- The purge while the collection runs -------------------------------------------------

std::int64_t wal_bytes() {
    std::error_code ec;
    auto size = fs::file_size(db_file(work_base() / "run").string() + "-wal", ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void BM_PurgeWhileCollecting(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_work_copy();
        MonitorEngine& engine = get_monitor_engine();
        {
            console::Capture quiet;
            engine._do_collect();  // warm-up
        }
        // The same cycles without a purge, for comparison on this machine as loaded now.
        std::vector<double> alone;
        {
            console::Capture quiet;
            for (int i = 0; i < 25; ++i) {
                auto t0 = Clock::now();
                engine._do_collect();
                alone.push_back(ms(Clock::now() - t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        std::atomic<bool> purging{true};
        std::vector<double> cycles;
        std::vector<double> waits;  // of each cycle for a step under way
        std::int64_t wal_max = 0;
        std::optional<console::Capture> quiet(std::in_place);
        // Each purge transaction, timed from the idle gate's side (the step's wait for a pause
        // is not part of it).
        std::vector<double> steps;
        std::mutex steps_mutex;
        Clock::time_point step_start;
        Clock::time_point cycle_start;  // when the cycle got past the gate
        collection_idle::set_observer_for_testing([&](collection_idle::Event e) {
            if (e == collection_idle::Event::cycle_begins) cycle_start = Clock::now();
            if (e == collection_idle::Event::step_begins) step_start = Clock::now();
            if (e == collection_idle::Event::step_ends) {
                std::lock_guard lock(steps_mutex);
                steps.push_back(ms(Clock::now() - step_start));
            }
        });
        std::thread collector([&] {
            // As the engine's loop: every cycle announces the next.
            constexpr auto kEvery = std::chrono::milliseconds(200);
            while (purging) {
                auto t0 = Clock::now();
                engine._do_collect();
                cycles.push_back(ms(Clock::now() - t0));
                waits.push_back(ms(cycle_start - t0));
                collection_idle::next_cycle_at(Clock::now() + kEvery);
                wal_max = std::max(wal_max, wal_bytes());
                std::this_thread::sleep_for(kEvery);
            }
            collection_idle::next_cycle_at(std::nullopt);
        });
        state.ResumeTiming();
        sample_purge::Outcome outcome = sample_purge::purge_old_samples(30, nullptr, nullptr);
        state.PauseTiming();
        purging = false;
        collector.join();
        collection_idle::set_observer_for_testing(nullptr);
        quiet.reset();
        state.counters["deleted"] = static_cast<double>(outcome.deleted);
        state.counters["step_p50_ms"] = percentile(steps, 0.5);
        state.counters["step_p99_ms"] = percentile(steps, 0.99);
        state.counters["step_max_ms"] = percentile(steps, 1.0);
        state.counters["cycles"] = static_cast<double>(cycles.size());
        state.counters["cycle_p50_ms"] = percentile(cycles, 0.5);
        state.counters["cycle_p99_ms"] = percentile(cycles, 0.99);
        state.counters["cycle_max_ms"] = percentile(cycles, 1.0);
        state.counters["gate_wait_p99_ms"] = percentile(waits, 0.99);
        state.counters["alone_p50_ms"] = percentile(alone, 0.5);
        state.counters["alone_max_ms"] = percentile(alone, 1.0);
        state.counters["gate_wait_max_ms"] = percentile(waits, 1.0);
        state.counters["wal_max_mb"] = static_cast<double>(wal_max) / (1024.0 * 1024.0);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        state.counters["wal_after_3s_mb"] = static_cast<double>(wal_bytes()) / (1024.0 * 1024.0);
        results["purge_step_p99"] = percentile(steps, 0.99);
        results["purge_cycle_p50"] = percentile(cycles, 0.5);
        results["purge_cycle_p99"] = percentile(cycles, 0.99);
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ensure_fixture(db_file(work_base()), kWorkShape);
    use_database(fixture_base("idle"));

    const std::vector<std::pair<std::string, std::int64_t>> ranges{
        {"1h", 3600}, {"6h", 6 * 3600}, {"24h", kDay}, {"7d", 7 * kDay}, {"30d", 30 * kDay},
        {"1y", 365 * kDay}};
    for (const auto& [name, seconds] : ranges) {
        benchmark::RegisterBenchmark(("range/" + name).c_str(), BM_Range, name, seconds, false)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(10);
    }
    benchmark::RegisterBenchmark("raw/24h", BM_Range, std::string("raw 24h"), kDay, true)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(10);
    benchmark::RegisterBenchmark("upkeep", BM_Upkeep)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("purge_while_collecting", BM_PurgeWhileCollecting)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    use_database(fixture_base("idle"));

    auto get = [](const char* key) {
        auto found = results.find(key);
        return found == results.end() ? std::nan("") : found->second;
    };
    std::printf("\ngrowth per day: predicted %.1f MB, measured %.1f MB (%+.1f %%)\n",
                get("growth_predicted"), get("growth_measured"),
                (get("growth_measured") / get("growth_predicted") - 1) * 100);
    std::printf("purge while collecting: transaction p99 %.0f ms, cycle p50 %.0f ms, p99 %.0f ms\n",
                get("purge_step_p99"), get("purge_cycle_p50"), get("purge_cycle_p99"));
    std::printf("ranges (median, query and drawing): 1h %.0f ms, 6h %.0f ms, 30d %.0f ms\n",
                get("1h"), get("6h"), get("30d"));
    std::printf("upkeep in the cycle thread's processor time: %.2f\n", get("upkeep_cpu"));
    std::printf("history: 24h %.0f ms, 7d %.0f ms, 1y %.0f ms, raw 24h %.0f ms, upkeep %.2f\n",
                get("24h"), get("7d"), get("1y"), get("raw 24h"), get("upkeep"));
    return 0;
}
