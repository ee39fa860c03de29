// Plain sqlite3 helpers for the benchmark fixtures and floors (outside DatabaseManager on purpose).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include <cstdio>

#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_db.hpp"
#include "database/migrations.hpp"
#include "database/search_index.hpp"
#include "utils/console.hpp"

namespace nimbrel::bench {

inline void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
}

inline void exec(sqlite3* db, const std::string& sql) {
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

inline sqlite3* open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.c_str(), &db));
    sqlite3_busy_timeout(db, 30'000);
    return db;
}

// The database file of a fixture's base directory, laid out as the program lays it out.
inline std::filesystem::path db_file(const std::filesystem::path& base) {
    return base / "data" / "datacenter.db";
}

// A new fixture file at `path` (replacing any) with the program's seven tables, opened without a
// journal or syncing: fixtures are rebuilt when lost, and building them fast matters.
inline sqlite3* create_fixture_file(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    sqlite3* db = open(path);
    exec(db, "PRAGMA journal_mode = OFF");
    exec(db, "PRAGMA synchronous = OFF");
    for (auto table : {CREATE_DEVICES_TABLE, CREATE_MONITOR_DATA_TABLE, CREATE_FAULT_RECORDS_TABLE,
                       CREATE_HEAL_LOGS_TABLE, CREATE_ALARM_RULES_TABLE,
                       CREATE_OPERATION_LOGS_TABLE, CREATE_SYSTEM_CONFIG_TABLE}) {
        exec(db, std::string(table));
    }
    return db;
}

// Ends a fixture begun with create_fixture_file and BEGIN: commits, creates `indexes`, gives the
// file a rollback journal (so that the program's own connection settings are what a run
// measures), closes it and moves it from `partial` to `file`, so that an interrupted build is
// never taken for a finished one.
inline void finish_fixture(sqlite3* db, const std::filesystem::path& partial,
                           const std::filesystem::path& file,
                           std::span<const std::string_view> indexes = {}) {
    exec(db, "COMMIT");
    for (std::string_view index : indexes) exec(db, std::string(index));
    exec(db, "PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
    std::filesystem::rename(partial, file);
}

// The monitor engine's generated samples, stored as the engine stores them through one
// prepared insert.
class SampleInserter {
  public:
    explicit SampleInserter(sqlite3* db) : db_(db) {
        check(db, sqlite3_prepare_v2(db,
                                     "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, "
                                     "disk_usage, network_latency, power_voltage, room_temp, "
                                     "room_humidity, timestamp) VALUES (?,?,?,?,?,?,?,?,?)",
                                     -1, &stmt_, nullptr));
    }
    ~SampleInserter() { sqlite3_finalize(stmt_); }
    SampleInserter(const SampleInserter&) = delete;
    SampleInserter& operator=(const SampleInserter&) = delete;

    // The sample of `device_id` at `second`, stamped `timestamp`.
    void insert(int device_id, int second, const std::string& timestamp) {
        Sample s = MonitorEngine::_generate_mock_data(device_id, second);
        sqlite3_bind_int(stmt_, 1, device_id);
        for (int k = 0; k < 7; ++k) sqlite3_bind_double(stmt_, k + 2, *s.values[k]);
        sqlite3_bind_text(stmt_, 9, timestamp.c_str(), -1, SQLITE_TRANSIENT);
        check(db_, sqlite3_step(stmt_));
        sqlite3_reset(stmt_);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The two sample indexes the program creates, for finish_fixture.
inline constexpr std::string_view SAMPLE_INDEXES[] = {CREATE_MONITOR_DATA_DEVICE_INDEX,
                                                      CREATE_MONITOR_DATA_DEVICE_TIME_INDEX};

// A copy of the fixture file `from` at `to` (built when missing) brought to the program's
// current schema as a start-up brings an older file: the migration (kept counts filled), then
// the whole search-index fill in the chunks the main window uses. Reports both durations and
// the longest chunk on stderr.
inline void migrated_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::int64_t rows_per_step = 500) {
    if (std::filesystem::exists(to)) return;
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::path partial = to.parent_path() / "migrating.db";
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing);
    {
        console::Capture quiet;
        DatabaseManager db(partial.string());
        auto t0 = Clock::now();
        if (!migrate_database(db)) throw std::runtime_error("migration failed");
        double migration = ms(Clock::now() - t0);
        std::vector<double> steps;
        auto t1 = Clock::now();
        for (;;) {
            auto s0 = Clock::now();
            bool more = search_index::fill_step(db, rows_per_step);
            steps.push_back(ms(Clock::now() - s0));
            if (!more) break;
        }
        double total = ms(Clock::now() - t1);
        std::sort(steps.begin(), steps.end());
        std::fprintf(stderr,
                     "  %s: migration %.0f ms; index fill %.1f s in %zu steps of %lld rows: "
                     "p50 %.1f ms, p95 %.1f ms, longest %.1f ms\n",
                     to.parent_path().parent_path().filename().c_str(), migration, total / 1000,
                     steps.size(), static_cast<long long>(rows_per_step), steps[steps.size() / 2],
                     steps[steps.size() * 95 / 100], steps.back());
        db.close();
    }
    std::filesystem::rename(partial, to);
    // The write-ahead log of the program's connection settings went with the close.
}

}  // namespace nimbrel::bench
