// A stand-in for the application in the kill -9 tests: runs, over a base directory, the same
// code the settings page and the menu run for a purge or a backup, which the tests cannot
// start through the window of a child process.
//
//   nimbrel_fault_helper BASE_DIR purge          purges samples older than 30 days, printing
//                                                "[helper] step {deleted}" after each step
//   nimbrel_fault_helper BASE_DIR backup TARGET  backs up to TARGET again and again, printing
//                                                "[helper] backup {n}" after each copy
#include <string>

#include "config.hpp"
#include "core/history/sample_purge.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"

int main(int argc, char** argv) {
    using namespace nimbrel;
    if (argc < 3) return 2;
    override_base_dir_for_testing(argv[1]);
    const std::string mode = argv[2];
    if (mode == "purge") {
        sample_purge::Options options;
        options.ids_per_step = 2'000;
        auto outcome = sample_purge::purge_old_samples(
            30, [] { return false; },
            [](const sample_purge::Progress& progress) {
                console::print("[helper] step {}", progress.deleted);
            },
            options);
        console::print("[helper] purge done {}", outcome.deleted);
        return outcome.failed ? 1 : 0;
    }
    if (mode == "backup" && argc == 4) {
        for (long long n = 1;; ++n) {
            if (!get_db().backup(argv[3])) return 1;
            console::print("[helper] backup {}", n);
        }
    }
    return 2;
}
