#include "ui/pages/settings_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/alerting/patrol.hpp"
#include "core/history/sample_purge.hpp"
#include "core/logger.hpp"
#include "core/monitor_engine.hpp"
#include "core/queries/monitor_queries.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_queries.hpp"
#include "database/db_manager.hpp"
#include "ui/kit/database_restore.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// Who the operation log names for the changes made on this page.
constexpr std::string_view kOperator = "管理员";

// A system_config value as the operation log shows it: the switch as 是/否, a missing row as
// "（未设置）".
std::string config_for_log(const settings::Setting& setting,
                           const std::optional<std::string>& value) {
    if (!value) return "（未设置）";
    if (setting.kind == settings::Kind::on_off) return *value == "1" ? "是" : "否";
    return *value;
}

std::string cell(const Value& value) {
    if (value.is_null()) return "—";
    if (value.is_real()) return text::format_real(value.as_real());
    return value.as_text();
}

tk::Label text_label(const tk::Widget& parent, std::string_view text, int size, bool bold,
                     std::string_view colour, std::string_view background = THEME.bg_dark) {
    return tk::Label(parent, {{"-text", text},
                              {"-font", font(size, bold)},
                              {"-foreground", colour},
                              {"-background", background}});
}

}  // namespace

const std::array<tk::Column, 7> SettingsPage::RULE_COLUMNS{{
    {"id", "ID", 50},
    {"name", "规则名称", 160, "w"},
    {"metric", "指标", 130},  // 100 cut "network_latency"
    {"min", "下限", 80},
    {"max", "上限", 80},
    {"level", "告警级别", 80},
    {"enabled", "启用", 60},
}};

const std::array<SettingsPage::CountedTable, 6> SettingsPage::COUNTED_TABLES{{
    {"设备数量", "devices"},
    {"监控记录", "monitor_data"},
    {"故障记录", "fault_records"},
    {"自愈日志", "heal_logs"},
    {"告警规则", "alarm_rules"},
    {"操作日志", "operation_logs"},
}};

SettingsPage::SettingsPage(const tk::Frame& parent)
    : frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "⚙️ 系统设置");
    notebook_ = tk::Notebook(frame_);
    notebook_.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", 10}});
    _build_rules_tab();
    _build_collection_tab();
    credentials_tab_ = std::make_unique<SettingsCredentialsTab>(notebook_);
    notify_tab_ = std::make_unique<SettingsNotifyTab>(notebook_);
    _build_database_tab();
    _build_about_tab();
    _load_settings();
}

SettingsPage::~SettingsPage() {
    db_job_.cancel_and_join();
    count_task_.cancel_and_join();
    rule_dialog_.reset();
    destroy_quietly(frame_);
}

void SettingsPage::refresh() {
    _load_rules();
    credentials_tab_->_load();
    _refresh_counts();
}

// ---- Layout ------------------------------------------------------------------------------

tk::Frame SettingsPage::_add_tab(std::string_view title) {
    tk::Frame tab(notebook_, {{"-background", THEME.bg_dark}});
    notebook_.add(tab, title);
    tk::Frame inner(tab, {{"-background", THEME.bg_dark}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 20}});
    return inner;
}

void SettingsPage::_build_rules_tab() {
    tk::Frame tab = _add_tab(" 告警阈值设置 ");
    text_label(tab, "📋 告警阈值配置", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 10)}});
    text_label(tab, "修改各监控指标的告警阈值（超出范围将触发告警）", 10, false,
               THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 15)}});

    // The edit row keeps the bottom edge; the list takes what is left above it.
    tk::Frame edit_row(tab, {{"-background", THEME.bg_dark}});
    edit_row.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-pady", 15}});
    text_label(edit_row, "告警级别:", 10, false, THEME.fg_gray).pack({{"-side", "left"}});
    tk::Combobox level(edit_row, {{"-state", "readonly"},
                                  {"-width", 8},
                                  {"-textvariable", level_var_.name()}});
    level.set_values({"一般", "严重", "紧急"});
    level.pack({{"-side", "left"}, {"-padx", 10}});
    auto button = [&edit_row](std::string_view text, std::function<void()> fn) {
        tk::Button b(edit_row, {{"-text", text}, {"-width", 15}});
        b.on_click(std::move(fn));
        b.pack({{"-side", "right"}, {"-padx", tk::pad(10, 0)}});
    };
    button("💾 保存阈值", [this] { _save_thresholds(); });
    button("🔄 重新加载", [this] { _load_rules(); });
    button("✏️ 编辑规则", [this] { _edit_rule(); });

    ScrolledTree::Options list;
    list.selectmode = "extended";
    list.horizontal_scrollbar = false;
    list.padx = 0;
    list.pady = 10;
    threshold_tree_ = ScrolledTree(tab, RULE_COLUMNS, list).tree();
    threshold_tree_.bind("<Double-Button-1>", [this] { _edit_rule(); });
    threshold_tree_.bind("<Return>", [this] { _edit_rule(); });
}

