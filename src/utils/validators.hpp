// Checks of operator input. Each check answers ok and a Chinese message that can be shown to
// the operator unchanged (empty when ok). Lengths are counted in code points after trimming
// white space at both ends. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/scalar.hpp"

namespace nimbrel {

struct ValidationResult {
    bool ok;
    std::string message;  // empty when ok
};

struct NumberValidation {
    bool ok;
    std::string message;          // empty when ok
    std::optional<double> value;  // the number read; nothing on failure or an allowed empty
};

// A bound of validate_number, written in messages as given: 0, 0.5, 100.0.
using NumberBound = std::variant<std::int64_t, double>;

class Validators {
  public:
    Validators() = delete;

    // Four groups of one to three ASCII digits, each 0 to 255 and without leading zeros (the
    // network library reads "010" as octal 8), joined by ".". Empty: "IP地址不能为空"; a
    // leading zero: its own message; otherwise wrong: the format message.
    static ValidationResult validate_ip(std::string_view ip);

    // A stored address as the program reads it: four groups of one to three ASCII digits, each
    // 0 to 255 read in decimal, are written without leading zeros ("127.0.0.010" →
    // "127.0.0.10"; older versions accepted such addresses). Any other text comes back as it
    // is, for the reader's own checks.
    static std::string canonical_ip(std::string_view ip);

    // A real calendar date (and time) in the layout named by `format_type`: "YYYY-MM-DD",
    // "YYYY/MM/DD" or "YYYY-MM-DD HH:MM:SS"; any other name means "YYYY-MM-DD". The failure
    // message names `format_type` as given and the reader's own description of the fault.
    static ValidationResult validate_date(std::string_view date_str,
                                          std::string_view format_type = "YYYY-MM-DD");

    // 2 to 50 characters: ideographs U+4E00..U+9FA5, ASCII letters and digits, "_", "-", " ".
    static ValidationResult validate_device_name(std::string_view name);
    static constexpr std::size_t DEVICE_NAME_MIN_LENGTH = 2;
    static constexpr std::size_t DEVICE_NAME_MAX_LENGTH = 50;

    // A decimal number (sign, fraction, exponent) within the bounds, both ends included.
    // Nothing or a blank text is empty: ok with no value when `allow_empty`, else an error.
    // Numbers given as numbers are taken as they are (0 included); NaN and infinities fail.
    static NumberValidation validate_number(const Scalar& value,
                                            std::optional<NumberBound> min_val = std::nullopt,
                                            std::optional<NumberBound> max_val = std::nullopt,
                                            bool allow_empty = false);

    // Optional: empty passes. Otherwise 3 to 50 characters: ideographs U+4E00..U+9FA5, ASCII
    // letters and digits, "-".
    static ValidationResult validate_serial_number(std::string_view serial);

    // `value` must equal one of `choices` (integers and reals compare by value). The message
    // lists the choices as "['a', 'b']".
    static ValidationResult validate_choice(const Scalar& value, const std::vector<Scalar>& choices,
                                            std::string_view field_name = "选项");

    // The text form of `text`, trimmed and cut to `max_length` code points; nothing gives "".
    // Nothing inside the text is escaped or removed.
    static std::string sanitize_string(const Scalar& text, std::size_t max_length = 100);
};

}  // namespace nimbrel
