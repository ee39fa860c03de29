// The settings tab " 告警阈值设置 ": the alarm rules, enabled or not, by id; "💾 保存阈值" sets the
// level of the selected rules, "✏️ 编辑规则" opens the rule form. Tk thread only.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>

#include "database/row.hpp"
#include "tk/widgets.hpp"
#include "ui/pages/settings/settings_tab.hpp"
#include "ui/windows/rule_dialog.hpp"

namespace nimbrel::ui {

class SettingsRulesTab : public SettingsTab {
  public:
    static const std::array<tk::Column, 7> RULE_COLUMNS;

    // `dialog_parent`: the widget the rule form belongs to (the page's frame).
    SettingsRulesTab(const tk::Notebook& notebook, const tk::Widget& dialog_parent);
    // Closes the rule form.
    ~SettingsRulesTab() override;

    // Reloads the rule list.
    void refresh() override { _load_rules(); }

    void _load_rules();
    void _save_thresholds();
    void _edit_rule();

    RuleDialog* get_rule_dialog() const { return rule_dialog_.get(); }

  private:
    // All fields belong to the Tk thread.
    tk::Widget dialog_parent_;
    tk::Treeview threshold_tree_;
    std::map<std::string, Row> rule_rows_;  // treeview item → its alarm_rules row
    tk::StringVar level_var_{"一般"};
    std::unique_ptr<RuleDialog> rule_dialog_;
};

}  // namespace nimbrel::ui
