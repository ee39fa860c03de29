// Constants every module reads: paths, product identity, thresholds, vocabularies, palette.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// ---- Paths -------------------------------------------------------------------------------

// Which rule chose the data directory.
enum class DataDirSource {
    beside_executable,  // BASE_DIR/data: the build tree, or a copy in a writable place
    user_data_home,     // $XDG_DATA_HOME/nimbrel/data, or ~/.local/share/nimbrel/data
    environment,        // NIMBREL_DATA_DIR
};

struct Paths {
    std::string BASE_DIR;            // directory of the executable
    std::string DATA_DIR;            // by choose_data_dir (BASE_DIR/data in the build tree)
    std::string DB_PATH;             // DATA_DIR/datacenter.db
    std::string LOG_FILE;            // DATA_DIR/system.log
    std::string OPERATION_LOG_FILE;  // DATA_DIR/operation.log (never written)
    DataDirSource DATA_DIR_SOURCE = DataDirSource::beside_executable;
};

// The directory that holds the running executable (from /proc/self/exe); the current
// directory when that cannot be read.
std::string get_base_dir();

// The environment variable that names the data directory, overriding the rule below.
inline constexpr char DATA_DIR_VARIABLE[] = "NIMBREL_DATA_DIR";

// What the data-directory rule looks at. Tests build one by hand; data_dir_context() reads
// the running process's.
struct DataDirContext {
    std::string exe_dir;                  // absolute
    bool exe_dir_writable = false;        // for this process (access W_OK)
    std::optional<std::string> data_dir;  // NIMBREL_DATA_DIR
    std::optional<std::string> xdg_data_home;
    std::string home;  // $HOME, else the password database's; may be empty
    std::string cwd;   // makes a relative NIMBREL_DATA_DIR absolute
};

struct DataDirChoice {
    std::string dir;  // absolute and lexically normal
    DataDirSource source;
};

// True for "/" and for the directories installed software lives in (/usr, /opt, /bin, /sbin,
// /lib*, /etc, /boot and everything below them): never a place for data, even for root.
bool is_system_dir(const std::string& dir);

// The data directory: NIMBREL_DATA_DIR when set and not empty (relative to the current
// directory when relative); else "data" beside the executable when that directory is
// writable and not a system directory; else $XDG_DATA_HOME/nimbrel/data ($XDG_DATA_HOME only
// when absolute, as the XDG base-directory rules say), or HOME/.local/share/nimbrel/data.
// Without any home directory, the one beside the executable.
DataDirChoice choose_data_dir(const DataDirContext& context);

// The running process's context (environment, executable, password database).
DataDirContext data_dir_context();

// The paths in force. The first call computes them and prints the configuration line.
// Thread-safe.
const Paths& paths();

// Creates DATA_DIR of `p` when it is missing. A directory beside the executable is created as
// it always was; the user's or NIMBREL_DATA_DIR's with mode 0700, each missing parent too
// (the XDG rule for a directory that does not exist yet). Returns true when it created the
// directory; throws std::filesystem::filesystem_error when it cannot.
bool create_data_dir(const Paths& p);

// Tests: point every path at another base directory. Prints nothing.
void override_base_dir_for_testing(const std::string& base_dir);

inline constexpr int LOG_RETENTION_DAYS = 90;

// ---- Product identity --------------------------------------------------------------------

inline constexpr std::string_view APP_NAME = "Nimbrel";
inline constexpr std::string_view APP_VERSION = "v1.0.0";
inline constexpr std::string_view APP_AUTHOR = "Zorvik";
inline constexpr std::string_view APP_DESCRIPTION = "面向中小型数据中心的智能运维管理平台";

// ---- Metrics -----------------------------------------------------------------------------

struct Threshold {
    std::string_view key;   // metric key = monitor_data column
    double min;             // whole numbers: written without decimals in texts
    double max;
    std::string_view unit;
    std::string_view name;
};

