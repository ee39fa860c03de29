/*
 * Fixes what the input checks accept and the exact Chinese message a user sees on refusal, for
 * addresses, dates, device names, serial numbers, numbers and choices. It also covers two
 * converters that return text instead of a verdict: one rewrites stored addresses, the other trims
 * and shortens free input. The checks with one text argument run through a shared table helper;
 * those with more parameters have their own row types and loops. Messages are compared in full
 * nearly throughout, so rewording one means changing its rows here too.
 */
#include "utils/validators.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "utils/text.hpp"

namespace nimbrel {
namespace {

// The two address messages are told apart on purpose: the second is for addresses whose only fault
// is a zero in front of a part, and it shows the user how to write the part instead.
constexpr const char* kIpFormat = "IP地址格式错误，应为 0.0.0.0 ~ 255.255.255.255";
constexpr const char* kIpLeadingZero = "IP地址各段不能以 0 开头（如 010 应写作 10）";

// (input, expected message); an empty message means the check passes.
using Case = std::pair<std::string, std::string>;

// The check is a plain function pointer, so only static members of this signature fit. The verdict
// and the message are tested separately, which holds each check to the rule that a message is
// present exactly when it fails.
void expect_cases(const std::vector<Case>& cases, ValidationResult (*check)(std::string_view)) {
    for (const auto& [input, message] : cases) {
        ValidationResult result = check(input);
        EXPECT_EQ(result.ok, message.empty()) << "'" << input << "'";
        EXPECT_EQ(result.message, message) << "'" << input << "'";
    }
}

TEST(ValidatorsTest, Ip) {
    // A lone 0 is a valid part, while 00, 01 and 010 get the leading-zero message. Four digits are
    // too many whatever their value, so 0001 is a format fault. Blanks around the address are
    // tolerated, but not inside it.
    expect_cases(
        {
            {"10.0.0.1", ""},
            {"  10.0.0.1\t", ""},
            {"10.0.0.01", kIpLeadingZero},
            {"0.0.0.0", ""},
            {"255.255.255.255", ""},
            {"192.168.001.199", kIpLeadingZero},
            // The network library would read these in octal: 127.0.0.8, 8.0.0.1.
            {"127.0.0.010", kIpLeadingZero},
            {"010.0.0.1", kIpLeadingZero},
            {"10.00.0.1", kIpLeadingZero},
            {"10.0.0.10", ""},
            {"10.0.0.100", ""},
            {"", "IP地址不能为空"},
            {"   ", kIpFormat},  // blanks only: a format fault, not an empty one
            {"256.1.1.1", kIpFormat},
            {"1.2.3", kIpFormat},
            {"1.2.3.4.5", kIpFormat},
            {"1.2.3.4.", kIpFormat},
            {"1..3.4", kIpFormat},
            {"0001.2.3.4", kIpFormat},
            {"1.2.3.-4", kIpFormat},
            {"1.2.3.4 5", kIpFormat},
            // Only ASCII digits make an address: Arabic-Indic and full-width digits do not.
            {"١٠.٠.٠.١", kIpFormat},
            {"１０.0.0.1", kIpFormat},
        },
        &Validators::validate_ip);
}

// A stored address is read in decimal whatever zeros it was written with; other texts are left
// to their readers.
TEST(ValidatorsTest, CanonicalIp) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.010", "127.0.0.10"},  {"010.000.001.255", "10.0.1.255"},
        {"10.0.0.1", "10.0.0.1"},       {"0.0.0.0", "0.0.0.0"},
        {"256.0.0.1", "256.0.0.1"},     {"1.2.3", "1.2.3"},
        {"db-01.local", "db-01.local"}, {"", ""},
        {"0001.2.3.4", "0001.2.3.4"},
    };
    for (const auto& [stored, read] : cases) {
        EXPECT_EQ(Validators::canonical_ip(stored), read) << stored;
    }
}

