// The sample block codec on the simulated source's data, blocks of 60, 360 and 720 samples:
//   - bytes a sample in the blocks, and where they go (header and checksum, times, each metric),
//     beside the raw payload (eight bytes of time and seven doubles);
//   - encode and decode time a sample (a whole block at a time);
//   - bytes a sample on file: a simulated hour of 120 devices at 1 s as blocks in a WITHOUT
//     ROWID table keyed by (device_id, first_ts), written as blocks close, beside the floor
//     table (time-ordered rows, no index) holding the same samples.
#include <benchmark/benchmark.h>

#include "raw_sqlite.hpp"
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/collection/sample_block.hpp"
#include "core/sources/simulated_source.hpp"

namespace {

using nimbrel::bench::check;
using nimbrel::bench::exec;
using nimbrel::bench::open;

using namespace nimbrel;
using namespace nimbrel::collection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'735'689'600;  // 2025-01-01 00:00:00 UTC
constexpr int kDevices = 200;                     // runs a measurement encodes and decodes
constexpr int kHourDevices = 120;
constexpr int kHourSeconds = 3600;

// One run of `n` samples at 1 s per device, as the simulated source gives them.
std::vector<std::vector<BlockPoint>> runs(int devices, std::size_t n, std::int64_t start) {
    // The outer index is the device counted from 0, while the source and the tables use ids from
    // 1, hence d + 1 below. Slot 0 holds device 1, with epochs start to start + n - 1 and no gaps.
    std::vector<std::vector<BlockPoint>> out(static_cast<std::size_t>(devices));
    for (int d = 0; d < devices; ++d) {
        out[d].reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t epoch = start + static_cast<std::int64_t>(i);
            out[d].push_back({epoch, sources::simulated_sample(d + 1, epoch).values});
        }
    }
    return out;
}

// One block size's figures, gathered from three benchmarks: BM_Encode fills bytes, encode_us,
// sizes and samples, BM_Decode fills decode_us, and BM_OnFile fills the two file figures. A
// benchmark that was filtered out leaves its fields at zero.
struct Result {
    double bytes = 0;      // a sample, in blocks
    double encode_us = 0;  // a sample
    double decode_us = 0;
    double on_file = 0;  // a sample, blocks in their table
    double floor_on_file = 0;
    SampleBlockSizes sizes{};  // summed over the blocks
    double samples = 0;
};
// Keyed by samples per block. A std::map keeps references to its elements valid when other keys
// are added, so the benchmarks can hold a Result& while they run.
std::map<std::size_t, Result> results;

// The library may call this several times with growing iteration counts until the timing settles.
// Results are assigned, not added, so the last call's figures are the ones main() prints.
void BM_Encode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto data = runs(kDevices, n, kStart);
    Result& r = results[n];
    double samples = 0;
    double seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset on each pass, so that after the loop it holds the size of one pass over the data,
        // while seconds and samples add up over the passes. That is why bytes is divided by
        // kDevices * n below and seconds by samples.
        bytes = 0;
        const auto t0 = Clock::now();
        // The timed part includes allocating and freeing each block's string, since the block
        // lives for one turn of this loop.
        for (const auto& run : data) {
            const std::string block = encode_sample_block(run);
            bytes += block.size();
            benchmark::DoNotOptimize(block.data());
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        samples += static_cast<double>(kDevices * n);
    }
    // At 360 samples a block one pass is 200 * 360 = 72,000 samples, so a pass of 3.6 ms would
    // give 0.05 us a sample.
    r.encode_us = seconds * 1e6 / samples;
    r.bytes = static_cast<double>(bytes) / static_cast<double>(kDevices * n);
    r.samples = static_cast<double>(kDevices * n);
    // The entry outlives this call, so without the reset a repeated call would add its blocks to
    // the earlier sums.
    r.sizes = {};
    for (const auto& run : data) {
        // Encoded again outside the timed loop, so that splitting a block into its parts does not
        // count as encoding time.
        const SampleBlockSizes s = sample_block_sizes(encode_sample_block(run));
        r.sizes.header += s.header;
        r.sizes.times += s.times;
        for (std::size_t m = 0; m < METRIC_COUNT; ++m) r.sizes.metrics[m] += s.metrics[m];
        r.sizes.checksum += s.checksum;
    }
    state.counters["B/sample"] = r.bytes;
    state.counters["us/sample"] = r.encode_us;
}

