/*
 * Decides where the program keeps its data and hands out the resulting paths. On its first call
 * paths() collects the facts about the process with data_dir_context, lets choose_data_dir pick
 * from them, and keeps the result under a mutex for later calls. The choice itself depends on its
 * argument alone, so it can be tested without touching the environment. Creating the directory is
 * a separate step that paths() does not take.
 */
#include "config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/console.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

Paths make_paths(const std::string& base_dir, const DataDirChoice& data) {
    Paths p;
    p.BASE_DIR = base_dir;
    p.DATA_DIR = data.dir;
    p.DATA_DIR_SOURCE = data.source;
    p.DB_PATH = (fs::path(p.DATA_DIR) / "datacenter.db").string();
    p.LOG_FILE = (fs::path(p.DATA_DIR) / "system.log").string();
    p.OPERATION_LOG_FILE = (fs::path(p.DATA_DIR) / "operation.log").string();
    return p;
}

// Unset gives nullopt while set but empty gives an empty string; callers decide whether the two
// differ.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // HOME unset (a service, `env -i`): the password database still knows.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also returns 0, with found left null, so both are checked. pw_dir
    // points into buffer; the return copies it before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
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

bool is_system_dir(const std::string& dir) {
    static constexpr std::string_view kSystemDirs[] = {
        "/usr", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot"};
    // Purely textual: "/usr/../srv/app" becomes "/srv/app", and symbolic links are not followed.
    std::string normal = fs::path(dir).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == "/") return true;
    for (std::string_view system : kSystemDirs) {
        if (normal == system) return true;
        // The slash check keeps the match to whole path components: "/opt/nimbrel" is below
        // "/opt", "/optical" is not.
        if (normal.size() > system.size() && normal.starts_with(system) &&
            normal[system.size()] == '/') {
            return true;
        }
    }
    return false;
}

DataDirChoice choose_data_dir(const DataDirContext& context) {
    auto normal = [](const fs::path& path) {
        std::string text = path.lexically_normal().string();
        if (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    if (context.data_dir && !context.data_dir->empty()) {
        fs::path dir = *context.data_dir;
        if (dir.is_relative()) dir = fs::path(context.cwd) / dir;
        return {normal(dir), DataDirSource::environment};
    }
    DataDirChoice beside{normal(fs::path(context.exe_dir) / "data"),
                         DataDirSource::beside_executable};
    // Write access alone is not enough, since root can usually write to "/usr" too.
    if (context.exe_dir_writable && !is_system_dir(context.exe_dir)) return beside;
    fs::path data_home;
    // An empty XDG_DATA_HOME is not absolute either, so it falls through to the home directory.
    if (context.xdg_data_home && fs::path(*context.xdg_data_home).is_absolute()) {
        data_home = *context.xdg_data_home;
    } else if (!context.home.empty()) {
        data_home = fs::path(context.home) / ".local" / "share";
    } else {
        return beside;  // nowhere else to go: start-up reports what fails there
    }
    return {normal(data_home / "nimbrel" / "data"), DataDirSource::user_data_home};
}

DataDirContext data_dir_context() {
    DataDirContext context;
    context.exe_dir = get_base_dir();
    context.exe_dir_writable = ::access(context.exe_dir.c_str(), W_OK) == 0;
    context.data_dir = environment(DATA_DIR_VARIABLE);
    context.xdg_data_home = environment("XDG_DATA_HOME");
    context.home = home_dir();
    std::error_code ec;
    context.cwd = fs::current_path(ec).string();
    return context;
}

const Paths& paths() {
    std::lock_guard lock(paths_mutex);
    if (!current_paths) {
        DataDirContext context = data_dir_context();
        current_paths =
            std::make_unique<const Paths>(make_paths(context.exe_dir, choose_data_dir(context)));
        // Runs with paths_mutex held, so nothing called from here may call paths() again: the
        // mutex is not recursive.
        console::print("[{}] 配置加载完成，数据库路径: {}", APP_NAME, current_paths->DB_PATH);
    }
    return *current_paths;
}

bool create_data_dir(const Paths& p) {
    fs::path dir = p.DATA_DIR;
    // An existing directory is left untouched, its mode included.
    if (fs::exists(dir)) return false;
    if (p.DATA_DIR_SOURCE == DataDirSource::beside_executable) {
        fs::create_directories(dir);
        return true;
    }
    // The data and the credentials file are the user's alone: every directory created on the
    // way is 0700 whatever the umask (an existing one is left as its owner set it).
    std::vector<fs::path> missing;
    // Collects the missing directories from the deepest up. If only "/home/u" exists,
    // "/home/u/.local/share" yields "share", then ".local"; the loop below walks backwards so that
    // each parent exists before its child.
    for (fs::path at = dir; !fs::exists(at); at = at.parent_path()) {
        missing.push_back(at);
        // The root is its own parent, so without this the climb might not end.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The umask can take bits away from mkdir's mode, so chmod sets it again. EEXIST means the
        // directory appeared since the check above, and is accepted.
        if (::mkdir(it->c_str(), 0700) == 0) {
            ::chmod(it->c_str(), 0700);
        } else if (errno != EEXIST) {
            throw fs::filesystem_error("无法创建数据目录", *it,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    return true;
}

void override_base_dir_for_testing(const std::string& base_dir) {
    std::lock_guard lock(paths_mutex);
    // paths() hands out references that outlive its lock, so the replaced object is kept rather
    // than destroyed.
    if (current_paths) retired_paths.push_back(std::move(current_paths));
    current_paths = std::make_unique<const Paths>(make_paths(
        base_dir, {(fs::path(base_dir) / "data").string(), DataDirSource::beside_executable}));
}

// The pointer refers into a constant table and stays valid for the whole run.
const Threshold* find_threshold(std::string_view key) {
    for (const auto& t : DEFAULT_THRESHOLDS) {
        if (t.key == key) return &t;
    }
    return nullptr;
}

}  // namespace nimbrel
