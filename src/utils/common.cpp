/*
 * Turns stored values into text or numbers for display and adds a few file and string helpers.
 * Times and numbers arrive as a Scalar: a time becomes text and is tried against several formats,
 * while the number formatters share one conversion to a real, so an unreadable number ends as a
 * default value. Nothing is kept between calls except the engine behind the random codes, which
 * all threads share under a mutex.
 */
#include "utils/common.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "utils/console.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace nimbrel::common {

// ---- Times ---------------------------------------------------------------------------------

std::string format_time_at(local_time::Clock::time_point now, const Scalar& time_str,
                           std::string_view input_format,
                           std::optional<std::string_view> output_format, bool show_friendly) {
    std::string text = scalar_text(time_str);
    if (text.empty()) return "—";

    std::optional<local_time::DateTime> parsed;
    // The caller's format is tried first and the first success ends the search, so it decides
    // whenever several formats could read the text.
    for (std::string_view format :
         {input_format, std::string_view("%Y-%m-%d"), std::string_view("%Y/%m/%d"),
          std::string_view("%Y/%m/%d %H:%M:%S")}) {
        parsed = local_time::parse_fields(text, format).value;
        if (parsed) break;
    }
    if (!parsed) return text;

    // This form writes the parsed fields directly and needs no point in time, so it returns before
    // the conversion below, which can fail.
    if (!show_friendly) {
        std::string format(output_format.value_or(input_format));
        return local_time::format(*parsed, format.c_str());
    }

    auto when = local_time::to_time_point(*parsed);
    if (!when) return text;
    // Ages are elapsed seconds, and each unit is cut down, not rounded: 3599 s gives "59分钟前", 3600
    // s gives "1小时前". The last limit, 2592000 s, is 30 days. The tests must stay in ascending
    // order, because each relies on the earlier ones having failed.
    double seconds = std::chrono::duration<double>(now - *when).count();
    if (seconds < 0) return local_time::format(*parsed, "%Y-%m-%d %H:%M");
    if (seconds < 60) return "刚刚";
    if (seconds < 3600) return fmt::format("{}分钟前", static_cast<long long>(seconds / 60));
    if (seconds < 86400) return fmt::format("{}小时前", static_cast<long long>(seconds / 3600));
    if (seconds < 2592000) return fmt::format("{}天前", static_cast<long long>(seconds / 86400));
    return local_time::format(*parsed, local_time::DATE_FORMAT);
}

std::string format_time(const Scalar& time_str, std::string_view input_format,
                        std::optional<std::string_view> output_format, bool show_friendly) {
    return format_time_at(local_time::Clock::now(), time_str, input_format, output_format,
                          show_friendly);
}

std::string get_current_timestamp() {
    return local_time::now_text();
}

std::pair<std::string, std::string> get_date_range(int days) {
    // Today counts as one of the days, hence the minus one: 7 goes back 6 days, and 1 gives today
    // as both ends.
    return {local_time::date_from_today(-(days - 1)), local_time::today_text()};
}

// ---- Numbers -------------------------------------------------------------------------------

namespace {

// The value as a real; nothing when it does not convert or is not a usable number.
std::optional<double> to_real(const Scalar& value) {
    double result = 0.0;
    // The cases are the positions of the alternatives in Scalar: 1 integer, 2 real, 3 text.
    // Reordering that variant without changing these cases would make std::get throw. Any other
    // alternative counts as not convertible.
    switch (value.index()) {
        case 1:
            result = static_cast<double>(std::get<std::int64_t>(value));
            break;
        case 2:
            result = std::get<double>(value);
            break;
        case 3: {
            auto parsed = text::parse_real(text::trim(std::get<std::string>(value)));
            if (!parsed) return std::nullopt;
            result = *parsed;
            break;
        }
        default:
            return std::nullopt;
    }
    // NaN fails every comparison, so it needs its own test; the magnitude limit also turns away
    // both infinities.
    if (std::isnan(result) || std::fabs(result) > 1e308) return std::nullopt;
    return result;
}

}  // namespace

double safe_float(const Scalar& value, double default_value) {
    return to_real(value).value_or(default_value);
}

std::int64_t safe_int(const Scalar& value, std::int64_t default_value) {
    // Integers return before to_real, because a double would round large ones: 9007199254740993
    // would come back as 9007199254740992.
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return *whole;
    // A whole-number text reads exactly, beyond the 53 bits a double keeps.
    if (const auto* text_value = std::get_if<std::string>(&value)) {
        if (auto whole = text::parse_integer(text::trim(*text_value))) return *whole;
    }
    // What is left are reals and texts such as "-3.9" that are no whole number; they lose their
    // fraction below.
    auto real = to_real(value);
    if (!real) return default_value;
    return text::truncate_to_int64(*real).value_or(default_value);
}

