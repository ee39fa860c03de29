/*
 * Gives each test a private base directory and fresh process-wide objects. Those objects are shut
 * down both before the base directory is switched and after the test, so a database opened by one
 * test is not carried into the next. The directory itself goes later, when the fixture object is
 * destroyed.
 */
#include "support/temp_base.hpp"

#include <cstdlib>

#include "config.hpp"
#include "core/alerting/notifier.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "database/init_data.hpp"
#include "database/init_db.hpp"
#include "utils/console.hpp"

namespace nimbrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Process-wide objects go in the order they depend on each other: the engine, the notifier
// and the logger use the database.
void reset_process_wide() {
    shutdown_monitor_engine();
    alerting::shutdown_notifier();
    OperationLogger::reset_for_testing();
    DatabaseManager::reset_instance();
}

}  // namespace

void TempBaseTest::SetUp() {
    reset_process_wide();
    override_base_dir_for_testing(base_.path().string());
}

void TempBaseTest::TearDown() {
    reset_process_wide();
}

void TempBaseTest::create_schema() {
    console::Capture quiet;
    ASSERT_TRUE(init_database());
}

void TempBaseTest::create_demo_data() {
    console::Capture quiet;
    ASSERT_TRUE(init_database());
    ASSERT_TRUE(init_demo_data(false));
}

}  // namespace nimbrel::testing
