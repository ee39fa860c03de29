/*
 * Lists operation log entries by type, keyword and date range, exports them, and deletes old ones
 * in the background. The list and both exports go through _query, which reads the filter widgets
 * at that moment, so an export follows the filters as they stand and not the rows on display. The
 * table is empty until refresh() is called. The purge runs on a worker that posts its progress to
 * the Tk thread and leaves its result in an object shared with the completion function, which
 * reports it and reloads the list.
 */
#include "ui/pages/log_page.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"
#include "utils/validators.hpp"

namespace nimbrel::ui {
namespace {

// The chosen text goes into the query unchanged, so each entry must equal the stored
// operation_type. The last five have no colours in kTypeLooks and keep the table's look.
constexpr std::array<std::string_view, 11> kOperationTypes{
    "登录", "新增", "修改", "删除", "诊断", "自愈", "告警处理", "配置", "导出", "备份", "其他"};

// Row colours by type; any other type keeps the table's own look.
struct TypeLook {
    std::string_view type;
    std::string_view background;
};
constexpr std::array<TypeLook, 6> kTypeLooks{{
    {"登录", "#1a3a2a"},
    {"新增", "#1a2f3a"},
    {"修改", "#2f2a1a"},
    {"删除", "#3a1a1a"},
    {"诊断", "#2a1a3a"},
    {"自愈", "#1a3a1a"},
}};

// Shared by the constructor, which configures the tags, and refresh(), which attaches them, so the
// names agree: "登录" gives "type_登录".
std::string type_tag(std::string_view type) {
    return "type_" + std::string(type);
}

bool has_look(std::string_view type) {
    for (const TypeLook& look : kTypeLooks) {
        if (look.type == type) return true;
    }
    return false;
}

// Turns an empty filter field into no value, so that it does not reach the query as an empty
// string to match.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string or_dash(std::string text) {
    return text.empty() ? "—" : text;
}

}  // namespace

// refresh() inserts its cells by position, in this order.
const std::array<tk::Column, 5> LogPage::TREE_COLUMNS{{
    {"id", "ID", 50},
    {"time", "操作时间", 160},
    {"type", "操作类型", 90},
    {"content", "操作内容", 550, "w"},
    {"operator", "操作人", 90},
}};

// Each pair is a heading and the row field under it. The CSV table below takes the same fields in
// the same order, with other headings for all but the operator.
const std::array<ExportColumn, 5> LogPage::XLSX_COLUMNS{{
    {"日志ID", "id"},
    {"操作时间", "created_at"},
    {"操作类型", "operation_type"},
    {"操作内容", "operation_content"},
    {"操作人", "operator"},
}};

const std::array<ExportColumn, 5> LogPage::CSV_COLUMNS{{
    {"ID", "id"},
    {"时间", "created_at"},
    {"类型", "operation_type"},
    {"内容", "operation_content"},
    {"操作人", "operator"},
}};

LogPage::LogPage(const tk::Frame& parent)
    : logger_(get_logger()), frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "📝 日志查询", "  记录所有用户操作和系统运行日志");
    _build_filter_bar();
    _build_action_row();
    tree_ = ScrolledTree(frame_, TREE_COLUMNS).tree();
    for (const TypeLook& look : kTypeLooks) {
        tree_.tag_configure(type_tag(look.type),
                            {{"-background", look.background}, {"-foreground", THEME.fg_white}});
    }
}