void SettingsPage::_build_collection_tab() {
    tk::Frame tab = _add_tab(" 采集与存储设置 ");
    text_label(tab, "⚙️ 数据采集配置", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 15)}});
    auto row = [&tab](std::string_view caption) { return add_form_row(tab, caption, 18, 10); };
    auto entry = [](const tk::Frame& line, const tk::StringVar& var, std::string_view unit) {
        tk::Entry(line, {{"-width", 10}, {"-textvariable", var.name()}})
            .pack({{"-side", "left"}, {"-padx", 10}});
        text_label(line, unit, 10, false, THEME.fg_white).pack({{"-side", "left"}});
    };
    auto caption = [](const settings::Setting& setting) {
        return fmt::format("{}:", setting.caption);
    };
    auto field = [&](const settings::Setting& setting, const tk::StringVar& var,
                     std::string_view hint = {}) {
        tk::Frame line = row(caption(setting));
        entry(line, var, setting.unit);
        if (!hint.empty()) {
            text_label(line, hint, 9, false, THEME.fg_gray).pack({{"-side", "left"}});
        }
    };
    field(settings::COLLECT_INTERVAL, interval_var_, "  （建议范围 3-60秒）");
    field(settings::DATA_RETENTION, retention_var_);
    field(settings::MINUTE_RETENTION, minute_retention_var_);
    field(settings::HOUR_RETENTION, hour_retention_var_);
    cost_label_ = text_label(tab, "", 9, false, THEME.fg_gray);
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
    status_text_ = text_label(tab, "", 10, false, THEME.fg_green);
    status_text_.pack({{"-anchor", "w"}});
    // "✅ 设置已保存" speaks of the values saved: the next edit of any field makes it stale.
    auto clear_status = [this] { status_text_.set_text(""); };
    interval_var_.on_write(status_text_, clear_status);
    retention_var_.on_write(status_text_, clear_status);
    minute_retention_var_.on_write(status_text_, clear_status);
    hour_retention_var_.on_write(status_text_, clear_status);
    auto_heal_var_.on_write(status_text_, clear_status);
    patrol_var_.on_write(status_text_, clear_status);
    pending_cycles_var_.on_write(status_text_, clear_status);
    recovery_cycles_var_.on_write(status_text_, clear_status);
}

void SettingsPage::_build_database_tab() {
    tk::Frame tab = _add_tab(" 数据库管理 ");
    text_label(tab, "🗄️ 数据库管理", 14, true, THEME.fg_white)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 10)}});
    text_label(tab, "当前数据库: " + get_db().db_path(), 10, false, THEME.fg_gray)
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(0, 20)}});

    tk::LabelFrame counts(tab, {{"-text", " 数据统计 "},
                                {"-background", THEME.bg_medium},
                                {"-foreground", THEME.fg_white},
                                {"-font", font(10, true)}});
    counts.pack({{"-fill", "x"}});
    for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
        const CountedTable& counted = COUNTED_TABLES[i];
        tk::Label label = text_label(counts, fmt::format("{}: …", counted.caption), 10, false,
                                     THEME.fg_white, THEME.bg_medium);
        label.grid({{"-row", static_cast<int>(i / 3)},
                    {"-column", static_cast<int>(i % 3)},
                    {"-sticky", "w"},
                    {"-padx", 20},
                    {"-pady", 10}});
        count_labels_.emplace(std::string(counted.table), label);
    }
    for (int column = 0; column < 3; ++column) {
        counts.grid_columnconfigure(column, {{"-weight", 1}, {"-uniform", "count"}});
    }

    tk::Frame buttons(tab, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-fill", "x"}, {"-pady", tk::pad(20, 0)}});
    struct Action {
        std::string_view text;
        int width;
        std::function<void()> fn;
    };
    const std::array<Action, 3> actions{{
        {"💾 立即备份数据库", 20, [this] { _backup_db(); }},
        {"📤 从备份恢复", 20, [this] { _restore_db(); }},
        {"🗑️ 清理过期监控数据", 22, [this] { _clean_old_data(); }},
    }};
    for (std::size_t i = 0; i < actions.size(); ++i) {
        tk::Button button(buttons, {{"-text", actions[i].text}, {"-width", actions[i].width}});
        button.on_click(actions[i].fn);
        button.pack({{"-side", "left"}, {"-padx", tk::pad(0, 10)}});
        database_buttons_[i] = button;
    }
    db_job_watch_ = DatabaseJob::watch([this] { _update_database_buttons(); });
    _update_database_buttons();  // a job may be under way (from the menu) when the page is built

    // A job's progress: shown while it runs; the purge's outcome stays in the label.
    purge_row_ = tk::Frame(tab, {{"-background", THEME.bg_dark}});
    purge_row_.pack({{"-fill", "x"}, {"-pady", tk::pad(15, 0)}});
    purge_bar_ = tk::Progressbar(purge_row_, {{"-length", 300}, {"-mode", "determinate"}});
    purge_bar_.set_maximum(100);
    purge_label_ = text_label(purge_row_, "", 10, false, THEME.fg_gray);
    purge_label_.pack({{"-side", "left"}});
}

