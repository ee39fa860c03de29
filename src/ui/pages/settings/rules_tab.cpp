/*
 * Lists the alarm rules in a tree and lets the user change their level in bulk or open one in a
 * form. _load_rules fills the tree and rule_rows_ together, so a selected tree item leads back to
 * its database row. Saving and editing both start from that lookup, and both end up in _load_rules
 * again: saving calls it directly, the form gets it as a callback. A reload replaces the items, so
 * item names and row references taken before it must not be used after it.
 */
#include "ui/pages/settings/rules_tab.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "core/alarm_engine.hpp"
#include "core/logger.hpp"
#include "core/settings/settings_queries.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// Null is tested first, so a rule without a lower or upper bound shows "—" in that column instead
// of a number. Reals go through format_real, everything else is shown as its plain text.
std::string cell(const Value& value) {
    if (value.is_null()) return "—";
    if (value.is_real()) return text::format_real(value.as_real());
    return value.as_text();
}

}  // namespace

const std::array<tk::Column, 7> SettingsRulesTab::RULE_COLUMNS{{
    {"id", "ID", 50},
    {"name", "规则名称", 160, "w"},
    {"metric", "指标", 130},  // 100 cut "network_latency"
    {"min", "下限", 80},
    {"max", "上限", 80},
    {"level", "告警级别", 80},
    {"enabled", "启用", 60},
}};

SettingsRulesTab::SettingsRulesTab(const tk::Notebook& notebook, const tk::Widget& dialog_parent)
    : dialog_parent_(dialog_parent) {
    tk::Frame tab = add_settings_tab(notebook, " 告警阈值设置 ");
    settings_label(tab, "📋 告警阈值配置", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 10)}});
    settings_label(tab, "修改各监控指标的告警阈值（超出范围将触发告警）", 10, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 15)}});

    // The edit row keeps the bottom edge; the list takes what is left above it.
    tk::Frame edit_row(tab, {{"-background", THEME.bg_dark}});
    edit_row.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-pady", 15}});
    settings_label(edit_row, "告警级别:", 10, false, THEME.fg_gray).pack({{"-side", "left"}});
    tk::Combobox level(
        edit_row, {{"-state", "readonly"}, {"-width", 8}, {"-textvariable", level_var_.name()}});
    level.set_values({"一般", "严重", "紧急"});
    level.pack({{"-side", "left"}, {"-padx", 10}});
    // Each button is packed against the right edge, so the first one made stands rightmost: from
    // left to right the row reads edit, reload, save. The lambda runs only inside this
    // constructor, which keeps its reference to the local edit_row valid; the click handlers hold
    // just `this`.
    auto button = [&edit_row](std::string_view text, std::function<void()> fn) {
        tk::Button b(edit_row, {{"-text", text}, {"-width", 15}});
        b.on_click(std::move(fn));
        b.pack({{"-side", "right"}, {"-padx", tk::pad(10, 0)}});
    };
    button("💾 保存阈值", [this] { _save_thresholds(); });
    button("🔄 重新加载", [this] { _load_rules(); });
    button("✏️ 编辑规则", [this] { _edit_rule(); });

    ScrolledTree::Options list;
    // Several rows can be selected at once: saving writes the level to all of them, editing takes
    // the first.
    list.selectmode = "extended";
    list.horizontal_scrollbar = false;
    list.padx = 0;
    list.pady = 10;
    threshold_tree_ = ScrolledTree(tab, RULE_COLUMNS, list).tree();
    threshold_tree_.bind("<Double-Button-1>", [this] { _edit_rule(); });
    threshold_tree_.bind("<Return>", [this] { _edit_rule(); });
}

SettingsRulesTab::~SettingsRulesTab() {
    // The form holds a callback into _load_rules, which uses the tree and rule_rows_, so it has to
    // go while both still exist.
    rule_dialog_.reset();
}

