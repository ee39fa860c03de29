/*
 * Shows each device's latest sample in a table and turns the page's buttons into collection work.
 * A refresh queries the samples, makes each one into cells plus a colour tag, and merges the rows
 * into the table through a map from device id to table row, which the trend window lookup reads
 * too. Each collection button first asks whether another process collects: if so it leaves a
 * request and waits on a worker, otherwise it drives the engine in this process. Worker results
 * reach the widgets only in completion handlers, which end in another refresh unless the run
 * failed early or was cancelled.
 */
#include "ui/pages/monitor_page.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "config.hpp"
#include "core/collection/heartbeat.hpp"
#include "core/collection/requests.hpp"
#include "core/model/device_status.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "ui/windows/trend_window.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {

// The order is a contract with _make_row, which fills cells by position: name, type and address,
// then one cell for each DEFAULT_THRESHOLDS entry in that array's order, then time and source.
// Reordering or adding a threshold without changing this table puts values under the wrong
// headings.
const std::array<tk::Column, 12> MonitorPage::TREE_COLUMNS{{
    // 1,015 pixels in all: the table of the window's first size (1280 wide) holds 1,026.
    {"id", "设备", 160, "w"},  // 120 cut "{name} #{id}" of most names
    {"device_type", "类型", 70},
    {"ip_address", "IP地址", 120},
    {"cpu_temp", "CPU温度", 70},
    {"memory_usage", "内存", 65},
    {"disk_usage", "磁盘", 65},
    {"network_latency", "延迟", 65},
    {"power_voltage", "电压", 70},
    {"room_temp", "机房温度", 75},
    {"room_humidity", "湿度", 65},
    {"timestamp", "采集时间", 130},
    {"method", "来源", 60},
}};

MonitorPage::MonitorPage(const tk::Frame& parent)
    : frame_(parent, {{"-background", THEME.bg_dark}}) {
    _build_title_band();
    _build_filter_band();
    // The tip line is packed before the list so that it keeps the bottom edge.
    _build_tip_line();
    // The tree must exist before the first refresh(), which inserts into it and counts its
    // children. The three tag names configured on it are the strings _make_row returns, so a
    // rename has to be made in both places.
    tree_ = ScrolledTree(frame_, TREE_COLUMNS).tree();
    tree_.tag_configure("normal",
                        {{"-background", THEME.bg_medium}, {"-foreground", THEME.fg_white}});
    tree_.tag_configure("anomaly", {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_red}});
    tree_.bind("<Double-Button-1>", [this] { _on_show_trend(); });
    // A real device that stopped answering: its last sample, greyed, never as if fresh.
    tree_.tag_configure("stale", {{"-background", THEME.bg_medium}, {"-foreground", THEME.fg_gray}});
}

MonitorPage::~MonitorPage() {
    // Both workers are joined before the widgets go, because their completion handlers use this
    // page. A local collection takes no notice of the cancel request, so closing the page can wait
    // until that collection ends; a wait for the collector service does check it.
    collect_task_.cancel_and_join();
    request_task_.cancel_and_join();
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void MonitorPage::_build_title_band() {
    TitleBand band(frame_, "📡 实时监控");
    status_label_ = tk::Label(band.frame(), {{"-text", "  ● 采集中..."},
                                             {"-font", font(10, true)},
                                             {"-foreground", THEME.fg_green},
                                             {"-background", THEME.bg_dark}});
    status_label_.pack({{"-side", "left"}, {"-padx", tk::pad(15, 0)}});
    // Packed from the right edge: they read "停止", "启动", "立即采集" from left to right.
    band.add_button("🔄 立即采集", [this] { _on_collect_now(); });
    band.add_button("🟢 启动采集", [this] { _on_start_collect(); });
    band.add_button("🔴 停止采集", [this] { _on_stop_collect(); });
    band.add_button("📈 历史趋势", [this] { _on_show_trend(); });
}

void MonitorPage::_build_filter_band() {
    FilterBar bar(frame_, {.default_font = true, .caption_pady = 8});
    type_combo_ = bar.add_choice("设备类型:", with_all(DEVICE_TYPES), "全部", 10);

    tk::Checkbutton anomaly_only(bar.frame(), {{"-text", "只看异常设备"},
                                               {"-variable", show_anomaly_only_var_.name()},
                                               {"-foreground", THEME.fg_gray},
                                               {"-background", THEME.bg_medium},
                                               {"-selectcolor", THEME.bg_medium},
                                               {"-activebackground", THEME.bg_medium},
                                               {"-highlightthickness", 0}});
    // Toggling reloads at once, whereas a new device type counts only from the next refresh, by
    // "应用筛选" or after a collection.
    anomaly_only.on_toggle([this] { refresh(); });
    anomaly_only.pack({{"-side", "left"}, {"-padx", tk::pad(15, 0)}});

    bar.add_right_button("应用筛选", [this] { refresh(); });
}

void MonitorPage::_build_tip_line() {
    tip_label_ = tk::Label(frame_, {{"-text", "💡 提示：红色背景表示该指标超出正常阈值"},
                                    {"-font", font(9)},
                                    {"-foreground", THEME.fg_gray},
                                    {"-background", THEME.bg_dark}});
    tip_label_.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 15}, {"-pady", 10}});
}