void SettingsPage::_build_about_tab() {
    tk::Frame tab = _add_tab(" 关于系统 ");
    auto centred = [&tab](std::string_view text, const std::string& font_name,
                          std::string_view colour, const tk::Options& packing) {
        tk::Label label(tab, {{"-text", text},
                              {"-font", font_name},
                              {"-foreground", colour},
                              {"-background", THEME.bg_dark},
                              {"-justify", "center"}});
        label.pack(packing);
    };
    centred("⚡", glyph_font(48), THEME.fg_green, {{"-pady", tk::pad(20, 10)}});
    centred(APP_NAME, font(20, true), THEME.fg_white, {});
    centred(APP_VERSION, font(12), THEME.fg_gray, {});
    centred(fmt::format("作者: {}", APP_AUTHOR), font(10), THEME.fg_gray, {});
    tk::Frame(tab, {{"-height", 1}, {"-background", THEME.border}})
        .pack({{"-fill", "x"}, {"-pady", 20}});
    centred(
        "本系统是一款面向中小型数据中心的智能运维管理平台，\n"
        "提供设备资产管理、实时监控、AI智能诊断、自动化自愈、\n"
        "告警管理和数据可视化统计等全方位运维能力。\n\n"
        "技术栈: C++20 · SQLite 3 · Tcl/Tk 8.6 (ttk) · cairo/Pango · libxlsxwriter · spdlog",
        font(10), THEME.fg_white, {});
}

// ---- Tab 1: rules ------------------------------------------------------------------------

void SettingsPage::_load_rules() {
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
        rule_rows_.emplace(item, rule);
    }
}

void SettingsPage::_save_thresholds() {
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
            if (found == rule_rows_.end()) continue;
            const Row& rule = found->second;
            if (!settings_queries::set_alarm_level(rule["id"].as_int(), level)) {
                failed.push_back(rule["rule_name"].as_text());
                continue;
            }
            changes += fmt::format("{}{}（ID={}）{} → {}", changes.empty() ? "" : "；",
                                   rule["rule_name"].as_text(), rule["id"].as_int(),
                                   cell(rule["alarm_level"]), level);
        }
        AlarmEngine().invalidate_cache();
        if (!changes.empty()) {
            get_logger().log_operation("配置", "修改告警级别：" + changes, kOperator);
        }
        _load_rules();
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

void SettingsPage::_edit_rule() {
    std::vector<std::string> selected = threshold_tree_.selection();
    auto found = selected.empty() ? rule_rows_.end() : rule_rows_.find(selected.front());
    if (found == rule_rows_.end()) {
        dialogs().show_warning("提示", "请先选择要编辑的规则");
        return;
    }
    rule_dialog_.reset();  // a form still open from before goes first
    rule_dialog_ = std::make_unique<RuleDialog>(frame_, found->second, [this] { _load_rules(); });
}

// ---- Tab 2: collection settings ----------------------------------------------------------

