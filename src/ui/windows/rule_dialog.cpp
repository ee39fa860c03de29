/*
 * Shows one alarm rule in a small modal form and writes the edited bounds, level and enabled flag
 * back. The constructor keeps the row and fills the controls from it. On saving, _on_save hands
 * the raw texts to the static _check, which needs no window and returns either a complete change
 * or a message. Only a complete change reaches the database, and the alarm engine's cache is
 * dropped after that write.
 */
#include "ui/windows/rule_dialog.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/logger.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 340;

// A null bound becomes an empty entry, which read_bound takes as no bound, so an untouched empty
// field stays unset on saving.
std::string bound_text(const Value& value) {
    std::optional<double> number = value.opt_real();
    return number ? text::format_real(*number) : "";
}

std::string bound_for_log(const std::optional<double>& bound) {
    return bound ? text::format_real(*bound) : "无";
}

// A bound as typed: empty is no bound; otherwise a finite number, or nothing.
std::optional<std::optional<double>> read_bound(const std::string& typed) {
    std::string_view text = text::trim(typed);
    // Two different kinds of nothing are returned here. This one is a filled outer optional with
    // an empty inner one, meaning a valid "no bound"; the nullopt below is an empty outer one,
    // meaning unusable text. So "  " is accepted as no bound, while "abc" is refused.
    if (text.empty()) return std::optional<double>{};
    std::optional<double> number = text::parse_real(text);
    // Infinity and NaN are refused along with text that does not parse; a NaN bound would make
    // every comparison false.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

}  // namespace

// The id is read from rule_, not from the parameter, which has been moved from by then. This
// relies on rule_ being declared before rule_id_ in the class, since members are initialised in
// that order.
RuleDialog::RuleDialog(const tk::Widget& parent, Row rule, std::function<void()> on_save)
    : rule_(std::move(rule)), rule_id_(rule_["id"].as_int()), on_save_(std::move(on_save)) {
    _build_ui(parent);
}

// Nothing may be thrown out of a destructor, so a failure to close the window ends here.
RuleDialog::~RuleDialog() {
    try {
        _close();
    } catch (const std::exception&) {
        // The interpreter is already gone, and the window with it.
    }
}

bool RuleDialog::is_open() const {
    return !dialog_.empty() && dialog_.exists();
}

void RuleDialog::_close() {
    if (is_open()) dialog_.destroy();
}

void RuleDialog::_build_ui(const tk::Widget& parent) {
    dialog_ = tk::Toplevel(parent, {{"-background", THEME.bg_dark}});
    dialog_.set_title("编辑规则");
    dialog_.set_resizable(false, false);
    dialog_.on_close_request([this] { _close(); });

    tk::Frame body(dialog_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    auto label = [&body](std::string_view text, int size, bool bold, std::string_view colour) {
        tk::Label line(body, {{"-text", text},
                              {"-font", font(size, bold)},
                              {"-foreground", colour},
                              {"-background", THEME.bg_dark},
                              {"-anchor", "w"}});
        line.pack({{"-fill", "x"}, {"-pady", tk::pad(0, 6)}});
    };
    label(rule_["rule_name"].as_text(), 14, true, THEME.fg_white);
    label(fmt::format("指标: {}    （上下限留空表示不设该界限）", rule_["metric_type"].as_text()), 9,
          false, THEME.fg_gray);

    auto row = [&body](std::string_view caption) { return add_form_row(body, caption, 10, 6); };
    const tk::Options control_packing{{"-side", "left"}, {"-padx", tk::pad(10, 0)}};
    min_entry_ = tk::Entry(row("下限:"), {{"-width", 14}});
    min_entry_.set(bound_text(rule_["threshold_min"]));
    min_entry_.pack(control_packing);
    max_entry_ = tk::Entry(row("上限:"), {{"-width", 14}});
    max_entry_.set(bound_text(rule_["threshold_max"]));
    max_entry_.pack(control_packing);

    level_combo_ = tk::Combobox(row("告警级别:"), {{"-state", "readonly"}, {"-width", 12}});
    std::vector<std::string> levels;
    // The list offers the same FAULT_LEVELS names that _check accepts, so the two cannot drift
    // apart.
    for (const FaultLevel& level : FAULT_LEVELS) levels.emplace_back(level.name);
    level_combo_.set_values(levels);
    level_combo_.set(rule_["alarm_level"].as_text());
    level_combo_.pack(control_packing);

    enabled_var_.set(rule_["is_enabled"].as_int() != 0);
    dark_checkbutton(row("启用:"), "启用此规则", enabled_var_).pack(control_packing);

    add_dialog_buttons(body, 15, 10, 10,
                       {{"取消", [this] { _close(); }}, {"💾 保存", [this] { _on_save(); }}});

    dialog_.fit_on_screen(kWidth, kHeight);
    dialog_.transient_for(parent.toplevel());
    dialog_.grab_set();
    dialog_.focus();
}

// Stops at the first problem, in the order lower bound, upper bound, their relation, level, so the
// operator sees one message at a time.
RuleDialog::Checked RuleDialog::_check(const std::string& min_text, const std::string& max_text,
                                       const std::string& level, bool enabled) {
    auto min = read_bound(min_text);
    if (!min) return {std::nullopt, "下限必须是数字（留空表示不设下限）"};
    auto max = read_bound(max_text);
    if (!max) return {std::nullopt, "上限必须是数字（留空表示不设上限）"};
    // The outer optionals are known to be filled here; the inner ones say whether a bound was
    // given. Equal bounds fail too: 10 and 10 are refused, while 10 with an empty upper bound
    // passes.
    if (*min && *max && !(**min < **max)) return {std::nullopt, "下限必须小于上限"};
    bool known_level = false;
    for (const FaultLevel& candidate : FAULT_LEVELS) known_level |= candidate.name == level;
    if (!known_level) return {std::nullopt, "请选择告警级别"};
    return {settings_queries::RuleChange{*min, *max, level, enabled}, ""};
}

void RuleDialog::_on_save() {
    Checked checked =
        _check(min_entry_.get(), max_entry_.get(), level_combo_.get(), enabled_var_.get());
    if (!checked.change) {
        dialogs().show_warning("校验失败", checked.message, dialog_);
        return;
    }
    const settings_queries::RuleChange& change = *checked.change;
    try {
        // False comes back as a result and an exception goes to the handler below; both leave the
        // form open for another try.
        if (!settings_queries::update_alarm_rule(rule_id_, change)) {
            dialogs().show_error("失败", "保存规则失败（规则不存在或数据库写入失败）", dialog_);
            return;
        }
        // Has to follow the write: if it were dropped earlier, the cache could be refilled with
        // the old bounds before the new ones were stored.
        AlarmEngine().invalidate_cache();
        get_logger().log_operation(
            "配置",
            fmt::format("修改告警规则：{}（ID={}），下限 {}，上限 {}，级别 {}，{}",
                        rule_["rule_name"].as_text(), rule_id_, bound_for_log(change.threshold_min),
                        bound_for_log(change.threshold_max), change.alarm_level,
                        change.is_enabled ? "启用" : "停用"),
            "管理员");
    } catch (const std::exception& e) {
        dialogs().show_error("失败", fmt::format("保存规则失败: {}", e.what()), dialog_);
        return;
    }
    // The form is closed before the message and the callback, so neither runs under its input
    // grab.
    _close();
    dialogs().show_info("成功", "告警规则已更新");
    if (on_save_) on_save_();
}

}  // namespace nimbrel::ui