// ---- Refresh -----------------------------------------------------------------------------

void MonitorPage::refresh() {
    try {
        // The choice is passed on as it reads, "全部" included, so the query has to understand that
        // word as no filter.
        std::optional<Rows> samples = monitor_queries::query_latest_samples(type_combo_.get());
        // The rows already shown stay: the database manager has reported the failure.
        if (!samples) throw std::runtime_error("查询最新监控数据失败");
        bool anomalies_only = show_anomaly_only_var_.get();
        std::vector<TableRow> rows;
        std::vector<std::string> stale;  // "{name} {last answer}" of offline real devices
        for (const Row& sample : *samples) {
            // Filtering comes before the stale check, so with "只看异常设备" on, an offline device whose
            // last values were within their bands is neither listed nor counted in the tip line.
            if (anomalies_only && !_is_anomalous(sample)) continue;
            rows.push_back(_make_row(sample));
            if (rows.back().tag == "stale") {
                std::string last = sample["timestamp"].as_text();
                stale.push_back(fmt::format("{} {}", sample["name"].as_text(),
                                            last.empty() ? "从未应答" : "最后应答 " + last));
            }
        }
        // The table is updated before the tip is composed, since the device count in the tip is
        // read back from the tree.
        _show_rows(rows);
        last_refresh_time_ = local_time::format(local_time::Clock::now(), "%H:%M:%S");
        std::string tip = fmt::format("💡 最后刷新: {}  |  显示 {} 台设备", *last_refresh_time_,
                                      tree_.children().size());
        if (!stale.empty()) {
            tip += fmt::format("  |  ⚠ 离线设备显示的是最后一次应答的数据（灰色）: {}",
                               stale.front());
            // Only the first offline device is named and the total includes it: with three of them
            // the tip ends in the first one's name and last answer, then "等 3 台".
            if (stale.size() > 1) tip += fmt::format(" 等 {} 台", stale.size());
        }
        tip_label_.set_text(tip);
        // A window that collects itself has its badge set by the start and stop handlers instead,
        // so a refresh leaves it alone there.
        if (collection_served_elsewhere()) _show_collector_badge();
    } catch (const std::exception& e) {
        console::print("[监控页面] 刷新数据失败: {}", e.what());
        tip_label_.set_text(fmt::format("❌ 刷新失败: {}", e.what()));
    }
}

bool MonitorPage::_is_anomalous(const Row& sample) {
    for (const Threshold& band : DEFAULT_THRESHOLDS) {
        double value = common::safe_float(sample[band.key].storage(), 0.0);
        // The test for values above 0 keeps a device without a sample from being flagged, as its
        // metrics all read as 0. _fmt_metric has no such test, so a stored 0 under the band's
        // minimum gets its "⚠" without colouring the row. A value equal to either limit is inside
        // the band.
        if (value > 0 && (value > band.max || value < band.min)) return true;
    }
    return false;
}

std::string MonitorPage::_fmt_metric(const Value& value, std::string_view metric_key) {
    // NaN as the fallback keeps a missing value apart from a real 0, which must be shown as a
    // number.
    double number = common::safe_float(value.storage(), std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(number)) return "—";  // no value, or not a number
    const Threshold* band = find_threshold(metric_key);
    double max = band != nullptr ? band->max : 999;
    double min = band != nullptr ? band->min : -999;
    int decimals = band != nullptr ? 1 : 0;
    // The unrounded number is compared, so with a maximum of 80 a value of 80.04 is marked
    // although it prints as "⚠ 80.0".
    std::string_view mark = number > max || number < min ? "⚠ " : "";
    return fmt::format("{}{:.{}f}", mark, number, decimals);
}