void BM_Decode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> blocks;
    // Encoding is done before the clock starts, so just the decoder and the freeing of its points
    // are timed.
    for (const auto& run : runs(kDevices, n, kStart)) blocks.push_back(encode_sample_block(run));
    double samples = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const std::string& block : blocks) {
            const auto points = decode_sample_block(block);
            benchmark::DoNotOptimize(points.data());
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        samples += static_cast<double>(kDevices * n);
    }
    // Indexing creates a zeroed entry when the encode benchmark has not run for this size, so
    // decode can be run alone.
    results[n].decode_us = seconds * 1e6 / samples;
    state.counters["us/sample"] = results[n].decode_us;
}

fs::path work_dir() {
    return fs::path(NIMBREL_BENCH_FIXTURE_DIR) / "sample-block";
}

// Size from SQLite's own page count, so it takes in the schema and the unused space inside pages,
// not just the rows' bytes.
double file_bytes(sqlite3* db) {
    auto pragma = [db](const char* sql) {
        sqlite3_stmt* st = nullptr;
        check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
        check(db, sqlite3_step(st));
        const double v = static_cast<double>(sqlite3_column_int64(st, 0));
        // An unfinalized statement would make sqlite3_close refuse to close the connection.
        sqlite3_finalize(st);
        return v;
    };
    return pragma("PRAGMA page_count") * pragma("PRAGMA page_size");
}

// The simulated hour as blocks of n: each device's block written when it closes, the devices'
// blocks of one span together (as a cycle would close them), then the floor's rows.
void BM_OnFile(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    fs::create_directories(work_dir());
    const fs::path file = work_dir() / fmt::format("blocks-{}.db", n);
    const fs::path floor_file = work_dir() / "floor.db";
    Result& r = results[n];
    for (auto _ : state) {
        // The tables are created without IF NOT EXISTS, so a file left by an interrupted run would
        // make the set-up fail.
        fs::remove(file);
        fs::remove(floor_file);
        sqlite3* db = open(file);
        // The file is thrown away afterwards and its size is what counts, so no rollback is
        // needed.
        exec(db, "PRAGMA journal_mode = OFF");
        // Without a rowid the rows themselves lie in key order. Each span therefore inserts one
        // block at the end of each device's range, in 120 places across the tree, and the
        // part-filled pages this leaves belong to the measured size.
        exec(db, "CREATE TABLE sample_blocks (device_id INTEGER NOT NULL, first_ts INTEGER NOT "
                 "NULL, last_ts INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL, "
                 "PRIMARY KEY (device_id, first_ts)) WITHOUT ROWID");
        sqlite3* floor = open(floor_file);
        exec(floor, "PRAGMA journal_mode = OFF");
        exec(floor, "CREATE TABLE floor_samples (timestamp INTEGER NOT NULL, device_id INTEGER "
                    "NOT NULL, cpu_temp REAL, memory_usage REAL, disk_usage REAL, "
                    "network_latency REAL, power_voltage REAL, room_temp REAL, room_humidity "
                    "REAL)");
        sqlite3_stmt* insert = nullptr;
        check(db, sqlite3_prepare_v2(db, "INSERT INTO sample_blocks VALUES (?, ?, ?, ?, ?)", -1,
                                     &insert, nullptr));
        sqlite3_stmt* floor_insert = nullptr;
        check(floor, sqlite3_prepare_v2(floor,
                                        "INSERT INTO floor_samples VALUES (?,?,?,?,?,?,?,?,?)",
                                        -1, &floor_insert, nullptr));
        exec(db, "BEGIN");
        exec(floor, "BEGIN");
        double samples = 0;
        for (std::size_t from = 0; from < static_cast<std::size_t>(kHourSeconds); from += n) {
            // The three sizes divide 3600 evenly (60, 10 and 5 blocks a device). A size such as
            // 1000 would end with a shorter block of 600.
            const std::size_t count = std::min(n, kHourSeconds - from);
            const auto span = runs(kHourDevices, count, kStart + static_cast<std::int64_t>(from));
            for (int d = 0; d < kHourDevices; ++d) {
                const std::string block = encode_sample_block(span[d]);
                sqlite3_bind_int64(insert, 1, d + 1);
                sqlite3_bind_int64(insert, 2, span[d].front().epoch);
                // The last timestamp is inclusive: a block of 60 starting at kStart ends at kStart
                // + 59.
                sqlite3_bind_int64(insert, 3, span[d].back().epoch);
                sqlite3_bind_int64(insert, 4, static_cast<std::int64_t>(count));
                // SQLite takes its own copy, because block is destroyed at the end of this turn
                // while the statement keeps its bindings.
                sqlite3_bind_blob(insert, 5, block.data(), static_cast<int>(block.size()),
                                  SQLITE_TRANSIENT);
                check(db, sqlite3_step(insert));
                // A stepped statement must be reset before new values can be bound to it.
                sqlite3_reset(insert);
                samples += static_cast<double>(count);
            }
            // The same span turned round: time outside, devices inside. The floor's rows thus go
            // in by time whatever n is, 120 rows for one second and then 120 for the next.
            for (std::size_t i = 0; i < count; ++i) {
                for (int d = 0; d < kHourDevices; ++d) {
                    const BlockPoint& p = span[d][i];
                    sqlite3_bind_int64(floor_insert, 1, p.epoch);
                    sqlite3_bind_int64(floor_insert, 2, d + 1);
                    for (int k = 0; k < 7; ++k) {
                        // Parameters 3 to 9 take the seven metrics in the order of the table's
                        // columns. The dereference relies on the source giving a value for each
                        // metric.
                        sqlite3_bind_double(floor_insert, k + 3, *p.values[k]);
                    }
                    check(floor, sqlite3_step(floor_insert));
                    sqlite3_reset(floor_insert);
                }
            }
        }
        exec(db, "COMMIT");
        exec(floor, "COMMIT");
        sqlite3_finalize(insert);
        sqlite3_finalize(floor_insert);
        // Over the full hour samples reaches 120 * 3600 = 432,000, so a file of 4,320,000 bytes
        // would come to 10 B a sample.
        r.on_file = file_bytes(db) / samples;
        r.floor_on_file = file_bytes(floor) / samples;
        sqlite3_close(db);
        sqlite3_close(floor);
    }
    fs::remove(file);
    fs::remove(floor_file);
    state.counters["file_B/sample"] = r.on_file;
    state.counters["floor_B/sample"] = r.floor_on_file;
}

