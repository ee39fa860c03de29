/*
 * Shows the latest sample of each listed device in a table and lets the user start, stop or
 * trigger collection. refresh() drives the display: it queries with the chosen type, drops normal
 * rows if asked, turns samples into cells and merges them into the table by device id. The widgets
 * belong to the Tk thread, whereas an immediate collection runs on a worker thread that posts its
 * refresh back. A lifetime token lets such a posted refresh notice that the page is gone, and the
 * destructor joins the workers.
 */
#include "ui/monitor_page.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "config.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "ui/dialogs.hpp"
#include "ui/theme.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// "全部" comes first and stands for no type filter; _query_latest_samples compares against the same
// literal, so the two must change together.
std::vector<std::string> type_choices() {
    std::vector<std::string> choices{"全部"};
    for (auto type : DEVICE_TYPES) choices.emplace_back(type);
    return choices;
}

}  // namespace

// Cells are matched to columns by position, not by id. _make_row supplies name, type and address,
// then one cell per entry of DEFAULT_THRESHOLDS, then the time: 3 + 7 + 1 = 11. Those thresholds
// must therefore keep the order of the columns from cpu_temp to room_humidity.
const std::array<tk::Column, 11> MonitorPage::TREE_COLUMNS{{
    {"id", "设备", 170, "w"},  // 120 cut "{name} #{id}" of most names
    {"device_type", "类型", 80},
    {"ip_address", "IP地址", 120},
    {"cpu_temp", "CPU温度", 80},
    {"memory_usage", "内存", 70},
    {"disk_usage", "磁盘", 70},
    {"network_latency", "延迟", 70},
    {"power_voltage", "电压", 80},
    {"room_temp", "机房温度", 80},
    {"room_humidity", "湿度", 70},
    {"timestamp", "采集时间", 130},
}};

// Builds widgets only; the table stays empty until refresh() is called.
MonitorPage::MonitorPage(const tk::Frame& parent)
    : parent(parent), frame(parent, {{"-background", THEME.bg_dark}}) {
    _build_title_band();
    _build_filter_band();
    // The tip line is packed before the list so that it keeps the bottom edge.
    _build_tip_line();
    _build_list_band();
}

MonitorPage::~MonitorPage() {
    // Refreshes that workers have already posted may run after the page is destroyed; with the
    // token gone they do nothing.
    alive_.reset();
    // Blocks until a collection under way has ended. Destroying a std::thread that is still
    // joinable would terminate the program.
    join_workers();
}

// ---- Layout ------------------------------------------------------------------------------

void MonitorPage::_build_title_band() {
    tk::Frame band(frame, {{"-background", THEME.bg_dark}});
    band.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", tk::pad(15, 10)}});
    tk::Label(band, {{"-text", "📡 实时监控"},
                     {"-font", font(16, true)},
                     {"-foreground", THEME.fg_white},
                     {"-background", THEME.bg_dark}})
        .pack({{"-side", "left"}});
    status_label = tk::Label(band, {{"-text", "  ● 采集中..."},
                                    {"-font", font(10, true)},
                                    {"-foreground", THEME.fg_green},
                                    {"-background", THEME.bg_dark}});
    status_label.pack({{"-side", "left"}, {"-padx", tk::pad(15, 0)}});

    // Packed from the right edge: they read "停止", "启动", "立即采集" from left to right.
    auto action = [&band](std::string_view text, std::function<void()> fn) {
        // band is captured by reference, which holds because action is called only while this
        // method runs.
        tk::Button button(band, {{"-text", text}});
        button.on_click(std::move(fn));
        button.pack({{"-side", "right"}, {"-padx", tk::pad(5, 0)}});
    };
    action("🔄 立即采集", [this] { _on_collect_now(); });
    action("🟢 启动采集", [this] { _on_start_collect(); });
    action("🔴 停止采集", [this] { _on_stop_collect(); });
}

