// The soak: the application in-process under a display for a long run, watched for leaks.
//
// 1,000 devices collected every second while a timer walks the eight pages (showing and
// refreshing one every few seconds), a full diagnosis runs every few minutes and one open fault
// is healed after each. Every sample period it records the resident memory, threads, open
// descriptors, Tcl commands and images, and the sizes of the database and its write-ahead log,
// then prints the table and the growth after the warm-up. A tool with a report (`make soak`),
// not a test: it judges nothing and exits 0 unless the application fails.
//
// Environment: SOAK_MINUTES (30), SOAK_WARMUP_MINUTES (5), SOAK_SAMPLE_SECONDS (60),
// SOAK_PAGE_SECONDS (3), SOAK_DIAGNOSIS_SECONDS (180), SOAK_DEVICES (1000).
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "config.hpp"
#include "core/heal_engine.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "tk/interp.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/diagnosis_page.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/main_window.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The report; the application's own console lines go to SOAK_CONSOLE_LOG instead.
FILE* report = stdout;

double env_number(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtod(text, nullptr);
}

// Boxes are counted, never kept: keeping them would be a leak of the soak's own.
class CountingDialogs : public ui::Dialogs {
  public:
    // Counts message boxes only; the file choosers below return no path and leave it alone.
    int shown = 0;

  protected:
    bool show_message(const ui::Message&) override {
        ++shown;
        return false;  // "no" to every question: nothing destructive from a stray box
    }
    std::optional<std::string> show_save_file(const ui::FileRequest&) override {
        return std::nullopt;
    }
    std::optional<std::string> show_open_file(const ui::FileRequest&) override {
        return std::nullopt;
    }
};

// One row of the report. Sizes and counts are as they stood at that moment, while diagnoses, heals
// and page_visits are running totals since the start, not per period.
struct Reading {
    double minute = 0;
    long rss_kb = 0;
    double heap_mb = 0;    // malloc'd and in use
    double sqlite_mb = 0;  // of which SQLite's (its page cache fills up to 64 MiB)
    long threads = 0;
    long fds = 0;
    long commands = 0;
    long images = 0;
    std::uintmax_t db_bytes = 0;
    std::uintmax_t wal_bytes = 0;
    long long samples = 0;
    int diagnoses = 0;
    int heals = 0;
    int page_visits = 0;
};

// Matches the key with its colon at the start of a line, so a key cannot match a longer field
// name. strtol skips the padding and stops at the unit: "VmRSS:   123456 kB" gives 123456. A
// missing field gives -1.
long status_field(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

long open_descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

// The error_code overload does not throw, so a write-ahead log that does not exist at the moment
// simply reads as 0 bytes.
std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// 1,000 devices "在线" besides the demonstration set's, ready for collection.
void prepare_database(int devices) {
    console::Capture quiet;
    if (!init_database() || !init_demo_data(false)) throw std::runtime_error("no database");
    auto& db = get_db();
    auto have = db.query_one("SELECT COUNT(*) AS n FROM devices")->get_int("n");
    std::vector<Params> rows;
    // Tops the table up to `devices` rows in total. With 20 present and 1000 asked for, i runs
    // from 21 to 1000 and adds 980; if there are already enough, nothing is added.
    for (long long i = have + 1; i <= devices; ++i) {
        rows.push_back({fmt::format("服务器-Soak-{:04}", i),
                        fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256)});
    }
    db.execute_many(
        "INSERT INTO devices (name, device_type, ip_address, status) VALUES (?, '服务器', ?, '在线')",
        rows);
    // There is no WHERE clause, so the devices that were already there are switched as well,
    // whatever status they had.
    db.execute("UPDATE devices SET status = '在线'");
    db.execute("UPDATE system_config SET config_value = '1' WHERE config_key = 'collect_interval'");
}

