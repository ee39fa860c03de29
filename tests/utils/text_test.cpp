#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace nimbrel::text {
namespace {

TEST(FormatReal, ShortestRoundTripWithOneDecimalAtLeast) {
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"},   {80.5, "80.5"}, {85.12, "85.12"}, {0.1, "0.1"},
        {-3.0, "-3.0"}, {0.0, "0.0"},   {1e20, "1e+20"},  {123456.789, "123456.789"},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(format_real(value), expected) << value;
    EXPECT_EQ(format_whole(75), "75");
    EXPECT_EQ(format_whole(75.5), "75.5");
}

TEST(TextMeasures, CodePointsAndDisplayWidth) {
    EXPECT_EQ(code_point_length("服务器-A1"), 6u);
    EXPECT_EQ(display_width("服务器-A1"), 9u);
    EXPECT_EQ(display_width("╔═•"), 3u);   // box drawing and bullets are narrow
    EXPECT_EQ(display_width("✅🚀"), 4u);    // emoji are wide
    EXPECT_EQ(take_code_points("设备资产管理", 4), "设备资产");
    EXPECT_EQ(take_code_points("ab", 5), "ab");
    EXPECT_EQ(pad_to_width("中a", 5), "中a  ");
    EXPECT_EQ(decode_utf8("a\xff"), (std::vector<char32_t>{U'a', 0xFFFD}));
    EXPECT_EQ(encode_utf8(U'℃'), "℃");
}

}  // namespace
}  // namespace nimbrel::text