void MonitorPage::_build_filter_band() {
    tk::Frame band(frame, {{"-background", THEME.bg_medium}});
    band.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", 5}});
    tk::Label(
        band,
        {{"-text", "设备类型:"}, {"-foreground", THEME.fg_gray}, {"-background", THEME.bg_medium}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(15, 5)}, {"-pady", 8}});
    // Choosing a type has no handler here; it takes effect at the next refresh, whether from the
    // apply button, the checkbox or a finished collection.
    type_combo = tk::Combobox(band, {{"-state", "readonly"}, {"-width", 10}});
    type_combo.set_values(type_choices());
    type_combo.set("全部");
    type_combo.pack({{"-side", "left"}});

    // Bound by name to show_anomaly_only_var, which refresh() reads; Tk updates the variable
    // before it runs the toggle command, so the refresh sees the new state.
    tk::Checkbutton anomaly_only(band, {{"-text", "只看异常设备"},
                                        {"-variable", show_anomaly_only_var.name()},
                                        {"-foreground", THEME.fg_gray},
                                        {"-background", THEME.bg_medium},
                                        {"-selectcolor", THEME.bg_medium},
                                        {"-activebackground", THEME.bg_medium},
                                        {"-highlightthickness", 0}});
    anomaly_only.on_toggle([this] { refresh(); });
    anomaly_only.pack({{"-side", "left"}, {"-padx", tk::pad(15, 0)}});

    tk::Button apply(band, {{"-text", "应用筛选"}});
    apply.on_click([this] { refresh(); });
    apply.pack({{"-side", "right"}, {"-padx", 15}});
}

void MonitorPage::_build_list_band() {
    tk::Frame band(frame, {{"-background", THEME.bg_dark}});
    band.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 5}});

    // "headings" hides Treeview's built-in tree column, leaving the eleven of TREE_COLUMNS;
    // "browse" limits the selection to one row.
    tree = tk::Treeview(band, {{"-show", "headings"}, {"-selectmode", "browse"}});
    tree.set_columns({TREE_COLUMNS.begin(), TREE_COLUMNS.end()});
    // The tag names must match those _make_row assigns; a row with an unknown tag would simply
    // show uncoloured.
    tree.tag_configure("normal",
                       {{"-background", THEME.bg_medium}, {"-foreground", THEME.fg_white}});
    tree.tag_configure("anomaly", {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_red}});
    tk::Scrollbar vertical(band, {{"-orient", "vertical"}});
    vertical.attach(tree);
    tk::Scrollbar horizontal(band, {{"-orient", "horizontal"}});
    horizontal.attach(tree);

    tree.grid({{"-row", 0}, {"-column", 0}, {"-sticky", "nsew"}});
    vertical.grid({{"-row", 0}, {"-column", 1}, {"-sticky", "ns"}});
    horizontal.grid({{"-row", 1}, {"-column", 0}, {"-sticky", "ew"}});
    // Only the table's cell has weight, so it takes the extra space while the scrollbars keep
    // their thickness.
    band.grid_rowconfigure(0, {{"-weight", 1}});
    band.grid_columnconfigure(0, {{"-weight", 1}});
}

void MonitorPage::_build_tip_line() {
    // This hint lasts until the first refresh, which replaces it with the time and row count or
    // with an error.
    tip_label = tk::Label(frame, {{"-text", "💡 提示：红色背景表示该指标超出正常阈值"},
                                  {"-font", font(9)},
                                  {"-foreground", THEME.fg_gray},
                                  {"-background", THEME.bg_dark}});
    tip_label.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-padx", 15}, {"-pady", 10}});
}

// ---- Refresh -----------------------------------------------------------------------------

