/*
 * Builds the start-up banner as a list of strings and leaves the printing to the caller. Content
 * rows are padded to the inner width, so that the right border lines up; feature rows are set in
 * columns first.
 */
#include "app/banner.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "utils/text.hpp"

namespace nimbrel::app {

std::vector<std::string> banner_lines() {
    // The two side borders take one column each: 76 - 2 = 74 are left.
    const std::size_t inner = BANNER_WIDTH - 2;
    auto framed = [&](std::string_view content) {
        return "║" + text::pad_to_width(content, inner) + "║";
    };
    // The second and third features of both rows start in the same columns.
    auto feature_row = [](std::string_view a, std::string_view b, std::string_view c) {
        // After four spaces of indent the second feature starts 4 + 22 = 26 columns in and the
        // third at 48.
        constexpr std::size_t kColumn = 22;
        return "    " + text::pad_to_width(fmt::format("• {}", a), kColumn) +
               text::pad_to_width(fmt::format("• {}", b), kColumn) + fmt::format("• {}", c);
    };

    std::vector<std::string> lines;
    lines.push_back("╔" + text::repeat("═", inner) + "╗");
    lines.push_back(framed(""));
    lines.push_back(framed(fmt::format("          {}", APP_NAME)));
    lines.push_back(framed(fmt::format("          {}", APP_NAME)));
    lines.push_back(framed(""));
    lines.push_back(framed(""));
    lines.push_back(framed(fmt::format("  版本: {}   作者: {}", APP_VERSION, APP_AUTHOR)));
    lines.push_back(framed(""));
    lines.push_back(framed("  功能:"));
    lines.push_back(framed(feature_row("设备资产管理", "实时监控告警", "AI 智能故障诊断")));
    lines.push_back(framed(feature_row("自动化自愈", "数据可视化", "日志管理")));
    lines.push_back(framed(""));
    lines.push_back("╚" + text::repeat("═", inner) + "╝");
    return lines;
}

}  // namespace nimbrel::app