MonitorPage::TableRow MonitorPage::_make_row(const Row& sample) {
    std::int64_t id = sample["id"].as_int();
    std::string ip = sample["ip_address"].as_text();
    // Sixteen characters keep "YYYY-MM-DD HH:MM" and drop the seconds. The tip line of refresh()
    // uses the full text.
    std::string timestamp = text::take_code_points(sample["timestamp"].as_text(), 16);
    std::vector<std::string> cells{
        fmt::format("{} #{}", sample["name"].as_text(), id),
        sample["device_type"].as_text(),
        ip.empty() ? "—" : ip,
    };
    for (const Threshold& band : DEFAULT_THRESHOLDS) {
        cells.push_back(_fmt_metric(sample[band.key], band.key));
    }
    cells.push_back(timestamp.empty() ? "—" : timestamp);
    std::string method = sample["method"].as_text();
    cells.push_back(method.empty() ? "模拟" : method);
    // An empty source is displayed as "模拟" and counts as simulated here as well, so only a device
    // with a real source and offline status can be stale.
    bool stale = !method.empty() && method != "模拟" &&
                 sample["status"].as_text() == device_status::OFFLINE;
    // Stale wins over anomaly: old values outside their bands keep the "⚠" in their cells, but the
    // row is grey rather than red.
    return {id, std::move(cells), stale ? "stale" : _is_anomalous(sample) ? "anomaly" : "normal"};
}

// Rows are keyed by device id and changed in place (rather than deleted and inserted again)
// so that the selection and the scroll position survive the refresh after every collection.
// Both the table and `rows` are in device id order, so once the rows of devices no longer
// listed are gone, a new device's row goes in at its index in `rows`.
void MonitorPage::_show_rows(const std::vector<TableRow>& rows) {
    std::set<std::int64_t> listed;
    for (const TableRow& row : rows) listed.insert(row.device_id);
    std::vector<std::string> gone;
    for (auto it = row_items_.begin(); it != row_items_.end();) {
        // Rows absent from the new result leave the map here and the tree in one call afterwards.
        // Both must happen, or a later refresh would update a table row that no longer exists.
        if (listed.contains(it->first)) {
            ++it;
        } else {
            gone.push_back(it->second);
            it = row_items_.erase(it);
        }
    }
    tree_.delete_items(gone);

    // With devices 1, 3, 5 in the table and 1, 2, 5 in `rows`, row 3 is already gone, 1 is
    // updated, 2 goes in at index 1 and 5, now at index 2, is updated. Inserting before the
    // deletion would count row 3 and could misplace new rows.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const TableRow& row = rows[index];
        auto found = row_items_.find(row.device_id);
        if (found != row_items_.end()) {
            tree_.set_item(found->second, row.cells, {row.tag});
        } else {
            row_items_[row.device_id] =
                tree_.insert_at(static_cast<int>(index), row.cells, {row.tag});
        }
    }
}

// ---- Collection --------------------------------------------------------------------------

void MonitorPage::_on_collect_now() {
    try {
        if (collection_served_elsewhere()) {
            // Uses collect_task_ rather than request_task_, so a collection still waiting for its
            // answer does not block a start or stop request.
            if (!_ask_collector(collect_task_, collection::RequestKind::collect_now)) {
                console::print_line("[监控页面] 上一次立即采集尚未完成");
            }
            return;
        }
        // Fetched on the Tk thread and captured as a plain pointer, so that the worker's function
        // needs nothing of the page.
        MonitorEngine* engine = &get_monitor_engine();
        bool started = collect_task_.start(
            [engine](const BackgroundTask::Run&) { engine->_do_collect(); },
            [this](const BackgroundTask::Outcome& outcome) {
                // A failed collection leaves the table as it was and is reported on the console
                // only.
                if (outcome.error) {
                    console::print("[监控页面] 立即采集失败: {}", *outcome.error);
                    return;
                }
                refresh();
            });
        if (!started) console::print_line("[监控页面] 上一次立即采集尚未完成");
    } catch (const std::exception& e) {
        console::print("[监控页面] 触发采集异常: {}", e.what());
    }
}

void MonitorPage::_on_start_collect() {
    try {
        if (collection_served_elsewhere()) {
            // Start and stop share request_task_, so while one waits the other is refused, and the
            // badge goes on naming the request that is really pending.
            if (_ask_collector(request_task_, collection::RequestKind::start)) {
                _set_badge("  ● 正在请求采集服务启动采集...", THEME.fg_yellow);
            }
            return;
        }
        get_monitor_engine().start();
        // Reached only when start() did not throw; after a failure the badge keeps its earlier
        // text.
        _set_badge("  ● 采集中", THEME.fg_green);
    } catch (const std::exception& e) {
        dialogs().show_error("错误", fmt::format("启动失败: {}", e.what()));
    }
}

