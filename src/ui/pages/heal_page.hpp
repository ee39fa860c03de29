// The heal centre: counts of the heal actions taken, the latest heal log entries, a panel that
// runs a chosen heal action on a chosen open fault, and the table of actions per fault type.
//
// The fault choices change only at construction, on "🔄 刷新故障列表" and after a manual heal;
// refresh() reloads the cards and the heal log. The choices hold the newest MAX_FAULT_CHOICES
// open faults (a last entry says so when there are more); any other open fault is reached by
// typing its id, which is checked before anything runs. Tk thread only; the heal call is
// synchronous.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/heal_engine.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/page.hpp"
#include "ui/kit/page_pieces.hpp"

namespace nimbrel::ui {

class HealPage : public Page {
  public:
    static const std::array<tk::Column, 7> LOG_COLUMNS;
    static const std::array<tk::Column, 2> STRATEGY_COLUMNS;
    static constexpr int MAX_LOG_ROWS = 200;
    static constexpr std::size_t DETAIL_LENGTH = 60;  // longer details are cut, then "..."
    // The fault choices list at most this many open faults, newest first: loading every open
    // record made the first show and each reload scale with the table.
    static constexpr std::size_t MAX_FAULT_CHOICES = 500;
    // The last entry of the fault choices when older open faults were left out.
    static const std::string MORE_FAULTS_NOTE;

    // Builds the page, fills the strategy table and loads the fault choices. `seed` fixes the
    // heal engine's draws (tests); otherwise they are seeded at random.
    explicit HealPage(const tk::Frame& parent, std::optional<std::uint32_t> seed = std::nullopt);
    // Destroys the page's widgets.
    ~HealPage() override;

    tk::Frame get_frame() override { return frame_; }

    // Reloads the four cards, then the heal log table.
    void refresh() override;

    // The fault ids behind the fault choices, in the same order (tests).
    const std::vector<std::int64_t>& pending_fault_ids() const { return _pending_fault_ids; }

  private:
    void _build_log_tab(const tk::Notebook& notebook);
    void _build_manual_tab(const tk::Notebook& notebook);
    void _build_strategy_tab(const tk::Notebook& notebook);

    void _update_statistics();
    void _refresh_log_table();
    void _refresh_fault_combo();
    void _on_fault_selected();
    // Checks the id typed in the id entry: a number, an existing record, still open. Makes it
    // the chosen fault and returns true; otherwise a "提示" box says why and nothing changes.
    bool _choose_typed_fault();
    // Fills the action choices and the detail text for a fault of `fault_type`.
    void _show_fault(const std::string& fault_type);
    void _execute_manual_heal();
    // The chosen fault's id (the typed one, else the chosen entry's), or nothing when there
    // is no choice.
    std::optional<std::int64_t> _chosen_fault_id() const;

    // All fields belong to the Tk thread.
    HealEngine heal_engine_;
    tk::Frame frame_;
    std::optional<StatCards> cards_;
    tk::Treeview log_tree_;
    tk::Combobox fault_combo_;
    tk::Combobox action_combo_;
    tk::Entry fault_id_entry_;
    tk::Text detail_text_;
    std::vector<std::int64_t> _pending_fault_ids;
    // Set by a typed id that passed the checks; cleared when an entry is chosen from the list
    // or the choices are reloaded.
    std::optional<std::int64_t> typed_fault_id_;
};

}  // namespace nimbrel::ui
