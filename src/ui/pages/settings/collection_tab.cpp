/*
 * Edits the stored collection, retention and patrol settings through form fields bound to Tk
 * variables. Construction builds the fields, attaches the listeners that clear the status text,
 * and then loads the values. Saving checks all eight values before it writes the first, then
 * writes them one at a time, passes a new interval to the engine in this process, and logs what
 * changed. The retention days and the storage estimate are separate entry points for the owner of
 * the tab.
 */
#include "ui/pages/settings/collection_tab.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "core/alerting/patrol.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// A system_config value as the operation log shows it: the switch as 是/否, a missing row as
// "（未设置）".
std::string config_for_log(const settings::Setting& setting,
                           const std::optional<std::string>& value) {
    if (!value) return "（未设置）";
    // Any stored text other than "1" reads as off, a hand-edited one included.
    if (setting.kind == settings::Kind::on_off) return *value == "1" ? "是" : "否";
    return *value;
}

}  // namespace

SettingsCollectionTab::SettingsCollectionTab(const tk::Notebook& notebook) {
    tk::Frame tab = add_settings_tab(notebook, " 采集与存储设置 ");
    settings_label(tab, "⚙️ 数据采集配置", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 15)}});
    auto row = [&tab](std::string_view caption) { return add_form_row(tab, caption, 18, 10); };
    auto entry = [](const tk::Frame& line, const tk::StringVar& var, std::string_view unit) {
        tk::Entry(line, {{"-width", 10}, {"-textvariable", var.name()}})
            .pack({{"-side", "left"}, {"-padx", 10}});
        settings_label(line, unit, 10, false, THEME.fg_white).pack({{"-side", "left"}});
    };
    auto caption = [](const settings::Setting& setting) {
        return fmt::format("{}:", setting.caption);
    };
    // Joins the helpers above into one row: caption, entry, unit and an optional grey hint. It
    // captures them by reference, which holds because it is called only inside this constructor.
    auto field = [&](const settings::Setting& setting, const tk::StringVar& var,
                     std::string_view hint = {}) {
        tk::Frame line = row(caption(setting));
        entry(line, var, setting.unit);
        if (!hint.empty()) {
            settings_label(line, hint, 9, false, THEME.fg_gray).pack({{"-side", "left"}});
        }
    };
    field(settings::COLLECT_INTERVAL, interval_var_, "  （建议范围 3-60秒）");
    field(settings::DATA_RETENTION, retention_var_);
    field(settings::MINUTE_RETENTION, minute_retention_var_);
    field(settings::HOUR_RETENTION, hour_retention_var_);
    // Created empty to keep its place under the retention fields; show_cost() supplies the text.
    cost_label_ = settings_label(tab, "", 9, false, THEME.fg_gray);
    cost_label_.pack({{"-anchor", "w"}, {"-padx", tk::pad(0, 0)}, {"-pady", tk::pad(4, 0)}});
    dark_checkbutton(row(caption(settings::AUTO_PATROL)), "每轮采集后自动检查告警规则与诊断规则",
                     patrol_var_)
        .pack({{"-side", "left"}, {"-padx", 10}});
    field(settings::PATROL_PENDING_CYCLES, pending_cycles_var_, "  （连续越限达到该轮数才告警）");
    field(settings::PATROL_RECOVERY_CYCLES, recovery_cycles_var_,
          "  （连续正常达到该轮数视为恢复）");
    dark_checkbutton(row(caption(settings::AUTO_HEAL)), "对自动巡检发现的故障自动执行一次自愈操作",
                     auto_heal_var_)
        .pack({{"-side", "left"}, {"-padx", 10}});

    tk::Button save(tab, {{"-text", "💾 保存设置"}, {"-width", 18}});
    save.on_click([this] { _save_settings(); });
    save.pack({{"-anchor", "w"}, {"-pady", 20}});
    status_text_ = settings_label(tab, "", 10, false, THEME.fg_green);
    status_text_.pack({{"-anchor", "w"}});
    // "✅ 设置已保存" speaks of the values saved: the next edit of any field makes it stale.
    auto clear_status = [this] { status_text_.set_text(""); };
    // Every variable of the form needs its own listener, so a new field must be added here too.
    // They are attached after status_text_ is made, since both the call and the handler use that
    // label.
    interval_var_.on_write(status_text_, clear_status);
    retention_var_.on_write(status_text_, clear_status);
    minute_retention_var_.on_write(status_text_, clear_status);
    hour_retention_var_.on_write(status_text_, clear_status);
    auto_heal_var_.on_write(status_text_, clear_status);
    patrol_var_.on_write(status_text_, clear_status);
    pending_cycles_var_.on_write(status_text_, clear_status);
    recovery_cycles_var_.on_write(status_text_, clear_status);
    // Comes last because it writes to the variables; the listeners it sets off merely clear a
    // label that is still empty.
    _load_settings();
}

