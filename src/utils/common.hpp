// Small stateless helpers for display and conversion: friendly times, safe number conversion,
// number and size formats, the colour and band tables, file-name and string utilities.
// Every function may be called from any thread; lengths of text are counted in code points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "utils/local_time.hpp"
#include "utils/scalar.hpp"

namespace nimbrel::common {

// ---- Colour and band tables ----------------------------------------------------------------

struct ColorEntry {
    std::string_view key;
    std::string_view color;  // "#rrggbb"
};

// Device status.
inline constexpr std::array<ColorEntry, 4> STATUS_COLORS{
    {{"在线", "#00ff88"}, {"离线", "#888888"}, {"告警", "#ff4757"}, {"维护中", "#ffa502"}}};

// Fault level.
inline constexpr std::array<ColorEntry, 3> LEVEL_COLORS{
    {{"一般", "#ffa502"}, {"严重", "#ff6348"}, {"紧急", "#ff3737"}}};

// Fault handling status.
inline constexpr std::array<ColorEntry, 4> HANDLE_STATUS_COLORS{
    {{"未处理", "#ff4757"}, {"处理中", "#ffa502"}, {"已处理", "#00ff88"}, {"已忽略", "#888888"}}};

struct HealthLevel {
    int lowest;   // inclusive
    int highest;  // inclusive
    std::string_view level;
    std::string_view color;
};

// Health score bands, searched in this order.
inline constexpr std::array<HealthLevel, 5> HEALTH_LEVELS{{
    {80, 100, "健康", "#00ff88"},
    {60, 79, "良好", "#7bed9f"},
    {40, 59, "一般", "#ffa502"},
    {20, 39, "较差", "#ff6348"},
    {0, 19, "危险", "#ff3737"},
}};

// ---- Times ---------------------------------------------------------------------------------

// A stored time for display. Nothing or an empty text gives "—". The text is parsed with
// `input_format`, then "%Y-%m-%d", "%Y/%m/%d" and "%Y/%m/%d %H:%M:%S"; a text none of them
// reads comes back unchanged. Friendly: "刚刚", "{n}分钟前", "{n}小时前", "{n}天前" (under 30
// days), else the date "%Y-%m-%d"; a future time as "%Y-%m-%d %H:%M". Not friendly: written
// with `output_format`, or `input_format` when there is none (a bare date gains 00:00:00).
// Formats use the directives of local_time::parse_fields; output formats any of strftime's.
std::string format_time(const Scalar& time_str,
                        std::string_view input_format = local_time::TIME_FORMAT,
                        std::optional<std::string_view> output_format = std::nullopt,
                        bool show_friendly = true);

// format_time with the current local time given: `now` instead of the clock.
std::string format_time_at(local_time::Clock::time_point now, const Scalar& time_str,
                           std::string_view input_format = local_time::TIME_FORMAT,
                           std::optional<std::string_view> output_format = std::nullopt,
                           bool show_friendly = true);

// The current local time, "%Y-%m-%d %H:%M:%S".
std::string get_current_timestamp();

// (start, end) as "%Y-%m-%d": end is today, start `days - 1` days earlier, so the range
// covers `days` calendar days including today.
std::pair<std::string, std::string> get_date_range(int days = 7);

// ---- Numbers -------------------------------------------------------------------------------

// A real from a number or a decimal text (surrounding white space allowed). Nothing, a text
// that is no decimal number, NaN and magnitudes above 1e308 give `default_value`.
double safe_float(const Scalar& value, double default_value = 0.0);

// An integer: as safe_float, the fraction cut toward zero (-3.9 gives -3). Integers pass
// unchanged. What does not convert, or lies outside the 64-bit range, gives `default_value`.
std::int64_t safe_int(const Scalar& value, std::int64_t default_value = 0);

// safe_float of `value` with "," between groups of three digits: a whole number without
// decimals ("1,234"), any other with exactly `decimals` decimals, rounded ("1,234.57");
// then `suffix`.
std::string format_number(const Scalar& value, int decimals = 2, std::string_view suffix = "");

// A size in B, KB, MB, GB or TB (steps of 1024, TB the largest): "1 KB", "1.50 KB",
// "1023 B". Nothing, unreadable values and sizes of 0 or less give "0 B".
std::string format_bytes(const Scalar& size_bytes);

// ---- Colours -------------------------------------------------------------------------------

// The colour of a device status; "#ffffff" for any other text.
std::string_view get_status_color(std::string_view status);

struct HealthInfo {
    std::string level;
    std::string color;
};

// The band of a health score; level "未知", colour "#888888" outside every band (above 100,
// below 0, between two bands as 79.5, NaN).
HealthInfo get_health_info(double health_score);

// ---- Files and strings ---------------------------------------------------------------------

// Creates the directory with any missing parents. True when it exists afterwards; otherwise
// prints "[工具] 创建目录失败: {error}" and gives false.
bool ensure_dir(const std::string& dir_path);

// Why a file could not be written, in words for the operator: the common causes of a failed
// open, write or close ("目录不存在", "没有写入权限", "磁盘空间不足", ...), otherwise
// "系统错误 {code}: {system's text}".
std::string describe_file_error(const std::error_code& error);

// "{prefix}_{%Y%m%d_%H%M%S}{suffix}" with the current local time.
std::string get_file_name_with_timestamp(std::string_view prefix = "file",
                                         std::string_view suffix = "");

// `text` cut to `max_len` code points, `ellipsis` included: unchanged when short enough,
// otherwise its first `max_len - len(ellipsis)` code points and `ellipsis`.
std::string truncate_string(std::string_view text, std::size_t max_len = 20,
                            std::string_view ellipsis = "...");

// `length` characters drawn uniformly from "A".."Z" and "0".."9" with the shared
// pseudo-random source (not for secrets). Thread-safe.
std::string generate_random_code(std::size_t length = 8);

}  // namespace nimbrel::common
