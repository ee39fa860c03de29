/*
 * Checks the general helpers for times, numbers, colours, strings and folders, mostly by running
 * tables of inputs and expected results through them. A Scalar can hold nothing, an integer, a
 * real or a text, so one table covers each kind of input a helper may meet. The tables concentrate
 * on the edges where a result changes and on unusable input, which yields a fallback instead of an
 * exception. Relative times are measured against a fixed moment, apart from one test that uses the
 * real clock. The tests share no state and can run in any order.
 */
#include "utils/common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/temp_base.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::common {
namespace {

using local_time::Clock;

// Throws on a text that cannot be read, so a mistyped time in a test fails at once instead of
// giving a wrong reference.
Clock::time_point at(const char* text) {
    auto when = local_time::parse(text);
    if (!when) throw std::runtime_error(std::string("bad test time ") + text);
    return *when;
}

TEST(CommonFormatTime, FriendlyTexts) {
    const auto now = at("2026-09-05 14:30:00");
    // The rows sit on both sides of each step. Units are cut, not rounded: 59 seconds is still 刚刚,
    // 90 seconds is one minute, and 59 minutes 59 seconds stays at 59 minutes. From 30 days on the
    // date is shown, and a future time gets date and minute. Text that cannot be read comes back
    // unchanged; nothing or an empty text becomes a dash.
    const std::pair<Scalar, const char*> cases[] = {
        {"2026-09-05 14:30:00", "刚刚"},
        {"2026-09-05 14:29:01", "刚刚"},
        {"2026-09-05 14:29:00", "1分钟前"},
        {"2026-09-05 14:28:30", "1分钟前"},
        {"2026-09-05 13:30:01", "59分钟前"},
        {"2026-09-05 13:30:00", "1小时前"},
        {"2026-09-04 14:30:01", "23小时前"},
        {"2026-09-04 14:30:00", "1天前"},
        {"2026-08-06 14:30:01", "29天前"},
        {"2026-08-06 14:30:00", "2026-08-06"},  // 30 days: the date
        {"2026-07-22 09:00:00", "2026-07-22"},
        {"2026-09-05 14:30:01", "2026-09-05 14:30"},  // the future
        {"2026-09-06 08:00:00", "2026-09-06 08:00"},
        {"2026/09/05", "14小时前"},  // fallback pattern, midnight
        {"2026-09-05", "14小时前"},
        {"2026/09/05 14:00:00", "30分钟前"},
        {"", "—"},
        {Scalar{}, "—"},
        {"not a time", "not a time"},
        {"2026-02-30 10:00:00", "2026-02-30 10:00:00"},  // no such day: left as it is
        {"1000-01-01 00:00:00", "1000-01-01 00:00:00"},  // before the clock's range
        {"9999-12-31 00:00:00", "9999-12-31 00:00:00"},  // after it
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(format_time_at(now, input), expected) << scalar_text(input);
    }
}

TEST(CommonFormatTime, FullFormWithoutFriendly) {
    struct Case {
        const char* text;
        const char* input_format;
        // When empty, the result is written in the input format: "2026-2-5" read with "%Y-%m-%d"
        // comes back as "2026-02-05", without a time.
        std::optional<std::string_view> output_format;
        const char* expected;
    };
    const Case cases[] = {
        {"2026-09-05 14:30:00", local_time::TIME_FORMAT, {}, "2026-09-05 14:30:00"},
        {"2026/02/05", local_time::TIME_FORMAT, {}, "2026-02-05 00:00:00"},
        {"2026-2-5 7:08:09", local_time::TIME_FORMAT, {}, "2026-02-05 07:08:09"},
        {"2026-02-05 08:09:10", local_time::TIME_FORMAT, "%Y年%m月%d日", "2026年02月05日"},
        {"2026-2-5", "%Y-%m-%d", {}, "2026-02-05"},
        // Only the fallback patterns are tried beside the given one; none reads this.
        {"2026-02-05 10:00:00", "%Y-%m-%d", {}, "2026-02-05 10:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_time(c.text, c.input_format, c.output_format, false), c.expected)
            << c.text;
    }
}

TEST(CommonFormatTime, AgainstTheClock) {
    auto now = Clock::now();
    // 90 seconds lies 30 seconds from either neighbouring step, so the time the test itself takes
    // does not change the text.
    EXPECT_EQ(format_time(local_time::format(now - std::chrono::seconds(90))), "1分钟前");
    auto long_ago = now - std::chrono::days(45);
    EXPECT_EQ(format_time(local_time::format(long_ago)),
              local_time::format(long_ago, local_time::DATE_FORMAT));
    auto tomorrow = now + std::chrono::days(1);
    EXPECT_EQ(format_time(local_time::format(tomorrow)),
              local_time::format(tomorrow, "%Y-%m-%d %H:%M"));
}

TEST(CommonSafeConversions, Float) {
    // The fallback is -1.0, which no valid row yields, so it cannot be mistaken for a converted
    // value. Spaces around a number are ignored. NaN, infinity and anything above 1e308 are
    // refused even though a double can hold them.
    const std::pair<Scalar, double> cases[] = {
        {"12.5", 12.5},
        {" 12.5\n", 12.5},
        {"-3e2", -300.0},
        {std::int64_t{3}, 3.0},
        {2.25, 2.25},
        {"NaN", -1.0},
        {"nan", -1.0},
        {"温度", -1.0},
        {Scalar{}, -1.0},
        {"", -1.0},
        {"1e309", -1.0},
        {"inf", -1.0},
        {1.5e308, -1.0},  // above 1e308
        {std::numeric_limits<double>::quiet_NaN(), -1.0},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(safe_float(input, -1.0), expected) << scalar_text(input);
    }
    EXPECT_EQ(safe_float(Scalar{}), 0.0);
}

TEST(CommonSafeConversions, Int) {
    // Fractions are cut towards zero, so -3.9 gives -3. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so this row fails if integers or whole-number texts take the way through
    // a double. The real 2^63 is one more than the largest 64-bit integer and gives the fallback.
    const std::pair<Scalar, std::int64_t> cases[] = {
        {"3.9", 3},
        {"-3.9", -3},
        {" 42 ", 42},
        {7.99, 7},
        {std::int64_t{9007199254740993}, 9007199254740993},  // integers pass exactly
        {"9007199254740993", 9007199254740993},               // whole-number texts too
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {9223372036854775808.0, -1},  // 2^63
        {std::numeric_limits<double>::quiet_NaN(), -1},
        {"abc", -1},
        {Scalar{}, -1},
        {"1e300", -1},  // no 64-bit integer holds it
        {std::numeric_limits<double>::infinity(), -1},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(safe_int(input, -1), expected) << scalar_text(input);
    }
}

TEST(CommonFormats, Number) {
    struct Case {
        Scalar value;
        int decimals;
        const char* suffix;
        const char* expected;
    };
    // A whole value loses its decimals, even when given as a real: 1234567.0 becomes 1,234,567.
    // The test is made on the value before rounding, so 999.999 becomes 1,000.00 and keeps them.
    // Negative zero shows no sign, and nothing or unreadable text counts as 0.
    const Case cases[] = {
        {Scalar{}, 2, "", "0"},
        {"abc", 2, "", "0"},
        {-1234.5, 2, "", "-1,234.50"},
        {1234.567, 2, "%", "1,234.57%"},
        {std::int64_t{1234}, 2, "", "1,234"},
        {1234567.0, 2, "", "1,234,567"},
        {"12.345", 1, " ms", "12.3 ms"},
        {0.5, 2, "", "0.50"},
        {999.999, 2, "", "1,000.00"},
        {-0.0, 2, "", "0"},
        {1e20, 2, "", "100,000,000,000,000,000,000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.value, c.decimals, c.suffix), c.expected) << scalar_text(c.value);
    }
}

TEST(CommonFormats, Bytes) {
    const double kb = 1024;
    // Divides by 1024 up to TB and stops there, so 1024^5 is 1024 TB. Exact multiples have no
    // decimals, others have two: 1536 / 1024 = 1.5 gives 1.50 KB. Negative sizes count as 0 B.
    const std::pair<Scalar, const char*> cases[] = {
        {Scalar{}, "0 B"},
        {std::int64_t{0}, "0 B"},
        {-5.0, "0 B"},
        {std::int64_t{1}, "1 B"},
        {std::int64_t{1023}, "1023 B"},
        {std::int64_t{1024}, "1 KB"},
        {std::int64_t{1536}, "1.50 KB"},
        {kb * kb, "1 MB"},
        {1.5 * kb * kb * kb, "1.50 GB"},
        {kb * kb * kb * kb, "1 TB"},
        {kb * kb * kb * kb * kb, "1024 TB"},  // nothing above TB
        {"2048", "2 KB"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(format_bytes(input), expected) << scalar_text(input);
    }
}

TEST(CommonColours, StatusAndHealthBands) {
    EXPECT_EQ(get_status_color("在线"), "#00ff88");
    EXPECT_EQ(get_status_color("维护中"), "#ffa502");
    // A status without a colour of its own, the empty one included, gets white.
    EXPECT_EQ(get_status_color("报废"), "#ffffff");
    EXPECT_EQ(get_status_color(""), "#ffffff");

    struct Case {
        double score;
        const char* level;
        const char* color;
    };
    // Both ends of each band are listed. The bands are made of whole numbers, so 79.5 falls
    // between 60 to 79 and 80 to 100 and is unknown, just like 101, -1 and NaN.
    const Case cases[] = {
        {100, "健康", "#00ff88"},  {80, "健康", "#00ff88"},           {79, "良好", "#7bed9f"},
        {60, "良好", "#7bed9f"},   {59, "一般", "#ffa502"},           {40, "一般", "#ffa502"},
        {39, "较差", "#ff6348"},   {20, "较差", "#ff6348"},           {19, "危险", "#ff3737"},
        {0, "危险", "#ff3737"},    {101, "未知", "#888888"},          {-1, "未知", "#888888"},
        {79.5, "未知", "#888888"}, {std::nan(""), "未知", "#888888"},
    };
    for (const auto& c : cases) {
        HealthInfo info = get_health_info(c.score);
        EXPECT_EQ(info.level, c.level) << c.score;
        EXPECT_EQ(info.color, c.color) << c.score;
    }
}

TEST(CommonStrings, TruncateCountsCodePoints) {
    const std::string cjk20 = "数据中心核心交换机设备主机房一号机柜内部";
    // Guards the table below, which relies on this text being exactly 20 characters: it fits a
    // limit of 20, and one more character forces the cut.
    ASSERT_EQ(text::code_point_length(cjk20), 20u);
    struct Case {
        std::string text;
        std::size_t max_len;
        const char* ellipsis;
        std::string expected;
    };
    // The ellipsis counts towards the limit: at 20 with "..." 17 characters remain, at 5 with "…"
    // four. Stray bytes that are not valid UTF-8 count as one character each, so 30 of them are
    // cut to 17 as well.
    const Case cases[] = {
        {"", 20, "...", ""},
        {"abc", 20, "...", "abc"},
        {cjk20, 20, "...", cjk20},
        {cjk20 + "区", 20, "...", "数据中心核心交换机设备主机房一号机..."},
        {"abcdefghijklmnopqrstuvwxy", 20, "...", "abcdefghijklmnopq..."},
        {"数据中心机房", 5, "…", "数据中心…"},
        {"核心交换机ABC", 6, "...", "核心交..."},
        {std::string(30, '\x80'), 20, "...", std::string(17, '\x80') + "..."},  // broken UTF-8
    };
    for (const auto& c : cases) {
        std::string out = truncate_string(c.text, c.max_len, c.ellipsis);
        EXPECT_EQ(out, c.expected) << c.text;
        EXPECT_LE(text::code_point_length(out), c.max_len);
    }
}

TEST(CommonStrings, RandomCodeAndTimestampedName) {
    std::string code = generate_random_code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_EQ(generate_random_code(0), "");
    EXPECT_EQ(generate_random_code(32).size(), 32u);

    std::string name = get_file_name_with_timestamp("export", ".xlsx");
    // Compared with a sample name for its length only, since the time differs on each run: 7
    // characters of prefix, 8 digits of date, an underscore, 6 digits of time and the extension.
    ASSERT_EQ(name.size(), std::string("export_20260905_143000.xlsx").size()) << name;
    EXPECT_EQ(name.substr(0, 7), "export_");
    EXPECT_EQ(name.substr(name.size() - 5), ".xlsx");
    EXPECT_EQ(name.substr(7, 8).find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(name[15], '_');
    EXPECT_EQ(get_file_name_with_timestamp().substr(0, 5), "file_");
}

TEST(CommonTimes, CurrentTimestampAndDateRange) {
    EXPECT_TRUE(local_time::parse(get_current_timestamp()));
    auto [start, end] = get_date_range();
    EXPECT_EQ(end, local_time::today_text());
    // The default range is seven days with today included, hence six days back. A range of one day
    // starts and ends on the same date.
    EXPECT_EQ(start, local_time::date_from_today(-6));
    auto [one_start, one_end] = get_date_range(1);
    EXPECT_EQ(one_start, one_end);
}

TEST(CommonFiles, EnsureDir) {
    testing::TempDir dir;
    auto nested = dir.path() / "a" / "b" / "c";
    EXPECT_TRUE(ensure_dir(nested.string()));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(ensure_dir(nested.string()));  // already there

    // The temporary stream closes at the end of the statement, so the plain file is on disk before
    // the calls below meet it.
    std::ofstream(dir.file("plain")) << "x";
    console::Capture capture;
    EXPECT_FALSE(ensure_dir(dir.file("plain")));
    // Here the obstacle is the parent: a folder cannot be made beneath a plain file.
    EXPECT_FALSE(ensure_dir((dir.path() / "plain" / "sub").string()));
    auto lines = capture.lines();
    // One line for each of the two failures. Both are reported through the return value and the
    // console, and neither throws.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("[工具] 创建目录失败: ", 0), 0u) << line;
}

}  // namespace
}  // namespace nimbrel::common
