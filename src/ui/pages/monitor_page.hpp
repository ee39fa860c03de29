// The monitor page: every registered device with its latest stored sample, values outside
// their DEFAULT_THRESHOLDS band marked, and the buttons that collect at once and start or stop
// the monitor engine.
//
// The main window refreshes the page after every collection cycle while it is shown; rows are
// then updated in place, so the selection and the scroll position stay. Tk thread only,
// except the collect-now run, which touches no widget and hands the refresh back by post.
//
// In a window that views the collector service's database the buttons act on the service:
// each writes a request (core/collection/requests.hpp) and a worker waits for the answer; the
// badge says the service's state from its heartbeat at every refresh.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/collection/requests.hpp"
#include "database/row.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/page.hpp"

namespace nimbrel::ui {

class MonitorPage : public Page {
  public:
    static const std::array<tk::Column, 12> TREE_COLUMNS;

    // Builds the page's widgets on a new frame under `parent`; loads nothing until refresh().
    explicit MonitorPage(const tk::Frame& parent);
    // Cancels and joins the collect-now run; a refresh it queued is then dropped. Destroys
    // the page's widgets.
    ~MonitorPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the table and the tip line with the type filter and "只看异常设备". A failure is
    // printed and shown in the tip line; rows already shown stay.
    void refresh() override;

    // A metric cell: "—" for no value or one that is no number; otherwise the value in fixed
    // notation (one decimal for the seven metric keys, none for any other key), after "⚠ "
    // when it lies outside the key's band (999 / -999 for an unknown key).
    static std::string _fmt_metric(const Value& value, std::string_view metric_key);
    // True when some metric above 0 lies outside its band. Missing values count as 0.
    static bool _is_anomalous(const Row& sample);

    // True while a collect-now run is under way (tests).
    bool collecting() const { return collect_task_.running(); }
    // True while a start or stop asked of the collector service waits for its answer (tests).
    bool requesting() const { return request_task_.running(); }
    // The collector service's latest answer to this page ("" before any; tests).
    const std::string& last_answer() const { return last_answer_; }

  private:
    // One table row: the device it shows, its cells and its tag.
    struct TableRow {
        std::int64_t device_id;
        std::vector<std::string> cells;
        std::string tag;  // "anomaly", "normal", or "stale" (an offline real device)
    };
    // One collection on a worker, then a refresh; refused (console line) while the previous
    // one still runs.
    void _on_collect_now();
    void _on_start_collect();
    void _on_stop_collect();
    // "📈 历史趋势" and a double click on a row: the selected device's trend window.
    void _on_show_trend();

    void _build_title_band();
    void _build_filter_band();
    void _build_tip_line();
    static TableRow _make_row(const Row& sample);
    void _show_rows(const std::vector<TableRow>& rows);
    void _set_badge(std::string_view text, std::string_view colour);
    // A viewer: writes the request and waits for the service's answer on `task`, then
    // refreshes. False when the previous one still waits.
    bool _ask_collector(BackgroundTask& task, collection::RequestKind kind);
    // A viewer: the badge from the service's heartbeat.
    void _show_collector_badge();

    // All fields belong to the Tk thread.
    tk::Frame frame_;
    tk::Label status_label_;
    tk::Combobox type_combo_;
    tk::BoolVar show_anomaly_only_var_{false};
    tk::Treeview tree_;
    std::map<std::int64_t, std::string> row_items_;  // device id → its row in the table
    tk::Label tip_label_;
    std::optional<std::string> last_refresh_time_;  // "%H:%M:%S"
    BackgroundTask collect_task_;
    BackgroundTask request_task_;  // a viewer's start or stop
    std::string last_answer_;
};

}  // namespace nimbrel::ui