void SettingsCollectionTab::_load_settings() {
    try {
        // Shown as stored, so that the operator sees a hand-edited value too.
        const std::pair<const settings::Setting*, tk::StringVar*> typed[] = {
            {&settings::COLLECT_INTERVAL, &interval_var_},
            {&settings::DATA_RETENTION, &retention_var_},
            {&settings::MINUTE_RETENTION, &minute_retention_var_},
            {&settings::HOUR_RETENTION, &hour_retention_var_}};
        for (const auto& [setting, var] : typed) {
            // A setting with no stored row leaves its field as it was, while the patrol fields
            // below always get a value.
            if (auto stored = settings::stored(*setting)) var->set(*stored);
        }
        // The patrol's own reading, defaults included, so the page shows what it runs by
        // (automatic heal too: the patrol is what heals).
        PatrolSettings patrol = read_patrol_settings(get_db());
        auto_heal_var_.set(patrol.auto_heal);
        patrol_var_.set(patrol.enabled);
        pending_cycles_var_.set(std::to_string(patrol.pending_cycles));
        recovery_cycles_var_.set(std::to_string(patrol.recovery_cycles));
    } catch (const std::exception& e) {
        console::print("[设置] 加载采集配置失败: {}", e.what());
    }
}

void SettingsCollectionTab::_save_settings() {
    struct Write {
        const settings::Setting& setting;
        std::string value;
        // The patrol runs by its defaults until they are stored: saving them is no change.
        bool missing_is_default = false;
    };
    // Trimmed once here, so the check, the write and the comparison with the old value all see the
    // same text.
    auto typed = [](const tk::StringVar& var) { return std::string(text::trim(var.get())); };
    // The flag is set for the three settings that decide whether and how the patrol runs. The
    // others, automatic heal among them, are logged as going from "（未设置）" to the new value when
    // they are first saved.
    const std::array<Write, 8> writes{{
        {settings::COLLECT_INTERVAL, typed(interval_var_)},
        {settings::DATA_RETENTION, typed(retention_var_)},
        {settings::MINUTE_RETENTION, typed(minute_retention_var_)},
        {settings::HOUR_RETENTION, typed(hour_retention_var_)},
        {settings::AUTO_PATROL, std::string(settings::on_off_text(patrol_var_.get())), true},
        {settings::PATROL_PENDING_CYCLES, typed(pending_cycles_var_), true},
        {settings::PATROL_RECOVERY_CYCLES, typed(recovery_cycles_var_), true},
        {settings::AUTO_HEAL, std::string(settings::on_off_text(auto_heal_var_.get()))},
    }};
    std::optional<double> interval;
    // A separate pass before any write: one refused value ends the save with nothing stored, and
    // the operator gets the reason for the first refusal only.
    for (const Write& write : writes) {
        settings::Checked checked = settings::check(write.setting, write.value);
        if (!checked.ok()) {
            dialogs().show_warning("校验失败", checked.refusal);
            return;
        }
        // Keeps the number the check produced. The interval is always among the writes and has
        // passed by the time the second loop runs, so the optional is filled when it is
        // dereferenced there.
        if (write.setting == settings::COLLECT_INTERVAL) interval = checked.value;
    }
    try {
        std::string failed;
        std::string changes;  // "caption old → new" of every stored value that differs
        for (const Write& write : writes) {
            const settings::Setting& setting = write.setting;
            // Must be read before the write below, which replaces it.
            std::optional<std::string> before = settings::stored(setting);
            if (!before && write.missing_is_default) before = settings::default_text(setting);
            if (settings::write(setting, write.value)) {
                // The engine follows only a stored interval, so that both agree.
                // Where the collector service collects, it follows the stored value itself.
                if (setting == settings::COLLECT_INTERVAL && !collection_served_elsewhere())
                    get_monitor_engine().set_interval(*interval);
                // Compared as text, so going from "5" to "5.0" is logged as a change. With "5"
                // stored and "10" typed the entry reads caption, "5 → 10", then the unit if there
                // is one.
                if (before != write.value) {
                    changes += fmt::format(
                        "{}{} {} → {}{}", changes.empty() ? "" : "，", setting.caption,
                        config_for_log(setting, before), config_for_log(setting, write.value),
                        setting.unit.empty() ? "" : " " + std::string(setting.unit));
                }
            } else {
                // One failed write does not stop the rest; the captions are gathered for a single
                // message at the end.
                failed += fmt::format("{}{}", failed.empty() ? "" : "、", setting.caption);
            }
        }
        // After a partial failure the changes that were stored are still logged. A save that
        // altered nothing is logged as "无变更", and only one with failures and no changes leaves no
        // entry.
        if (!changes.empty() || failed.empty()) {
            get_logger().log_operation(
                "配置", "保存采集设置：" + (changes.empty() ? std::string("无变更") : changes),
                SETTINGS_OPERATOR);
        }
        if (!failed.empty()) {
            // Removes the success text of an earlier save, which would otherwise stand beside the
            // error.
            status_text_.configure({{"-text", ""}});
            dialogs().show_error("失败", "保存设置失败: 未能保存 " + failed);
            return;
        }
        status_text_.configure({{"-text", "✅ 设置已保存"}, {"-foreground", THEME.fg_green}});
        dialogs().show_info("成功", "设置已保存并生效");
    } catch (const std::exception& e) {
        dialogs().show_error("失败", fmt::format("保存设置失败: {}", e.what()));
    }
}

