// The operator-input checks on arbitrary text: never a crash, and what they accept really has
// the promised shape (checked here by an independent reading of the rule).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

using namespace nimbrel;

namespace {

// An address as four dot-separated groups of 1..3 ASCII digits, each at most 255 and without
// a leading zero (the network library would read "010" as octal).
bool looks_like_ip(std::string_view s) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
        if (i == start || value > 255 || (i - start > 1 && s[start] == '0')) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != '.') return false;
        ++i;
    }
    return groups == 4;
}


std::optional<NumberBound> consume_bound(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            return std::nullopt;
        case 1:
            return NumberBound{in.ConsumeIntegral<std::int64_t>()};
        default:
            return NumberBound{in.ConsumeFloatingPoint<double>()};
    }
}

double bound_value(const NumberBound& b) {
    if (auto* i = std::get_if<std::int64_t>(&b)) return static_cast<double>(*i);
    return std::get<double>(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto bound_low = consume_bound(in);
    const auto bound_high = consume_bound(in);
    const bool allow_empty = in.ConsumeBool();
    const std::size_t max_length = in.ConsumeIntegralInRange<std::size_t>(0, 120);
    const int date_layout = in.ConsumeIntegralInRange(0, 3);
    std::vector<Scalar> choices;
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) choices.push_back(fuzz::consume_scalar(in, 24));
    const Scalar scalar = fuzz::consume_scalar(in, 24);
    const std::string s = in.ConsumeRemainingBytesAsString();
    const std::string_view trimmed = text::trim(s);

    // IP: accepted exactly when the trimmed text is four groups.
    const auto ip = Validators::validate_ip(s);
    FUZZ_CHECK(ip.ok == (!s.empty() && looks_like_ip(trimmed)));
    FUZZ_CHECK(ip.ok == ip.message.empty());

    // Date: accepted only when the layout reads it as a real calendar date.
    static const char* const kLayouts[] = {"YYYY-MM-DD", "YYYY/MM/DD", "YYYY-MM-DD HH:MM:SS", "其他"};
    static const char* const kFormats[] = {"%Y-%m-%d", "%Y/%m/%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"};
    const auto date = Validators::validate_date(s, kLayouts[date_layout]);
    FUZZ_CHECK(date.ok == date.message.empty());
    if (date.ok) {
        auto parsed = local_time::parse_fields(trimmed, kFormats[date_layout]);
        if (!parsed.value) parsed = local_time::parse_fields(s, kFormats[date_layout]);
        FUZZ_CHECK(parsed.value.has_value());
        FUZZ_CHECK(parsed.value->month >= 1 && parsed.value->month <= 12);
    }

    // Name and serial: only the allowed characters, valid UTF-8, within the lengths.
    const auto name = Validators::validate_device_name(s);
    FUZZ_CHECK(name.ok == name.message.empty());
    if (name.ok) {
        FUZZ_CHECK(fuzz::is_valid_utf8(s));
        const auto cps = text::decode_utf8(trimmed);
        FUZZ_CHECK(cps.size() >= 2 && cps.size() <= 50);
        for (char32_t c : cps) {
            FUZZ_CHECK((c >= 0x4E00 && c <= 0x9FA5) || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                       c == ' ');
        }
    }
    const auto serial = Validators::validate_serial_number(s);
    FUZZ_CHECK(serial.ok == serial.message.empty());
    if (serial.ok && !s.empty()) {
        FUZZ_CHECK(fuzz::is_valid_utf8(s));
        const auto cps = text::decode_utf8(trimmed);
        FUZZ_CHECK(cps.size() >= 3 && cps.size() <= 50);
        for (char32_t c : cps) {
            FUZZ_CHECK((c >= 0x4E00 && c <= 0x9FA5) || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
        }
    }

    // Number: a value only when ok, finite, within the bounds, and the text's own number.
    for (const Scalar& value : {Scalar{s}, scalar}) {
        const auto number = Validators::validate_number(value, bound_low, bound_high, allow_empty);
        FUZZ_CHECK(number.ok == number.message.empty());
        if (!number.ok) FUZZ_CHECK(!number.value);
        if (number.value) {
            FUZZ_CHECK(std::isfinite(*number.value));
            if (bound_low) FUZZ_CHECK(!(*number.value < bound_value(*bound_low)));
            if (bound_high) FUZZ_CHECK(!(*number.value > bound_value(*bound_high)));
            if (auto* t = std::get_if<std::string>(&value)) {
                FUZZ_CHECK(text::parse_real(text::trim(*t)) == number.value);
            }
        }
    }

    // Choice: a value among the choices always passes; the message lists every choice.
    const auto choice = Validators::validate_choice(scalar, choices, "字段");
    FUZZ_CHECK(choice.ok == choice.message.empty());
    std::vector<Scalar> with_it = choices;
    with_it.push_back(scalar);
    const bool nan = std::holds_alternative<double>(scalar) && std::isnan(std::get<double>(scalar));
    if (!nan) FUZZ_CHECK(Validators::validate_choice(scalar, with_it).ok);

    // Cleaner: a trimmed prefix of the text form, at most max_length code points.
    for (const Scalar& value : {Scalar{s}, scalar}) {
        const std::string form = scalar_text(value);
        const std::string clean = Validators::sanitize_string(value, max_length);
        const std::string_view form_trimmed = text::trim(form);
        FUZZ_CHECK(form_trimmed.substr(0, clean.size()) == clean);
        FUZZ_CHECK(text::code_point_length(clean) <= max_length);
        FUZZ_CHECK(text::decode_utf8(clean).size() <= max_length);
        if (text::decode_utf8(form_trimmed).size() <= max_length) FUZZ_CHECK(clean == form_trimmed);
    }
    return 0;
}
