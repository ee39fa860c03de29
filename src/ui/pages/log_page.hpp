// The log page: the operation log filtered by type, keyword and dates, its XLSX and CSV
// exports, and the purge of entries older than 30 days. The system log file is not shown.
//
// The list changes on "🔍 查询", "↺ 重置", after a purge and on every show. Exports and the
// purge read the filters as they stand. The purge is a database job (ui/database_job.hpp): it
// deletes in small steps off the Tk thread, its progress beside the buttons, and its button is
// disabled while any database job runs. Tk thread only, except the purge's work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/database_job.hpp"
#include "ui/kit/export_rows.hpp"
#include "ui/kit/page.hpp"

namespace nimbrel {
class OperationLogger;
}

namespace nimbrel::ui {

class LogPage : public Page, public ExportingPage {
  public:
    static const std::array<tk::Column, 5> TREE_COLUMNS;
    // The workbook's and the CSV file's headings differ; both end with "操作人".
    static const std::array<ExportColumn, 5> XLSX_COLUMNS;
    static const std::array<ExportColumn, 5> CSV_COLUMNS;
    static constexpr std::int64_t LIST_LIMIT = 1'000;
    static constexpr std::int64_t EXPORT_LIMIT = 10'000;
    static constexpr int PURGE_DAYS = 30;
    // Longer contents are cut to this many characters and "..." in the list.
    static constexpr std::size_t CONTENT_LENGTH = 100;

    // Builds the page's widgets on a new frame under `parent`; loads nothing until refresh().
    explicit LogPage(const tk::Frame& parent);
    ~LogPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the list: the LIST_LIMIT newest entries that match the filters. A date that is
    // not empty and not a real "YYYY-MM-DD" date gives the "校验失败" warning and no query.
    void refresh() override;
    // XLSX export of up to EXPORT_LIMIT matching entries (menu command "导出操作日志" too).
    void do_export() override;
    void _export_csv();
    void _reset_filter();
    // Asks, then starts the purge of the entries older than PURGE_DAYS days; at its end
    // reports and reloads.
    void _on_clean_old();
    bool purging() const { return purge_job_.running(); }  // tests

    // The content cell: "—" when empty; cut at CONTENT_LENGTH characters with "...".
    static std::string _content_cell(const std::string& content);

  private:
    // The four filter values as the logger takes them.
    struct Filters {
        std::optional<std::string> start_date;
        std::optional<std::string> end_date;
        std::optional<std::string> operation_type;
        std::optional<std::string> keyword;
    };
    // The filters, or nothing after the warning about a wrong date.
    std::optional<Filters> _read_filters() const;
    // The matching entries, at most `limit`; nothing when the filters are wrong.
    std::optional<Rows> _query(std::int64_t limit) const;
    void _export(bool xlsx);

    void _build_filter_bar();
    void _build_action_row();

    // All fields belong to the Tk thread.
    OperationLogger& logger_;
    tk::Frame frame_;
    tk::Combobox type_combo_;
    tk::Entry keyword_entry_;
    tk::Entry start_entry_;
    tk::Entry end_entry_;
    tk::Treeview tree_;
    tk::Button purge_button_;
    tk::Label purge_label_;  // the purge's progress and outcome

    DatabaseJob purge_job_;
    DatabaseJob::Watch purge_watch_;
};

}  // namespace nimbrel::ui