// Used both to register the benchmarks and to print the tables, so a size added here appears in
// both.
constexpr std::size_t kSizes[] = {60, 360, 720};

}  // namespace

int main(int argc, char** argv) {
    for (std::size_t n : kSizes) {
        const auto arg = static_cast<std::int64_t>(n);
        benchmark::RegisterBenchmark("encode", BM_Encode)->Arg(arg)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("decode", BM_Decode)->Arg(arg)->Unit(benchmark::kMillisecond);
        // One pass is enough, as the result is a file size and not a time, and each pass writes
        // the whole hour twice.
        benchmark::RegisterBenchmark("on_file", BM_OnFile)
            ->Arg(arg)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nwhere the bytes go, B/sample (raw payload: 8 B of time + 7 doubles = 64 B):\n");
    std::printf("%6s %7s %7s", "block", "header", "times");
    for (auto c : METRIC_COLUMNS) std::printf(" %15s", std::string(c).c_str());
    std::printf(" %7s %7s %8s %9s\n", "crc", "total", "on file", "floor file");
    for (std::size_t n : kSizes) {
        const Result& r = results[n];
        // If encode was filtered out samples is 0, and dividing by 1 prints zeros instead of NaN.
        const double s = r.samples > 0 ? r.samples : 1;
        // The sizes are sums over 200 blocks and become per-sample figures here. A part taking 6
        // bytes a block shows as 0.100 at 60 samples and 0.017 at 360.
        std::printf("%6zu %7.3f %7.3f", n, static_cast<double>(r.sizes.header) / s,
                    static_cast<double>(r.sizes.times) / s);
        // The columns must come in the same order as the METRIC_COLUMNS headings printed above.
        for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
            std::printf(" %15.3f", static_cast<double>(r.sizes.metrics[m]) / s);
        }
        std::printf(" %7.3f %7.2f %8.2f %9.2f\n", static_cast<double>(r.sizes.checksum) / s,
                    r.bytes, r.on_file, r.floor_on_file);
    }
    std::printf("\n");
    for (std::size_t n : kSizes) {
        const Result& r = results[n];
        std::printf("sample block: %zu samples/block, %.2f B/sample, encode %.3f us/sample, "
                    "decode %.3f us/sample\n",
                    n, r.bytes, r.encode_us, r.decode_us);
    }
    return 0;
}
