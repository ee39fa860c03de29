// Local date and time as the texts stored in the database ("%Y-%m-%d %H:%M:%S").
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace nimbrel::local_time {

using Clock = std::chrono::system_clock;

inline constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* DATE_FORMAT = "%Y-%m-%d";

// `when` in local time, formatted with strftime's `format`.
std::string format(Clock::time_point when, const char* format = TIME_FORMAT);

// Now in local time, "%Y-%m-%d %H:%M:%S".
std::string now_text();

// Today's local date, "%Y-%m-%d".
std::string today_text();

// Parses "%Y-%m-%d %H:%M:%S" (local time); nothing when the text does not match.
std::optional<Clock::time_point> parse(const std::string& text, const char* format = TIME_FORMAT);

}  // namespace nimbrel::local_time