std::string format_number(const Scalar& value, int decimals, std::string_view suffix) {
    double number = safe_float(value);
    std::string digits;
    if (number == std::trunc(number)) {
        digits = fmt::format("{:.0f}", number);
        // Negative zero equals its own truncation, so it takes this branch and would otherwise be
        // shown with a sign.
        if (digits == "-0") digits = "0";
    } else {
        // fmt rejects a negative precision with an exception, so negative `decimals` count as 0.
        digits = fmt::format("{:.{}f}", number, decimals < 0 ? 0 : decimals);
    }
    return text::group_thousands(digits) + std::string(suffix);
}

std::string format_bytes(const Scalar& size_bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double size = safe_float(size_bytes);
    // Values that do not convert arrive here as safe_float's default of 0.
    if (size <= 0) return "0 B";
    std::size_t unit = 0;
    // The index test stops the division at TB, so larger sizes stay in that unit. 1536 is divided
    // once and gives "1.50 KB"; 1048576 is divided twice and gives "1 MB".
    while (size >= 1024 && unit + 1 < std::size(kUnits)) {
        size /= 1024;
        ++unit;
    }
    if (size == std::trunc(size)) return fmt::format("{:.0f} {}", size, kUnits[unit]);
    return fmt::format("{:.2f} {}", size, kUnits[unit]);
}

// ---- Colours -------------------------------------------------------------------------------

std::string_view get_status_color(std::string_view status) {
    for (const auto& entry : STATUS_COLORS) {
        if (entry.key == status) return entry.color;
    }
    return "#ffffff";
}

HealthInfo get_health_info(double health_score) {
    for (const auto& band : HEALTH_LEVELS) {
        if (band.lowest <= health_score && health_score <= band.highest) {
            return {std::string(band.level), std::string(band.color)};
        }
    }
    return {"未知", "#888888"};
}

// ---- Files and strings ---------------------------------------------------------------------

bool ensure_dir(const std::string& dir_path) {
    std::error_code ec;
    std::filesystem::create_directories(dir_path, ec);
    // An existing directory is no error for create_directories. The check writes to the same `ec`,
    // so its own failure supplies the reason; if `ec` is still clear, something other than a
    // directory stands at the path.
    if (!ec && std::filesystem::is_directory(dir_path, ec)) return true;
    std::string reason = ec ? ec.message() : "Not a directory";
    console::print("[工具] 创建目录失败: {}: {}", reason, text::quote(dir_path));
    return false;
}

std::string describe_file_error(const std::error_code& error) {
    // The constants below are errno values, which have this meaning only in these two categories;
    // in another one the same number could stand for a different failure.
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
        switch (error.value()) {
            case ENOENT:
                return "目录不存在";
            case ENOTDIR:
                return "路径中有一级不是目录";
            case EACCES:
            case EPERM:
                return "没有写入权限";
            case EROFS:
                return "文件系统只读";
            case ENOSPC:
                return "磁盘空间不足";
            case EDQUOT:
                return "超出磁盘配额";
            case EFBIG:
                return "文件过大";
            case EISDIR:
                return "这是一个目录";
            case ENAMETOOLONG:
                return "文件名过长";
            case EIO:
                return "读写设备出错";
            case ENOMEM:
                return "内存不足";
            default:
                break;
        }
    }
    return fmt::format("系统错误 {}: {}", error.value(), error.message());
}

std::string get_file_name_with_timestamp(std::string_view prefix, std::string_view suffix) {
    return fmt::format("{}_{}{}", prefix,
                       local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"), suffix);
}

std::string truncate_string(std::string_view text, std::size_t max_len, std::string_view ellipsis) {
    if (text.empty()) return {};
    if (text::code_point_length(text) <= max_len) return std::string(text);
    std::size_t mark = text::code_point_length(ellipsis);
    // The lengths are unsigned, so a plain subtraction would wrap when the ellipsis is longer than
    // `max_len`. With the default limit of 20 and "...", a longer text keeps 17 code points.
    std::size_t keep = max_len > mark ? max_len - mark : 0;
    return text::take_code_points(text, keep) + std::string(ellipsis);
}

std::string generate_random_code(std::size_t length) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mutex mutex;
    static random::Generator rng{std::random_device{}()};  // guarded by `mutex`
    // Every draw changes the shared engine, so the lock covers the whole loop. The statics above
    // need no lock, since the language initialises them once even when threads race.
    std::lock_guard lock(mutex);
    std::string code;
    code.reserve(length);
    for (std::size_t i = 0; i < length; ++i) code += random::choice(rng, kAlphabet);
    return code;
}

}  // namespace nimbrel::common
