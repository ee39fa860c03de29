/*
 * Lists fault records in a table and lets the operator act on them. Every query starts from the
 * filter widgets, read afresh into a Filters value; an invalid date range ends the operation
 * there. refresh() fills the count cards and the table and records which table item stands for
 * which record id. The mark, heal and detail handlers turn the selection back into ids through
 * that map, so table and map must change together. Marking runs directly in the handler, while
 * healing runs on a background task that posts its progress and ends with another refresh.
 */
#include "ui/pages/alarm_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

#include "config.hpp"
#include "core/heal_engine.hpp"
#include "core/model/device_status.hpp"
#include "core/queries/fault_queries.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "utils/excel_helper.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::ui {
namespace {

// The table stays short for display while an export takes up to twenty times as many: with 800
// matching records the table shows 500 and the file holds all 800.
constexpr std::int64_t kListLimit = 500;
constexpr std::int64_t kExportLimit = 10'000;
// Counted in code points, not bytes, so a cut never splits a Chinese character: 60 of them are 180
// bytes in UTF-8.
constexpr std::size_t kDescLength = 60;  // code points shown in the table
// 4+1+2+1+2 characters of date, a space and 5 of time make 16, so the seconds of a stored
// timestamp are cut off.
constexpr std::size_t kTimeLength = 16;  // "%Y-%m-%d %H:%M"

// The first member is the key refresh() passes to cards_->set(), so a key changed here must change
// there too.
constexpr std::array<StatCard, 4> kCards{{
    {"today", "今日告警", THEME.fg_yellow},
    {"week", "本周告警", THEME.fg_blue},
    {"pending", "未处理告警", THEME.fg_red},
    {"total", "故障总数", THEME.fg_white},
}};

// Serves both as the choices of the level filter and as the levels refresh() adds up for the total
// card; a level missing here is missing from both.
constexpr std::array<std::string_view, 3> kLevels{"一般", "严重", "紧急"};
constexpr std::array<std::string_view, 4> kStatuses{"未处理", "处理中", "已处理", "已忽略"};

struct TagLook {
    std::string_view tag;
    std::string_view background;
    std::string_view foreground;
};

// An empty text becomes a dash, so a table cell never looks blank by mistake.
std::string or_dash(const Value& value) {
    std::string text = value.as_text();
    return text.empty() ? "—" : text;
}

// Cuts without adding an ellipsis; the full description is in the detail box and the export.
std::string cut_or_dash(const Value& value, std::size_t code_points) {
    std::string text = text::take_code_points(value.as_text(), code_points);
    return text.empty() ? "—" : text;
}

// Open means still waiting for an outcome, so handled and ignored records are both excluded.
// _row_tags() bases the highlighting on this.
bool is_open(std::string_view status) {
    return status == fault_status::OPEN || status == fault_status::PROCESSING;
}

}  // namespace

// refresh() inserts its cells by position, so a column added, removed or moved here needs the same
// change in the cell list there.
const std::array<tk::Column, 8> AlarmPage::TREE_COLUMNS{{
    {"id", "ID", 50},
    {"device", "设备", 150, "w"},
    {"type", "故障类型", 100, "w"},
    {"level", "等级", 60},
    {"desc", "故障描述", 300, "w"},
    {"status", "处理状态", 80},
    {"created", "发生时间", 130, "w"},
    {"resolved", "解决时间", 130, "w"},
}};

// Wider than the table: the device type, the diagnosis and the repair suggestion go only into the
// file. The second member must name a column of the rows the engine's query returns.
const std::array<ExportColumn, 11> AlarmPage::EXPORT_COLUMNS{{
    {"故障ID", "id"},
    {"设备名称", "device_name"},
    {"设备类型", "device_type"},
    {"故障类型", "fault_type"},
    {"故障等级", "fault_level"},
    {"故障描述", "fault_desc"},
    {"AI诊断结果", "diagnosis_result"},
    {"修复建议", "repair_suggestion"},
    {"处理状态", "status"},
    {"发生时间", "created_at"},
    {"解决时间", "resolved_at"},
}};