TEST(ValidatorsTest, Date) {
    struct DateCase {
        const char* text;
        const char* format_type;
        const char* message_start;  // nullptr: passes
        const char* detail;
    };
    // An unknown format name is parsed with the default layout, yet the message repeats the name
    // as given. That is why "2026-02-05 10:00" under DD.MM.YYYY complains about the leftover "
    // 10:00" and not about the layout. Month and day may have one digit, and a blank text fails as
    // '' because it is trimmed before parsing, after the test for empty.
    const DateCase cases[] = {
        {"2026-02-05", "YYYY-MM-DD", nullptr, nullptr},
        {"2026-2-5", "YYYY-MM-DD", nullptr, nullptr},
        {" 2024-02-29 ", "YYYY-MM-DD", nullptr, nullptr},
        {"2026/02/05", "YYYY/MM/DD", nullptr, nullptr},
        {"2026-02-05 23:59:59", "YYYY-MM-DD HH:MM:SS", nullptr, nullptr},
        {"2026-02-05", "DD.MM.YYYY", nullptr, nullptr},  // unknown name: the default layout
        {"", "YYYY-MM-DD", "日期不能为空", nullptr},
        {"2026-02-29", "YYYY-MM-DD", "日期格式错误，应为 YYYY-MM-DD（错误详情：",
         "日期超出当月的天数"},
        {"2026/02/05", "YYYY-MM-DD", "日期格式错误，应为 YYYY-MM-DD（错误详情：",
         "'2026/02/05' 不符合格式 '%Y-%m-%d'"},
        {"2026-02-05", "YYYY-MM-DD HH:MM:SS", "日期格式错误，应为 YYYY-MM-DD HH:MM:SS（错误详情：",
         "不符合格式"},
        {"2026-02-05 10:00", "DD.MM.YYYY", "日期格式错误，应为 DD.MM.YYYY（错误详情：",
         "末尾有多余的内容:  10:00"},
        {"   ", "YYYY-MM-DD", "日期格式错误，应为 YYYY-MM-DD（错误详情：", "'' 不符合格式"},
    };
    for (const auto& c : cases) {
        ValidationResult result = Validators::validate_date(c.text, c.format_type);
        if (c.message_start == nullptr) {
            EXPECT_TRUE(result.ok) << c.text << " → " << result.message;
            EXPECT_EQ(result.message, "");
            continue;
        }
        EXPECT_FALSE(result.ok) << c.text;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The detail after the prefix is looked up separately.
        EXPECT_EQ(result.message.rfind(c.message_start, 0), 0u) << result.message;
        if (c.detail != nullptr) {
            EXPECT_NE(result.message.find(c.detail), std::string::npos) << result.message;
            // The full-width closing bracket is three bytes in UTF-8, hence the 3.
            EXPECT_EQ(result.message.substr(result.message.size() - 3), "）");
        }
    }
    // Without a format argument the default layout applies; this is also the one date failure
    // compared as a whole.
    EXPECT_EQ(Validators::validate_date("2026/02/05").message,
              "日期格式错误，应为 YYYY-MM-DD（错误详情：'2026/02/05' 不符合格式 '%Y-%m-%d'）");
}

TEST(ValidatorsTest, DeviceName) {
    const std::string kChars = "设备名称只能包含中英文、数字、下划线、连字符和空格";
    // Length is counted in code points after trimming: " a " is one character and too short, while
    // 50 ideographs pass despite their 150 bytes. Only the truly empty text gets the "empty"
    // message, as three blanks are reported as too short. Inner blanks are allowed, a tab is not.
    // The last literal is split so that "ab" is not read as hex digits.
    expect_cases(
        {
            {"核心 01", ""},
            {"Web_Server-01 主机", ""},
            {"ab", ""},
            {std::string(50, 'a'), ""},
            {"  ab  ", ""},
            {"", "设备名称不能为空"},
            {"a", "设备名称至少需要 2 个字符"},
            {"   ", "设备名称至少需要 2 个字符"},
            {" a ", "设备名称至少需要 2 个字符"},
            {std::string(51, 'a'), "设备名称不能超过 50 个字符"},
            {text::repeat("服", 50), ""},  // 50 characters, 150 bytes
            {text::repeat("服", 51), "设备名称不能超过 50 个字符"},
            {"服务器#1", kChars},
            {"服务器\t1", kChars},
            {"サーバー", kChars},  // kana lie outside the ideograph range
            {"服务器\xff", kChars},
            {"\xC1\x81\xC1\x82", kChars},  // an overlong "AB" is no letter
            {"\xC0\xA0" "ab", kChars},      // nor an overlong blank a blank
        },
        &Validators::validate_device_name);
}

TEST(ValidatorsTest, SerialNumber) {
    const std::string kChars = "序列号只能包含中英文、数字和连字符";
    // The field is optional, so an empty text passes, but three blanks do not: they trim to
    // nothing and fall below the minimum of 3. Unlike a device name, a serial number allows
    // neither underscore nor inner blank.
    expect_cases(
        {
            {"", ""},
            {"SN-2026-001", ""},
            {"序列号", ""},
            {"ab", "序列号至少需要 3 个字符"},
            {"   ", "序列号至少需要 3 个字符"},
            {std::string(51, '9'), "序列号不能超过 50 个字符"},
            {"SN_001", kChars},
            {"SN 001", kChars},
        },
        &Validators::validate_serial_number);
}

