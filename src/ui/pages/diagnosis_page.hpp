// The diagnosis page: diagnoses every device in one run, or one chosen device, on a
// background task while the window stays responsive; lists the findings per device; and works
// through the stored fault records (detail, heal, mark resolved).
//
// One run at a time: while a full or a single run is under way, either button says so and
// starts nothing. New results reach the Tk thread as copies, a batch every few dozen
// milliseconds, whose rows are appended: the table shows the results gathered so far, in
// device order, and is never rebuilt during a run.
// Tk thread only, except the run itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ai_diagnosis.hpp"
#include "core/device_manager.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"
#include "ui/kit/page.hpp"

namespace nimbrel::ui {

class DiagnosisPage : public Page, public DiagnosingPage {
  public:
    static const std::array<tk::Column, 5> RESULT_COLUMNS;
    static const std::array<tk::Column, 7> FAULT_COLUMNS;
    static constexpr int MAX_FAULT_ROWS = 200;
    static constexpr std::size_t DESC_LENGTH = 50;  // longer descriptions are cut, then "..."

    // Builds the page and fills the device choices. `heal_seed` fixes the draws of the heal
    // engine made for each heal (tests); otherwise they are seeded at random.
    explicit DiagnosisPage(const tk::Frame& parent,
                           std::optional<std::uint32_t> heal_seed = std::nullopt);
    // Cancels a run under way (it stops at its next device) and joins it; nothing more is
    // shown. Destroys the page's widgets.
    ~DiagnosisPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the fault table.
    void refresh() override;

    // Diagnoses every registered device in id order on the background task; refused, with the
    // "提示" box, while a run is under way.
    void run_full_diagnosis() override;

    // The text of the diagnosis detail box for one result.
    static std::string _detail_text(const DiagnosisResult& result);

    // True while a run is under way (tests).
    bool diagnosing() const { return task_.running(); }
    // Posts made by the last full run (the benchmark reports them).
    int posts_made() const { return posts_made_; }

  private:
    void _build_action_bar();
    void _build_progress_row();
    void _build_notebook();

    void _refresh_device_combo();
    void _on_diagnose_single();
    // Refuses a second run with the "提示" box; true when none is under way.
    bool _may_start_run();
    void _clear_results();
    // Appends one result to the list and, unless the device has gone, its row to the table.
    void _append_result(const DiagnosisResult& result);
    void _update_result_table();
    void _set_status(const std::string& text);

    void _refresh_fault_table();
    // The record id in the first selected fault row, or nothing.
    std::optional<std::int64_t> _selected_fault_id() const;
    void _on_show_diagnosis_detail();
    void _show_detail_dialog(const DiagnosisResult& result);
    void _on_show_fault_detail();
    void _on_heal_selected();
    void _on_mark_resolved();

    // Constant after construction; the run uses both (neither keeps state between calls).
    AIDiagnosisEngine diagnosis_engine_;
    DeviceManager device_manager_;
    std::optional<std::uint32_t> heal_seed_;

    // The rest belongs to the Tk thread.
    tk::Frame frame_;
    tk::Combobox device_combo_;
    tk::Progressbar progress_;
    tk::Label status_label_;
    tk::Treeview result_tree_;
    tk::Treeview fault_tree_;
    std::vector<DiagnosisResult> _diagnosis_results;        // the latest run's, in device order
    std::map<std::string, std::size_t> result_of_item_;      // result row → index in the list
    int posts_made_ = 0;
    BackgroundTask task_;  // last: cancelled and joined before anything above goes
};

}  // namespace nimbrel::ui