// The texts must equal the tags _row_tags() builds, and _build_table() pairs each position with
// its colours, so reordering this array also means reordering the looks there.
const std::array<std::string_view, 4> AlarmPage::TAG_ORDER{"level_紧急", "level_严重",
                                                            "status_未处理", "status_已处理"};

// The root frame is created in the initializer list because every piece below is built on it; the
// cards sit in an optional since they can only be constructed once it exists.
AlarmPage::AlarmPage(const tk::Frame& parent)
    : parent_(parent), frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "🚨 告警管理");
    cards_.emplace(frame_, kCards);
    _build_filter_bar();
    _build_action_row();
    _build_table();
}

// The task's callbacks hold `this` and write to widgets, so the worker has to end before the frame
// is destroyed. It checks for cancellation between faults, so the wait can last as long as the
// heal in progress.
AlarmPage::~AlarmPage() {
    heal_task_.cancel_and_join();
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void AlarmPage::_build_filter_bar() {
    FilterBar bar(frame_);
    keyword_entry_ = bar.add_entry("关键字:", 15);
    level_combo_ = bar.add_choice("故障等级:", with_all(kLevels), "全部", 6);
    status_combo_ = bar.add_choice("处理状态:", with_all(kStatuses), "全部", 8);
    type_combo_ = bar.add_choice("设备类型:", with_all(DEVICE_TYPES), "全部", 10);
    // "↺ 重置" stands left of "🔍 查询", the outermost.
    bar.add_right_button("🔍 查询", [this] { refresh(); });
    bar.add_right_button("↺ 重置", [this] { _reset_filter(); }, 0);
    // Eight controls and two buttons do not fit the 1280-pixel window on one line: the date
    // range takes a second line of the band.
    bar.next_line();
    start_entry_ = bar.add_entry("日期:", 10);
    end_entry_ = bar.add_entry("至", 10);
    // _reset_filter() sets the same two dates; a change to the starting range belongs in both
    // places.
    start_entry_.set(local_time::date_from_today(-7));
    end_entry_.set(local_time::today_text());
}

void AlarmPage::_build_action_row() {
    ActionRow row(frame_, 5);
    // Kept together so _set_actions_enabled() can switch them all while a heal runs, the export
    // included. The filter bar's buttons are not among them and stay usable.
    action_buttons_ = {
        row.add_button("✓ 标记已处理", [this] { _on_mark_resolved(); }),
        row.add_button("✗ 标记忽略", [this] { _on_mark_ignored(); }),
        row.add_button("🛠️ 触发自愈", [this] { _on_heal(); }),
        row.add_right_button("📥 导出Excel", [this] { do_export(); }),
    };
    heal_progress_ = row.add_label();
    heal_progress_.pack({{"-side", "left"}, {"-padx", 10}});
}

void AlarmPage::_build_table() {
    ScrolledTree::Options options;
    // Several rows can be selected at once, which is why the handlers work on a list of ids.
    options.selectmode = "extended";
    tree_ = ScrolledTree(frame_, TREE_COLUMNS, options).tree();
    // Each look takes its tag from TAG_ORDER by index, and the loop below configures them in that
    // order, which decides the colours of a row carrying two tags.
    const std::array<TagLook, 4> looks{{
        {TAG_ORDER[0], "#3a1a1a", THEME.fg_red},
        {TAG_ORDER[1], "#3a2515", THEME.fg_yellow},
        {TAG_ORDER[2], "#2a1a1a", THEME.fg_white},
        {TAG_ORDER[3], "#1a3a2a", THEME.fg_white},
    }};
    for (const TagLook& look : looks) {
        tree_.tag_configure(look.tag,
                            {{"-background", look.background}, {"-foreground", look.foreground}});
    }
    tree_.bind("<Double-Button-1>", [this] { _on_double_click(); });
}

// ---- Filters and list --------------------------------------------------------------------

std::optional<AlarmPage::Filters> AlarmPage::_read_filters() const {
    // "全部" is passed on as it stands; this method does not translate it into an absent filter.
    Filters filters{
        .status = status_combo_.get(),
        .fault_level = level_combo_.get(),
        .device_type = type_combo_.get(),
    };
    std::optional<DateRange> dates = read_date_range(start_entry_, end_entry_);
    if (!dates) return std::nullopt;
    filters.start_date = dates->start;
    filters.end_date = dates->end;
    std::string keyword(text::trim(keyword_entry_.get()));
    // A keyword of spaces only leaves the field unset, so the engine receives no keyword instead
    // of an empty one.
    if (!keyword.empty()) filters.keyword = keyword;
    return filters;
}

Rows AlarmPage::_query(const Filters& filters, std::int64_t limit) {
    return engine_.query_fault_records(filters.status, filters.fault_level, filters.device_type,
                                       filters.start_date, filters.end_date, filters.keyword,
                                       limit);
}

// The filters are read before anything is touched, so an invalid date leaves both the cards and
// the rows as they were.
void AlarmPage::refresh() {
    std::optional<Filters> filters = _read_filters();
    if (!filters) return;

    // The statistics call takes no filters, so the cards do not follow what the operator has
    // chosen for the list.
    AlarmStatistics stats = engine_.get_statistics();
    std::int64_t total = 0;
    // Adds up the three known levels only, a level without an entry counting as 0: 12 一般 and 3 紧急
    // give a total of 15.
    for (std::string_view level : kLevels) {
        auto found = stats.by_level.find(std::string(level));
        if (found != stats.by_level.end()) total += found->second;
    }
    cards_->set("today", std::to_string(stats.today_count));
    cards_->set("week", std::to_string(stats.week_count));
    cards_->set("pending", std::to_string(stats.pending_count));
    cards_->set("total", std::to_string(total));

    // Queried before the table is cleared, so an exception from the query leaves the old rows and
    // their ids in place.
    Rows records = _query(*filters, kListLimit);
    tree_.clear();
    // The old item names go with the old rows; keeping them could link an item to a record no
    // longer shown.
    tree_rows_.clear();
    for (const Row& record : records) {
        std::string level = record["fault_level"].as_text();
        std::string status = record["status"].as_text();
        std::string item = tree_.insert(
            {
                record["id"].as_text(),
                or_dash(record["device_name"]),
                or_dash(record["fault_type"]),
                level,
                _desc_cell(record),
                status,
                cut_or_dash(record["created_at"], kTimeLength),
                cut_or_dash(record["resolved_at"], kTimeLength),
            },
            _row_tags(level, status));
        tree_rows_[item] = record["id"].as_int();
    }
}

// An open 紧急 record gets both level_紧急 and status_未处理, an open 一般 record only the latter. Once
// handled, a record loses its level tag and carries status_已处理 alone; an ignored one carries no
// tag and is shown in the default colours.
std::vector<std::string> AlarmPage::_row_tags(std::string_view level, std::string_view status) {
    std::vector<std::string> tags;
    if (is_open(status) && (level == "紧急" || level == "严重")) {
        tags.push_back(fmt::format("level_{}", level));
    }
    if (status == fault_status::HANDLED) {
        tags.emplace_back("status_已处理");
    } else if (is_open(status)) {
        tags.emplace_back("status_未处理");
    }
    return tags;
}

void AlarmPage::_reset_filter() {
    keyword_entry_.set("");
    level_combo_.set("全部");
    status_combo_.set("全部");
    type_combo_.set("全部");
    start_entry_.set(local_time::date_from_today(-7));
    end_entry_.set(local_time::today_text());
    refresh();
}

// Walks the table's items and keeps the selected ones, so the ids follow the order on screen
// whatever order the selection reports. The set makes each lookup cheap, and an item without a
// record id is skipped.
std::vector<std::int64_t> AlarmPage::_get_selected_ids() const {
    std::vector<std::string> selected = tree_.selection();
    std::set<std::string> chosen(selected.begin(), selected.end());
    std::vector<std::int64_t> ids;
    if (chosen.empty()) return ids;
    for (const std::string& item : tree_.children()) {  // table order
        if (!chosen.contains(item)) continue;
        auto found = tree_rows_.find(item);
        if (found != tree_rows_.end()) ids.push_back(found->second);
    }
    return ids;
}

// ---- Actions -----------------------------------------------------------------------------

void AlarmPage::_on_mark_resolved() {
    std::vector<std::int64_t> ids = _get_selected_ids();
    if (ids.empty()) {
        dialogs().show_warning("提示", "请先选择故障记录");
        return;
    }
    // A record that cannot be marked does not stop the others. With 5 selected and 3 marked, the
    // warning reports 3 marked and 2 not.
    std::size_t marked = 0;
    for (std::int64_t id : ids) {
        if (engine_.mark_resolved(id)) ++marked;
    }
    // The count of records actually changed, not of rows selected.
    std::string text = fmt::format("已标记 {} 条故障为已处理", marked);
    if (marked == ids.size()) {
        dialogs().show_info("成功", text);
    } else {
        dialogs().show_warning("标记失败",
                               fmt::format("{}\n{} 条故障未能标记", text, ids.size() - marked));
    }
    // Also runs after a partial failure, since some records have changed by then.
    refresh();
}

void AlarmPage::_on_mark_ignored() {
    std::vector<std::int64_t> ids = _get_selected_ids();
    if (ids.empty()) {
        dialogs().show_warning("提示", "请先选择故障记录");
        return;
    }
    if (!dialogs().ask_yes_no("确认",
                              fmt::format("确定忽略 {} 条故障？\n忽略后不再提醒。", ids.size()))) {
        return;
    }
    for (std::int64_t id : ids) engine_.mark_ignored(id);
    refresh();
}

void AlarmPage::_on_heal() {
    std::vector<std::int64_t> ids = _get_selected_ids();
    if (ids.empty()) {
        dialogs().show_warning("提示", "请先选择故障记录");
        return;
    }
    // Each heal commits several writes (about 13 ms): a few hundred would freeze the window,
    // so they run on the task, the actions disabled and the progress shown meanwhile.
    auto healed = std::make_shared<std::size_t>(0);
    auto real = std::make_shared<std::size_t>(0);  // refused: devices collected for real
    bool started = heal_task_.start(
        [this, ids, healed, real](const BackgroundTask::Run& run) {
            HealEngine healer;  // used by this worker only
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Checked once per fault, so a heal already begun is completed and the remaining
                // ones are not started.
                if (run.cancelled()) return;
                HealResult result = healer.heal_fault(ids[i]);
                if (result.success) ++*healed;
                if (result.real_device) ++*real;
                // The label may only be changed on the Tk thread, so the worker posts the text.
                // The counter is copied as i + 1: after the first of 3 faults the label reads 1/3.
                run.post([this, done = i + 1, total = ids.size()] {
                    heal_progress_.set_text(fmt::format("自愈中 ({}/{})...", done, total));
                });
            }
        },
        [this, total = ids.size(), healed, real](const BackgroundTask::Outcome& outcome) {
            // Done before the outcome is examined, so a failed run also gives the buttons back and
            // clears the progress text.
            _set_actions_enabled(true);
            heal_progress_.set_text("");
            if (outcome.error) {
                // Records healed before the failure keep their state; the list stays.
                dialogs().show_error("错误", *outcome.error);
                return;
            }
            std::string summary = fmt::format("共 {} 条故障，自愈成功 {} 条", total, *healed);
            if (*real > 0) {
                summary += fmt::format(
                    "\n{} 条属于真实采集设备：自愈目前仅为模拟，未执行，记录保持原状态", *real);
            }
            dialogs().show_info("自愈完成", summary);
            refresh();
        });
    if (!started) return;  // the buttons are disabled while a heal runs
    _set_actions_enabled(false);
    heal_progress_.set_text(fmt::format("自愈中 (0/{})...", ids.size()));
}

