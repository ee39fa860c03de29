/*
 * Lists the registered devices in a table coloured by status and starts every action on them from
 * button and table callbacks. refresh() queries the database with the current filters, fills the
 * table and rebuilds two maps: one from table item to device id, which the selection helpers read,
 * and one from device id to the texts shown. on_collection_cycle() and the summary line work from
 * the second map, so both maps must be rebuilt whenever the rows are. Dialogs are owned by the
 * page, one of each kind at a time, and those that can change devices get a callback to refresh().
 * Import and export hand the file work to the register and Excel helpers.
 */
#include "ui/pages/device_page.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <vector>

#include "config.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/register_import.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/common.hpp"
#include "utils/console.hpp"
#include "utils/excel_helper.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// Row colours by status; any other status keeps the table's own look.
struct StatusLook {
    // The views point at string literals, which live as long as the program, so nothing here owns
    // text.
    std::string_view status;
    std::string_view background;
};
constexpr std::array<StatusLook, 4> kStatusLooks{{
    {"在线", "#1a3a2a"},
    {"离线", "#2a2a2a"},
    {"告警", "#3a1a1a"},
    {"维护中", "#3a2f1a"},
}};

// A text cell: the stored text, or "—" when there is none.
std::string or_dash(const Value& value) {
    std::string text = value.as_text();
    return text.empty() ? "—" : text;
}

// A device that never gave a sample has a score that measures nothing: none is shown.
std::string health_text(const Row& device, bool sampled) {
    // refresh() and on_collection_cycle() both build the health cell here. The cycle compares
    // finished texts, so a second way of formatting would make unchanged rows look changed.
    return sampled ? device["health_score"].as_text() : "—";
}

// Lets a blank filter reach the query as "not given" rather than as an empty string to match.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// The order is fixed in two other places: refresh() inserts the cells in this order, and
// on_collection_cycle() addresses status and health by position.
const std::array<tk::Column, 9> DevicePage::TREE_COLUMNS{{
    {"id", "ID", 60},
    {"name", "设备名称", 180, "w"},
    {"device_type", "类型", 80},
    {"ip_address", "IP地址", 130},
    {"location", "机柜位置", 150, "w"},
    {"manufacturer", "厂商", 80},
    {"status", "状态", 70},
    {"health_score", "健康度", 70},
    {"updated_at", "更新时间", 150},
}};

// Only widgets are built here, and the search band comes first because packing order decides the
// order down the page. The table stays empty until refresh() is called.
DevicePage::DevicePage(const tk::Frame& parent)
    : parent_(parent), frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "📊 设备管理", "  管理数据中心所有设备资产信息");
    _build_search_band();
    _build_action_band();
    _build_list_band();
}

