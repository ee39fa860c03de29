#include "database/row.hpp"

#include <charconv>
#include <cstdlib>

#include "utils/text.hpp"

namespace nimbrel {

namespace {
const Value kNull{};

template <typename T>
std::optional<T> parse_number(const std::string& s) {
    T out{};
    const char* first = s.data();
    const char* last = s.data() + s.size();
    while (first < last && *first == ' ') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || ptr == first) return std::nullopt;
    return out;
}
}  // namespace

std::int64_t Value::as_int(std::int64_t fallback) const {
    return opt_int().value_or(fallback);
}

double Value::as_real(double fallback) const { return opt_real().value_or(fallback); }

std::string Value::as_text(std::string_view fallback) const {
    return opt_text().value_or(std::string(fallback));
}

std::optional<std::int64_t> Value::opt_int() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v_)) {
        if (auto i = parse_number<std::int64_t>(*s)) return i;
        if (auto d = parse_number<double>(*s)) return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> Value::opt_real() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* s = std::get_if<std::string>(&v_)) return parse_number<double>(*s);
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

int Row::index_of(std::string_view column) const {
    const auto& names = *names_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) return static_cast<int>(i);
    }
    return -1;
}

const Value& Row::operator[](std::string_view column) const {
    int i = index_of(column);
    return i < 0 ? kNull : values_[static_cast<std::size_t>(i)];
}

}  // namespace nimbrel