void AlarmPage::_set_actions_enabled(bool enabled) {
    for (const tk::Button& button : action_buttons_) button.set_enabled(enabled);
}

// Reads the record again by id, since the table holds only shortened texts. With several rows
// selected the topmost one is shown; a record that no longer exists opens no box.
void AlarmPage::_on_double_click() {
    std::vector<std::int64_t> ids = _get_selected_ids();
    if (ids.empty()) return;
    std::optional<Row> record = fault_queries::fault_with_device(ids.front());
    if (!record) return;
    dialogs().show_info(fmt::format("故障详情 - {}", (*record)["fault_type"].as_text()),
                        _detail_text(*record));
}

// Only the description is limited to 60 code points; the reason is put in front uncut, so the cell
// can be longer. A held record without a description reads "⏸ reason｜—".
std::string AlarmPage::_desc_cell(const Row& record) {
    std::string desc = cut_or_dash(record["fault_desc"], kDescLength);
    std::string held = record["held_reason"].as_text();
    // Raised but not told at the time: the reason goes first, where the eye looks.
    return held.empty() ? desc : fmt::format("⏸ {}｜{}", held, desc);
}

std::string AlarmPage::_detail_text(const Row& record) {
    std::string device = record["device_name"].as_text();
    std::string held = record["held_reason"].as_text();
    // The held-back line brings its own line break, so without a reason the separator follows the
    // time directly and no blank line appears.
    return fmt::format(
        "故障ID: {}\n设备: {}\n故障类型: {}\n故障等级: {}\n处理状态: {}\n发生时间: {}\n{}{}\n"
        "故障描述:\n{}\n\nAI诊断分析:\n{}\n\n修复建议:\n{}\n",
        record["id"].as_text(), record["device_name"].is_null() ? "未知" : device,
        record["fault_type"].as_text(), record["fault_level"].as_text(),
        record["status"].as_text(), record["created_at"].as_text(),
        held.empty() ? "" : fmt::format("未单独通知: {}\n", held), text::repeat("=", 50),
        record["fault_desc"].as_text(), record["diagnosis_result"].as_text(),
        record["repair_suggestion"].as_text());
}

