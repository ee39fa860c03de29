/*
 * Judges operator input and stops at the first rule broken, so the order of the checks decides
 * which message is shown. The text checks look for an empty argument first and trim afterwards;
 * validate_number alone trims before deciding what is empty. Text made only of blanks therefore
 * gets past the empty check elsewhere and meets the length or format check instead. validate_ip
 * and canonical_ip share one splitter, ip_groups, which tolerates leading zeros: the first then
 * refuses them, the second strips them.
 */
#include "utils/validators.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel {

namespace {

ValidationResult pass() {
    return {true, {}};
}
ValidationResult fail(std::string message) {
    return {false, std::move(message)};
}

bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ideograph(char32_t c) {
    return c >= 0x4E00 && c <= 0x9FA5;
}

// Only the plain blank U+0020 counts as a space here. Invalid UTF-8 decodes to U+FFFD, which is in
// none of these ranges, so broken bytes are refused too.
bool is_name_char(char32_t c) {
    return is_ideograph(c) || is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-' ||
           c == ' ';
}

bool is_serial_char(char32_t c) {
    return is_ideograph(c) || is_ascii_letter(c) || is_ascii_digit(c) || c == '-';
}

// One group of an address: one to three digits whose value is at most 255.
bool is_ip_group(std::string_view group) {
    // The length limit also bounds the sum below at 999, so it cannot overflow.
    if (group.empty() || group.size() > 3) return false;
    int value = 0;
    for (char c : group) {
        if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// The four groups of an address, each one to three digits of value at most 255; nothing
// for any other text.
std::optional<std::vector<std::string_view>> ip_groups(std::string_view rest) {
    // The groups are views into the caller's text, which must outlive them.
    std::vector<std::string_view> groups;
    while (true) {
        std::size_t dot = rest.find('.');
        std::string_view group = rest.substr(0, dot);
        // An empty group is refused, so "1.2.3." and "1..2.3" fail here. Testing for four before
        // adding stops at a fifth group without reading the rest.
        if (!is_ip_group(group) || groups.size() == 4) return std::nullopt;
        groups.push_back(group);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (groups.size() != 4) return std::nullopt;
    return groups;
}

std::string bound_text(const NumberBound& bound) {
    if (const auto* whole = std::get_if<std::int64_t>(&bound)) return std::to_string(*whole);
    return text::format_real(std::get<double>(bound));
}

double bound_value(const NumberBound& bound) {
    if (const auto* whole = std::get_if<std::int64_t>(&bound)) return static_cast<double>(*whole);
    return std::get<double>(bound);
}

// How a choice is written in the message: texts quoted, numbers plainly, nothing as None.
std::string choice_text(const Scalar& choice) {
    if (const auto* s = std::get_if<std::string>(&choice)) return text::quote(*s);
    if (std::holds_alternative<std::monostate>(choice)) return "None";
    return scalar_text(choice);
}

bool same_value(const Scalar& a, const Scalar& b) {
    // Indexes 1 and 2 of a Scalar are the integer and the real. Other mixed pairs, such as the
    // text "3" and the number 3, reach the plain comparison and differ.
    bool a_number = a.index() == 1 || a.index() == 2;
    bool b_number = b.index() == 1 || b.index() == 2;
    if (a_number && b_number && a.index() != b.index()) {
        // An integer and a real are equal when the real is exactly that integer.
        auto whole = a.index() == 1 ? std::get<std::int64_t>(a) : std::get<std::int64_t>(b);
        auto real = a.index() == 2 ? std::get<double>(a) : std::get<double>(b);
        // The comparison is made on integers because a large integer may round as a double:
        // 9007199254740993 would then equal 9007199254740992.0. The trunc test keeps 2.5 from
        // matching 2; NaN fails it, and an infinity gives no integer to match.
        return real == std::trunc(real) && text::truncate_to_int64(real) == whole;
    }
    return a == b;
}

}  // namespace

ValidationResult Validators::validate_ip(std::string_view ip) {
    if (ip.empty()) return fail("IP地址不能为空");
    std::optional<std::vector<std::string_view>> groups = ip_groups(text::trim(ip));
    if (!groups) return fail("IP地址格式错误，应为 0.0.0.0 ~ 255.255.255.255");
    for (std::string_view group : *groups) {
        // A lone "0" is a valid group; "00" and "010" are not.
        if (group.size() > 1 && group.front() == '0') {
            return fail("IP地址各段不能以 0 开头（如 010 应写作 10）");
        }
    }
    return pass();
}

std::string Validators::canonical_ip(std::string_view ip) {
    std::optional<std::vector<std::string_view>> groups = ip_groups(ip);
    // No trimming happens here, so an address with blanks around it comes back unchanged.
    if (!groups) return std::string(ip);
    std::string out;
    for (std::string_view group : *groups) {
        if (!out.empty()) out += '.';
        // For "010" one zero goes, leaving "10". For "000" the search finds nothing and the
        // minimum is 2, so the last zero stays. ip_groups guarantees a non-empty group, without
        // which size() - 1 would wrap.
        group.remove_prefix(std::min(group.find_first_not_of('0'), group.size() - 1));
        out += group;
    }
    return out;
}

ValidationResult Validators::validate_date(std::string_view date_str,
                                           std::string_view format_type) {
    if (date_str.empty()) return fail("日期不能为空");
    std::string_view pattern = "%Y-%m-%d";
    if (format_type == "YYYY/MM/DD") {
        pattern = "%Y/%m/%d";
    } else if (format_type == "YYYY-MM-DD HH:MM:SS") {
        pattern = "%Y-%m-%d %H:%M:%S";
    }
    // Only the presence of a value matters; the fields read are dropped.
    auto parsed = local_time::parse_fields(text::trim(date_str), pattern);
    if (!parsed.value) {
        return fail(
            fmt::format("日期格式错误，应为 {}（错误详情：{}）", format_type, parsed.error));
    }
    return pass();
}

ValidationResult Validators::validate_device_name(std::string_view name) {
    if (name.empty()) return fail("设备名称不能为空");
    auto code_points = text::decode_utf8(text::trim(name));
    // Code points are counted, not bytes: "机房" takes six bytes but has length 2 and passes.
    if (code_points.size() < DEVICE_NAME_MIN_LENGTH) return fail("设备名称至少需要 2 个字符");
    if (code_points.size() > DEVICE_NAME_MAX_LENGTH) return fail("设备名称不能超过 50 个字符");
    for (char32_t c : code_points) {
        if (!is_name_char(c)) return fail("设备名称只能包含中英文、数字、下划线、连字符和空格");
    }
    return pass();
}

NumberValidation Validators::validate_number(const Scalar& value,
                                             std::optional<NumberBound> min_val,
                                             std::optional<NumberBound> max_val, bool allow_empty) {
    std::optional<double> number;
    // Kept apart from `number`, which holds nothing both for empty input and for unreadable text;
    // the two get different answers.
    bool empty = false;
    switch (value.index()) {
        case 0:
            empty = true;
            break;
        case 1:
            number = static_cast<double>(std::get<std::int64_t>(value));
            break;
        case 2:
            number = std::get<double>(value);
            break;
        default: {
            std::string_view trimmed = text::trim(std::get<std::string>(value));
            empty = trimmed.empty();
            if (!empty) number = text::parse_real(trimmed);
        }
    }
    if (empty && allow_empty) return {true, {}, std::nullopt};
    if (empty) return {false, "数值不能为空", std::nullopt};
    // A NaN given as a number must stop here, since both bound comparisons below would be false
    // for it and let it pass.
    if (!number || !std::isfinite(*number)) return {false, "请输入有效的数字", std::nullopt};
    // Bounds are compared as doubles but shown in their own type: an integer bound reads "100", a
    // real one "100.0".
    if (min_val && *number < bound_value(*min_val)) {
        return {false, "数值不能小于 " + bound_text(*min_val), std::nullopt};
    }
    if (max_val && *number > bound_value(*max_val)) {
        return {false, "数值不能大于 " + bound_text(*max_val), std::nullopt};
    }
    return {true, {}, number};
}

ValidationResult Validators::validate_serial_number(std::string_view serial) {
    if (serial.empty()) return pass();
    auto code_points = text::decode_utf8(text::trim(serial));
    // Blanks alone are not the empty case above: they trim to length 0 and fail here.
    if (code_points.size() < 3) return fail("序列号至少需要 3 个字符");
    if (code_points.size() > 50) return fail("序列号不能超过 50 个字符");
    for (char32_t c : code_points) {
        if (!is_serial_char(c)) return fail("序列号只能包含中英文、数字和连字符");
    }
    return pass();
}

ValidationResult Validators::validate_choice(const Scalar& value,
                                             const std::vector<Scalar>& choices,
                                             std::string_view field_name) {
    // With no choices nothing matches, and the message lists "[]".
    for (const Scalar& choice : choices) {
        if (same_value(value, choice)) return pass();
    }
    std::string listed;
    for (const Scalar& choice : choices) {
        if (!listed.empty()) listed += ", ";
        listed += choice_text(choice);
    }
    return fail(fmt::format("{}必须是以下值之一：[{}]", field_name, listed));
}

std::string Validators::sanitize_string(const Scalar& value, std::size_t max_length) {
    std::string form = scalar_text(value);
    // `form` is a named local because trim returns a view into it. The cut comes after the trim,
    // so the result can end in a blank: "ab cd" cut to 3 gives "ab ".
    return text::take_code_points(text::trim(form), max_length);
}

}  // namespace nimbrel
