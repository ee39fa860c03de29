// Reading a number from a Row cell: no undefined behaviour for any integer, real or text, and
// the same answer as the strict parsers of utils/text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "database/row.hpp"
#include "fuzz_check.hpp"
#include "utils/text.hpp"

using namespace nimbrel;

namespace {

// Two empty results match, as do two NaNs whatever their payload. Other values must match bit for
// bit, so 0.0 and -0.0 count as different, which == would miss.
bool same_real(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::memcmp(&*a, &*b, sizeof(double)) == 0 || (std::isnan(*a) && std::isnan(*b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange(0, 3);
    const std::int64_t whole = in.ConsumeIntegral<std::int64_t>();
    double real = 0.0;
    // With fewer than eight bytes left, ConsumeBytes would return a shorter vector and the memcpy
    // would read past it, so real stays 0.0.
    if (in.remaining_bytes() >= sizeof real) {
        auto bytes = in.ConsumeBytes<std::uint8_t>(sizeof real);
        std::memcpy(&real, bytes.data(), sizeof real);  // every bit pattern: NaNs, infinities
    }
    const std::string s = in.ConsumeRemainingBytesAsString();

    Value value;
    switch (kind) {
        case 0:
            break;
        case 1:
            value = Value(static_cast<long long>(whole));
            break;
        case 2:
            value = Value(real);
            break;
        default:
            value = Value(s);
    }
    auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"});
    const Row row(names, {value});
    const Value& cell = row["x"];
    const auto i = cell.opt_int();
    const auto r = cell.opt_real();

    switch (kind) {
        case 0:
            FUZZ_CHECK(!i && !r);
            break;
        case 1:
            FUZZ_CHECK(i == whole);
            FUZZ_CHECK(same_real(r, static_cast<double>(whole)));
            break;
        case 2:
            FUZZ_CHECK(same_real(r, real));
            FUZZ_CHECK(i == text::truncate_to_int64(real));
            // Truncation may drop only a fraction: 2.75 gives 2, a difference of 0.75. From 2^53
            // up, doubles have no fractional part, and the second test lets them pass.
            if (i) FUZZ_CHECK(std::fabs(real - static_cast<double>(*i)) < 1.0 ||
                              std::fabs(real) >= 9007199254740992.0);
            break;
        default: {
            const std::string_view t = text::trim(s);
            const auto pi = text::parse_integer(t);
            const auto pr = text::parse_real(t);
            FUZZ_CHECK(same_real(r, pr));
            // An integer text must not go through double: if "9007199254740993" parses as an
            // integer, the cell must return it exactly, although its real form rounds to
            // 9007199254740992.
            if (pi) {
                FUZZ_CHECK(i == pi);
                FUZZ_CHECK(pr.has_value() && *pr == static_cast<double>(*pi));
            } else {
                // Other numeric text is truncated from its real, so a parsed 2.75 gives 2; when
                // neither parser accepts the text, the cell must have no integer either.
                FUZZ_CHECK(i == (pr ? text::truncate_to_int64(*pr) : std::nullopt));
            }
            // The strict parsers agree with the C library on what they accept.
            if (pr) {
                FUZZ_CHECK(std::isfinite(*pr));
                // A string_view has no terminator, which strtod needs. The end check then demands
                // that the whole text was consumed, so an embedded NUL would fail it.
                const std::string copy(t);
                char* end = nullptr;
                const double c = std::strtod(copy.c_str(), &end);
                FUZZ_CHECK(end == copy.c_str() + copy.size() && c == *pr);
            }
            if (pi) {
                const std::string copy(t);
                char* end = nullptr;
                // strtoll sets errno on overflow but never clears it, so an old value would fail
                // the check below.
                errno = 0;
                const long long c = std::strtoll(copy.c_str(), &end, 10);
                FUZZ_CHECK(errno == 0 && end == copy.c_str() + copy.size() && c == *pi);
            }
        }
    }
    FUZZ_CHECK(cell.as_int(-7) == i.value_or(-7));
    FUZZ_CHECK(same_real(cell.as_real(-7.5), r.value_or(-7.5)));
    return 0;
}
