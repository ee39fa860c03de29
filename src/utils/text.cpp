/*
 * Text helpers in three groups: numbers to and from strings, UTF-8 cleaning and measuring, and
 * quoting for display. The code that works in code points goes through next_code_point, directly
 * or by way of decode_utf8, so counting, cutting, trimming and width all agree that an invalid
 * byte is one U+FFFD. The parsers check the whole string themselves before handing it to the
 * library, and give nullopt for input they do not accept. The functions keep no state between
 * calls, apart from a locale handle that is created once.
 */
#include "utils/text.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace nimbrel::text {

// to_chars without a precision gives the shortest text that reads back as the same double, and
// ignores the locale.
std::string format_real(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string out(buffer, end);
    // Must come before the suffix step: "inf" and "nan" hold no '.' or 'e' and would turn into
    // "inf.0" and "nan.0".
    if (!std::isfinite(value)) return out;
    // Keeps a real recognisable as one: 3.0 comes out of to_chars as "3" and leaves as "3.0",
    // while "1e+20" stays as it is.
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

std::string format_whole(double value) {
    // Below 1e15 the cast fits a long long and the digits are exact. 3.0 gives "3", 2.5 falls
    // through to "2.5", and -0.0 gives "0".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return format_real(value);
}

namespace {

// The code point that starts at `i` and the number of bytes it takes. An invalid byte
// decodes as U+FFFD and takes one byte. Invalid includes overlong forms, surrogates and
// values above U+10FFFF: "\xC1\x81" must not pass a character check as "A".
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    // Reads s[i] unchecked, so callers must keep i below s.size().
    auto lead = static_cast<unsigned char>(s[i]);
    int extra = lead < 0x80           ? 0
                : (lead >> 5) == 0x6  ? 1
                : (lead >> 4) == 0xE  ? 2
                : (lead >> 3) == 0x1E ? 3
                                      : -1;
    // A sequence cut off by the end of the string is invalid. Later steps test valid first, so
    // extra = -1 never reaches a shift or an index.
    bool valid = extra >= 0 && i + extra < s.size();
    // The mask strips the lead byte's marker bits. For E4 B8 AD, extra is 2 and the mask 0x1F
    // leaves 4; the loop then makes 0x138 and finally 0x4E2D.
    char32_t cp = valid ? lead & (0x7F >> extra) : 0;
    for (int k = 1; valid && k <= extra; ++k) {
        auto next = static_cast<unsigned char>(s[i + k]);
        valid = (next & 0xC0) == 0x80;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Smallest value that needs 0, 1, 2 or 3 extra bytes; anything lower is an overlong form.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (valid) {
        valid = cp >= kSmallest[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    // Stepping one byte lets decoding resume at the next possible lead, so a truncated E4 B8
    // yields two U+FFFD, not one.
    if (!valid) return {0xFFFD, 1};
    return {cp, static_cast<std::size_t>(extra) + 1};
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so this is enough for the whole result.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, length] = next_code_point(s, i);
        out.push_back(cp);
        i += length;
    }
    return out;
}

// The size of cp alone picks the length, so cp should be a valid scalar value. 0x4E2D becomes E4
// B8 AD.
std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// A null drop keeps everything. An invalid byte is shown to drop as U+FFFD, so a predicate that
// matches U+FFFD removes it too.
std::string valid_utf8_without(std::string_view utf8, bool (*drop)(char32_t)) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto [cp, length] = next_code_point(utf8, i);
        if (drop == nullptr || !drop(cp)) {
            // The length tells the two cases apart: a U+FFFD really present in the text takes
            // three bytes and is copied, while a length of 1 means a bad byte to replace. A
            // replacement turns one byte into three, so the result can outgrow the input.
            if (cp == 0xFFFD && length == 1) {
                out += encode_utf8(cp);
            } else {
                out.append(utf8.substr(i, length));
            }
        }
        i += length;
    }
    return out;
}

std::string valid_utf8(std::string_view utf8) {
    return valid_utf8_without(utf8, nullptr);
}

std::string single_line(std::string_view utf8) {
    std::string text(utf8);
    for (char& c : text) {
        // Done before the control characters are dropped, or "a\tb" would become "ab" instead of
        // "a b". Working on bytes is fine because ASCII values never occur inside a multi-byte
        // sequence.
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    // trim returns a view into the temporary string, so it is copied out within the same
    // expression.
    return std::string(trim(valid_utf8_without(text, is_control)));
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Surrogates are illegal in XML as well but are not tested here; next_code_point never yields
// them.
bool is_xml_illegal(char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
}

// Both count as decode_utf8 does, one per invalid byte: counting lead bytes instead let a run
// of stray continuation bytes through any cut as "zero code points".
std::size_t code_point_length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) i += next_code_point(utf8, i).second;
    return count;
}

