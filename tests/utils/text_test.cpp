/*
 * Pins down the text helpers the rest of the program formats and parses with: number output, UTF-8
 * decoding, measuring and repair, trimming, strict number parsing, digit grouping and quoting.
 * Most tests walk a table of inputs and expected results, streaming the input into the failure
 * message so that the failing row can be found. The expectations are non-fatal, so one bad row
 * does not hide the rows after it. No test shares state with another, and they can run in any
 * order.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nimbrel::text {
namespace {

TEST(FormatReal, ShortestRoundTripWithOneDecimalAtLeast) {
    // A whole value keeps one decimal, so 5.0 gives "5.0", but the exponent form gets none: 1e20
    // gives "1e+20". Below, format_whole drops that decimal from 75 and leaves 75.5 alone.
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"},   {80.5, "80.5"}, {85.12, "85.12"}, {0.1, "0.1"},
        {-3.0, "-3.0"}, {0.0, "0.0"},   {1e20, "1e+20"},  {123456.789, "123456.789"},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(format_real(value), expected) << value;
    EXPECT_EQ(format_whole(75), "75");
    EXPECT_EQ(format_whole(75.5), "75.5");
}

TEST(TextMeasures, CodePointsAndDisplayWidth) {
    EXPECT_EQ(code_point_length("服务器-A1"), 6u);
    // Three ideographs take two columns each and "-A1" takes three, so six code points fill nine
    // columns. Padding counts columns too: "中a" is three wide and gets two blanks to reach five.
    EXPECT_EQ(display_width("服务器-A1"), 9u);
    EXPECT_EQ(display_width("╔═•"), 3u);  // box drawing and bullets are narrow
    EXPECT_EQ(display_width("✅🚀"), 4u);   // emoji are wide
    EXPECT_EQ(take_code_points("设备资产管理", 4), "设备资产");
    EXPECT_EQ(take_code_points("ab", 5), "ab");
    EXPECT_EQ(pad_to_width("中a", 5), "中a  ");
    EXPECT_EQ(decode_utf8("a\xff"), (std::vector<char32_t>{U'a', 0xFFFD}));
    EXPECT_EQ(encode_utf8(U'℃'), "℃");
}

// Every invalid byte is one U+FFFD for every measure alike; a cut or a count that skipped
// stray continuation bytes let any number of them through (found by fuzz_text).
TEST(TextMeasures, BrokenUtf8IsOneCodePointPerBadByte) {
    struct Case {
        std::string text;
        std::vector<char32_t> code_points;
    };
    constexpr char32_t X = 0xFFFD;
    // The first literal is split because a hex escape takes every hex digit after it, and "ab"
    // would become part of \x80. A broken sequence is not folded into one mark: the cut-short
    // "\xE4\xB8" gives two, one for each byte.
    const Case cases[] = {
        {"\x80\x80" "ab", {X, X, U'a', U'b'}},
        {"中\x80", {U'中', X}},
        {"\xC1\x81", {X, X}},                    // overlong "A"
        {"\xE0\x80\xAF", {X, X, X}},             // overlong "/"
        {"\xED\xA0\x80", {X, X, X}},             // a surrogate
        {"\xF4\x90\x80\x80", {X, X, X, X}},      // above U+10FFFF
        {"\xF0\x9F\x98\x80", {U'😀'}},
        {"\xE4\xB8", {X, X}},                    // cut short
        {"\xF8\x88\x80\x80\x80", {X, X, X, X, X}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8(c.text), c.code_points) << quote(c.text);
        EXPECT_EQ(code_point_length(c.text), c.code_points.size()) << quote(c.text);
        // The expected width is summed from is_wide over the decoded points, so this checks that
        // the two measures agree and does not fix how wide U+FFFD is.
        std::size_t width = 0;
        for (char32_t cp : c.code_points) width += is_wide(cp) ? 2 : 1;
        EXPECT_EQ(display_width(c.text), width) << quote(c.text);
        std::string repaired;
        for (char32_t cp : c.code_points) repaired += encode_utf8(cp);
        EXPECT_EQ(valid_utf8(c.text), repaired) << quote(c.text);
        // Each cut is decoded before the comparison, from n = 0 up to the full length. For "中\x80"
        // and n = 1 only 中 may remain, without the stray byte behind it.
        for (std::size_t n = 0; n <= c.code_points.size(); ++n) {
            EXPECT_EQ(decode_utf8(take_code_points(c.text, n)),
                      std::vector<char32_t>(c.code_points.begin(), c.code_points.begin() + n))
                << quote(c.text) << " " << n;
        }
    }
}

}  // namespace
}  // namespace nimbrel::text

namespace nimbrel::text {
namespace {

// What a writer drops: controls everywhere, or only what XML 1.0 refuses; U+FFFD for bad bytes.
TEST(TextRepair, DropsTheChosenCodePointsAndRepairsTheRest) {
    struct Case {
        std::string text;
        std::string without_controls;
        std::string for_xml;
    };
    // A bad byte turns into U+FFFD, which neither predicate refuses, so it is kept in both
    // columns. In the last row \xC2\x9B is the valid control U+009B and goes only from the first
    // column, while the lone \x9B after it is a bad byte.
    const Case cases[] = {
        {"核心\n交换机\x01", "核心交换机", "核心\n交换机"},
        {"a\tb\rc\x7f\xC2\x85", "abc", "a\tb\rc\x7f\xC2\x85"},  // DEL, U+0085: legal XML
        {"\xFF\x0B\xEF\xBF\xBE.", "\xEF\xBF\xBD\xEF\xBF\xBE.", "\xEF\xBF\xBD."},  // U+FFFE
        {"sw\x1F-01\xC2\x9B\x9B", "sw-01\xEF\xBF\xBD", "sw-01\xC2\x9B\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_utf8_without(c.text, is_control), c.without_controls) << quote(c.text);
        EXPECT_EQ(valid_utf8_without(c.text, is_xml_illegal), c.for_xml) << quote(c.text);
    }
    // CR and LF leave one blank each, hence the two after "Linux"; BEL and tab together leave one.
    // The outer blanks are trimmed.
    EXPECT_EQ(single_line(" Linux\r\ndb01\x07\tx86_64\xFF\n"), "Linux  db01 x86_64\xEF\xBF\xBD");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"  10.0.0.1\t\n", "10.0.0.1"},
        {"\u3000服务器 A\u00a0", "服务器 A"},  // ideographic and no-break spaces
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(trim(input), expected) << input;
}

TEST(ParseReal, AcceptsDecimalNumbersOnly) {
    // Too small a value rounds to zero (1e-400), while too large a one is refused (1e309). Blanks
    // are refused as well, so a caller has to trim first. Since -0.0 equals 0.0, the "-0" row
    // checks acceptance and not the sign.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12.5", 12.5},  {"-1", -1.0},    {"+3", 3.0},     {".5", 0.5},  {"5.", 5.0},
        {"2e-3", 0.002}, {"1E3", 1000.0}, {"1e-400", 0.0}, {"", {}},     {".", {}},
        {"1e", {}},      {"abc", {}},     {"nan", {}},     {"inf", {}},  {"0x10", {}},
        {" 1", {}},      {"1e309", {}},   {"1,5", {}},     {"１２", {}},  {"-0", -0.0},
        {"80abc", {}},   {"1e3", 1000.0}, {"99999999999999999999", 1e20},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(parse_real(input), expected) << input;
}

TEST(ParseInteger, AcceptsSignedDecimalDigitsOnly) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The negative range reaches one further than the positive: 9223372036854775808 is refused,
    // yet the same digits with a minus give kMin. A parser that reads the magnitude into a signed
    // value first would lose that row.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"80", 80},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", {}},
        {"99999999999999999999", {}},
        {" 80", {}},
        {"80 ", {}},
        {"80abc", {}},
        {"0x10", {}},
        {"1e3", {}},
        {"1.0", {}},
        {"1,5", {}},
        {"inf", {}},
        {"nan", {}},
        {"", {}},
        {"-", {}},
        {"+-5", {}},
        {"１２", {}},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(parse_integer(input), expected) << input;
}

TEST(TruncateToInt64, CutsTowardZeroInsideTheRangeOnly) {
    // The range is closed below and open above, because -2^63 fits in the integer and 2^63 does
    // not. Converting an outside value or NaN is undefined in C++, so the range has to be tested
    // before the cast.
    const std::pair<double, std::optional<std::int64_t>> cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {9223372036854775808.0, {}},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {-9223372036854777856.0, {}},  // the next double below -2^63
        {std::numeric_limits<double>::infinity(), {}},
        {-std::numeric_limits<double>::infinity(), {}},
        {std::numeric_limits<double>::quiet_NaN(), {}},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(truncate_to_int64(input), expected) << input;
}

TEST(GroupThousands, InsertsCommasInTheIntegerPart) {
    // The sign is not counted as a digit, and the fraction is copied as text, so "-1234.50" keeps
    // its last zero. Six digits get one comma and none in front.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0"},
        {"999", "999"},
        {"1000", "1,000"},
        {"-1234.50", "-1,234.50"},
        {"1234567.891", "1,234,567.891"},
        {"123456", "123,456"},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(group_thousands(input), expected) << input;
}

TEST(Quote, KeepsTheTextOnOneLine) {
    EXPECT_EQ(quote("2026/02/05"), "'2026/02/05'");
    // An apostrophe alone switches the delimiter to double quotes. With both kinds present the
    // single quotes stay and the apostrophe is escaped.
    EXPECT_EQ(quote("it's"), "\"it's\"");
    EXPECT_EQ(quote("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quote("a\nb\\"), "'a\\nb\\\\'");
    EXPECT_EQ(quote("设备\x01"), "'设备\\x01'");
}

}  // namespace
}  // namespace nimbrel::text
