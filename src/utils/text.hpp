// Number formatting and UTF-8 text measures shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::text {

// The shortest decimal form that reads back as the same double, with at least one digit
// after the point: 5.0, 80.5, 85.12, 1e+20 stays as std::to_chars writes it.
std::string format_real(double value);

// A whole-valued bound written without decimals (75, not 75.0).
std::string format_whole(double value);

// The code points of a UTF-8 string. Invalid bytes decode as U+FFFD, one per byte.
std::vector<char32_t> decode_utf8(std::string_view utf8);
std::string encode_utf8(char32_t code_point);

// `utf8` with every invalid byte replaced by U+FFFD (as decode_utf8 reads it): what may be
// written where valid UTF-8 is required, whatever was stored.
std::string valid_utf8(std::string_view utf8);

// valid_utf8 without the code points `drop` is true for.
std::string valid_utf8_without(std::string_view utf8, bool (*drop)(char32_t));

// valid_utf8 on one line, for text from outside shown in a line of its own: tabs and line
// breaks become blanks, other controls go, blanks at both ends are trimmed.
std::string single_line(std::string_view utf8);

// True for the C0 controls, DEL and the C1 controls.
bool is_control(char32_t code_point);

// True for what XML 1.0 refuses in a document: C0 controls other than tab, LF and CR, and
// U+FFFE / U+FFFF.
bool is_xml_illegal(char32_t code_point);

// Number of code points.
std::size_t code_point_length(std::string_view utf8);

// The first `count` code points.
std::string take_code_points(std::string_view utf8, std::size_t count);

// True for East Asian wide and full-width code points (they take two terminal columns).
bool is_wide(char32_t code_point);

// Display width: wide code points count 2, combining marks 0, everything else 1.
std::size_t display_width(std::string_view utf8);

// `utf8` followed by spaces up to `width` columns (unchanged when already that wide).
std::string pad_to_width(std::string_view utf8, std::size_t width);

// `count` copies of `piece`.
std::string repeat(std::string_view piece, std::size_t count);

// True for Unicode white space: ASCII blanks and controls \t..\r, U+001C..U+001F, U+0085,
// no-break and typographic spaces, line and paragraph separators, the ideographic space.
bool is_space(char32_t code_point);

// `utf8` without its leading and trailing white space (code-point aware).
std::string_view trim(std::string_view utf8);

// Reads the whole of `text` as a decimal real: an optional sign, digits with an optional
// fraction, an optional exponent ("-1.5", ".5", "3.", "2e-3"). No blanks, no "inf" or "nan",
// no hexadecimal. Nothing when the text is not such a number or its value overflows a double
// (a value too small to represent reads as 0 or a subnormal).
std::optional<double> parse_real(std::string_view text);

// Reads the whole of `text` as a decimal integer: an optional sign, then digits ("-42",
// "+7", "007"). Same refusals as parse_real, and no fraction or exponent. Nothing when the
// text is not such a number or its value lies outside the 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text);

// `value` cut toward zero (-3.9 gives -3); nothing for NaN, the infinities and values
// outside the 64-bit range. Converting such a value with a plain cast is undefined.
std::optional<std::int64_t> truncate_to_int64(double value);

// A plain decimal number ("-1234567.50") with "," between groups of three digits of its
// integer part ("-1,234,567.50").
std::string group_thousands(std::string_view number);

// `utf8` as a one-line literal in single quotes (double quotes when it holds a single quote
// and no double quote); backslashes, the chosen quote and control characters are escaped.
// Used where a message shows the operator's text back: "'2026/02/05'".
std::string quote(std::string_view utf8);

}  // namespace nimbrel::text
