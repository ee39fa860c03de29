/*
 * Shows what importing a device sheet would change and writes it only after the user agrees. The
 * constructor builds the window and starts a background task that reads the file, compares it with
 * the database and posts the finished preview to the window. preview_ then feeds the counts, the
 * filtered table, the error export and the import itself, so what is written comes from the
 * preview the user saw. The import and export buttons stay disabled until that preview arrives,
 * and closing the window abandons the task.
 */
#include "ui/windows/import_dialog.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <memory>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/sources/source_settings.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/excel_helper.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 620;
// Rows the table shows at most: the counts cover all of them, the filter narrows them.
constexpr std::size_t kShownRows = 5000;

// Builds the text of the detail column. An updated row lists its changes joined by "；", with "（空）"
// for an empty side: two changes could read "A: 1 → 2；B: （空） → 3". An error is prefixed with its
// column when one is known.
std::string explanation(const sources::PreviewRow& row) {
    switch (row.outcome) {
        case sources::ImportOutcome::added: return "新设备";
        case sources::ImportOutcome::unchanged: return "与台账一致";
        case sources::ImportOutcome::updated: {
            std::string out;
            for (const sources::FieldChange& change : row.changes) {
                out += fmt::format("{}{}: {} → {}", out.empty() ? "" : "；", change.column,
                                   change.old_value.empty() ? "（空）" : change.old_value,
                                   change.new_value.empty() ? "（空）" : change.new_value);
            }
            return out;
        }
        case sources::ImportOutcome::error:
            return row.error_column.empty()
                       ? row.error_message
                       : fmt::format("{}：{}", row.error_column, row.error_message);
    }
    // Reached only for a value outside the cases above; the row then has an empty detail.
    return {};
}

}  // namespace

// _apply_filter inserts its cells in this order, so a column added or moved here needs the same
// change there.
const std::array<tk::Column, 5> ImportDialog::TREE_COLUMNS{{
    {"line", "行号", 60},
    {"outcome", "结果", 70},
    {"name", "设备名称", 170, "w"},
    {"ip_address", "IP地址", 120},
    {"detail", "说明", 520, "w", true},
}};

// Apart from "全部", which _apply_filter treats as no filter, each entry is compared with the text
// of outcome_name. A spelling that differs would match no row.
const std::array<std::string_view, 5> ImportDialog::FILTERS{"全部", "新增", "更新", "无变化",
                                                            "错误"};

ImportDialog::ImportDialog(const tk::Widget& parent, std::string path,
                           std::function<void()> on_imported)
    : path_(std::move(path)), on_imported_(std::move(on_imported)) {
    _build_ui(parent);
    _start_reading();
}

