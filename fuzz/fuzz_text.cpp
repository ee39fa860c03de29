// UTF-8 measures on arbitrary bytes, valid or broken: code points, width, padding, trimming,
// truncation and quoting agree with one another and never read past the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "utils/common.hpp"
#include "utils/text.hpp"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::size_t width = in.ConsumeIntegralInRange<std::size_t>(0, 128);
    const std::string ellipsis = in.ConsumeRandomLengthString(8);
    const std::string s = in.ConsumeRemainingBytesAsString();

    const auto code_points = text::decode_utf8(s);
    const std::size_t length = text::code_point_length(s);
    FUZZ_CHECK(length == code_points.size());

    // Decoding only ever yields Unicode scalar values, and valid text re-encodes to itself.
    std::string again;
    std::size_t expected_width = 0;
    for (char32_t cp : code_points) {
        FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        again += text::encode_utf8(cp);
        expected_width += text::display_width(text::encode_utf8(cp));
    }
    FUZZ_CHECK(fuzz::is_valid_utf8(again));
    if (fuzz::is_valid_utf8(s)) FUZZ_CHECK(again == s);

    // Width is the sum of the widths of the code points.
    const std::size_t w = text::display_width(s);
    FUZZ_CHECK(w == expected_width);
    FUZZ_CHECK(w <= 2 * length);
    const std::string padded = text::pad_to_width(s, width);
    FUZZ_CHECK(padded.compare(0, s.size(), s) == 0);
    FUZZ_CHECK(text::display_width(padded) == std::max(w, width));

    // A prefix of whole code points, that many of them.
    const std::string head = text::take_code_points(s, count);
    FUZZ_CHECK(s.compare(0, head.size(), head) == 0);
    FUZZ_CHECK(text::code_point_length(head) == std::min(count, length));
    FUZZ_CHECK(text::decode_utf8(head) ==
               std::vector<char32_t>(code_points.begin(),
                                     code_points.begin() + static_cast<long>(std::min(count, length))));

    // Trimming keeps a middle part, removes only blanks, and is idempotent.
    const std::string_view trimmed = text::trim(s);
    FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
    FUZZ_CHECK(text::trim(trimmed) == trimmed);
    if (!trimmed.empty()) {
        const auto inner = text::decode_utf8(trimmed);
        FUZZ_CHECK(!text::is_space(inner.front()) && !text::is_space(inner.back()));
    }

    // Truncation never gives more code points than asked (when the mark fits) and keeps a
    // prefix of the text.
    const std::string cut = common::truncate_string(s, count, ellipsis);
    const std::size_t mark = text::code_point_length(ellipsis);
    if (length <= count) {
        FUZZ_CHECK(cut == s);
    } else {
        FUZZ_CHECK(cut.size() >= ellipsis.size() &&
                   cut.compare(cut.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0);
        const std::string kept = cut.substr(0, cut.size() - ellipsis.size());
        FUZZ_CHECK(s.compare(0, kept.size(), kept) == 0);
        if (mark <= count) FUZZ_CHECK(text::code_point_length(cut) <= count);
    }

    // A quoted text is one line of printable characters.
    const std::string quoted = text::quote(s);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == quoted.back());
    for (char c : quoted) {
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }

    // Thousands grouping only inserts commas.
    auto without_commas = [](std::string_view t) {
        std::string out;
        for (char c : t) {
            if (c != ',') out += c;
        }
        return out;
    };
    FUZZ_CHECK(without_commas(text::group_thousands(s)) == without_commas(s));
    return 0;
}
