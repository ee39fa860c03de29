/*
 * Checks the conversions between date text, calendar fields and clock time. parse_fields matches a
 * text against a pattern and gives either a DateTime or an error text; parse goes on to a time
 * point and gives no value when the text or the clock's range rules it out. format turns both
 * forms back into text, which the round trips below rely on.
 */
#include "utils/local_time.hpp"

#include <gtest/gtest.h>

namespace nimbrel::local_time {
namespace {

struct FieldCase {
    const char* text;
    const char* format;
    // A fragment to look for in the error, not the whole message.
    const char* error;  // nullptr: parses
};

TEST(ParseFields, ReadsRealCalendarDatesByPattern) {
    // The refusals come from two stages. Month 13, hour 24 and minute 60 already fail to match the
    // pattern, while 31 April and second 60 match it and are refused afterwards with messages of
    // their own. A year takes exactly four digits: in "20260-02-05" the fifth digit stands where
    // the dash is due. A day takes at most two, so "055" leaves a 5 over. 29 February passes for
    // 2024, a leap year, and fails for 2026.
    const FieldCase cases[] = {
        {"2026-02-05", "%Y-%m-%d", nullptr},
        {"2026-2-5", "%Y-%m-%d", nullptr},
        {"2026-02- 5", "%Y-%m-%d", nullptr},  // a one-digit day may follow a blank
        {"2024-02-29", "%Y-%m-%d", nullptr},
        {"2026-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", nullptr},
        {"2026-1-1  \t7:5:9", "%Y-%m-%d %H:%M:%S", nullptr},  // the blank takes a run of space
        {"2026/02/05", "%Y/%m/%d", nullptr},
        {"2026-02-29", "%Y-%m-%d", "日期超出当月的天数"},
        {"2026-04-31", "%Y-%m-%d", "日期超出当月的天数"},
        {"2026/02/05", "%Y-%m-%d", "'2026/02/05' 不符合格式 '%Y-%m-%d'"},
        {"2026-13-01", "%Y-%m-%d", "'2026-13-01' 不符合格式 '%Y-%m-%d'"},
        {"26-02-05", "%Y-%m-%d", "不符合格式"},
        {"20260-02-05", "%Y-%m-%d", "不符合格式"},
        {"2026-02-055", "%Y-%m-%d", "末尾有多余的内容: 5"},
        {"2026-02-05 10:00:00", "%Y-%m-%d", "末尾有多余的内容:  10:00:00"},
        {"2026-02-05 24:00:00", "%Y-%m-%d %H:%M:%S", "不符合格式"},
        {"2026-02-05 10:60:00", "%Y-%m-%d %H:%M:%S", "不符合格式"},
        {"2026-02-05 10:00:60", "%Y-%m-%d %H:%M:%S", "秒数必须在 0 到 59 之间"},
        {"0000-01-01", "%Y-%m-%d", "年份 0 超出范围"},
        {"２０２６-02-05", "%Y-%m-%d", "不符合格式"},  // ASCII digits only
        {"2026-02-05", "%Y-%b-%d", "格式 '%Y-%b-%d' 中的 %b 不是可识别的指令"},
        {"", "%Y-%m-%d", "不符合格式"},
    };
    for (const auto& c : cases) {
        ParsedDateTime parsed = parse_fields(c.text, c.format);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed.value.has_value()) << c.text << " → " << parsed.error;
            // A value and an error exclude each other, so a success must leave the error empty.
            EXPECT_EQ(parsed.error, "");
        } else {
            EXPECT_FALSE(parsed.value.has_value()) << c.text;
            EXPECT_NE(parsed.error.find(c.error), std::string::npos)
                << c.text << " → " << parsed.error;
        }
    }
}

TEST(ParseFields, KeepsTheFieldValues) {
    auto parsed = parse_fields("2026-1-5  7:05:09", "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(parsed.value);
    const DateTime& v = *parsed.value;
    // The outer parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((std::array{v.year, v.month, v.day, v.hour, v.minute, v.second}),
              (std::array{2026, 1, 5, 7, 5, 9}));
    EXPECT_EQ(format(v, TIME_FORMAT), "2026-01-05 07:05:09");
    // Neither value is in the text, so both must be worked out from the date: 5 January 2026 is a
    // Monday and day 5 of its year.
    EXPECT_EQ(format(v, "%a %j"), "Mon 005");  // weekday and day of year filled in
}

TEST(LocalTime, ParseRoundTripsWithFormat) {
    auto when = parse("2026-09-05 14:30:00");
    ASSERT_TRUE(when);
    EXPECT_EQ(format(*when), "2026-09-05 14:30:00");
    // Text of the right shape is not enough: 30 February gives no value instead of rolling over
    // into March.
    EXPECT_FALSE(parse("2026-02-30 00:00:00"));
}

// The clock counts 64-bit nanoseconds: converting a date outside its years was undefined
// (found by fuzz_time).
TEST(LocalTime, ToTimePointOnlyWithinTheClocksYears) {
    // Signed 64-bit nanoseconds reach about 292 years either side of 1970, from September 1677 to
    // April 2262. So 1 January 1677 is just outside, while 1 January 2262 is still inside.
    const std::pair<DateTime, bool> cases[] = {
        {{1000, 1, 1, 0, 0, 0}, false}, {{1677, 1, 1, 0, 0, 0}, false},
        {{1700, 1, 1, 0, 0, 0}, true},  {{2026, 2, 5, 10, 30, 0}, true},
        {{2262, 1, 1, 0, 0, 0}, true},  {{2263, 1, 1, 0, 0, 0}, false},
        {{9999, 12, 31, 23, 59, 59}, false},
    };
    for (const auto& [value, representable] : cases) {
        auto when = to_time_point(value);
        EXPECT_EQ(when.has_value(), representable) << value.year;
        if (when) {
            // The two forms share no comparison, so they are compared as text.
            EXPECT_EQ(format(*when), format(value, TIME_FORMAT));
        }
    }
    // The date is valid on the calendar; parse gives nothing because the clock cannot hold it.
    EXPECT_FALSE(parse("1000-01-01 00:00:00"));
}

TEST(LocalTime, DateFromToday) {
    EXPECT_EQ(date_from_today(0), today_text());
    auto today = parse(today_text(), DATE_FORMAT);
    auto week_ago = parse(date_from_today(-6), DATE_FORMAT);
    ASSERT_TRUE(today && week_ago);
    // Six days are 144 hours, so 143 to 145 pass.
    auto hours = std::chrono::duration_cast<std::chrono::hours>(*today - *week_ago).count();
    EXPECT_NEAR(static_cast<double>(hours), 6 * 24, 1);  // a daylight-saving change may fall inside
}

}  // namespace
}  // namespace nimbrel::local_time
