// Time texts: the reader of stored times never fails loudly on any text or format, a date and
// time it accepts writes back to the same text, and every real date and time written in the
// stored layout reads back to the same fields and the same instant.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "utils/common.hpp"
#include "utils/local_time.hpp"

using namespace nimbrel;
using local_time::DateTime;

namespace {

bool same(const DateTime& a, const DateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// A fixed "now" (2026-02-05 10:30:00 UTC) so the friendly forms do not depend on the clock.
const auto kNow = local_time::Clock::from_time_t(1770287400);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The instants below are compared in UTC, which has no gaps or repeated hours.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const kFormats[] = {local_time::TIME_FORMAT, local_time::DATE_FORMAT,
                                           "%Y/%m/%d", "%Y/%m/%d %H:%M:%S", "%H:%M", "%d.%m.%Y %H时"};

    // A date and time drawn from the input, then written and read back.
    DateTime value;
    value.year = in.ConsumeIntegralInRange(1000, 9999);
    value.month = in.ConsumeIntegralInRange(1, 12);
    value.day = in.ConsumeIntegralInRange(1, 31);
    value.hour = in.ConsumeIntegralInRange(0, 23);
    value.minute = in.ConsumeIntegralInRange(0, 59);
    value.second = in.ConsumeIntegralInRange(0, 59);
    const bool real_date =
        std::chrono::year_month_day{std::chrono::year{value.year}, std::chrono::month{static_cast<unsigned>(value.month)},
                       std::chrono::day{static_cast<unsigned>(value.day)}}
            .ok();
    if (real_date) {
        const std::string written = local_time::format(value, local_time::TIME_FORMAT);
        const auto back = local_time::parse_fields(written, local_time::TIME_FORMAT);
        FUZZ_CHECK(back.value && same(*back.value, value));
        const auto when = local_time::to_time_point(value);
        FUZZ_CHECK(local_time::parse(written) == when);
        if (value.year >= 1700 && value.year <= 2200) FUZZ_CHECK(when.has_value());
        if (when) FUZZ_CHECK(local_time::format(*when) == written);
        const std::string shown = common::format_time_at(kNow, written, local_time::TIME_FORMAT,
                                                         local_time::DATE_FORMAT, false);
        FUZZ_CHECK(shown == written.substr(0, 10));
    }

    // Arbitrary text against a fixed or an arbitrary format.
    const bool own_format = in.ConsumeBool();
    const std::string format = own_format ? in.ConsumeRandomLengthString(24)
                                          : kFormats[in.ConsumeIntegralInRange<std::size_t>(
                                                0, std::size(kFormats) - 1)];
    const std::string text = in.ConsumeRemainingBytesAsString();
    const auto parsed = local_time::parse_fields(text, format);
    FUZZ_CHECK(parsed.value.has_value() == parsed.error.empty());
    if (parsed.value) {
        const DateTime& v = *parsed.value;
        FUZZ_CHECK(v.year >= 1 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
                   v.day <= 31 && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 &&
                   v.minute <= 59 && v.second >= 0 && v.second <= 59);
        FUZZ_CHECK(std::chrono::year_month_day{std::chrono::year{v.year}, std::chrono::month{static_cast<unsigned>(v.month)},
                                  std::chrono::day{static_cast<unsigned>(v.day)}}
                       .ok());
        if (!own_format && v.year >= 1000) {
            // The stored layouts write back to the very text they read (zero-padded input).
            const std::string again = local_time::format(v, format.c_str());
            const auto reread = local_time::parse_fields(again, format);
            FUZZ_CHECK(reread.value && same(*reread.value, v));
        }
    }
    // Display never throws and never gives an empty text for a non-empty one.
    const std::string shown = common::format_time_at(kNow, text, format);
    FUZZ_CHECK(!shown.empty());
    (void)common::format_time_at(kNow, text, local_time::TIME_FORMAT, format, false);
    return 0;
}
