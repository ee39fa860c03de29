// Reading values and rows: one strict number syntax for text, checked real → integer
// conversion, and loud failure on a column name the row lacks.
#include "database/row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nimbrel {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Text as stored: surrounding blanks allowed, otherwise text::parse_integer / parse_real.
TEST(Value, TextReadsAsANumberOnlyWhenAllOfItIsOne) {
    struct Case {
        const char* text;
        // Empty where the text must give no integer; as_real below works the same way for a real.
        std::optional<std::int64_t> as_int;
        std::optional<double> as_real;
    };
    // A fraction is cut towards zero: "12.9" gives 12 and "-12.9" gives -12. One past the largest
    // integer still reads as a real but gives no integer, and "1e400" is too large even for a
    // double, so it gives neither.
    const Case cases[] = {
        {"80", 80, 80.0},
        {" 80", 80, 80.0},
        {"\t80 \n", 80, 80.0},
        {"80abc", {}, {}},
        {"0x10", {}, {}},
        {"1e3", 1000, 1000.0},
        {"12.9", 12, 12.9},
        {"-12.9", -12, -12.9},
        {"-0", 0, -0.0},
        {"1,5", {}, {}},
        {"inf", {}, {}},
        {"nan", {}, {}},
        {"", {}, {}},
        {"   ", {}, {}},
        {"9223372036854775807", kMax, 9223372036854775807.0},  // exact, not through a double
        {"9223372036854775808", {}, 9223372036854775808.0},
        {"99999999999999999999", {}, 1e20},
        {"1e400", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        Value v(c.text);
        EXPECT_EQ(v.opt_int(), c.as_int);
        EXPECT_EQ(v.opt_real(), c.as_real);
        // The fallback must appear exactly where opt_int() is empty.
        EXPECT_EQ(v.as_int(-1), c.as_int.value_or(-1));
    }
}

// A double holds 2^63 exactly but not kMax, which is 2^63 - 1 and rounds up to it, so comparing
// with <= against kMax as a double would let 2^63 through. -2^63 is exact and in range. Casting an
// out-of-range double to an integer is undefined in C++, so the check has to come before the cast.
TEST(Value, RealsOutsideTheIntegerRangeGiveNoInteger) {
    const std::pair<double, std::optional<std::int64_t>> cases[] = {
        {3.99, 3},
        {-3.99, -3},
        {-0.0, 0},
        {-9223372036854775808.0, kMin},
        {9223372036854775808.0, {}},  // 2^63: one past the largest
        {1e19, {}},
        {-9.3e18, {}},
        {kInf, {}},
        {-kInf, {}},
        {kNaN, {}},
    };
    for (auto [real, expected] : cases) {
        EXPECT_EQ(Value(real).opt_int(), expected) << real;
        // 7 is none of the expected integers, so when it comes back it is the fallback.
        EXPECT_EQ(Value(real).as_int(7), expected.value_or(7)) << real;
    }
    EXPECT_TRUE(std::isnan(*Value(kNaN).opt_real()));
    EXPECT_EQ(Value().opt_int(), std::nullopt);
    // Must not pass through a double, which would round it to 2^63.
    EXPECT_EQ(Value(kMax).opt_int(), kMax);
}

// A wrong name throws instead of reading as null, since null is a legal value: note holds one, and
// a mistyped column must not look the same. has() asks without throwing.
TEST(Row, UnknownColumnNameIsAFault) {
    Row row(std::make_shared<const std::vector<std::string>>(
                std::vector<std::string>{"id", "name", "note"}),
            {Value(1), Value("srv"), Value()});
    EXPECT_EQ(row.get_text("name"), "srv");
    EXPECT_TRUE(row["note"].is_null());
    EXPECT_TRUE(row.has("note"));
    EXPECT_FALSE(row.has("naem"));
    try {
        row.get_text("naem");
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Row has no column 'naem' (columns: id, name, note)");
    }
    EXPECT_THROW(row["NAME"], std::logic_error);  // names are matched exactly
    // A default-made row has no columns, so looking up a name must throw there too.
    EXPECT_THROW(Row()["id"], std::logic_error);
}

}  // namespace
}  // namespace nimbrel
