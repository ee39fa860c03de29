// The monitor page: every registered device with its latest stored sample, values outside
// their DEFAULT_THRESHOLDS band marked, and the buttons that collect at once and start or stop
// the monitor engine.
//
// The main window refreshes the page after every collection cycle while it is shown; rows are
// then updated in place, so the selection and the scroll position stay. Tk thread only,
// except the collect-now workers, which touch no widget and hand the refresh back by post.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/row.hpp"
#include "tk/widgets.hpp"
#include "ui/page.hpp"

namespace nimbrel::ui {

class MonitorPage : public Page {
  public:
    static const std::array<tk::Column, 11> TREE_COLUMNS;

    // Every listed device ("在线", "告警", "离线", "维护中") with the seven metrics and the
    // timestamp of its latest sample (the greatest id; nulls when it has none), by device id.
    // ?1..?4 are the four statuses; ?5 is the device type, or null for every type. The
    // sub-query is one seek in idx_monitor_data_device per device, whose entries end in the
    // rowid; the sample is then read by its primary key.
    static constexpr std::string_view LATEST_SAMPLES_SQL = R"(
SELECT d.id, d.name, d.device_type, d.ip_address,
       m.cpu_temp, m.memory_usage, m.disk_usage, m.network_latency,
       m.power_voltage, m.room_temp, m.room_humidity, m.timestamp
FROM devices AS d
LEFT JOIN monitor_data AS m
       ON m.id = (SELECT MAX(id) FROM monitor_data WHERE device_id = d.id)
WHERE d.status IN (?1, ?2, ?3, ?4)
  AND (?5 IS NULL OR d.device_type = ?5)
ORDER BY d.id)";

    // Builds the page's widgets on a new frame under `parent`; loads nothing until refresh().
    explicit MonitorPage(const tk::Frame& parent);
    // Joins every collect-now worker; refreshes they queued are then dropped.
    ~MonitorPage() override;

    tk::Frame get_frame() override { return frame; }

    // Reloads the table and the tip line with the type filter and "只看异常设备". A failure is
    // printed and shown in the tip line; rows already shown stay.
    void refresh() override;

    // The rows of LATEST_SAMPLES_SQL for a type ("全部": every type). Empty on failure.
    static Rows _query_latest_samples(const std::string& device_type);
    // A metric cell: "—" for no value or one that is no number; otherwise the value in fixed
    // notation (one decimal for the seven metric keys, none for any other key), after "⚠ "
    // when it lies outside the key's band (999 / -999 for an unknown key).
    static std::string _fmt_metric(const Value& value, std::string_view metric_key);
    // True when some metric above 0 lies outside its band. Missing values count as 0.
    static bool _is_anomalous(const Row& sample);

    void _on_collect_now();
    void _on_start_collect();
    void _on_stop_collect();

    // Waits for every collect-now worker started so far (tests and benchmarks).
    void join_workers();

  private:
    // One table row: the device it shows, its cells and its tag.
    struct TableRow {
        std::int64_t device_id;
        std::vector<std::string> cells;
        std::string tag;  // "anomaly" or "normal"
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void _build_title_band();
    void _build_filter_band();
    void _build_list_band();
    void _build_tip_line();
    static TableRow _make_row(const Row& sample);
    void _show_rows(const std::vector<TableRow>& rows);
    void _set_badge(std::string_view text, std::string_view colour);
    void _reap_finished_workers();

    // All fields belong to the Tk thread.
    tk::Frame parent;
    tk::Frame frame;
    tk::Label status_label;
    tk::Combobox type_combo;
    tk::BoolVar show_anomaly_only_var{false};
    tk::Treeview tree;
    std::map<std::int64_t, std::string> row_items;  // device id → its row in the table
    tk::Label tip_label;
    std::optional<std::string> _last_refresh_time;  // "%H:%M:%S"

    std::vector<Worker> workers_;
    // Expires with the page: refreshes queued by workers find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace nimbrel::ui
