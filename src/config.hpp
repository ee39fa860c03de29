// Constants every module reads: paths, product identity, thresholds, vocabularies, palette.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace nimbrel {

// ---- Paths -------------------------------------------------------------------------------

struct Paths {
    std::string BASE_DIR;            // directory of the executable
    std::string DATA_DIR;            // BASE_DIR/data
    std::string DB_PATH;             // DATA_DIR/datacenter.db
    std::string LOG_FILE;            // DATA_DIR/system.log
    std::string OPERATION_LOG_FILE;  // DATA_DIR/operation.log (never written)
};

// The directory that holds the running executable (from /proc/self/exe); the current
// directory when that cannot be read.
std::string get_base_dir();

// The paths in force. The first call computes them and prints the configuration line.
// Thread-safe.
const Paths& paths();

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
    {"network_latency", 1, 100, "ms", "网络延迟"},
    {"power_voltage", 200, 240, "V", "电源电压"},
    {"room_temp", 18, 28, "℃", "机房温度"},
    {"room_humidity", 30, 70, "%", "机房湿度"},
}};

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