// Cuts only between code points and copies invalid bytes unchanged. A text shorter than count
// comes back whole.
std::string take_code_points(std::string_view utf8, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < count && i < utf8.size(); ++seen) {
        i += next_code_point(utf8, i).second;
    }
    return std::string(utf8.substr(0, i));
}

bool is_wide(char32_t cp) {
    // East Asian Wide (W) and Fullwidth (F) blocks, plus the emoji presentation range.
    struct Range {
        char32_t first, last;
    };
    // Must stay sorted and free of overlaps, because the search below stops at the first range
    // that starts above cp.
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
        {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
        {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
        {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
        {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
        {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
        {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
        {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& r : kWide) {
        if (cp < r.first) return false;
        if (cp <= r.last) return true;
    }
    return false;
}

namespace {
// Combining marks, zero-width spaces and joiners, variation selectors and the enclosing keycap.
bool is_zero_width(char32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x20E3;
}
}  // namespace

// Code points are measured one by one: "e" followed by U+0301 is 1 column, but emoji linked by a
// joiner count 2 each even if a terminal draws them as one.
std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (char32_t cp : decode_utf8(utf8)) {
        if (is_zero_width(cp)) continue;
        width += is_wide(cp) ? 2 : 1;
    }
    return width;
}

std::string pad_to_width(std::string_view utf8, std::size_t width) {
    std::string out(utf8);
    std::size_t w = display_width(utf8);
    // Text already at or past the width is returned uncut; the test also keeps the unsigned
    // subtraction from wrapping.
    if (w < width) out.append(width - w, ' ');
    return out;
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The result points into the caller's bytes and must not outlive them. Invalid bytes are not
// spaces, so they are kept.
std::string_view trim(std::string_view utf8) {
    // begin == size() means no visible character has been seen yet. For " a b ", begin settles at
    // 1 and end moves to 2, then 4, giving "a b".
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        auto [cp, length] = next_code_point(utf8, i);
        if (!is_space(cp)) {
            if (begin == utf8.size()) begin = i;
            end = i + length;
        }
        i += length;
    }
    if (begin == utf8.size()) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// strtod in the "C" locale, whatever LC_NUMERIC the process runs with.
locale_t c_numeric_locale() {
    // Created on first use, under the language's guard for concurrent initialisation, and kept for
    // the life of the process.
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

// Accepts "5.", ".5" and "1e3"; refuses "", ".", "1e", surrounding spaces, and the "inf", "nan"
// and hex forms strtod would take.
std::optional<double> parse_real(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // The syntax is checked above, so strtod reads exactly these characters.
    std::string copy(text);
    // strtod sets errno on a range error but never clears it, so an old ERANGE could be mistaken
    // for a new one.
    errno = 0;
    double value = strtod_l(copy.c_str(), nullptr, c_numeric_locale());
    // Only overflow is refused: "1e999" gives nullopt, while "1e-999" also sets ERANGE but is
    // accepted as 0.
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t first_digit = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // Also turns away empty text, which makes reading text[0] below valid.
    if (i == first_digit || i != text.size()) return std::nullopt;
    // from_chars takes a "-" but no "+".
    std::size_t start = text[0] == '+' ? 1 : 0;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    // Catches values outside 64 bits, such as "9223372036854775808".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rounds toward zero, so -1.9 gives -1. The range is checked first because casting a double that
// does not fit is undefined.
std::optional<std::int64_t> truncate_to_int64(double value) {
    double cut = std::trunc(value);
    // -2^63 and 2^63 are exact doubles; the comparisons are false for NaN.
    if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(cut);
}

// Only the leading digit run is grouped; a sign before it and whatever follows are copied:
// "-1234567.891" becomes "-1,234,567.891".
std::string group_thousands(std::string_view number) {
    std::size_t start = (!number.empty() && (number[0] == '-' || number[0] == '+')) ? 1 : 0;
    std::size_t end = start;
    while (end < number.size() && is_digit(number[end])) ++end;
    std::string out(number.substr(0, start));
    for (std::size_t i = start; i < end; ++i) {
        // end - i is the number of digits still to write, so a comma goes in when a multiple of
        // three remains. The i > start test stops "123" from becoming ",123".
        if (i > start && (end - i) % 3 == 0) out += ',';
        out += number[i];
    }
    out += number.substr(end);
    return out;
}

std::string quote(std::string_view utf8) {
    bool has_single = utf8.find('\'') != std::string_view::npos;
    bool has_double = utf8.find('"') != std::string_view::npos;
    // Double quotes are used only when they avoid escaping: it's becomes "it's", but text holding
    // both kinds gets single quotes and \'.
    char mark = has_single && !has_double ? '"' : '\'';
    std::string out(1, mark);
    for (char c : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test;
        // unsigned, they reach the last branch and UTF-8 text stays readable.
        auto byte = static_cast<unsigned char>(c);
        if (c == mark || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += mark;
    return out;
}

}  // namespace nimbrel::text