void MonitorPage::refresh() {
    try {
        bool anomalies_only = show_anomaly_only_var.get();
        std::vector<TableRow> rows;
        // Rows are collected completely before the table is touched, so a failing query or
        // conversion leaves the previous rows in place and only the tip line reports it.
        for (const Row& sample : _query_latest_samples(type_combo.get())) {
            if (anomalies_only && !_is_anomalous(sample)) continue;
            rows.push_back(_make_row(sample));
        }
        _show_rows(rows);
        _last_refresh_time = local_time::format(local_time::Clock::now(), "%H:%M:%S");
        tip_label.set_text(fmt::format("💡 最后刷新: {}  |  显示 {} 台设备", *_last_refresh_time,
                                       tree.children().size()));
    } catch (const std::exception& e) {
        console::print("[监控页面] 刷新数据失败: {}", e.what());
        tip_label.set_text(fmt::format("❌ 刷新失败: {}", e.what()));
    }
}

Rows MonitorPage::_query_latest_samples(const std::string& device_type) {
    // The order of the parameters must match the placeholders of LATEST_SAMPLES_SQL: the device
    // statuses first, the type last. For "全部" a default-constructed Value takes the place of the
    // type.
    Params params(DEVICE_STATUS_LIST.begin(), DEVICE_STATUS_LIST.end());
    params.push_back(device_type == "全部" ? Value() : Value(device_type));
    return get_db().query(LATEST_SAMPLES_SQL, params);
}

// One metric outside its band is enough to mark the device. The limits themselves count as normal:
// with a band of 18 to 27, say, 27 passes while 27.1 and 17.9 do not.
bool MonitorPage::_is_anomalous(const Row& sample) {
    for (const Threshold& band : DEFAULT_THRESHOLDS) {
        // A missing or non-numeric reading becomes 0, and values of 0 or below are skipped, so a
        // device without data is not taken for an anomaly.
        double value = common::safe_float(sample[band.key].storage(), 0.0);
        if (value > 0 && (value > band.max || value < band.min)) return true;
    }
    return false;
}

std::string MonitorPage::_fmt_metric(const Value& value, std::string_view metric_key) {
    // NaN as the default keeps a missing reading apart from a real 0: the first shows "—", the
    // second a number.
    double number = common::safe_float(value.storage(), std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(number)) return "—";  // no value, or not a number
    const Threshold* band = find_threshold(metric_key);
    // A metric without a threshold falls back to -999 to 999 and is shown without decimals.
    double max = band != nullptr ? band->max : 999;
    double min = band != nullptr ? band->min : -999;
    int decimals = band != nullptr ? 1 : 0;
    // Judged on the unrounded number: with a maximum of 35, a reading of 35.04 shows as "⚠ 35.0".
    std::string_view mark = number > max || number < min ? "⚠ " : "";
    return fmt::format("{}{:.{}f}", mark, number, decimals);
}

MonitorPage::TableRow MonitorPage::_make_row(const Row& sample) {
    std::int64_t id = sample["id"].as_int();
    std::string ip = sample["ip_address"].as_text();
    // Sixteen characters cut a text such as "2024-03-05 14:07:09" to "2024-03-05 14:07", dropping
    // the seconds.
    std::string timestamp = text::take_code_points(sample["timestamp"].as_text(), 16);
    std::vector<std::string> cells{
        fmt::format("{} #{}", sample["name"].as_text(), id),
        sample["device_type"].as_text(),
        ip.empty() ? "—" : ip,
    };
    // Appends the metric cells in threshold order, which is also the column order the table relies
    // on.
    for (const Threshold& band : DEFAULT_THRESHOLDS) {
        cells.push_back(_fmt_metric(sample[band.key], band.key));
    }
    cells.push_back(timestamp.empty() ? "—" : timestamp);
    // The tag colours the whole row, while the ⚠ from _fmt_metric points to the single metric.
    return {id, std::move(cells), _is_anomalous(sample) ? "anomaly" : "normal"};
}

