// The trend window ("📈 历史趋势"): one device's seven metrics over a range of time, stacked on
// one time axis (src/charts/trend_figure), with its faults on that axis.
//
// Non-modal, one per device: open() raises the window a device already has. The window owns
// itself: closing it (the window manager's button, or its toplevel destroyed with the main
// window) frees it and cancels its query. The query (core/history_queries: raw samples,
// minute or hour roll-ups, whichever gives about one point per pixel column) runs on a
// BackgroundTask; the window stays responsive and a request that arrives meanwhile runs once
// the current one is done (only the newest). Wheel and drag move the view at once from the
// data at hand and query the new range when the gesture pauses or ends, never per event.
// Tk thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "charts/trend_figure.hpp"
#include "tk/photo.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/windows/trend_model.hpp"

namespace nimbrel::ui {

class TrendWindow {
  public:
    // The range shown first.
    static constexpr std::int64_t DEFAULT_RANGE = 24 * 3600;
    static constexpr int WIDTH = 1100;
    static constexpr int HEIGHT = 860;
    // A resize is drawn once no further <Configure> came for this long; a wheel turn queries
    // once the wheel has rested this long.
    static constexpr int RESIZE_SETTLE_MS = 40;
    static constexpr int WHEEL_SETTLE_MS = 250;

    // The window of `device_id`: raised when open, else made (titled "📈 历史趋势 - {name}") and
    // its last day queried. Nothing, after an "错误" box ("设备不存在"), when the device does
    // not exist. `parent`: the window the boxes belong to.
    static TrendWindow* open(const tk::Widget& parent, std::int64_t device_id);
    // The open window of `device_id`, or nullptr.
    static TrendWindow* find(std::int64_t device_id);
    static std::size_t open_count();

    ~TrendWindow();
    TrendWindow(const TrendWindow&) = delete;
    TrendWindow& operator=(const TrendWindow&) = delete;

    // Shows the last `seconds` up to now and queries them.
    void set_range(std::int64_t seconds);
    // Shows [from, to] and queries it.
    void show_range(std::int64_t from, std::int64_t to);
    // The custom from–to entries ("YYYY-MM-DD HH:MM:SS"): "校验失败" naming the field when one
    // is not a real time, "提示" when the start is not before the end; otherwise shown.
    void _apply_custom_range();
    // Zooms in (factor < 1) or out around the time under pixel column `x`.
    void _zoom(double factor, double x);

    // "💾 导出图片": the image as shown, as PNG. "导出数据": what is shown as CSV. A folder
    // chosen as the file is refused ("导出失败"), and so is every failure, in Chinese.
    void _export_image();
    void _export_data();

    // What tests look at.
    const tk::Toplevel& window() const { return window_; }
    bool loading() const { return task_.running() || requery_; }
    bool loaded() const { return loaded_; }
    std::int64_t from() const { return from_; }
    std::int64_t to() const { return to_; }
    const trend_model::TrendData& data() const { return data_; }
    const charts::TrendFigure& figure() const { return figure_; }
    const charts::TrendLayout& layout() const { return layout_; }
    const charts::Image& image() const { return image_; }
    trend_model::Shown shown() const;
    const tk::Canvas& canvas() const { return canvas_; }
    std::string hover_shown() const;  // the crosshair's text; empty when hidden
    int query_count() const { return query_count_; }

  private:
    TrendWindow(std::int64_t device_id, const std::string& name);

    void _build();
    void _query();
    void _on_loaded(std::shared_ptr<const trend_model::TrendData> data);
    void _redraw();
    void _schedule_redraw();
    void _schedule_query(int ms);
    void _update_entries();
    void _update_status();
    void _on_motion(const tk::Event& event);
    void _hide_crosshair();
    // True, after an "导出失败" box, when `chosen` is a folder.
    bool _refuse_folder(const std::string& chosen);
    void _on_press(const tk::Event& event);
    void _on_drag(const tk::Event& event);
    void _on_release(const tk::Event& event);

    // All fields belong to the Tk thread.
    std::int64_t device_id_;
    std::string name_;
    tk::Toplevel window_;
    tk::Canvas canvas_;
    tk::Photo photo_;
    tk::Entry from_entry_;
    tk::Entry to_entry_;
    tk::Label status_label_;
    std::array<std::unique_ptr<tk::BoolVar>, 7> metric_vars_;
    int cross_line_ = 0, cross_box_ = 0, cross_text_ = 0;  // canvas items of the crosshair

    std::int64_t from_ = 0;
    std::int64_t to_ = 0;
    trend_model::TrendData data_;
    bool loaded_ = false;
    charts::TrendFigure figure_;
    charts::TrendLayout layout_;
    charts::Image image_;  // as shown; the PNG export writes it

    BackgroundTask task_;
    bool requery_ = false;  // a newer range waits for the query under way
    int query_count_ = 0;
    std::optional<tk::TimerId> redraw_timer_;
    std::optional<tk::TimerId> query_timer_;
    // A drag under way: where it began and the range then.
    std::optional<double> drag_x_;
    std::int64_t drag_from_ = 0, drag_to_ = 0;
    bool dragged_ = false;
};

}  // namespace nimbrel::ui