// The column widths in the heading and in the row format below are matched by hand, so a new
// column has to go into both.
void print_table(const std::vector<Reading>& samples) {
    std::fprintf(report, "%6s %9s %8s %9s %7s %5s %8s %6s %10s %9s %10s %5s %5s %6s\n", "minute", "RSS MB", "heap MB", "sqlite MB",
                "threads", "fds", "commands", "images", "db MB", "wal MB", "samples", "diag",
                "heals", "pages");
    for (const Reading& s : samples) {
        std::fprintf(report, "%6.1f %9.1f %8.1f %9.1f %7ld %5ld %8ld %6ld %10.1f %9.2f %10lld %5d %5d %6d\n", s.minute,
                    s.rss_kb / 1024.0, s.heap_mb, s.sqlite_mb, s.threads, s.fds, s.commands, s.images,
                    s.db_bytes / 1048576.0, s.wal_bytes / 1048576.0, s.samples, s.diagnoses,
                    s.heals, s.page_visits);
    }
}

// Compares the last sample with the first one taken at or after the warm-up, and gives the range
// of the counts between the two, both ends included.
void print_growth(const std::vector<Reading>& samples, double warmup_minutes) {
    const Reading* first = nullptr;
    for (const Reading& s : samples) {
        if (s.minute >= warmup_minutes) {
            first = &s;
            break;
        }
    }
    // The null test has to come first: after an early failure `samples` is empty, and back() may
    // not be called on it. A baseline that is also the last sample would only be compared with
    // itself.
    if (first == nullptr || first == &samples.back()) {
        std::fprintf(report, "\nno sample after the warm-up of %.1f minutes: nothing to compare\n",
                    warmup_minutes);
        return;
    }
    const Reading& last = samples.back();
    long max_threads = 0, max_fds = 0, max_commands = 0, max_images = 0;
    // The minimums start far above any real count, so the first sample replaces them.
    long min_threads = 1L << 30, min_fds = 1L << 30, min_commands = 1L << 30, min_images = 1L << 30;
    std::uintmax_t max_wal = 0;
    // Walks by pointer from the baseline to the last sample, which relies on the vector's elements
    // being contiguous and on nothing being added meanwhile.
    for (const Reading* s = first; s <= &last; ++s) {
        max_threads = std::max(max_threads, s->threads);
        min_threads = std::min(min_threads, s->threads);
        max_fds = std::max(max_fds, s->fds);
        min_fds = std::min(min_fds, s->fds);
        max_commands = std::max(max_commands, s->commands);
        min_commands = std::min(min_commands, s->commands);
        max_images = std::max(max_images, s->images);
        min_images = std::min(min_images, s->images);
        max_wal = std::max(max_wal, s->wal_bytes);
    }
    std::fprintf(report, "\nafter the warm-up (minute %.1f to %.1f):\n", first->minute, last.minute);
    std::fprintf(report, "  resident memory  %+.1f MB (goal: under 5 MB)\n",
                (last.rss_kb - first->rss_kb) / 1024.0);
    // The last figure is the growth that SQLite does not explain: +12.0 MB of heap with +10.0 MB
    // in SQLite leaves +2.0 MB.
    std::fprintf(report, "  heap in use      %+.1f MB, of which SQLite %+.1f MB; the rest %+.1f MB\n",
                last.heap_mb - first->heap_mb, last.sqlite_mb - first->sqlite_mb,
                (last.heap_mb - first->heap_mb) - (last.sqlite_mb - first->sqlite_mb));
    // SQLite's page cache fills up to 64 MiB as the database grows, which a five-minute
    // warm-up of 1,000 devices does not cover: the growth from the first sample after it is full.
    double sqlite_full = 0;
    for (const Reading& s : samples) sqlite_full = std::max(sqlite_full, s.sqlite_mb);
    for (const Reading& s : samples) {
        // Takes the first sample within 0.1 MB of the peak as the new baseline. With readings of
        // 20, 45, 63.95 and 64.0 the limit is 63.9, so the third is chosen. If only the last
        // sample qualifies, no line is printed, since there is nothing later to compare.
        if (s.sqlite_mb >= sqlite_full - 0.1 && &s != &last) {
            std::fprintf(report, "  resident memory  %+.1f MB from minute %.1f (SQLite's cache full)\n",
                        (last.rss_kb - s.rss_kb) / 1024.0, s.minute);
            break;
        }
    }
    std::fprintf(report, "  threads          %ld..%ld\n", min_threads, max_threads);
    std::fprintf(report, "  descriptors      %ld..%ld\n", min_fds, max_fds);
    std::fprintf(report, "  Tcl commands     %ld..%ld\n", min_commands, max_commands);
    std::fprintf(report, "  images           %ld..%ld\n", min_images, max_images);
    std::fprintf(report, "  largest WAL      %.2f MB\n", max_wal / 1048576.0);
}

}  // namespace