void SettingsRulesTab::_load_rules() {
    // Tree and map are emptied together and before the query, so a failed load leaves an empty
    // list rather than old rows. No rules at all is not a failure: the loop just adds nothing.
    threshold_tree_.clear();
    rule_rows_.clear();
    std::optional<Rows> rules = settings_queries::list_alarm_rules();
    if (!rules) {
        console::print_line("[设置] 加载告警规则失败");
        return;
    }
    for (const Row& rule : *rules) {
        std::string item = threshold_tree_.insert({
            cell(rule["id"]),
            cell(rule["rule_name"]),
            cell(rule["metric_type"]),
            cell(rule["threshold_min"]),
            cell(rule["threshold_max"]),
            cell(rule["alarm_level"]),
            rule["is_enabled"].as_int() != 0 ? "是" : "否",
        });
        // Keyed by the item name that insert returned, the same name that selection() gives back
        // later.
        rule_rows_.emplace(item, rule);
    }
}

void SettingsRulesTab::_save_thresholds() {
    std::vector<std::string> selected = threshold_tree_.selection();
    if (selected.empty()) {
        dialogs().show_warning("提示", "请先选择要修改的规则");
        return;
    }
    try {
        std::string level = level_var_.get();
        std::vector<std::string> failed;
        std::string changes;  // "name（ID=n）old → new" of every rule written
        for (const std::string& item : selected) {
            auto found = rule_rows_.find(item);
            // An item without a row is passed over; it counts neither as changed nor as failed.
            if (found == rule_rows_.end()) continue;
            const Row& rule = found->second;
            // Each rule is written on its own: one that is refused is noted by name and the loop
            // goes on, with the earlier writes left in place.
            if (!settings_queries::set_alarm_level(rule["id"].as_int(), level)) {
                failed.push_back(rule["rule_name"].as_text());
                continue;
            }
            // The old level comes from the row kept at the last load. Setting 严重 on two rules that
            // were 一般 gives "A（ID=1）一般 → 严重；B（ID=2）一般 → 严重". A rule that already has the chosen
            // level is written and listed too.
            changes += fmt::format("{}{}（ID={}）{} → {}", changes.empty() ? "" : "；",
                                   rule["rule_name"].as_text(), rule["id"].as_int(),
                                   cell(rule["alarm_level"]), level);
        }
        // Dropped after the last write, since a cache refilled between two writes could still hold
        // old levels.
        AlarmEngine().invalidate_cache();
        if (!changes.empty()) {
            get_logger().log_operation("配置", "修改告警级别：" + changes, SETTINGS_OPERATOR);
        }
        // Ends the life of the rows read above; `failed` holds copies of the names, so the message
        // below can still use them.
        _load_rules();
        // With three rules selected and one refused, the box names that one, while the other two
        // are already stored and logged.
        if (!failed.empty()) {
            std::string names;
            for (const std::string& name : failed) names += (names.empty() ? "" : "、") + name;
            dialogs().show_error("失败", "以下规则未能更新: " + names);
            return;
        }
        dialogs().show_info("成功", "阈值级别已更新（已选中的规则）");
    } catch (const std::exception& e) {
        dialogs().show_error("失败", e.what());
    }
}

void SettingsRulesTab::_edit_rule() {
    std::vector<std::string> selected = threshold_tree_.selection();
    // front() on an empty vector is undefined, so an empty selection is turned into end() first
    // and shares the warning with an item that has no row.
    auto found = selected.empty() ? rule_rows_.end() : rule_rows_.find(selected.front());
    if (found == rule_rows_.end()) {
        dialogs().show_warning("提示", "请先选择要编辑的规则");
        return;
    }
    rule_dialog_.reset();  // a form still open from before goes first
    // Assignment alone would destroy the old form only after the new one was built, hence the
    // reset before it.
    rule_dialog_ =
        std::make_unique<RuleDialog>(dialog_parent_, found->second, [this] { _load_rules(); });
}

}  // namespace nimbrel::ui