void SettingsPage::_load_settings() {
    try {
        // Shown as stored, so that the operator sees a hand-edited value too.
        const std::pair<const settings::Setting*, tk::StringVar*> typed[] = {
            {&settings::COLLECT_INTERVAL, &interval_var_},
            {&settings::DATA_RETENTION, &retention_var_},
            {&settings::MINUTE_RETENTION, &minute_retention_var_},
            {&settings::HOUR_RETENTION, &hour_retention_var_}};
        for (const auto& [setting, var] : typed) {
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

void SettingsPage::_save_settings() {
    struct Write {
        const settings::Setting& setting;
        std::string value;
        // The patrol runs by its defaults until they are stored: saving them is no change.
        bool missing_is_default = false;
    };
    auto typed = [](const tk::StringVar& var) { return std::string(text::trim(var.get())); };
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
    for (const Write& write : writes) {
        settings::Checked checked = settings::check(write.setting, write.value);
        if (!checked.ok()) {
            dialogs().show_warning("校验失败", checked.refusal);
            return;
        }
        if (write.setting == settings::COLLECT_INTERVAL) interval = checked.value;
    }
    try {
        std::string failed;
        std::string changes;  // "caption old → new" of every stored value that differs
        for (const Write& write : writes) {
            const settings::Setting& setting = write.setting;
            std::optional<std::string> before = settings::stored(setting);
            if (!before && write.missing_is_default) before = settings::default_text(setting);
            if (settings::write(setting, write.value)) {
                // The engine follows only a stored interval, so that both agree.
                if (setting == settings::COLLECT_INTERVAL) get_monitor_engine().set_interval(*interval);
                if (before != write.value) {
                    changes += fmt::format("{}{} {} → {}{}", changes.empty() ? "" : "，",
                                           setting.caption, config_for_log(setting, before),
                                           config_for_log(setting, write.value),
                                           setting.unit.empty() ? "" : " " + std::string(setting.unit));
                }
            } else {
                failed += fmt::format("{}{}", failed.empty() ? "" : "、", setting.caption);
            }
        }
        if (!changes.empty() || failed.empty()) {
            get_logger().log_operation(
                "配置", "保存采集设置：" + (changes.empty() ? std::string("无变更") : changes),
                kOperator);
        }
        if (!failed.empty()) {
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

// ---- Tab 3: database ---------------------------------------------------------------------

void SettingsPage::_update_database_buttons() const {
    bool idle = !DatabaseJob::current();
    for (const tk::Button& button : database_buttons_) button.set_enabled(idle);
}

void SettingsPage::_show_progress(double fraction, const std::string& text) const {
    purge_bar_.pack(
        {{"-side", "left"}, {"-padx", tk::pad(0, 10)}, {"-before", purge_label_.path()}});
    purge_bar_.set_value(fraction * 100);
    purge_label_.configure({{"-text", text}, {"-foreground", THEME.fg_gray}});
}

void SettingsPage::_refresh_counts() {
    if (count_task_.running()) {
        recount_pending_ = true;
        return;
    }
    recount_pending_ = false;
    using Counts = std::array<std::int64_t, COUNTED_TABLES.size()>;
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto counts = std::make_shared<Counts>();
    auto cost = std::make_shared<std::optional<monitor_queries::StorageCost>>();
    count_task_.start(
        [counts, cost](const BackgroundTask::Run& run) {
            for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                if (run.cancelled()) return;
                (*counts)[i] = get_db().get_table_count(COUNTED_TABLES[i].table);
            }
            for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                if (COUNTED_TABLES[i].table == "monitor_data") {
                    *cost = monitor_queries::query_storage_cost();
                }
            }
        },
        [this, counts, cost](const BackgroundTask::Outcome& outcome) {
            if (!outcome.cancelled && !outcome.error) {
                for (std::size_t i = 0; i < COUNTED_TABLES.size(); ++i) {
                    count_labels_.at(std::string(COUNTED_TABLES[i].table))
                        .set_text(fmt::format("{}: {}", COUNTED_TABLES[i].caption, (*counts)[i]));
                    if (COUNTED_TABLES[i].table == "monitor_data") _show_cost(*cost, (*counts)[i]);
                }
            }
            if (recount_pending_) _refresh_counts();
        });
}

void SettingsPage::_show_cost(const std::optional<monitor_queries::StorageCost>& cost,
                              std::int64_t samples) {
    double interval = get_monitor_engine().get_interval();
    std::optional<double> per_sample;
    if (cost) per_sample = monitor_queries::bytes_per_sample(*cost, samples, interval);
    if (!per_sample) {
        cost_label_.set_text("暂无监控数据，无法估算存储增长");
        return;
    }
    double growth =
        monitor_queries::growth_per_day_mb(*per_sample, cost->collected_devices, interval);
    cost_label_.set_text(fmt::format("本库每条监控数据约 {:.0f} 字节（含索引与汇总），"
                                     "按当前 {} 台设备、间隔 {} 秒，预计每天增长约 {:.1f} MB",
                                     *per_sample, cost->collected_devices,
                                     text::format_real(interval), growth));
}

void SettingsPage::_backup_db() {
    if (DatabaseJob::refuse_if_busy()) return;
    FileRequest request;
    request.title = "备份数据库";
    request.default_extension = ".db";
    request.file_types = {{"SQLite 数据库", "*.db"}};
    request.initial_file = fmt::format(
        "datacenter_backup_{}.db", local_time::format(local_time::Clock::now(), "%Y%m%d"));
    request.parent = tk::root().path();
    std::optional<std::string> path = dialogs().save_file(request);
    if (!path) return;
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto written = std::make_shared<bool>(false);
    bool started = db_job_.start(
        "数据库备份",
        [this, target = *path, written](const BackgroundTask::Run& run) {
            *written = backup_database(target, copy_steps(run, [this](double done) {
                _show_progress(done, fmt::format("正在备份数据库… {}%",
                                                 static_cast<int>(done * 100)));
            }));
        },
        [this, target = *path, written](const BackgroundTask::Outcome& outcome) {
            purge_bar_.pack_forget();
            bool ok = *written && !outcome.error;
            purge_label_.configure({{"-text", ok ? "✅ 已备份到：" + target : "❌ 备份失败"},
                                    {"-foreground", ok ? THEME.fg_green : THEME.fg_red}});
            if (ok) {
                dialogs().show_info("备份成功", "已备份到：\n" + target);
            } else {
                dialogs().show_error("备份失败", "备份过程出错");
            }
            _refresh_counts();
        });
    if (started) _show_progress(0, "正在备份数据库…");
}

void SettingsPage::_restore_db() {
    if (DatabaseJob::refuse_if_busy()) return;
    if (!dialogs().ask_yes_no(
            "警告", "恢复数据库会覆盖当前所有数据！\n建议先执行备份操作。\n\n确定要继续吗？")) {
        return;
    }
    FileRequest request;
    request.title = "选择备份文件";
    request.file_types = {{"SQLite 数据库", "*.db"}, {"所有文件", "*.*"}};
    request.parent = tk::root().path();
    std::optional<std::string> path = dialogs().open_file(request);
    if (!path) return;
    // The restore cancels every task first (the count included) and shows its progress in a
    // window of its own that keeps the operator out of the pages meanwhile.
    start_restore(db_job_, *path, {"数据库已恢复，程序将重启加载新数据", "恢复过程出错"}, {},
                  [this] { _refresh_counts(); });
}

void SettingsPage::_clean_old_data() {
    if (DatabaseJob::refuse_if_busy()) return;
    int days = settings::parse_count(retention_var_.get())
                   .value_or(static_cast<int>(settings::DATA_RETENTION.fallback));
    if (!dialogs().ask_yes_no("确认清理",
                              fmt::format("确定要清理 {} 天之前的监控数据吗？", days))) {
        return;
    }
    // Written by the worker only; read by the done function, which runs after the work ended.
    auto outcome = std::make_shared<sample_purge::Outcome>();
    bool started = db_job_.start(
        "清理过期监控数据",
        [this, days, outcome](const BackgroundTask::Run& run) {
            *outcome = sample_purge::purge_old_samples(
                days, [&run] { return run.cancelled(); },
                [this, &run](const sample_purge::Progress& progress) {
                    run.post([this, progress] {
                        _show_progress(progress.fraction,
                                       fmt::format("正在清理… 已删除 {} 条", progress.deleted));
                    });
                });
            // Written here, so that a purge the close sequence stops is on record too.
            get_logger().log_operation("删除", purge_log_text("监控数据", days, *outcome),
                                       kOperator);
        },
        [this, outcome](const BackgroundTask::Outcome& run) {
            _purge_done(outcome->deleted, outcome->failed, run.error);
        });
    if (started) _show_progress(0, "正在清理…");
}

void SettingsPage::_purge_done(std::int64_t deleted, bool failed,
                               const std::optional<std::string>& error) {
    purge_bar_.pack_forget();
    if (error || failed) {
        std::string why = error ? *error : "删除监控数据失败，请查看控制台输出";
        purge_label_.configure(
            {{"-text", fmt::format("❌ 清理失败（已删除 {} 条）", deleted)}, {"-foreground", THEME.fg_red}});
        dialogs().show_error("错误", why);
    } else {
        purge_label_.configure({{"-text", fmt::format("✅ 已清理 {} 条过期监控数据", deleted)},
                                {"-foreground", THEME.fg_green}});
        dialogs().show_info("清理完成", fmt::format("已清理 {} 条过期监控数据", deleted));
    }
    _refresh_counts();
}

}  // namespace nimbrel::ui