TEST(ValidatorsTest, Number) {
    struct NumberCase {
        Scalar value;
        std::optional<NumberBound> min_val;
        std::optional<NumberBound> max_val;
        bool allow_empty;
        const char* message;
        std::optional<double> value_read;
    };
    // Bounds are inclusive and keep their type in the message: the limit 100.0 prints as "100.0",
    // the integer 100 as "100". Blanks count as empty, and surrounding blanks are dropped before
    // parsing. NaN is refused both as text and as a number.
    const NumberCase cases[] = {
        {"12.5", {}, {}, false, "", 12.5},
        {" -3e2 ", {}, {}, false, "", -300.0},
        {"+.5", {}, {}, false, "", 0.5},
        {"", {}, {}, true, "", std::nullopt},
        {"  ", {}, {}, true, "", std::nullopt},
        {Scalar{}, {}, {}, true, "", std::nullopt},
        {"", {}, {}, false, "数值不能为空", std::nullopt},
        {Scalar{}, {}, {}, false, "数值不能为空", std::nullopt},
        {"abc", {}, {}, false, "请输入有效的数字", std::nullopt},
        {"nan", {}, {}, false, "请输入有效的数字", std::nullopt},
        {"1e999", {}, {}, false, "请输入有效的数字", std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), {}, {}, false, "请输入有效的数字", {}},
        {"-1", std::int64_t{0}, {}, false, "数值不能小于 0", std::nullopt},
        {"0.4", 0.5, {}, false, "数值不能小于 0.5", std::nullopt},
        {"100.5", {}, 100.0, false, "数值不能大于 100.0", std::nullopt},
        {"101", 0, 100, false, "数值不能大于 100", std::nullopt},
        {"100", 0, 100, false, "", 100.0},  // a bound itself passes
        {"0", 0, 100, false, "", 0.0},
        {std::int64_t{7}, 0, 10, false, "", 7.0},
        // The number zero is a value, not an empty field.
        {std::int64_t{0}, {}, {}, false, "", 0.0},
        {0.0, {}, {}, false, "", 0.0},
    };
    for (const auto& c : cases) {
        NumberValidation result =
            Validators::validate_number(c.value, c.min_val, c.max_val, c.allow_empty);
        std::string label = scalar_text(c.value);
        EXPECT_EQ(result.ok, std::string(c.message).empty()) << label;
        EXPECT_EQ(result.message, c.message) << label;
        // The value is absent after every failure, but also when an allowed empty field passes, so
        // ok alone does not promise a number to read.
        EXPECT_EQ(result.value, c.value_read) << label;
    }
}

TEST(ValidatorsTest, Choice) {
    EXPECT_TRUE(Validators::validate_choice("在线", {"在线", "离线"}).ok);
    // Numbers match across types, so integer 1 is found among 1.0 and 2.0. Text never matches a
    // number, as the "1" case below shows.
    EXPECT_TRUE(Validators::validate_choice(std::int64_t{1}, {1.0, 2.0}).ok);

    ValidationResult result = Validators::validate_choice("报废", {"在线", "离线", "告警"}, "状态");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "状态必须是以下值之一：['在线', '离线', '告警']");

    // Without a field name the message starts with "选项". Text choices are quoted in the list and
    // numbers are bare; an apostrophe switches to double quotes.
    EXPECT_EQ(Validators::validate_choice("x", {std::int64_t{1}, 2.5, "it's"}).message,
              "选项必须是以下值之一：[1, 2.5, \"it's\"]");
    EXPECT_EQ(Validators::validate_choice("1", {std::int64_t{1}}).message,
              "选项必须是以下值之一：[1]");  // a text is no number
    // An empty list refuses every value and still yields a well-formed message.
    EXPECT_EQ(Validators::validate_choice("x", {}).message, "选项必须是以下值之一：[]");
}

TEST(ValidatorsTest, SanitizeString) {
    const std::string kLong150 = text::repeat("a", 150);
    // The default limit is 100 and, like an explicit one, counts code points and not bytes: ten
    // ideographs remain from 150, never a split one.
    EXPECT_EQ(Validators::sanitize_string(kLong150), text::repeat("a", 100));
    EXPECT_EQ(Validators::sanitize_string(text::repeat("机", 150), 10), text::repeat("机", 10));
    EXPECT_EQ(Validators::sanitize_string(""), "");
    EXPECT_EQ(Validators::sanitize_string(Scalar{}), "");
    // Only the outer blanks go. Markup, quotes and semicolons stay as typed, so the result is not
    // escaped for any output format.
    EXPECT_EQ(Validators::sanitize_string("  <b>'x'</b>; DROP  "), "<b>'x'</b>; DROP");
    // Zero becomes "0" and is not taken for a missing value; a real keeps its decimal, as in
    // "85.0".
    EXPECT_EQ(Validators::sanitize_string(std::int64_t{0}), "0");
    EXPECT_EQ(Validators::sanitize_string(85.0), "85.0");
    // Each bad byte counts as one character and is copied as it is, not replaced by U+FFFD.
    EXPECT_EQ(Validators::sanitize_string(std::string(150, '\x80')), std::string(100, '\x80'));
}

}  // namespace
}  // namespace nimbrel
