// The alarm page: the fault records as a list the operator filters, marks resolved or
// ignored, heals and exports, under four counts (today, this week, pending, all levels).
//
// The list changes only on "🔍 查询", "↺ 重置", after an action of the page and when the page
// is shown (or "立即扫描告警" reloads it); typing in a filter does not refresh it. A date
// filter that is not a real "YYYY-MM-DD" date stops the query with a warning. Tk thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm_engine.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/export_rows.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/page.hpp"
#include "ui/kit/page_pieces.hpp"

namespace nimbrel::ui {

class AlarmPage : public Page, public ExportingPage {
  public:
    static const std::array<tk::Column, 8> TREE_COLUMNS;
    // The export's headings, in file order, and the query columns they show.
    static const std::array<ExportColumn, 11> EXPORT_COLUMNS;
    // Row tags in the order they are configured: where a row carries a level tag and a status
    // tag, Tk shows the colours of the tag configured first, the level's.
    static const std::array<std::string_view, 4> TAG_ORDER;

    // The six filter values as the engine takes them.
    struct Filters {
        std::string status;
        std::string fault_level;
        std::string device_type;
        std::optional<std::string> start_date{};  // nothing: no bound
        std::optional<std::string> end_date{};
        std::optional<std::string> keyword{};  // trimmed; nothing when blank
    };

    // Builds the page's widgets on a new frame under `parent`; loads nothing until refresh().
    explicit AlarmPage(const tk::Frame& parent);
    ~AlarmPage() override;

    tk::Frame get_frame() override { return frame_; }

    // The four counts and up to 500 records (newest first) with the current filters. An
    // invalid date shows "校验失败", keeps what was typed and queries nothing.
    void refresh() override;

    // Up to 10,000 records with the current filters into the file the operator chooses: CSV
    // when its name ends in ".csv" (any case), otherwise a workbook.
    void do_export() override;

    // Filters back to their start (no keyword, "全部", the last seven days), then refresh().
    void _reset_filter();
    // The record ids of the selected rows, top to bottom.
    std::vector<std::int64_t> _get_selected_ids() const;

    void _on_mark_resolved();
    void _on_mark_ignored();
    // Heals every selected record on a background task, the actions disabled meanwhile.
    void _on_heal();
    // True while a heal of the selection runs (tests).
    bool healing() const { return heal_task_.running(); }
    void _on_double_click();

    // The tags of a row with this level and status (see TAG_ORDER).
    static std::vector<std::string> _row_tags(std::string_view level, std::string_view status);
    // The detail box's text for a record read with fault_queries::fault_with_device; a record
    // whose raise was held back says why ("未单独通知: 上级设备 核心交换机-01 离线").
    static std::string _detail_text(const Row& record);
    // The table's description cell: the reason a raise was held back first, when it was.
    static std::string _desc_cell(const Row& record);

  private:
    void _build_filter_bar();
    void _build_action_row();
    void _build_table();
    // The filters, or nothing (after the "校验失败" box) when a date is not a real date.
    std::optional<Filters> _read_filters() const;
    void _set_actions_enabled(bool enabled);
    Rows _query(const Filters& filters, std::int64_t limit);

    tk::Frame parent_;
    AlarmEngine engine_;
    tk::Frame frame_;
    std::optional<StatCards> cards_;

    tk::Entry keyword_entry_;
    tk::Combobox level_combo_;
    tk::Combobox status_combo_;
    tk::Combobox type_combo_;
    tk::Entry start_entry_;
    tk::Entry end_entry_;

    tk::Treeview tree_;
    std::map<std::string, std::int64_t> tree_rows_;  // treeview item → record id
    std::vector<tk::Button> action_buttons_;
    tk::Label heal_progress_;
    BackgroundTask heal_task_;  // last: joined before the widgets above go
};

}  // namespace nimbrel::ui
