// Values bound to statements and rows read back from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel {

// One SQLite value: null, integer, real or text.
class Value {
  public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(int v) : v_(std::int64_t{v}) {}
    Value(long v) : v_(std::int64_t{v}) {}
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    template <typename T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }

    // Conversions in SQLite's spirit: numbers read from text, text from numbers. A text
    // reads as a number when, less surrounding white space, all of it is one decimal number
    // (text::parse_integer / text::parse_real): " 80 " is 80; "80abc", "0x10", "1,5",
    // "inf", "nan" and "" are no number. A real becomes an integer cut toward zero; NaN,
    // the infinities and reals outside the 64-bit range give none. Null, and text or a
    // real that gives no number, give the fallback.
    std::int64_t as_int(std::int64_t fallback = 0) const;
    double as_real(double fallback = 0.0) const;
    std::string as_text(std::string_view fallback = "") const;

    // Nothing for null and for what gives no number (as above), the converted value otherwise.
    std::optional<std::int64_t> opt_int() const;
    std::optional<double> opt_real() const;
    std::optional<std::string> opt_text() const;

    // A readable rendering for console lines: 42, 3.5, 'text', None.
    std::string repr() const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& other) const = default;

  private:
    Storage v_;
};

using Params = std::vector<Value>;

// Renders a parameter list as "[1, 'a', None]"; empty text for no parameters.
std::string repr(const Params& params);

// One result row: values in column order, read by column name (or alias).
class Row {
  public:
    using Names = std::shared_ptr<const std::vector<std::string>>;

    Row() : names_(std::make_shared<const std::vector<std::string>>()) {}
    Row(Names names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    // The value of `column` (the get_* readers likewise). Throws std::logic_error when the
    // row has no such column: a misspelt name is a fault of the program, never a null. Ask
    // has() first for a column a row may lack.
    const Value& operator[](std::string_view column) const;
    bool has(std::string_view column) const { return index_of(column) >= 0; }

    std::int64_t get_int(std::string_view column, std::int64_t fallback = 0) const {
        return (*this)[column].as_int(fallback);
    }
    double get_real(std::string_view column, double fallback = 0.0) const {
        return (*this)[column].as_real(fallback);
    }
    std::string get_text(std::string_view column, std::string_view fallback = "") const {
        return (*this)[column].as_text(fallback);
    }

    const std::vector<std::string>& columns() const { return *names_; }
    const std::vector<Value>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }

  private:
    int index_of(std::string_view column) const;

    Names names_;  // shared by every row of one result
    std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace nimbrel
