#include "utils/local_time.hpp"

#include <ctime>

namespace nimbrel::local_time {

std::string format(Clock::time_point when, const char* format) {
    std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[128];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

std::string now_text() { return format(Clock::now(), TIME_FORMAT); }

std::string today_text() { return format(Clock::now(), DATE_FORMAT); }

std::optional<Clock::time_point> parse(const std::string& text, const char* format) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(t);
}

}  // namespace nimbrel::local_time