// ---- Export ------------------------------------------------------------------------------

void AlarmPage::do_export() {
    // Reads the filter widgets as they are now, so filters changed since the last refresh apply to
    // the file although the table does not show them yet.
    std::optional<Filters> filters = _read_filters();
    if (!filters) return;
    // Queried before the file dialog opens, so the operator is not asked for a name when there is
    // nothing to write.
    Rows records = _query(*filters, kExportLimit);
    if (records.empty()) {
        dialogs().show_warning("提示", "没有数据可导出");
        return;
    }
    ExportRows rows = to_export_rows(records, EXPORT_COLUMNS);

    FileRequest request;
    request.title = "导出故障记录";
    request.default_extension = ".xlsx";
    request.file_types = {{"Excel 文件", "*.xlsx"}, {"CSV 文件", "*.csv"}};
    request.initial_file = fmt::format(
        "fault_records_{}.xlsx", local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S"));
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;

    // The path from here on is target.path, which goes with the chosen format, not the text the
    // dialog returned.
    ExportTarget target = export_target(*path, ExportFormat::xlsx);
    ExportResult result = target.format == ExportFormat::csv
                              ? ExcelHelper::export_to_csv(rows, target.path)
                              : ExcelHelper::export_to_excel(rows, target.path);
    // The message has two meanings: the path of the written file on success, the reason on
    // failure.
    if (result.success) {
        // The path written: without the workbook writer a ".xlsx" name becomes ".csv".
        dialogs().show_info("导出成功",
                            fmt::format("已导出 {} 条记录到：\n{}", rows.size(), result.message));
    } else {
        dialogs().show_error("导出失败", result.message);
    }
}

}  // namespace nimbrel::ui