DevicePage::~DevicePage() {
    // The dialogs go first: their windows are children of the main window, not of the page.
    form_.reset();
    detail_.reset();
    discovery_.reset();
    bulk_.reset();
    bulk_parent_.reset();
    import_.reset();
    // The explicit destroy is needed because the bindings and button callbacks hold `this`. Once
    // the frame is gone, none of its widgets can call into a dead page.
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void DevicePage::_build_search_band() {
    FilterBar bar(frame_);
    keyword_entry_ = bar.add_entry("关键字:", 20, {{"-padx", 5}, {"-pady", 10}});
    // with_all() supplies the "全部" choice that is also the starting value. refresh() passes the
    // chosen word on as it stands, so "全部" reaches list_devices() like any other value.
    type_combo_ = bar.add_choice("类型:", with_all(DEVICE_TYPES), "全部", 10);
    status_combo_ = bar.add_choice("状态:", with_all(DEVICE_STATUS_LIST), "全部", 8);
    location_entry_ = bar.add_entry("机房:", 8);
    bar.add_button("🔍 查询", [this] { refresh(); }, tk::pad(20, 5));
    bar.add_button("↺ 重置", [this] { _reset_search(); }, "0");
}

void DevicePage::_build_action_band() {
    ActionRow row(frame_, 10);
    row.add_button("＋ 新增设备", [this] { _on_add(); });
    row.add_button("✏️ 编辑选中", [this] { _on_edit(); });
    row.add_button("🗑️ 删除选中", [this] { _on_delete(); });
    row.add_button("🔄 刷新", [this] { refresh(); });
    row.add_button("🔍 网络发现", [this] { _on_discover(); });
    bulk_button_ = row.add_button("⚙ 批量设置采集", [this] { _on_bulk_source(); });
    // Nothing is selected yet. The selection binding in _build_list_band() enables both bulk
    // buttons later.
    bulk_button_.set_enabled(false);
    bulk_parent_button_ = row.add_button("🔗 批量设置上级", [this] { _on_bulk_parent(); });
    bulk_parent_button_.set_enabled(false);
    // The register in and out, on a row of their own: one row is full at the window's least
    // width.
    ActionRow files(frame_, 0);
    files.add_button("📥 批量导入", [this] { _on_import(); });
    files.add_button("📤 导出设备", [this] { _on_export_devices(); });
    files.add_button("📄 下载模板", [this] { _on_download_template(); });
    stats_label_ = files.add_label();
    stats_label_.pack({{"-side", "right"}});
}

void DevicePage::_build_list_band() {
    ScrolledTree::Options table;
    table.selectmode = "extended";  // several rows for the bulk set
    // The ScrolledTree wrapper is a temporary; the page keeps only the tree handle for later
    // inserts and bindings.
    tree_ = ScrolledTree(frame_, TREE_COLUMNS, table).tree();
    tree_.bind("<<TreeviewSelect>>",
               [this] {
                   // Two rows are the least that count as a bulk change. One row selected, or
                   // none, turns both buttons off again.
                   const bool several = tree_.selection().size() > 1;
                   bulk_button_.set_enabled(several);
                   bulk_parent_button_.set_enabled(several);
               });
    for (const StatusLook& look : kStatusLooks) {
        // The tag carries the status text as its name, so refresh() colours a row simply by
        // passing its status as the tag. A status with no entry in kStatusLooks matches no
        // configured tag.
        tree_.tag_configure(look.status,
                            {{"-background", look.background}, {"-foreground", THEME.fg_white}});
    }
    tree_.bind("<Double-Button-1>", [this] { _on_double_click(); });
    tree_.bind("<Return>", [this] { _on_double_click(); });
}

// ---- List --------------------------------------------------------------------------------

void DevicePage::refresh() {
    // The table and both maps are emptied together. A leftover entry would tie an old item to a
    // device, or make the summary count a row that is no longer listed.
    tree_.clear();
    tree_rows_.clear();
    shown_states_.clear();

    // Text filters are trimmed first, so an entry of spaces alone counts as no filter.
    Rows devices = device_manager_.list_devices(non_empty(text::trim(keyword_entry_.get())),
                                               type_combo_.get(), status_combo_.get(),
                                               non_empty(text::trim(location_entry_.get())));

    // Collects the devices without a sample in one query, rather than asking once per row. A
    // device absent from the states is not in the set, so its stored score is shown.
    std::set<std::int64_t> silent;
    for (const Row& state : device_manager_.list_device_states()) {
        if (state["sampled"].as_int() == 0) silent.insert(state["id"].as_int());
    }
    for (const Row& device : devices) {
        std::string status = device["status"].as_text();
        std::string health = health_text(device, !silent.contains(device["id"].as_int()));
        std::string item = tree_.insert(
            {
                device["id"].as_text(),
                device["name"].as_text(),
                device["device_type"].as_text(),
                or_dash(device["ip_address"]),
                or_dash(device["location"]),
                or_dash(device["manufacturer"]),
                status,
                health,
                common::format_time(device["updated_at"].storage(), local_time::TIME_FORMAT,
                                    std::nullopt, false),
            },
            {status});
        // Lets a selected item be turned back into a device id without parsing the cell text.
        tree_rows_[item] = device["id"].as_int();
        // Keeps exactly the texts just inserted, so that the next collection cycle can tell which
        // rows differ.
        shown_states_[device["id"].as_int()] = {item, status, health};
    }
    _update_stats();
    // The selection went with the old rows, so the bulk buttons are turned off here without
    // waiting for a selection event.
    bulk_button_.set_enabled(false);
    bulk_parent_button_.set_enabled(false);
}

void DevicePage::on_collection_cycle() {
    // Zero-based positions in TREE_COLUMNS: id is 0, manufacturer 5, status 6, health 7 and
    // updated_at 8. Moving a column means changing these too.
    constexpr std::size_t kStatusColumn = 6;
    constexpr std::size_t kHealthColumn = 7;
    bool changed = false;
    for (const Row& state : device_manager_.list_device_states()) {
        auto found = shown_states_.find(state["id"].as_int());
        // The states are read without the page's filters, so devices not listed turn up here and
        // are passed over. The reverse also holds: a listed row stays even when its new status no
        // longer fits the filter.
        if (found == shown_states_.end()) continue;
        ShownState& shown = found->second;
        std::string status = state["status"].as_text();
        std::string health = health_text(state, state["sampled"].as_int() != 0);
        if (status == shown.status && health == shown.health) continue;
        // The row is written back whole, so the current cells are read first and only two are
        // replaced. The update time keeps the value of the last refresh().
        std::vector<std::string> cells = tree_.item_values(shown.item);
        cells.at(kStatusColumn) = status;
        cells.at(kHealthColumn) = health;
        tree_.set_item(shown.item, cells, {status});
        // Moved only after set_item() has used both texts. Without this update the same row would
        // be rewritten on every later cycle.
        shown.status = std::move(status);
        shown.health = std::move(health);
        changed = true;
    }
    if (changed) _update_stats();
}

void DevicePage::_update_stats() {
    try {
        // From what the rows show, kept beside them: reading 10,000 rows back from the table
        // was a fifth of the refresh at 10,000 devices (bench_scale under perf).
        std::map<std::string, int> by_status;
        for (const auto& [id, shown] : shown_states_) ++by_status[shown.status];
        // The total counts every listed row, while the parts cover only the statuses in
        // DEVICE_STATUS_LIST that occur. With 3 online, 1 offline and 1 of a status outside that
        // list, the line reads "共 5 台  |  在线 3  |  离线 1".
        std::string summary = fmt::format("共 {} 台", shown_states_.size());
        for (std::string_view status : DEVICE_STATUS_LIST) {
            auto found = by_status.find(std::string(status));
            if (found != by_status.end())
                summary += fmt::format("  |  {} {}", status, found->second);
        }
        stats_label_.set_text(summary);
    } catch (const std::exception& e) {
        // The summary is secondary: a failure is logged and the caller carries on with the rows
        // already shown.
        console::print("[设备管理] 更新统计失败: {}", e.what());
    }
}

void DevicePage::_reset_search() {
    keyword_entry_.set("");
    location_entry_.set("");
    type_combo_.set("全部");
    status_combo_.set("全部");
    refresh();
}

std::optional<std::int64_t> DevicePage::_get_selected_device_id() const {
    std::vector<std::string> selected = tree_.selection();
    if (selected.empty()) return std::nullopt;
    // With several rows selected, the first item returned by the tree decides, so edit, delete and
    // detail act on one device.
    auto found = tree_rows_.find(selected.front());
    if (found == tree_rows_.end()) return std::nullopt;
    return found->second;
}

// ---- Actions -----------------------------------------------------------------------------

void DevicePage::_open_form(std::optional<Row> device) {
    form_.reset();  // a form still open from before goes first
    // An empty `device` opens the form for a new device; a row opens it for editing that one.
    form_ = std::make_unique<DeviceDialog>(parent_, device_manager_, std::move(device),
                                           [this] { refresh(); });
}

void DevicePage::_on_add() {
    _open_form(std::nullopt);
}

void DevicePage::_on_edit() {
    std::optional<std::int64_t> id = _get_selected_device_id();
    if (!id) {
        dialogs().show_warning("提示", "请先选择一台设备");
        return;
    }
    // The row is read again from the database, so the form starts from current values rather than
    // from the table. If the device has gone, no form opens.
    if (std::optional<Row> device = device_manager_.get_device(*id)) _open_form(std::move(device));
}

void DevicePage::_on_delete() {
    std::optional<std::int64_t> id = _get_selected_device_id();
    if (!id) {
        dialogs().show_warning("提示", "请先选择要删除的设备");
        return;
    }
    std::optional<Row> device = device_manager_.get_device(*id);
    if (!device) {
        dialogs().show_error("错误", "设备不存在");
        return;
    }
    // The name is taken before the deletion because the success message still needs it afterwards.
    std::string name = (*device)["name"].as_text();
    std::string question = fmt::format(
        "确定要删除设备 \"{}\" 吗？\n\n"
        "此操作会同时删除该设备的所有监控数据、故障记录和自愈日志，无法恢复！",
        name);
    if (!dialogs().ask_yes_no("确认删除", question)) return;
    if (device_manager_.delete_device(*id)) {
        dialogs().show_info("删除成功", fmt::format("设备 \"{}\" 已删除", name));
        refresh();
    } else {
        dialogs().show_error("删除失败", "删除过程中发生错误");
    }
}

void DevicePage::_on_double_click() {
    std::optional<std::int64_t> id = _get_selected_device_id();
    if (!id) return;
    // Reset comes first so that the old window closes before the new one is built. Assignment
    // alone would construct the new dialog while the old one still existed.
    detail_.reset();
    detail_ = std::make_unique<DeviceDetailDialog>(parent_, device_manager_, *id);
}

void DevicePage::_on_discover() {
    discovery_.reset();
    discovery_ = std::make_unique<DiscoveryDialog>(parent_, device_manager_, [this] { refresh(); });
}

std::vector<std::int64_t> DevicePage::_selected_ids() {
    std::vector<std::int64_t> ids;
    for (const std::string& item : tree_.selection()) {
        auto found = tree_rows_.find(item);
        if (found != tree_rows_.end()) ids.push_back(found->second);
    }
    return ids;
}

void DevicePage::_on_bulk_parent() {
    std::vector<std::int64_t> ids = _selected_ids();
    // Checked again although the button is off below two rows, because _selected_ids() drops items
    // it cannot map.
    if (ids.size() < 2) return;
    bulk_parent_.reset();
    bulk_parent_ = std::make_unique<BulkParentDialog>(parent_, std::move(ids), [this] { refresh(); });
}

void DevicePage::_on_bulk_source() {
    std::vector<std::int64_t> ids = _selected_ids();
    if (ids.size() < 2) return;
    bulk_.reset();
    bulk_ = std::make_unique<BulkSourceDialog>(parent_, std::move(ids), [this] { refresh(); });
}

// ---- Import and export -------------------------------------------------------------------

namespace {

const std::vector<FileType> kRegisterFileTypes{{"Excel 工作簿", "*.xlsx"}, {"CSV 文件", "*.csv"}};

ExportResult write_register(const ExportRows& rows, const std::string& path) {
    // The ending of the chosen path decides the format: ".csv" gives CSV, and any other path gives
    // a workbook.
    return path.ends_with(".csv") ? ExcelHelper::export_to_csv(rows, path)
                                  : ExcelHelper::export_to_excel(rows, path, sources::REGISTER_SHEET_NAME);
}

}  // namespace

void DevicePage::_on_import() {
    FileRequest request;
    request.title = "选择设备台账";
    request.file_types = {{"设备台账", "*.xlsx *.csv"}, {"Excel 工作簿", "*.xlsx"}, {"CSV 文件", "*.csv"}};
    std::optional<std::string> path = dialogs().open_file(request);
    // No path means the file dialog was cancelled. A dialog from an earlier import then stays as
    // it is.
    if (!path) return;
    import_.reset();
    import_ = std::make_unique<ImportDialog>(parent_, *path, [this] { refresh(); });
}

void DevicePage::_on_export_devices() {
    // The export takes its rows from the database, not from the table, so the page's filters do
    // not narrow it. Asking for a path comes only after it is clear that there is something to
    // write.
    ExportRows rows = sources::register_export_rows(get_db());
    if (rows.empty()) {
        dialogs().show_warning("提示", "没有设备可导出");
        return;
    }
    FileRequest request;
    request.title = "导出设备";
    request.file_types = kRegisterFileTypes;
    request.default_extension = ".xlsx";
    // The time down to the second keeps suggested names apart when exports follow one another.
    request.initial_file =
        fmt::format("设备台账_{}.xlsx", local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;
    ExportResult result = write_register(rows, *path);
    if (result.success) {
        // On success `message` holds the path written; on failure it holds the reason.
        dialogs().show_info("导出成功", fmt::format("已导出 {} 台设备到：\n{}", rows.size(), result.message));
    } else {
        dialogs().show_error("导出失败", result.message);
    }
}

void DevicePage::_on_download_template() {
    FileRequest request;
    request.title = "下载模板";
    request.file_types = {{"Excel 工作簿", "*.xlsx"}};
    request.default_extension = ".xlsx";
    request.initial_file = "设备导入模板.xlsx";
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;
    secrets::CredentialStore store(secrets::default_credentials_file());
    ExportResult result = ExcelHelper::export_workbook(
        sources::register_template(store.ok() ? store.names() : std::vector<std::string>{}), *path);
    if (result.success) {
        dialogs().show_info("下载成功", "模板已保存到：\n" + result.message);
    } else {
        dialogs().show_error("下载失败", result.message);
    }
}

}  // namespace nimbrel::ui
