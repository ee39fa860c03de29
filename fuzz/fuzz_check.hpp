// A property that must hold for every input of a fuzz target: when it does not, the target
// says which and aborts, so libFuzzer keeps the input as a crash artifact.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "utils/scalar.hpp"

#define FUZZ_CHECK(...)                                                                   \
    do {                                                                                  \
        if (!(__VA_ARGS__)) {                                                               \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__,      \
                         #__VA_ARGS__);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace nimbrel::fuzz {

// Strict UTF-8 (RFC 3629): shortest form, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                     : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// Nothing, an integer, a real (any bit pattern) or a text of at most `max_length` bytes.
inline Scalar consume_scalar(FuzzedDataProvider& in, std::size_t max_length) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return {};
        case 1:
            return in.ConsumeIntegral<std::int64_t>();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        default:
            return in.ConsumeRandomLengthString(max_length);
    }
}

}  // namespace nimbrel::fuzz