// The normal band of each metric, in the order the monitor page walks them.
inline constexpr std::array<Threshold, 7> DEFAULT_THRESHOLDS{{
    {"cpu_temp", 10, 75, "℃", "CPU温度"},
    {"memory_usage", 5, 90, "%", "内存使用率"},
    {"disk_usage", 10, 85, "%", "磁盘使用率"},
    {"network_latency", 0, 100, "ms", "网络延迟"},
    {"power_voltage", 200, 240, "V", "电源电压"},
    {"room_temp", 18, 28, "℃", "机房温度"},
    {"room_humidity", 30, 70, "%", "机房湿度"},
}};

// Whether a value below a lower bound of the metric is a fault. A short round trip never is:
// a LAN or loopback answers within a fraction of a millisecond, so a lower bound set on the
// latency (older files have one of 1 ms) watches nothing.
constexpr bool low_value_is_fault(std::string_view key) {
    return key != "network_latency";
}

// The threshold of a metric key, or nullptr for an unknown key.
const Threshold* find_threshold(std::string_view key);

// ---- Vocabularies ------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> DEVICE_TYPES{
    "服务器", "交换机", "路由器", "存储设备", "UPS电源", "空调", "防火墙"};
inline constexpr std::array<std::string_view, 4> DEVICE_STATUS_LIST{"在线", "离线", "告警",
                                                                    "维护中"};

// Defaults documented here; the values in force live in system_config and in the engines.
inline constexpr int DEFAULT_COLLECT_INTERVAL = 5;
inline constexpr int DATA_RETENTION_DAYS = 30;
inline constexpr double DATA_FLUCTUATION = 0.15;
inline constexpr int DIALOG_MIN_WIDTH = 400;
inline constexpr int DIALOG_MIN_HEIGHT = 300;

struct FaultLevel {
    std::string_view name;
    int rank;
};
inline constexpr std::array<FaultLevel, 3> FAULT_LEVELS{{{"一般", 1}, {"严重", 2}, {"紧急", 3}}};

struct HealStrategy {
    std::string_view fault_type;
    std::array<std::string_view, 3> strategies;
};
inline constexpr std::array<HealStrategy, 6> HEAL_STRATEGIES{{
    {"散热故障", {"清理灰尘", "更换风扇", "降低负载"}},
    {"内存异常", {"重启服务", "排查内存泄漏进程", "扩容内存"}},
    {"磁盘告警", {"清理日志文件", "扩容存储", "清理临时文件"}},
    {"网络故障", {"检查网线", "切换备用链路", "重启网卡"}},
    {"电源故障", {"切换备用电源", "更换电源模块", "关闭非必要设备"}},
    {"机房温度", {"检查空调", "疏通冷通道", "降低设备负载"}},
}};

// ---- User interface ----------------------------------------------------------------------

struct Theme {
    std::string_view bg_dark = "#1a1b26";
    std::string_view bg_medium = "#24283b";
    std::string_view bg_light = "#2f334d";
    std::string_view fg_white = "#c0caf5";
    std::string_view fg_gray = "#565f89";
    std::string_view fg_muted = "#3b4261";
    std::string_view fg_green = "#9ece6a";
    std::string_view fg_red = "#f7768e";
    std::string_view fg_yellow = "#e0af68";
    std::string_view fg_blue = "#7aa2f7";
    std::string_view fg_magenta = "#bb9af7";
    std::string_view fg_cyan = "#7dcfff";
    std::string_view accent = "#7aa2f7";
    std::string_view accent_hover = "#89b4fa";
    std::string_view border = "#3b4261";
    std::string_view button_bg = "#2f334d";
    std::string_view button_hover = "#3d4466";
    std::string_view sidebar_bg = "#16161e";
};
inline constexpr Theme THEME{};

inline constexpr int MAIN_WINDOW_WIDTH = 1280;
inline constexpr int MAIN_WINDOW_HEIGHT = 800;

}  // namespace nimbrel
