// Local date and time as the texts stored in the database ("%Y-%m-%d %H:%M:%S").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// The local date `days` days after today (before it when negative), "%Y-%m-%d".
std::string date_from_today(int days);

// A calendar date and a time of day as written in a text, without a time zone.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// What `parse_fields` read, or why the text does not fit.
struct ParsedDateTime {
    std::optional<DateTime> value;
    std::string error;  // one line; empty on success
};

// Reads the whole of `text` by `format` as a real calendar date and time (2026-02-29 fails).
// The format may hold %Y (exactly four digits), %m and %d (one or two digits, a one-digit day
// may also follow one blank), %H, %M, %S (one or two digits), %%, white space that matches one
// or more white-space characters, and literal characters. Digits are ASCII digits. Fields the
// format lacks keep the defaults of DateTime. Never throws; any thread.
ParsedDateTime parse_fields(std::string_view text, std::string_view format);

// Parses `text` by `format` (as parse_fields) as local time; nothing when it does not fit.
std::optional<Clock::time_point> parse(const std::string& text, const char* format = TIME_FORMAT);

// `value` read as local time; nothing when the C library or the clock cannot represent it
// (the clock spans the years 1678 to 2262).
std::optional<Clock::time_point> to_time_point(const DateTime& value);

// The local calendar date and time of `when`.
DateTime fields_of(Clock::time_point when);

// `value` formatted with strftime's `format` (no time zone involved).
std::string format(const DateTime& value, const char* format);

}  // namespace nimbrel::local_time
