#include "ui/pages/stats_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <random>

#include "config.hpp"
#include "core/queries/statistics_queries.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "ui/pages/stats_figure.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel::ui {

namespace queries = statistics_queries;

namespace {

// True when the file name ends in ".png" (any case).
bool has_png_extension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

}  // namespace

StatsPage::StatsPage(const tk::Frame& parent)
    : frame_(parent, {{"-background", THEME.bg_dark}}),
      figure_(stats_figure::empty_figure()),
      rng_(std::random_device{}()) {
    TitleBand band(frame_, "📈 数据统计与可视化");
    // Packed from the right edge: "💾 导出图片" stands left of "🔄 刷新数据".
    band.add_button("🔄 刷新数据", [this] { refresh(); });
    band.add_button("💾 导出图片", [this] { _export_image(); });

    // The hint is packed before the figure so that it keeps the bottom edge at any size.
    tk::Label(frame_,
              {{"-text", "💡 提示：以上图表嵌入在页面中绘制，点击右上角「🔄 刷新数据」即可更新图表"},
               {"-font", font(9)},
               {"-foreground", THEME.fg_gray},
               {"-background", THEME.bg_dark}})
        .pack({{"-side", "bottom"}, {"-pady", tk::pad(0, 10)}});

    // A canvas rather than a label: the image's size must not feed back into the size the
    // widget asks for, or every redraw would ask the packer for the last size again.
    canvas_ = tk::Canvas(frame_, {{"-width", FIGURE_WIDTH},
                                  {"-height", FIGURE_HEIGHT},
                                  {"-background", THEME.bg_dark},
                                  {"-highlightthickness", 0},
                                  {"-borderwidth", 0}});
    canvas_.create("image", {0, 0}, {{"-image", photo_.name()}, {"-anchor", "nw"}});
    canvas_.pack(
        {{"-side", "top"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});
    canvas_.bind("<Configure>", [this] { _on_configure(); });
}

StatsPage::~StatsPage() {
    if (pending_redraw_ && tk::Interp::exists_on_this_thread()) tk::after_cancel(*pending_redraw_);
    destroy_quietly(frame_);
}

// ---- Refresh -----------------------------------------------------------------------------

void StatsPage::refresh() {
    _draw_device_status_pie();
    _draw_fault_type_bar();
    _draw_health_trend_line();
    _draw_heal_success_pie();
    built_ = true;
    try {
        _redraw();
    } catch (const std::exception& e) {
        console::print("[统计页面] 刷新图表失败: {}", e.what());
        // No stack trace in C++: the failure's type stands in for it.
        console::print_failure_trace(e);
    }
}

void StatsPage::_draw_device_status_pie() {
    figure_.charts[0] = stats_figure::guarded(stats_figure::STATUS_PIE_TITLE, [] {
        return stats_figure::device_status_pie(queries::count_devices_by_status());
    });
}

void StatsPage::_draw_fault_type_bar() {
    figure_.charts[1] = stats_figure::guarded(stats_figure::FAULT_BARS_TITLE, [] {
        return stats_figure::fault_type_bars(queries::count_faults_by_type());
    });
}

void StatsPage::_draw_health_trend_line() {
    figure_.charts[2] = stats_figure::guarded(stats_figure::HEALTH_LINE_TITLE, [this] {
        // One read serves the seven points: they all ask the same average of the same table.
        std::optional<double> average = queries::average_health_score();
        return stats_figure::health_trend_line(stats_figure::last_seven_days(),
                                               stats_figure::health_values(average, rng_));
    });
}

void StatsPage::_draw_heal_success_pie() {
    figure_.charts[3] = stats_figure::guarded(stats_figure::HEAL_PIE_TITLE, [] {
        return stats_figure::heal_success_pie(queries::count_heals_by_result());
    });
}

// ---- Drawing -----------------------------------------------------------------------------

void StatsPage::_redraw() {
    int width = std::stoi(canvas_.winfo("width"));
    int height = std::stoi(canvas_.winfo("height"));
    // Not laid out yet: its first <Configure> draws.
    if (!built_ || width <= 1 || height <= 1) return;
    image_ = charts::render(figure_, width, height);
    photo_.put({image_.data(), image_.width(), image_.height(), image_.stride()});
    ++draw_count_;
}

void StatsPage::_on_configure() {
    if (pending_redraw_) tk::after_cancel(*pending_redraw_);
    pending_redraw_ = tk::after(RESIZE_SETTLE_MS, [this] {
        pending_redraw_.reset();
        // Shown again at the size it was drawn (a page switch maps it anew): nothing to do.
        if (image_.width() == std::stoi(canvas_.winfo("width")) &&
            image_.height() == std::stoi(canvas_.winfo("height"))) {
            return;
        }
        try {
            _redraw();
        } catch (const std::exception& e) {
            console::print("[统计页面] 刷新图表失败: {}", e.what());
            console::print_failure_trace(e);
        }
    });
}

// ---- Export ------------------------------------------------------------------------------

void StatsPage::_export_image() {
    FileRequest request;
    request.title = "导出统计图表";
    request.file_types = {{"PNG 图片", "*.png"}};
    request.default_extension = ".png";
    request.initial_file = fmt::format(
        "statistics_{}.png", local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
    std::optional<std::string> chosen = dialogs().save_file(request);
    if (!chosen) return;
    std::string path = *chosen;
    std::string renamed;
    if (!has_png_extension(path)) {
        // The image is PNG data whatever the name says: a name that promises another format
        // (".jpg") would be a lie, so ".png" is added and the box says so.
        path += ".png";
        renamed = "\n\n图片只能导出为 PNG 格式，已在文件名后加上 .png";
        // The file dialog asked about the name chosen, not about this one.
        if (std::filesystem::exists(path) &&
            !dialogs().ask_yes_no("确认覆盖", fmt::format("文件 {} 已存在，要覆盖它吗？", path))) {
            return;
        }
    }
    // Before the first draw (the canvas not laid out yet), the figure at its asked-for size.
    if (image_.empty()) {
        if (!built_) refresh();
        if (image_.empty()) image_ = charts::render(figure_, FIGURE_WIDTH, FIGURE_HEIGHT);
    }
    if (std::optional<std::error_code> error = image_.write_png(path)) {
        std::string reason = *error == std::errc::not_enough_memory
                                 ? "内存不足，无法生成图片"
                                 : common::describe_file_error(*error);
        dialogs().show_error("导出失败",
                             fmt::format("无法写入文件：\n{}\n\n原因：{}", path, reason));
        return;
    }
    dialogs().show_info("导出成功", "已导出统计图表到：\n" + path + renamed);
}

}  // namespace nimbrel::ui
