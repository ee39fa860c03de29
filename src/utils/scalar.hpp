// A loose value handed to the helpers and the exports: nothing, an integer, a real or a text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "utils/text.hpp"

namespace nimbrel {

// The same alternatives as a database Value's storage, so `value.storage()` passes straight in.
using Scalar = std::variant<std::monostate, std::int64_t, double, std::string>;

// The text form: "" for nothing, integers in plain decimal, reals by text::format_real
// (85.0, 1e+20), texts as they are.
inline std::string scalar_text(const Scalar& value) {
    switch (value.index()) {
        case 1:
            return std::to_string(std::get<std::int64_t>(value));
        case 2:
            return text::format_real(std::get<double>(value));
        case 3:
            return std::get<std::string>(value);
        default:
            return {};
    }
}

}  // namespace nimbrel
