// The form that edits one alarm rule: its two bounds (empty = no bound), its level and
// whether it is enabled. Opened from the settings page's rule list.
//
// Opens in its constructor over the given parent, takes the input grab and sits in the centre
// of the screen. Closing the window destroys only the window; destroying the object closes a
// window still open. Tk thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/settings/settings_queries.hpp"
#include "database/row.hpp"
#include "tk/widgets.hpp"

namespace nimbrel::ui {

class RuleDialog {
  public:
    // Opens the form on `rule` (a row of settings_queries::list_alarm_rules). `on_save` (may
    // be empty) runs after a successful save, once the form has closed.
    RuleDialog(const tk::Widget& parent, Row rule, std::function<void()> on_save);
    ~RuleDialog();
    RuleDialog(const RuleDialog&) = delete;
    RuleDialog& operator=(const RuleDialog&) = delete;

    // The form's checks: each bound empty or a finite number, the lower below the upper when
    // both are given. The change to store, or the message that says what is wrong.
    struct Checked {
        std::optional<settings_queries::RuleChange> change;
        std::string message;  // empty when the change is good
    };
    static Checked _check(const std::string& min_text, const std::string& max_text,
                          const std::string& level, bool enabled);

    // "💾 保存": checks, stores, drops the alarm engine's rule cache, writes one "配置" entry
    // in the operation log, closes the form and runs `on_save`. A failed check or write is
    // shown in a box over the form, which stays open with what was typed.
    void _on_save();

    bool is_open() const;
    const tk::Toplevel& get_dialog() const { return dialog_; }

  private:
    void _build_ui(const tk::Widget& parent);
    void _close();

    // Constant after construction.
    Row rule_;
    std::int64_t rule_id_;
    std::function<void()> on_save_;

    tk::Toplevel dialog_;
    tk::Entry min_entry_;
    tk::Entry max_entry_;
    tk::Combobox level_combo_;
    tk::BoolVar enabled_var_{true};
};

}  // namespace nimbrel::ui
