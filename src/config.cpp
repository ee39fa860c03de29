#include "config.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

Paths make_paths(const std::string& base_dir) {
    Paths p;
    p.BASE_DIR = base_dir;
    p.DATA_DIR = (fs::path(base_dir) / "data").string();
    p.DB_PATH = (fs::path(p.DATA_DIR) / "datacenter.db").string();
    p.LOG_FILE = (fs::path(p.DATA_DIR) / "system.log").string();
    p.OPERATION_LOG_FILE = (fs::path(p.DATA_DIR) / "operation.log").string();
    return p;
}

std::mutex paths_mutex;
std::unique_ptr<const Paths> current_paths;  // guarded by paths_mutex; replaced only in tests
std::vector<std::unique_ptr<const Paths>> retired_paths;  // keeps old references valid

}  // namespace

std::string get_base_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fs::current_path().string();
    return exe.parent_path().string();
}

const Paths& paths() {
    std::lock_guard lock(paths_mutex);
    if (!current_paths) {
        current_paths = std::make_unique<const Paths>(make_paths(get_base_dir()));
        console::print("[{}] 配置加载完成，数据库路径: {}", APP_NAME, current_paths->DB_PATH);
    }
    return *current_paths;
}

void override_base_dir_for_testing(const std::string& base_dir) {
    std::lock_guard lock(paths_mutex);
    if (current_paths) retired_paths.push_back(std::move(current_paths));
    current_paths = std::make_unique<const Paths>(make_paths(base_dir));
}

const Threshold* find_threshold(std::string_view key) {
    for (const auto& t : DEFAULT_THRESHOLDS) {
        if (t.key == key) return &t;
    }
    return nullptr;
}

}  // namespace nimbrel
