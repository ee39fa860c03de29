/*
 * Converts a stored value to an integer, a real or text, and finds a row's value by column name.
 * The opt_* methods test which type the value holds and convert from it; the as_* methods call
 * them and put in the fallback where they give nothing. Text headed for a number passes through
 * the two helpers at the top. Row's operator[] relies on index_of and turns its -1 into an
 * exception.
 */
#include "database/row.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "utils/text.hpp"

namespace nimbrel {

namespace {

// Text as stored may carry blanks around the number (typed or imported by hand); inside,
// the strict parsers of utils/text decide, so "80abc", "0x10" and "1,5" are not numbers.
std::optional<std::int64_t> text_to_int(const std::string& s) {
    std::string_view number = text::trim(s);
    // Whole numbers are tried first because a double is exact only up to 2^53: "9007199254740993"
    // would lose its last digit as a real. Text such as "80.7" falls through to the real parser
    // and gives 80.
    if (auto whole = text::parse_integer(number)) return whole;
    if (auto real = text::parse_real(number)) return text::truncate_to_int64(*real);
    return std::nullopt;
}

std::optional<double> text_to_real(const std::string& s) {
    return text::parse_real(text::trim(s));
}

}  // namespace

std::int64_t Value::as_int(std::int64_t fallback) const {
    return opt_int().value_or(fallback);
}

double Value::as_real(double fallback) const {
    return opt_real().value_or(fallback);
}

std::string Value::as_text(std::string_view fallback) const {
    return opt_text().value_or(std::string(fallback));
}

std::optional<std::int64_t> Value::opt_int() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* d = std::get_if<double>(&v_)) return text::truncate_to_int64(*d);
    if (auto* s = std::get_if<std::string>(&v_)) return text_to_int(*s);
    return std::nullopt;
}

std::optional<double> Value::opt_real() const {
    // Integers beyond 2^53 may be rounded here.
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* s = std::get_if<std::string>(&v_)) return text_to_real(*s);
    return std::nullopt;
}

std::optional<std::string> Value::opt_text() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v_)) return text::format_real(*d);
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::nullopt;
}

std::string Value::repr() const {
    if (is_null()) return "None";
    if (is_text()) return "'" + std::get<std::string>(v_) + "'";
    // Only integers and reals get this far, so as_text never needs its fallback.
    return as_text();
}

std::string repr(const Params& params) {
    if (params.empty()) return "";
    std::string out = "[";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += params[i].repr();
    }
    return out + "]";
}

// Compares names exactly, case included; when two columns share a name, the first one wins.
int Row::index_of(std::string_view column) const {
    const auto& names = *names_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) return static_cast<int>(i);
    }
    return -1;
}

const Value& Row::operator[](std::string_view column) const {
    int i = index_of(column);
    if (i < 0) {
        std::string known;
        for (const std::string& name : *names_) known += (known.empty() ? "" : ", ") + name;
        throw std::logic_error(fmt::format("Row has no column '{}' (columns: {})", column, known));
    }
    // Relies on the row holding a value for each of its names.
    return values_[static_cast<std::size_t>(i)];
}

}  // namespace nimbrel