// Sets up a temporary installation, runs the Tcl event loop until the time is up, takes everything
// down and prints the report. The report also comes after a caught exception, with whatever
// samples were taken by then.
int main() {
    const double minutes = env_number("SOAK_MINUTES", 30);
    const double warmup = env_number("SOAK_WARMUP_MINUTES", 5);
    const int sample_ms = static_cast<int>(env_number("SOAK_SAMPLE_SECONDS", 60) * 1000);
    const int page_ms = static_cast<int>(env_number("SOAK_PAGE_SECONDS", 3) * 1000);
    const int diagnosis_ms = static_cast<int>(env_number("SOAK_DIAGNOSIS_SECONDS", 180) * 1000);
    const int devices = static_cast<int>(env_number("SOAK_DEVICES", 1000));

    // The report keeps the original standard output; the program's console lines (one per
    // collection cycle) go to a file.
    report = fdopen(dup(STDOUT_FILENO), "w");
    const char* console_log = std::getenv("SOAK_CONSOLE_LOG");
    // freopen closes the old standard output, so the duplicate above must be taken first.
    if (std::freopen(console_log ? console_log : "/dev/null", "w", stdout) == nullptr) return 1;

    // mkdtemp overwrites the X's in place, so it needs the string's own buffer, and the path may
    // only be read from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "nimbrel-soak-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base = pattern;
    override_base_dir_for_testing(base.string());
    // These two paths are only measured here. If the database lived elsewhere, size_or_zero would
    // report 0 without an error.
    const fs::path db_file = base / "data" / "datacenter.db";
    const fs::path wal_file = base / "data" / "datacenter.db-wal";

    std::vector<Reading> samples;
    int exit_code = 0;
    try {
        prepare_database(devices);
        std::fprintf(report, "soak: %d devices, %.1f minutes (warm-up %.1f), sample every %d s, data in %s\n",
                    devices, minutes, warmup, sample_ms / 1000, base.c_str());
        // The stream is fully buffered when it goes to a file or pipe, so progress would otherwise
        // show up late or be lost if the run is killed.
        std::fflush(report);

        tk::Interp interp;
        if (!ui::apply_theme()) throw std::runtime_error("no theme");
        CountingDialogs dialogs;
        // The installed pointer refers to a local, so it is cleared at the end of this block,
        // before `dialogs` is destroyed.
        ui::install_dialogs(&dialogs);
        app::AppServices services;
        auto window = std::make_unique<ui::MainWindow>(tk::root(), services);
        services.start();
        get_monitor_engine().set_interval(1.0);
        // The seed is fixed so that the healer's random outcomes do not differ from run to run for
        // that reason.
        HealEngine healer(20260205);

        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double, std::ratio<60>>(minutes);
        int diagnoses = 0;
        int heals = 0;
        int visits = 0;
        std::size_t next_page = 0;
        // Starts true so that walk heals nothing until diagnose has started a first run and
        // cleared it.
        bool healed_after_run = true;

        // Takes one Reading, stores it and prints it at once. It reads the counters by reference
        // and is called directly and from the take_sample timer.
        auto sample = [&] {
            Reading s;
            s.minute = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
            s.rss_kb = status_field("VmRSS");
            s.heap_mb = static_cast<double>(mallinfo2().uordblks) / 1048576.0;
            s.sqlite_mb = static_cast<double>(sqlite3_memory_used()) / 1048576.0;
            s.threads = status_field("Threads");
            s.fds = open_descriptors();
            s.commands = static_cast<long>(tk::split_list(interp.call({"info", "commands"})).size());
            s.images = static_cast<long>(tk::split_list(interp.call({"image", "names"})).size());
            s.db_bytes = size_or_zero(db_file);
            s.wal_bytes = size_or_zero(wal_file);
            // The number of rows in the table at this moment.
            s.samples = get_db().query_one("SELECT COUNT(*) AS n FROM monitor_data")->get_int("n");
            s.diagnoses = diagnoses;
            s.heals = heals;
            s.page_visits = visits;
            samples.push_back(s);
            const Reading& l = samples.back();
            std::fprintf(report, "  minute %5.1f: RSS %.1f MB, heap %.1f MB (SQLite %.1f), %ld threads, %ld fds, %ld commands, %ld images, "
                        "db %.1f MB, wal %.2f MB\n",
                        l.minute, l.rss_kb / 1024.0, l.heap_mb, l.sqlite_mb, l.threads, l.fds, l.commands, l.images,
                        l.db_bytes / 1048576.0, l.wal_bytes / 1048576.0);
            std::fflush(report);
        };

        // Timers re-arm themselves; each is one Tcl timer at a time.
        std::function<void()> walk, diagnose, take_sample;
        // The callbacks name themselves by reference in order to re-arm, so the three
        // std::function objects and the captured locals must outlive the event loop below.
        walk = [&] {
            const auto& route = ui::MainWindow::PAGE_ROUTES[next_page];
            // Wraps round after the last page: with eight pages, index 7 is followed by (7 + 1) %
            // 8 = 0.
            next_page = (next_page + 1) % ui::MainWindow::PAGE_ROUTES.size();
            window->show_page(std::string(route.key));
            if (ui::Page* page = window->page(std::string(route.key))) page->refresh();
            // Counts the steps of this timer; the page shown by diagnose is not included.
            ++visits;
            // After a run has ended: heal one open fault, as an operator would.
            auto* diagnosis = dynamic_cast<ui::DiagnosisPage*>(window->page("diagnosis"));
            // Heals only when a run was started and the page no longer reports one in progress;
            // until then each step of the walk asks again. The flag is set before the query, so a
            // run that leaves no open fault is not tried again.
            if (!healed_after_run && diagnosis != nullptr && !diagnosis->diagnosing()) {
                healed_after_run = true;
                auto fault = get_db().query_one(
                    "SELECT id FROM fault_records WHERE status = '未处理' ORDER BY id LIMIT 1");
                if (fault) {
                    console::Capture quiet;
                    healer.heal_fault(fault->get_int("id"));
                    // Counts attempts, as the result of heal_fault is not looked at.
                    ++heals;
                }
            }
            // Re-armed at the end, so the time between steps is page_ms plus whatever the step
            // itself took.
            interp.after(page_ms, walk);
        };
        diagnose = [&] {
            window->show_page("diagnosis");
            if (auto* page = dynamic_cast<ui::DiagnosisPage*>(window->page("diagnosis"))) {
                page->run_full_diagnosis();
                ++diagnoses;
                // Allows walk one heal once this run has ended.
                healed_after_run = false;
            }
            interp.after(diagnosis_ms, diagnose);
        };
        take_sample = [&] {
            sample();
            interp.after(sample_ms, take_sample);
        };
        sample();
        interp.after(page_ms, walk);
        // The first run comes after 30 seconds at most, so a short soak gets one too. With the
        // default 180 s, runs start at about minute 0.5, 3.5 and 6.5.
        interp.after(std::min(diagnosis_ms, 30'000), diagnose);
        interp.after(sample_ms, take_sample);

        // The 200 ms timer brings control back to the clock check even when nothing else happens.
        // The inner loop does not end normally before the timer has set `woke`, so the callback's
        // reference to it stays valid.
        while (Clock::now() < end) {
            bool woke = false;
            auto timer = interp.after(200, [&woke] { woke = true; });
            while (!woke) interp.do_one_event(true);
            interp.after_cancel(timer);
        }
        // A closing sample, so that the growth is measured up to the end of the run and not to the
        // last periodic one.
        sample();
        std::fprintf(report, "\nboxes shown (answered \"no\"): %d\n", dialogs.shown);

        // The window was built on `services`, so it goes first.
        window.reset();
        services.stop();
        ui::install_dialogs(nullptr);
    } catch (const std::exception& e) {
        // Goes to stderr because stdout now leads to the console log or /dev/null.
        std::fprintf(stderr, "soak failed: %s\n", e.what());
        exit_code = 1;
    }
    // Outside the try block, so this also runs after a failure. The engine, the logger and the
    // database are let go before their directory is removed below.
    shutdown_monitor_engine();
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();

    std::fprintf(report, "\n");
    print_table(samples);
    print_growth(samples, warmup);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return exit_code;
}