// Reads the field rather than the database, so an edit that has not been saved already counts.
// Text that does not parse as a count gives the setting's fallback.
int SettingsCollectionTab::purge_days() const {
    return settings::parse_count(retention_var_.get())
        .value_or(static_cast<int>(settings::DATA_RETENTION.fallback));
}

void SettingsCollectionTab::show_cost(const std::optional<monitor_queries::StorageCost>& cost,
                                      std::int64_t samples) {
    // The interval in force, not the one being typed, so the estimate does not follow unsaved
    // edits.
    double interval = collection_interval();
    std::optional<double> per_sample;
    if (cost) per_sample = monitor_queries::bytes_per_sample(*cost, samples, interval);
    // Covers both a missing cost and one from which no size per sample can be worked out. Past
    // this point `cost` is known to hold a value, which the lines below rely on.
    if (!per_sample) {
        cost_label_.set_text("暂无监控数据，无法估算存储增长");
        return;
    }
    double growth =
        monitor_queries::growth_per_day_mb(*per_sample, cost->collected_devices, interval);
    cost_label_.set_text(
        fmt::format("本库每条监控数据约 {:.0f} 字节（含索引与汇总），"
                    "按当前 {} 台设备、间隔 {} 秒，预计每天增长约 {:.1f} MB",
                    *per_sample, cost->collected_devices, text::format_real(interval), growth));
}

}  // namespace nimbrel::ui
