/*
 * Turns clock time points and calendar fields into text and back. Output goes through
 * strftime_text, fed either by local_tm, which applies the local time zone, or by to_tm, which
 * takes the fields as they stand. Input runs the other way: parse_fields breaks the format into
 * tokens, lets Matcher fit them to the text by backtracking, then checks the result against the
 * calendar, and parse hands the fields to to_time_point for the local zone. The functions share
 * nothing but the constant spelling tables inside alternatives.
 */
#include "utils/local_time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "utils/text.hpp"

namespace nimbrel::local_time {

namespace {

// strftime returns 0 when the result and its terminator do not fit in the buffer, so text too long
// for 256 bytes comes back empty rather than cut short.
std::string strftime_text(const std::tm& tm, const char* format) {
    char buffer[256];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// localtime_r writes into the caller's tm, unlike localtime, whose static buffer is shared between
// threads.
std::tm local_tm(Clock::time_point when) {
    std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string format(Clock::time_point when, const char* format) {
    return strftime_text(local_tm(when), format);
}

// tm counts years from 1900 and months from 0, so tm_year 126 with tm_mon 1 becomes year 2026,
// month 2.
DateTime fields_of(Clock::time_point when) {
    std::tm tm = local_tm(when);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string now_text() {
    return format(Clock::now(), TIME_FORMAT);
}

std::string today_text() {
    return format(Clock::now(), DATE_FORMAT);
}

std::string date_from_today(int days) {
    using namespace std::chrono;
    std::tm tm = local_tm(Clock::now());
    year_month_day today{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                         day{static_cast<unsigned>(tm.tm_mday)}};
    // The sum is taken in calendar days, not in steps of 24 hours on the clock, so a daylight
    // saving change cannot shift the date. Months and years carry: 2026-02-27 plus 3 gives
    // 2026-03-02.
    year_month_day target{sys_days{today} + std::chrono::days{days}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(target.year()),
                       static_cast<unsigned>(target.month()), static_cast<unsigned>(target.day()));
}

// ---- Parsing -----------------------------------------------------------------------------

namespace {

// One character class of a field alternative: a code point in [low, high].
struct Class {
    char low;
    char high;
};
using Alternative = std::vector<Class>;

constexpr Class kDigit{'0', '9'};
constexpr Class kBlank{' ', ' '};
constexpr Class one(char c) {
    return {c, c};
}

// The accepted spellings of each field, tried in this order (longest first, so that a
// two-digit value is never read as one digit followed by stray text).
const std::vector<Alternative>* alternatives(char directive) {
    // The tables are built on the first call and live until the program ends, so the returned
    // pointers stay valid.
    static const std::vector<Alternative> year{{kDigit, kDigit, kDigit, kDigit}};
    // "00" fits none of these, and "13" is read as month 1 with the 3 left for the next token,
    // which then decides whether the text fits.
    static const std::vector<Alternative> month{
        {one('1'), {'0', '2'}}, {one('0'), {'1', '9'}}, {{'1', '9'}}};
    static const std::vector<Alternative> day{{one('3'), {'0', '1'}},
                                              {{'1', '2'}, kDigit},
                                              {one('0'), {'1', '9'}},
                                              {{'1', '9'}},
                                              {kBlank, {'1', '9'}}};
    static const std::vector<Alternative> hour{
        {one('2'), {'0', '3'}}, {{'0', '1'}, kDigit}, {kDigit}};
    static const std::vector<Alternative> minute{{{'0', '5'}, kDigit}, {kDigit}};
    // 60 and 61 are read and then refused with their own message.
    static const std::vector<Alternative> second{
        {one('6'), {'0', '1'}}, {{'0', '5'}, kDigit}, {kDigit}};
    switch (directive) {
        case 'Y':
            return &year;
        case 'm':
            return &month;
        case 'd':
            return &day;
        case 'H':
            return &hour;
        case 'M':
            return &minute;
        case 'S':
            return &second;
        // A null result is how parse_fields recognises an unknown directive.
        default:
            return nullptr;
    }
}

struct Token {
    enum Kind { literal, space, field } kind;
    char32_t code_point = 0;  // literal
    char directive = 0;       // field
};

// Fits tokens to text by recursion: each token tries its readings in order and keeps the first one
// that lets the remaining tokens match too. After a failed run `value_` may hold fields from
// abandoned attempts, so it has meaning only once run() has returned true.
class Matcher {
  public:
    Matcher(std::vector<Token> tokens, std::vector<char32_t> text)
        : tokens_(std::move(tokens)), text_(std::move(text)) {}

    // True when the tokens match a prefix of the text; `end()` is where the match stopped.
    bool run() { return match(0, 0); }
    std::size_t end() const { return end_; }
    const DateTime& value() const { return value_; }

  private:
    bool match(std::size_t t, std::size_t pos) {
        // Running out of tokens counts as success even with text left over; the caller compares
        // end() with the text length.
        if (t == tokens_.size()) {
            end_ = pos;
            return true;
        }
        const Token& token = tokens_[t];
        switch (token.kind) {
            case Token::literal:
                return pos < text_.size() && text_[pos] == token.code_point &&
                       match(t + 1, pos + 1);
            case Token::space: {
                std::size_t run = pos;
                while (run < text_.size() && text::is_space(text_[run])) ++run;
                // The longest run is tried first, then shorter ones. With no white space at `pos`
                // the loop body never runs and the token fails.
                for (; run > pos; --run) {
                    if (match(t + 1, run)) return true;
                }
                return false;
            }
            case Token::field:
                // The table pointer is not checked here: parse_fields makes field tokens only for
                // directives that have one. Backtracking matters when fields touch: "%m%d" on "12"
                // first reads month 12, finds nothing left for the day, then settles on month 1
                // and day 2.
                for (const Alternative& alt : *alternatives(token.directive)) {
                    if (pos + alt.size() > text_.size()) continue;
                    int number = 0;
                    bool fits = true;
                    for (std::size_t k = 0; k < alt.size() && fits; ++k) {
                        char32_t c = text_[pos + k];
                        fits = c >= static_cast<char32_t>(alt[k].low) &&
                               c <= static_cast<char32_t>(alt[k].high);
                        // A leading blank adds nothing, so " 5" gives 5, while "12" goes from 1 to
                        // 1 * 10 + 2 = 12.
                        if (fits && c != ' ') number = number * 10 + static_cast<int>(c - '0');
                    }
                    if (!fits) continue;
                    // Stored before the rest is tried; a later spelling simply overwrites the
                    // value.
                    store(token.directive, number);
                    if (match(t + 1, pos + alt.size())) return true;
                }
                return false;
        }
        return false;
    }

    void store(char directive, int number) {
        switch (directive) {
            case 'Y':
                value_.year = number;
                break;
            case 'm':
                value_.month = number;
                break;
            case 'd':
                value_.day = number;
                break;
            case 'H':
                value_.hour = number;
                break;
            case 'M':
                value_.minute = number;
                break;
            default:
                value_.second = number;
                break;
        }
    }

    std::vector<Token> tokens_;
    std::vector<char32_t> text_;
    std::size_t end_ = 0;
    DateTime value_;
};

ParsedDateTime failure(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

ParsedDateTime parse_fields(std::string_view text, std::string_view format) {
    std::vector<Token> tokens;
    // Both strings are compared as code points, so a literal such as 年 is one token and not three
    // bytes.
    std::vector<char32_t> pattern = text::decode_utf8(format);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char32_t c = pattern[i];
        if (c == '%') {
            if (i + 1 == pattern.size()) {
                return failure(fmt::format("格式 {} 以单独的 % 结尾", text::quote(format)));
            }
            char32_t d = pattern[++i];
            if (d == '%') {
                tokens.push_back({Token::literal, U'%'});
            } else if (d < 0x80 && alternatives(static_cast<char>(d)) != nullptr) {
                // The test for d < 0x80 comes before the narrowing to char; otherwise a large code
                // point could be cut down to one of the directive letters.
                tokens.push_back({Token::field, 0, static_cast<char>(d)});
            } else {
                return failure(fmt::format("格式 {} 中的 %{} 不是可识别的指令",
                                           text::quote(format), text::encode_utf8(d)));
            }
        } else if (text::is_space(c)) {
            while (i + 1 < pattern.size() && text::is_space(pattern[i + 1])) ++i;
            // A whole run of white space becomes one token, so two blanks in the format also match
            // a single blank in the text.
            tokens.push_back({Token::space});
        } else {
            tokens.push_back({Token::literal, c});
        }
    }

    std::vector<char32_t> code_points = text::decode_utf8(text);
    // The code points are copied in, because the leftover text is still cut from them below.
    Matcher matcher(std::move(tokens), code_points);
    if (!matcher.run()) {
        return failure(
            fmt::format("{} 不符合格式 {}", text::quote(text), text::quote(format)));
    }
    if (matcher.end() != code_points.size()) {
        std::string rest;
        for (std::size_t i = matcher.end(); i < code_points.size(); ++i) {
            rest += text::encode_utf8(code_points[i]);
        }
        return failure("末尾有多余的内容: " + rest);
    }

    const DateTime& v = matcher.value();
    // Four digits allow "0000", which is refused here.
    if (v.year < 1) return failure(fmt::format("年份 {} 超出范围", v.year));
    using namespace std::chrono;
    auto last =
        year_month_day_last{year{v.year}, month_day_last{month{static_cast<unsigned>(v.month)}}};
    // The month is already within 1 to 12, by its spellings or by the default, so `last` is a real
    // date. For 2026-02-29 the last day is 28, and 29 is refused.
    if (v.day > static_cast<int>(static_cast<unsigned>(last.day()))) {
        return failure("日期超出当月的天数");
    }
    if (v.second > 59) return failure("秒数必须在 0 到 59 之间");
    return {v, {}};
}

namespace {
// Leaves the weekday, the day of the year and the daylight saving flag at zero; callers set those
// they need.
std::tm to_tm(const DateTime& value) {
    std::tm tm{};
    tm.tm_year = value.year - 1900;
    tm.tm_mon = value.month - 1;
    tm.tm_mday = value.day;
    tm.tm_hour = value.hour;
    tm.tm_min = value.minute;
    tm.tm_sec = value.second;
    return tm;
}
}  // namespace

std::optional<Clock::time_point> to_time_point(const DateTime& value) {
    std::tm tm = to_tm(value);
    // A negative flag makes mktime work out for itself whether daylight saving applies on that
    // date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262); from_time_t overflows,
    // undefined, for a date outside them (year 1000 is a valid "%Y").
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    constexpr auto kEarliest = duration_cast<seconds>(Clock::time_point::min().time_since_epoch());
    constexpr auto kLatest = duration_cast<seconds>(Clock::time_point::max().time_since_epoch());
    if (t <= kEarliest.count() || t >= kLatest.count()) return std::nullopt;
    return Clock::from_time_t(t);
}

// Drops the reason for a failure; parse_fields gives it.
std::optional<Clock::time_point> parse(const std::string& text, const char* format) {
    ParsedDateTime parsed = parse_fields(text, format);
    if (!parsed.value) return std::nullopt;
    return to_time_point(*parsed.value);
}

std::string format(const DateTime& value, const char* format) {
    using namespace std::chrono;
    year_month_day date{year{value.year}, month{static_cast<unsigned>(value.month)},
                        day{static_cast<unsigned>(value.day)}};
    sys_days days{date};
    std::tm tm = to_tm(value);
    // strftime reads the weekday and the day of the year from tm without deriving them, so
    // directives such as %a and %j depend on these two lines. For 2026-03-01 they are 0 (Sunday)
    // and 59.
    tm.tm_wday = static_cast<int>(weekday{days}.c_encoding());
    tm.tm_yday = (days - sys_days{year{value.year} / January / 1}).count();
    tm.tm_isdst = -1;
    return strftime_text(tm, format);
}

}  // namespace nimbrel::local_time