void MonitorPage::_on_stop_collect() {
    try {
        if (collection_served_elsewhere()) {
            if (_ask_collector(request_task_, collection::RequestKind::stop)) {
                _set_badge("  ● 正在请求采集服务停止采集...", THEME.fg_yellow);
            }
            return;
        }
        get_monitor_engine().stop();
        _set_badge("  ● 已停止", THEME.fg_yellow);
    } catch (const std::exception& e) {
        dialogs().show_error("错误", fmt::format("停止失败: {}", e.what()));
    }
}

// The work runs in two halves: the first lambda writes the request and waits on the worker, the
// second reports on the page. The deadline is twice the collection interval plus ten seconds, so
// an interval of 5 gives 1000 * (2 * 5 + 10) = 20,000 ms.
bool MonitorPage::_ask_collector(BackgroundTask& task, collection::RequestKind kind) {
    // The service answers at its next look (a quarter second) after what it is doing; a
    // collection waits at most an interval for its devices.
    const auto deadline = std::chrono::milliseconds(
        static_cast<std::int64_t>(1000 * (2 * collection_interval() + 10)));
    const std::string db_path = get_db().db_path();
    // Shared by both lambdas, which outlive this call. The worker fills it in and the completion
    // handler reads it once the worker is done.
    auto answer = std::make_shared<std::string>();
    return task.start(
        [kind, deadline, db_path, answer](const BackgroundTask::Run& run) {
            DatabaseManager& db = get_db();
            std::optional<std::int64_t> id = collection::write_request(
                db, kind, collection::epoch_now(), collection::this_process());
            // The exception becomes outcome.error, which the completion handler prints and stores
            // as the last answer.
            if (!id) throw std::runtime_error("无法写入采集服务请求");
            std::optional<collection::Request> answered = collection::wait_for_answer(
                db, db_path, *id, deadline, [&run] { return run.cancelled(); });
            if (!answered) {
                // No answer means either the deadline passed or the run was cancelled; only the
                // first is worth a message, as the handler ignores cancelled runs.
                if (!run.cancelled()) *answer = "采集服务未应答";
                return;
            }
            *answer = (answered->state == collection::RequestState::refused ? "已拒绝: " : "") +
                      answered->answer;
        },
        [this, answer](const BackgroundTask::Outcome& outcome) {
            // The destructor cancels this task, so a cancelled run must not touch the page.
            if (outcome.cancelled) return;
            if (outcome.error) {
                console::print("[监控页面] 采集服务请求失败: {}", *outcome.error);
                last_answer_ = *outcome.error;
            } else {
                console::print("[监控页面] 采集服务: {}", *answer);
                last_answer_ = *answer;
            }
            // Done after an error or a timeout too, so the page is reread whatever became of the
            // request.
            refresh();
        });
}

void MonitorPage::_show_collector_badge() {
    if (request_task_.running()) return;  // the badge says what is asked until it is answered
    std::optional<collection::Heartbeat> heartbeat = collection::read_heartbeat(get_db());
    const std::int64_t now = collection::epoch_now();
    // Checked ahead of the pause flag: a service that paused and then died must read as not
    // responding, not as stopped on request.
    if (!heartbeat || heartbeat->stopped_at || collection::heartbeat_stale(*heartbeat, now)) {
        _set_badge("  ● 采集服务无响应", THEME.fg_red);
    } else if (heartbeat->paused) {
        _set_badge("  ● 已停止", THEME.fg_yellow);
    } else {
        _set_badge("  ● 采集中", THEME.fg_green);
    }
}

void MonitorPage::_set_badge(std::string_view text, std::string_view colour) {
    status_label_.configure({{"-text", text}, {"-foreground", colour}});
}

// ---- Trend -------------------------------------------------------------------------------

void MonitorPage::_on_show_trend() {
    std::vector<std::string> selected = tree_.selection();
    // The map leads from device to row, so finding the device of the selected row means searching
    // its values. Only the first selected row counts; with no selection the loop finds nothing and
    // the warning follows.
    for (const auto& [device_id, item] : row_items_) {
        if (!selected.empty() && item == selected.front()) {
            TrendWindow::open(frame_, device_id);
            return;
        }
    }
    dialogs().show_warning("提示", "请先选择一台设备");
}

}  // namespace nimbrel::ui
