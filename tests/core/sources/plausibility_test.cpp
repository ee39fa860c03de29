// What a metric can be: values outside it (and NaN, infinities) are emptied with the reason,
// the ends of each range are kept.
#include "core/sources/plausibility.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nimbrel::sources {
namespace {

TEST(PlausibilityTest, ValuesOutsideWhatTheMetricCanBeAreEmptiedWithTheReason) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::size_t metric;  // METRIC_COLUMNS index
        double value;
        bool kept;
    };
    // Both ends belong to the range: 200 is kept and 200.01 is dropped. NaN needs its own row
    // because it compares false with either end, so a test for "below or above" alone would keep
    // it.
    const Case cases[] = {
        {0, -50, true},   {0, 200, true},   {0, 200.01, false}, {0, 1e41, false},  {0, -51, false},
        {1, 0, true},     {1, 100, true},   {1, -400, false},   {1, 100.5, false}, {2, 101, false},
        {3, 0, true},     {3, 0.02, true},  {3, -1, false},     {3, kInf, false},  {4, 0, true},
        {4, 230, true},   {4, -230, false}, {5, 22, true},      {5, kNan, false},  {6, 55, true},
        {6, -0.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(METRIC_COLUMNS[c.metric]) + " " + std::to_string(c.value));
        MetricValues values;
        values[c.metric] = c.value;
        // The neighbour wraps round, from 6 to (6 + 1) % 7 = 0. An empty value must add no clause,
        // or the reason of a kept value would not be empty.
        values[(c.metric + 1) % values.size()] = std::nullopt;  // nothing stays nothing
        std::string reason = drop_implausible(values);
        EXPECT_EQ(values[c.metric].has_value(), c.kept);
        EXPECT_EQ(reason.empty(), c.kept) << reason;
        if (!c.kept) {
            EXPECT_NE(reason.find("已存为空"), std::string::npos) << reason;
        }
    }
}

TEST(PlausibilityTest, EachDroppedValueHasItsClause) {
    // Seven values in column order, of which the first, third and sixth are impossible. Their
    // clauses follow the same order, joined by "；" with none at the end, and the other values stay
    // as they were.
    MetricValues values{-400.0, 55.0, 150.0, 3.0, std::nullopt, 1e41, 40.0};
    EXPECT_EQ(drop_implausible(values),
              "CPU温度的读数 -400℃ 不可能（应在 -50 ~ 200℃），已存为空；"
              "磁盘使用率的读数 150% 不可能（应在 0 ~ 100%），已存为空；"
              "机房温度的读数 1e+41℃ 不可能（应在 -50 ~ 200℃），已存为空");
    EXPECT_EQ(values, (MetricValues{std::nullopt, 55.0, std::nullopt, 3.0, std::nullopt,
                                    std::nullopt, 40.0}));
}

}  // namespace
}  // namespace nimbrel::sources
