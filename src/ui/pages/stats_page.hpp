// The statistics page: one figure of four charts (devices by status, fault records by type,
// average health over seven days, heal outcomes) drawn with src/charts and shown in a Tk
// photo image on a canvas that fills the page.
//
// refresh() runs the four queries, builds the figure and draws it at the canvas's size. A
// resize draws the same figure again at the new size, without reading anything: a burst of
// <Configure> events during a drag ends in one redraw. Tk thread only.
#pragma once

#include <optional>

#include "charts/figure.hpp"
#include "tk/photo.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/page.hpp"
#include "utils/random.hpp"

namespace nimbrel::ui {

class StatsPage : public Page {
  public:
    // The size the figure's widget asks for (12 × 8 inches at 100 dots per inch).
    static constexpr int FIGURE_WIDTH = 1200;
    static constexpr int FIGURE_HEIGHT = 800;
    // A resize is drawn once no further <Configure> came for this long.
    static constexpr int RESIZE_SETTLE_MS = 40;

    // Builds the page's widgets on a new frame under `parent`; reads nothing until refresh().
    explicit StatsPage(const tk::Frame& parent);
    // Cancels a pending redraw and destroys the page's widgets and its image.
    ~StatsPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reads the four counts, builds the four charts (a failure in one shows "加载失败: …" in
    // that chart alone) and draws the figure at the canvas's size (once the canvas has one;
    // until then its first <Configure> draws it). A failure in drawing is printed as
    // "[统计页面] 刷新图表失败: {error}"; the image keeps what it showed.
    void refresh() override;

    // Saves the figure as shown as a PNG file through the save-file dialog. A chosen name that
    // does not end in ".png" gets ".png" added (asking first when that file exists), and the
    // success box says so. A failure names the path and the reason in the "导出失败" box.
    void _export_image();

    void _draw_device_status_pie();
    void _draw_fault_type_bar();
    void _draw_health_trend_line();
    void _draw_heal_success_pie();

    // Draws the figure as last built at the canvas's size and shows it: what a resize does,
    // without reading anything. Does nothing before the first refresh or while the canvas has
    // no size yet. Throws when cairo or Tk fail.
    void _redraw();

    // What tests look at: the figure as last built, the image shown, how often it was drawn.
    const charts::Figure& figure() const { return figure_; }
    const tk::Photo& photo() const { return photo_; }
    const tk::Canvas& canvas() const { return canvas_; }
    int draw_count() const { return draw_count_; }

  private:
    void _on_configure();

    // All fields belong to the Tk thread.
    tk::Frame frame_;
    tk::Canvas canvas_;
    tk::Photo photo_;
    charts::Figure figure_;
    charts::Image image_;  // as shown; the export writes it
    bool built_ = false;   // figure_ holds data (refresh ran)
    std::optional<tk::TimerId> pending_redraw_;
    int draw_count_ = 0;
    random::Generator rng_;
};

}  // namespace nimbrel::ui