// Rows are keyed by device id and changed in place (rather than deleted and inserted again)
// so that the selection and the scroll position survive the refresh after every collection.
// Both the table and `rows` are in device id order, so once the rows of devices no longer
// listed are gone, a new device's row goes in at its index in `rows`.
void MonitorPage::_show_rows(const std::vector<TableRow>& rows) {
    // Example: the table holds devices 1, 2, 4 and `rows` holds 1, 3, 4. Device 2 is deleted, 1 is
    // updated, 3 goes in at index 1, and 4 is updated, now at index 2.
    std::set<std::int64_t> listed;
    for (const TableRow& row : rows) listed.insert(row.device_id);
    std::vector<std::string> gone;
    for (auto it = row_items.begin(); it != row_items.end();) {
        if (listed.contains(it->first)) {
            ++it;
        } else {
            gone.push_back(it->second);
            // Erasing invalidates the iterator, so the loop continues from the one erase returns.
            // The map entry goes together with the table item, otherwise a returning device would
            // be updated through a deleted item.
            it = row_items.erase(it);
        }
    }
    // Must precede the inserts: leftover rows would shift the positions that the indexes of `rows`
    // refer to.
    tree.delete_items(gone);

    for (std::size_t index = 0; index < rows.size(); ++index) {
        const TableRow& row = rows[index];
        auto found = row_items.find(row.device_id);
        if (found != row_items.end()) {
            tree.set_item(found->second, row.cells, {row.tag});
        } else {
            // Remembering the item id lets the next refresh update this row instead of inserting
            // the device twice.
            row_items[row.device_id] =
                tree.insert_at(static_cast<int>(index), row.cells, {row.tag});
        }
    }
}

// ---- Collection --------------------------------------------------------------------------

void MonitorPage::_on_collect_now() {
    try {
        // Fetched before the thread exists, so that a failure here lands in the outer catch and no
        // worker is started.
        MonitorEngine* engine = &get_monitor_engine();
        // Clears out earlier workers at each click; without it, finished threads would pile up
        // until the page closes.
        _reap_finished_workers();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Weak, so the worker does not keep the token alive beyond the page.
        std::weak_ptr<int> alive = alive_;
        std::thread worker([this, engine, alive, done] {
            try {
                engine->_do_collect();
                // Widgets may be touched on the Tk thread only, hence the post. The token is
                // checked when the posted call runs, not when it is queued. If the collection
                // throws, nothing is posted and the table stays as it is.
                tk::post([this, alive] {
                    if (!alive.expired()) refresh();
                });
            } catch (const std::exception& e) {
                console::print("[监控页面] 立即采集失败: {}", e.what());
            }
            // Last statement of the worker, reached after a caught exception too, so a join that
            // follows it waits only for the thread to exit.
            done->store(true);
        });
        workers_.push_back({std::move(worker), done});
    } catch (const std::exception& e) {
        console::print("[监控页面] 触发采集异常: {}", e.what());
    }
}

void MonitorPage::_on_start_collect() {
    try {
        get_monitor_engine().start();
        // Reached only if start() did not throw; after a failure the badge keeps its previous text
        // and the error box explains why.
        _set_badge("  ● 采集中", THEME.fg_green);
    } catch (const std::exception& e) {
        dialogs().show_error("错误", fmt::format("启动失败: {}", e.what()));
    }
}

void MonitorPage::_on_stop_collect() {
    try {
        get_monitor_engine().stop();
        // As with starting, the badge changes only after stop() has returned normally.
        _set_badge("  ● 已停止", THEME.fg_yellow);
    } catch (const std::exception& e) {
        dialogs().show_error("错误", fmt::format("停止失败: {}", e.what()));
    }
}

void MonitorPage::_set_badge(std::string_view text, std::string_view colour) {
    status_label.configure({{"-text", text}, {"-foreground", colour}});
}

void MonitorPage::_reap_finished_workers() {
    std::erase_if(workers_, [](Worker& worker) {
        // A worker still collecting is left in the list, so a click never waits for an earlier
        // collection.
        if (!worker.done->load()) return false;
        // The join has to happen before the entry is erased, since a joinable std::thread must not
        // be destroyed.
        worker.thread.join();
        return true;
    });
}

// Waits for each worker, finished or not, unlike _reap_finished_workers. The list is empty
// afterwards, so a second call does nothing.
void MonitorPage::join_workers() {
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
}

}  // namespace nimbrel::ui