LogPage::~LogPage() {
    // The worker's callbacks use this page and its label, so the worker must have ended before the
    // widgets and fields go.
    purge_job_.cancel_and_join();
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void LogPage::_build_filter_bar() {
    FilterBar bar(frame_);
    type_combo_ = bar.add_choice("操作类型:", with_all(kOperationTypes), "全部", 10);
    keyword_entry_ = bar.add_entry("关键字:", 18);
    start_entry_ = bar.add_entry("日期:", 10);
    end_entry_ = bar.add_entry("至", 10);
    // The list starts with the range from seven days ago to today; _reset_filter restores the same
    // values, so change both together.
    start_entry_.set(local_time::date_from_today(-7));
    end_entry_.set(local_time::today_text());
    // From the right edge: "🔍 查询" outermost, "↺ 重置" to its left.
    bar.add_right_button("🔍 查询", [this] { refresh(); });
    bar.add_right_button("↺ 重置", [this] { _reset_filter(); }, 0);
}

void LogPage::_build_action_row() {
    ActionRow row(frame_, 10);
    row.add_button("📥 导出Excel", [this] { do_export(); });
    row.add_button("📄 导出CSV", [this] { _export_csv(); });
    // The caption spells out 30 days, while the confirmation and the purge use PURGE_DAYS; a
    // change to the constant needs a change here.
    purge_button_ = row.add_button("🧹 清理30天前日志", [this] { _on_clean_old(); });
    purge_label_ = row.add_label();
    purge_label_.pack({{"-side", "left"}, {"-padx", 10}});
    // The button is enabled only while no database job is current, whichever page started it. The
    // direct call after the registration sets the state for a page built while a job is already
    // running.
    auto update = [this] { purge_button_.set_enabled(!DatabaseJob::current()); };
    purge_watch_ = DatabaseJob::watch(update);
    update();
}

// ---- Filters and list --------------------------------------------------------------------

std::optional<LogPage::Filters> LogPage::_read_filters() const {
    // Without a usable date range there are no filters at all, so the callers stop before any
    // query.
    std::optional<DateRange> dates = read_date_range(start_entry_, end_entry_);
    if (!dates) return std::nullopt;
    std::string type = type_combo_.get();
    return Filters{
        dates->start,
        dates->end,
        type == "全部" ? std::nullopt : non_empty(type),
        non_empty(text::trim(keyword_entry_.get())),
    };
}

std::optional<Rows> LogPage::_query(std::int64_t limit) const {
    std::optional<Filters> filters = _read_filters();
    if (!filters) return std::nullopt;
    return logger_.query_operation_logs(filters->start_date, filters->end_date,
                                        filters->operation_type, filters->keyword, limit);
}

std::string LogPage::_content_cell(const std::string& content) {
    if (content.empty()) return "—";
    // The limit is inclusive: text of exactly CONTENT_LENGTH code points is shown whole, and one
    // more gets it cut and marked with "...".
    if (text::code_point_length(content) <= CONTENT_LENGTH) return content;
    return text::take_code_points(content, CONTENT_LENGTH) + "...";
}

void LogPage::refresh() {
    std::optional<Rows> entries = _query(LIST_LIMIT);
    if (!entries) return;  // the rows shown stay; the warning said why
    tree_.clear();
    for (const Row& entry : *entries) {
        std::string type = entry["operation_type"].as_text();
        std::vector<std::string> tags;
        // Only types with configured colours get a tag; an unknown type is still listed, just
        // untagged.
        if (has_look(type)) tags.push_back(type_tag(type));
        tree_.insert(
            {
                entry["id"].as_text(),
                or_dash(text::take_code_points(entry["created_at"].as_text(), 19)),
                type,
                _content_cell(entry["operation_content"].as_text()),
                entry["operator"].as_text(),
            },
            tags);
    }
}

void LogPage::_reset_filter() {
    type_combo_.set("全部");
    keyword_entry_.set("");
    start_entry_.set(local_time::date_from_today(-7));
    end_entry_.set(local_time::today_text());
    refresh();
}

// ---- Exports -----------------------------------------------------------------------------

void LogPage::do_export() {
    _export(true);
}

void LogPage::_export_csv() {
    _export(false);
}

// The one path behind both export buttons. An exception anywhere in it, from the query to the
// writing, ends in the error box.
void LogPage::_export(bool xlsx) {
    try {
        // Queries afresh with the export limit, so the file can hold more entries than the list
        // shows.
        std::optional<Rows> entries = _query(EXPORT_LIMIT);
        if (!entries) return;
        if (entries->empty()) {
            dialogs().show_warning("提示", "没有日志可导出");
            return;
        }
        std::string stamp = local_time::format(local_time::Clock::now(), "%Y%m%d_%H%M%S");
        FileRequest request;
        request.title = "导出操作日志";
        request.default_extension = xlsx ? ".xlsx" : ".csv";
        request.file_types = {xlsx ? FileType{"Excel", "*.xlsx"} : FileType{"CSV", "*.csv"}};
        request.initial_file = fmt::format("operation_logs_{}{}", stamp, request.default_extension);
        request.parent = tk::root().path();
        std::optional<std::string> path = dialogs().save_file(request);
        // A cancelled file dialog ends the export without a message.
        if (!path) return;

        // The path the user typed can lead to another format than the button asked for. From here
        // on target.format decides, so that the columns, the writer and the file name agree.
        ExportTarget target =
            export_target(*path, xlsx ? ExportFormat::xlsx : ExportFormat::csv);
        bool as_xlsx = target.format == ExportFormat::xlsx;
        ExportRows rows = to_export_rows(*entries, as_xlsx ? std::span(XLSX_COLUMNS)
                                                           : std::span(CSV_COLUMNS));
        ExportResult result = as_xlsx ? excel_helper::export_to_excel(rows, target.path)
                                      : excel_helper::export_to_csv(rows, target.path);
        // The message field has two meanings: the path written on success, the reason on failure.
        if (result.success) {
            // The path written: without the workbook writer a ".xlsx" name becomes ".csv".
            dialogs().show_info("导出成功",
                                fmt::format("已导出 {} 条日志到：\n{}", rows.size(), result.message));
        } else {
            dialogs().show_error("导出失败", result.message);
        }
    } catch (const std::exception& e) {
        dialogs().show_error("导出失败", e.what());
    }
}

// ---- Purge -------------------------------------------------------------------------------

void LogPage::_on_clean_old() {
    // Checked before the question, so that nobody confirms a purge that another job would block.
    if (DatabaseJob::refuse_if_busy()) return;
    if (!dialogs().ask_yes_no(
            "确认清理",
            fmt::format("确定要清理 {} 天之前的操作日志吗？\n此操作不可恢复！", PURGE_DAYS))) {
        return;
    }
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto outcome = std::make_shared<sample_purge::Outcome>();
    bool started = purge_job_.start(
        "清理操作日志",
        [this, outcome](const BackgroundTask::Run& run) {
            *outcome = sample_purge::purge_old_operation_logs(
                PURGE_DAYS, [&run] { return run.cancelled(); },
                [this, &run](const sample_purge::Progress& progress) {
                    // Widgets belong to the Tk thread, so the worker only posts. The progress is
                    // captured by value because the posted function may run after this callback
                    // has returned.
                    run.post([this, progress] {
                        // The cast drops the decimals: a fraction of 0.259 shows as 25%.
                        purge_label_.set_text(fmt::format("正在清理… {}%，已删除 {} 条",
                                                          static_cast<int>(progress.fraction * 100),
                                                          progress.deleted));
                    });
                },
                // The search index makes a deleted entry cost about 6 µs (100,000 in 597 ms,
                // bench_log_settings): 2,000 a step keeps each under ~15 ms of held lock.
                sample_purge::Options{.ids_per_step = 2'000});
            // Written here, so that a purge the close sequence stops is on record too.
            get_logger().log_operation("删除", purge_log_text("操作日志", PURGE_DAYS, *outcome),
                                       "管理员");
        },
        [this, outcome](const BackgroundTask::Outcome& run) {
            purge_label_.set_text("");
            // Two kinds of failure: run.error is one reported by the task itself, outcome->failed
            // one that the purge recorded in its result.
            if (run.error || outcome->failed) {
                dialogs().show_error("失败", "清理操作日志失败，请查看控制台输出");
                return;
            }
            dialogs().show_info("清理完成", fmt::format("已清理 {} 条过期日志", outcome->deleted));
            // The worker wrote its own log entry before it ended, so this reload drops the deleted
            // rows and can already show that entry if the filters admit it.
            refresh();
        });
    // start can still decline after the confirmation; the label then stays as it was, since no
    // completion function would clear it.
    if (started) purge_label_.set_text("正在清理…");
}

}  // namespace nimbrel::ui