// Uses _close to abandon the read before the members it posts to are destroyed. Exceptions are
// caught because one escaping a destructor would end the program.
ImportDialog::~ImportDialog() {
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool ImportDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void ImportDialog::_close() {
    // The read's posts touch the window's widgets: none may run once it is gone.
    task_.abandon();
    // The check lets this run again after the window is gone, as when the destructor follows a
    // close by the user.
    if (is_open()) dialog_.destroy();
}

void ImportDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    dialog_.set_title("批量导入设备");
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 15}});

    summary_label_ = tk::Label(body, {{"-text", fmt::format("正在读取 {} …",
                                                           std::filesystem::path(path_).filename().string())},
                                      {"-font", font(12, true)},
                                      {"-foreground", THEME.fg_white},
                                      {"-background", THEME.bg_dark},
                                      {"-anchor", "w"}});
    summary_label_.pack({{"-fill", "x"}});
    // Wraps at 960 - 60 = 900 pixels, inside the body's padding, because _show_preview may append
    // a long list of ignored columns.
    notes_label_ = tk::Label(body, {{"-text", "按IP地址匹配已有设备（没有IP地址的行按设备名称匹配）"},
                                    {"-font", font(10)},
                                    {"-foreground", THEME.fg_gray},
                                    {"-background", THEME.bg_dark},
                                    {"-anchor", "w"},
                                    {"-justify", "left"},
                                    {"-wraplength", kWidth - 60}});
    notes_label_.pack({{"-fill", "x"}, {"-pady", tk::pad(4, 8)}});

    tk::Frame bar(body, {{"-background", THEME.bg_dark}});
    bar.pack({{"-fill", "x"}, {"-pady", tk::pad(0, 8)}});
    progress_ = tk::Progressbar(bar, {{"-length", 260}, {"-mode", "determinate"}});
    progress_.pack({{"-side", "left"}});
    tk::Label(bar, {{"-text", "筛选:"},
                    {"-font", font(10)},
                    {"-foreground", THEME.fg_gray},
                    {"-background", THEME.bg_dark}})
        .pack({{"-side", "left"}, {"-padx", tk::pad(20, 4)}});
    filter_combo_ = tk::Combobox(bar, {{"-state", "readonly"}, {"-width", 8}});
    filter_combo_.set_values(std::vector<std::string>(FILTERS.begin(), FILTERS.end()));
    filter_combo_.set("全部");
    filter_combo_.on_selected([this] { _apply_filter(); });
    filter_combo_.pack({{"-side", "left"}});

    tk::Frame buttons(body, {{"-background", THEME.bg_dark}});
    // Packed before the table: Tk's packer hands out space in packing order, so the button row
    // keeps its height when the window is too small for everything.
    buttons.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-pady", tk::pad(10, 0)}});
    tk::Button cancel(buttons, {{"-text", "取消"}, {"-width", 10}});
    cancel.on_click([this] { _close(); });
    // The first widget packed to the right takes the outer edge, so the import button packed next
    // ends up on its left.
    cancel.pack({{"-side", "right"}});
    import_button_ = tk::Button(buttons, {{"-text", "导入"}, {"-width", 10}});
    import_button_.on_click([this] { _on_import(); });
    // Nothing can be imported until _show_preview has counted rows to write. The export button
    // below waits in the same way for rows with errors.
    import_button_.set_enabled(false);
    import_button_.pack({{"-side", "right"}, {"-padx", tk::pad(0, 10)}});
    export_button_ = tk::Button(buttons, {{"-text", "导出错误行"}, {"-width", 12}});
    export_button_.on_click([this] { _on_export_errors(); });
    export_button_.set_enabled(false);
    export_button_.pack({{"-side", "left"}});

    tree_ = ScrolledTree(body, TREE_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    // The tag names are outcome texts, because _apply_filter passes the outcome of a row as its
    // tag. A row whose text has no tag here would appear uncoloured.
    tree_.tag_configure("新增", {{"-foreground", THEME.fg_green}});
    tree_.tag_configure("更新", {{"-foreground", THEME.fg_yellow}});
    tree_.tag_configure("无变化", {{"-foreground", THEME.fg_gray}});
    tree_.tag_configure("错误", {{"-foreground", THEME.fg_red}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent.toplevel());
    dialog_.grab_set();
    dialog_.focus();
}

// Gathers the names to check against on the calling thread, then leaves the file and the
// comparison to task_. The worker gets its own copies of the path and vocabulary, and reaches
// widgets and preview_ only through posts.
void ImportDialog::_start_reading() {
    // What the checks compare with, read here: the credentials file and the templates.
    sources::ImportVocabulary vocabulary;
    secrets::CredentialStore store(secrets::default_credentials_file());
    // If the credentials file cannot be read, credential_names keeps its initial value instead of
    // being set from a store that failed to load.
    if (store.ok()) vocabulary.credential_names = store.names();
    std::vector<std::string> profiles;
    for (const auto& profile : sources::load_profiles(get_db())) profiles.push_back(profile.name);
    vocabulary.profile_names = profiles;

    std::string path = path_;
    task_.start(
        [this, path, vocabulary](const BackgroundTask::Run& run) {
            SheetReadResult sheet = read_sheet_file(path);
            // Reading the sheet takes no cancel check, so a cancellation during it is noticed
            // here, before the comparison starts.
            if (run.cancelled()) return;
            // Held by shared pointer so that the closure posted below carries a pointer, not a
            // copy of all the rows.
            auto preview = std::make_shared<sources::ImportPreview>(sources::preview_import(
                get_db(), sheet, vocabulary, [&run] { return run.cancelled(); },
                [&run, this](std::size_t done, std::size_t total) {
                    run.post([this, done, total] {
                        // The maximum is set with every step because the total is known only once
                        // the sheet has been read.
                        progress_.set_maximum(static_cast<double>(total));
                        progress_.set_value(static_cast<double>(done));
                    });
                }));
            // A cancelled comparison may have stopped partway, so its result is dropped instead of
            // being shown as a full preview.
            if (run.cancelled()) return;
            run.post([this, preview] {
                // Runs once, so the rows can be moved out. preview_ has to be filled before
                // _show_preview, which reads nothing else.
                preview_ = std::move(*preview);
                _show_preview();
            });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            // Handles exceptions from the worker, such as a failed read. A file that was read but
            // cannot be imported arrives as a preview with ok false and is handled in
            // _show_preview. Either way the window closes, as there is nothing left to show.
            if (outcome.error && is_open()) {
                dialogs().show_error("导入失败", "读取文件失败：" + *outcome.error, dialog_);
                _close();
            }
        });
}

void ImportDialog::_show_preview() {
    if (!is_open()) return;
    if (!preview_.ok) {
        summary_label_.set_text("文件无法导入");
        dialogs().show_warning("无法导入", preview_.message, dialog_);
        _close();
        return;
    }
    // Fills the bar whatever the last step reported, including a sheet without rows, where a
    // maximum of zero would say nothing.
    progress_.set_maximum(1);
    progress_.set_value(1);
    summary_label_.set_text(fmt::format("共 {} 行：新增 {}　更新 {}　无变化 {}　错误 {}",
                                        preview_.rows.size(), preview_.added, preview_.updated,
                                        preview_.unchanged, preview_.errors));
    std::string notes = "按IP地址匹配已有设备（没有IP地址的行按设备名称匹配）";
    if (!preview_.unknown_columns.empty()) {
        notes += "\n已忽略无法识别的列：";
        for (std::size_t i = 0; i < preview_.unknown_columns.size(); ++i) {
            // The separator goes before each name but the first, so two columns read "甲、乙".
            notes += (i ? "、" : "") + preview_.unknown_columns[i];
        }
    }
    notes_label_.set_text(notes);
    export_button_.set_enabled(preview_.errors > 0);
    // Errors do not block the import: one new or updated row is enough, and _on_import asks before
    // leaving the faulty rows out.
    import_button_.set_enabled(preview_.added + preview_.updated > 0);
    _apply_filter();
}

// Rebuilds the table from preview_ on each change of filter. Before the preview has arrived there
// are no rows, so an early selection just leaves the table empty.
void ImportDialog::_apply_filter() {
    tree_.clear();
    std::string chosen = filter_combo_.get();
    std::size_t shown = 0;
    for (const sources::PreviewRow& row : preview_.rows) {
        std::string outcome(sources::outcome_name(row.outcome));
        if (chosen != "全部" && chosen != outcome) continue;
        // Counts matching rows only, so a filter can bring up rows that the limit hides under
        // "全部". The 5001st match raises the count past 5000 and ends the loop before it is
        // inserted.
        if (++shown > kShownRows) break;
        tree_.insert({std::to_string(row.line), outcome, row.name, row.ip_address, explanation(row)},
                     {outcome});
    }
}

void ImportDialog::_on_export_errors() {
    // Takes the rows from the whole preview, so neither the filter nor the display limit affects
    // the exported file.
    ExportRows rows = sources::error_export_rows(preview_);
    if (rows.empty()) return;
    FileRequest request;
    request.title = "导出错误行";
    request.file_types = {{"Excel 工作簿", "*.xlsx"}, {"CSV 文件", "*.csv"}};
    request.default_extension = ".xlsx";
    request.initial_file = "导入错误行.xlsx";
    request.parent = dialog_.path();
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;
    // The extension of the chosen path decides the format: a name ending in ".csv" is written as
    // CSV, and any other goes to the Excel writer.
    ExportResult result = path->ends_with(".csv")
                              ? ExcelHelper::export_to_csv(rows, *path)
                              : ExcelHelper::export_to_excel(rows, *path, sources::REGISTER_SHEET_NAME);
    if (result.success) {
        dialogs().show_info("导出成功", fmt::format("已导出 {} 行错误到：\n{}", rows.size(), result.message),
                            dialog_);
    } else {
        dialogs().show_error("导出失败", result.message, dialog_);
    }
}

// Writes the added and updated rows of preview_. The first check repeats the condition that
// enables the button, since the method may be called without it. The question appears only when
// rows with errors will be left out.
void ImportDialog::_on_import() {
    std::size_t to_write = preview_.added + preview_.updated;
    if (!preview_.ok || to_write == 0) return;
    if (preview_.errors > 0 &&
        !dialogs().ask_yes_no("确认导入",
                              fmt::format("有 {} 行错误，不会导入。\n\n是否导入其余 {} 行（新增 {}，更新 {}）？",
                                          preview_.errors, to_write, preview_.added, preview_.updated),
                              dialog_)) {
        return;
    }
    sources::ImportResult result = sources::apply_import(get_db(), get_logger(), preview_);
    // The window and its preview stay in place after a failure, so the user can try again without
    // reading the file anew.
    if (!result.ok) {
        dialogs().show_error("导入失败", result.message, dialog_);
        return;
    }
    // Copied to a local so that the callback can still be called if this dialog is destroyed while
    // the window closes, the message is shown or the callback runs.
    auto on_imported = on_imported_;
    _close();
    // Shown without a parent, unlike the other messages, because the window has just been closed.
    dialogs().show_info("导入完成", result.message + "\n新设备从下一个采集周期开始采集");
    if (on_imported) on_imported();
}

}  // namespace nimbrel::ui
