/*
 * Shows the heal statistics and log, and runs one chosen action on one open fault, all on the Tk
 * thread. The constructor builds the three tabs and loads the fault choices; the cards and the log
 * stay empty until refresh(). A fault is chosen from the list or by typed id, and both ways end in
 * _show_fault, which fills the action choices. _execute_manual_heal takes the fault from
 * _chosen_fault_id, where a typed id outranks the list, and the action from its combobox. After
 * the engine answers, it reloads the cards, the log and the choices, which also drops the typed
 * id.
 */
#include "ui/pages/heal_page.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "config.hpp"
#include "core/model/device_status.hpp"
#include "core/queries/heal_queries.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// The first string of each card is the key that _update_statistics passes to cards_->set, so a key
// changed here must change there too.
constexpr std::array<StatCard, 4> kCards{{
    {"total", "总操作次数", THEME.fg_white},
    {"success", "成功次数", THEME.fg_green},
    {"fail", "失败次数", THEME.fg_red},
    {"rate", "成功率", THEME.fg_yellow},
}};

constexpr std::string_view kFirstDetail = "👆 请先选择一个未处理的故障，然后选择要执行的自愈操作。";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        // The separator goes in only once some text exists: "a" and "b" with ", " give "a, b", an
        // empty list gives "", and empty strings at the front leave no separator behind.
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// A tab: a bg_dark frame added to the notebook, and the inner frame with 20-pixel margins.
tk::Frame add_tab(const tk::Notebook& notebook, std::string_view title, int margin) {
    tk::Frame tab(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(tab, title);
    // With margin 0 there is no inner frame and the caller fills the tab itself, as the heal log
    // does to let its table reach the edges.
    if (margin == 0) return tab;
    tk::Frame inner(tab, {{"-background", THEME.bg_dark}});
    inner.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", margin}, {"-pady", margin}});
    return inner;
}

void add_heading(const tk::Frame& panel, std::string_view heading, std::string_view hint) {
    tk::Label(panel, {{"-text", heading},
                      {"-font", font(14, true)},
                      {"-foreground", THEME.fg_white},
                      {"-background", THEME.bg_dark}})
        .pack({{"-anchor", "w"}});
    tk::Label(panel, {{"-text", hint},
                      {"-font", font(10)},
                      {"-foreground", THEME.fg_gray},
                      {"-background", THEME.bg_dark}})
        .pack({{"-anchor", "w"}, {"-pady", tk::pad(5, 15)}});
}

}  // namespace

// _refresh_log_table inserts its seven cells by position, so a column added or moved here needs
// the same change there.
const std::array<tk::Column, 7> HealPage::LOG_COLUMNS{{
    {"id", "ID", 50},
    {"device", "设备", 120, "w"},
    {"fault_id", "故障ID", 70},
    {"action", "自愈操作", 150, "w"},
    {"result", "结果", 60},
    {"detail", "详情", 280, "w"},
    {"time", "执行时间", 130},
}};

// The note doubles as a marker: the handlers recognise it by comparing the combobox text with this
// string. Real choices start with "[ID=", so none can equal it.
const std::string HealPage::MORE_FAULTS_NOTE = fmt::format(
    "…… 仅列出最新的 {} 条未处理故障，更早的故障请在「输入故障ID」中输入其ID", MAX_FAULT_CHOICES);

const std::array<tk::Column, 2> HealPage::STRATEGY_COLUMNS{{
    {"fault_type", "故障类型", 120},
    {"strategies", "可用自愈操作（按优先级）", 500, "w"},
}};

HealPage::HealPage(const tk::Frame& parent, std::optional<std::uint32_t> seed)
    : heal_engine_(seed ? HealEngine(*seed) : HealEngine()),
      frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand title(frame_, "🛠️ 自愈中心", "  AI 诊断 → 自动执行修复 → 记录结果");
    title.add_button("🔄 刷新", [this] { refresh(); });
    // cards_ holds nothing until this line, and _update_statistics dereferences it unchecked, so
    // refresh() must not be called earlier in the constructor.
    cards_.emplace(frame_, kCards);

    tk::Notebook notebook(frame_);
    notebook.pack(
        {{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", tk::pad(10, 15)}});
    _build_log_tab(notebook);
    _build_manual_tab(notebook);
    _build_strategy_tab(notebook);
    // Has to follow _build_manual_tab: it writes to the comboboxes, the id entry and the detail
    // text created there.
    _refresh_fault_combo();
}

HealPage::~HealPage() {
    // Tk destroys a window's descendants with it, so this one call takes the title, cards and tabs
    // along. Their callbacks hold `this`, so the widgets must not outlive the page.
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void HealPage::_build_log_tab(const tk::Notebook& notebook) {
    tk::Frame tab = add_tab(notebook, " 自愈日志 ", 0);
    log_tree_ = ScrolledTree(tab, LOG_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    // The two tag names are the ones _refresh_log_table attaches to its rows; a row with a tag of
    // another name would get no colour.
    log_tree_.tag_configure("success",
                            {{"-background", "#1a3a2a"}, {"-foreground", THEME.fg_green}});
    log_tree_.tag_configure("fail", {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_red}});
}

void HealPage::_build_manual_tab(const tk::Notebook& notebook) {
    tk::Frame panel = add_tab(notebook, " 手动触发自愈 ", 20);
    add_heading(panel, "🛠️ 手动触发自愈操作", "选择未处理的故障，手动执行自愈策略");

    // Read-only stops the user from typing into the box, but code can still set text that is not
    // in the list. _choose_typed_fault relies on that for a fault older than the listed ones.
    auto choice_row = [&panel](std::string_view caption, int width) {
        tk::Combobox combo(add_form_row(panel, caption, 15, 5),
                           {{"-state", "readonly"}, {"-width", width}});
        combo.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
        return combo;
    };
    fault_combo_ = choice_row("选择故障:", 50);
    fault_combo_.on_selected([this] {
        // A choice from the list replaces a typed id.
        typed_fault_id_.reset();
        fault_id_entry_.set("");
        // Must come after the reset above: _chosen_fault_id prefers typed_fault_id_, so with id 42
        // still set, picking fault 7 would show the actions of 42.
        _on_fault_selected();
    });

    tk::Frame id_row = add_form_row(panel, "输入故障ID:", 15, 5);
    fault_id_entry_ = tk::Entry(id_row, {{"-width", 12}});
    fault_id_entry_.pack({{"-side", "left"}, {"-padx", tk::pad(10, 0)}});
    // Enter and the button run the same check. Its return value is dropped here because a refusal
    // has already shown its box.
    fault_id_entry_.bind("<Return>", [this] { _choose_typed_fault(); });
    tk::Button find(id_row, {{"-text", "🔍 按ID选择"}});
    find.on_click([this] { _choose_typed_fault(); });
    find.pack({{"-side", "left"}, {"-padx", 10}});

    action_combo_ = choice_row("自愈操作:", 30);

    tk::Frame buttons(panel, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-fill", "x"}, {"-pady", 15}});
    tk::Button execute(buttons, {{"-text", "⚡ 执行自愈"}, {"-width", 20}});
    execute.on_click([this] { _execute_manual_heal(); });
    execute.pack({{"-side", "left"}});
    tk::Button reload(buttons, {{"-text", "🔄 刷新故障列表"}, {"-width", 18}});
    reload.on_click([this] { _refresh_fault_combo(); });
    reload.pack({{"-side", "left"}, {"-padx", 10}});

    detail_text_ = tk::Text(panel, {{"-height", 8},
                                    {"-background", THEME.bg_medium},
                                    {"-foreground", THEME.fg_white},
                                    {"-font", font(10)},
                                    {"-borderwidth", 0},
                                    {"-highlightthickness", 0},
                                    {"-wrap", "word"},
                                    {"-padx", 10},
                                    {"-pady", 10}});
    detail_text_.pack({{"-fill", "x"}});
    detail_text_.set_text(kFirstDetail);
    detail_text_.set_readonly(true);
}

void HealPage::_build_strategy_tab(const tk::Notebook& notebook) {
    tk::Frame panel = add_tab(notebook, " 自愈策略配置 ", 20);
    add_heading(panel, "📋 自愈策略映射表",
                "每种故障类型配置对应的自动修复操作。执行时会按优先级自动选择第一个可用操作。");
    tk::Treeview tree =
        ScrolledTree(panel, STRATEGY_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    // Filled once, at construction; refresh() does not touch this table.
    for (const auto& [fault_type, actions] : HealEngine::get_all_strategies()) {
        tree.insert({fault_type, join(actions, " → ")});
    }
}

// ---- Cards and heal log ------------------------------------------------------------------

void HealPage::refresh() {
    // Each of the two reloads catches its own exceptions, so a failure in the statistics does not
    // keep the log from being reloaded.
    _update_statistics();
    _refresh_log_table();
}

void HealPage::_update_statistics() {
    try {
        HealStatistics stats = heal_engine_.get_heal_statistics();
        cards_->set("total", std::to_string(stats.total));
        cards_->set("success", std::to_string(stats.success_count));
        cards_->set("fail", std::to_string(stats.fail_count));
        // The rate is printed as it comes, with no scaling: 87.5 shows as "87.5%", so the engine
        // has to supply a percentage and not a fraction.
        cards_->set("rate", fmt::format("{:.1f}%", stats.success_rate));
    } catch (const std::exception& e) {
        console::print("[自愈页面] 更新统计失败: {}", e.what());
    }
}

void HealPage::_refresh_log_table() {
    try {
        std::optional<Rows> logs = heal_queries::recent_heal_logs(MAX_LOG_ROWS);
        // A failed query is turned into an exception to share the handler below. It happens before
        // the clear, so the old rows stay on display.
        if (!logs) throw std::runtime_error("查询自愈日志失败");
        log_tree_.clear();
        for (const Row& log : *logs) {
            // A row without a device name falls back to its id, for example "ID=7".
            std::string device = log["device_name"].is_null()
                                     ? "ID=" + log["device_id"].as_text()
                                     : log["device_name"].as_text();
            std::string detail = log["detail"].as_text();
            // Exactly 60 code points stay whole; 61 become the first 60 plus "...". Counting code
            // points and not bytes keeps a multi-byte Chinese character from being cut in half.
            if (detail.empty()) {
                detail = "—";
            } else if (text::code_point_length(detail) > DETAIL_LENGTH) {
                detail = text::take_code_points(detail, DETAIL_LENGTH) + "...";
            }
            // For text in the form YYYY-MM-DD HH:MM:SS, 16 characters end after the minutes.
            std::string time = text::take_code_points(log["created_at"].as_text(), 16);
            // Only the exact text "成功" gets the green tag below; every other value, an empty one
            // included, is coloured as a failure.
            std::string result = log["heal_result"].as_text();
            log_tree_.insert({log["id"].as_text(), device, log["fault_id"].as_text(),
                              log["heal_action"].as_text(), result, detail,
                              time.empty() ? "—" : time},
                             {result == "成功" ? "success" : "fail"});
        }
    } catch (const std::exception& e) {
        console::print("[自愈页面] 刷新日志失败: {}", e.what());
    }
}

// ---- Manual heal -------------------------------------------------------------------------

void HealPage::_refresh_fault_combo() {
    try {
        std::optional<heal_queries::OpenFaults> faults =
            heal_queries::open_faults(MAX_FAULT_CHOICES);
        // No value means the query failed and leaves the present choices alone; an empty row list
        // means no fault is open and clears them further down.
        if (!faults) throw std::runtime_error("查询未处理故障失败");
        std::vector<std::string> choices;
        std::vector<std::int64_t> ids;
        // Each pass adds one text and one id, so position i means the same fault in both lists.
        // They are built as locals: an exception in the loop leaves the combobox and
        // _pending_fault_ids as they were, still matching.
        for (const Row& fault : faults->rows) {
            std::string name =
                fault["device_name"].is_null() ? "—" : fault["device_name"].as_text();
            choices.push_back(fmt::format("[ID={}] {} - {}", fault["id"].as_int(), name,
                                          fault["fault_type"].as_text()));
            ids.push_back(fault["id"].as_int());
        }
        // The note gets a text but no id. With 500 faults listed it sits at index 500 while the
        // ids end at 499, so _chosen_fault_id finds no fault for it.
        if (faults->more) choices.push_back(MORE_FAULTS_NOTE);
        fault_combo_.set_values(choices);
        _pending_fault_ids = std::move(ids);
        typed_fault_id_.reset();
        fault_id_entry_.set("");
        if (_pending_fault_ids.empty()) {
            // Nothing open any more: no stale choice stays on display.
            fault_combo_.set("");
            action_combo_.set_values({});
            action_combo_.set("");
            return;
        }
        // Setting a ttk combobox from code raises no selection event, so the handler is called
        // directly to fill the actions and the detail text.
        fault_combo_.set_current(0);
        _on_fault_selected();
    } catch (const std::exception& e) {
        console::print("[自愈页面] 刷新故障列表失败: {}", e.what());
    }
}

std::optional<std::int64_t> HealPage::_chosen_fault_id() const {
    if (typed_fault_id_) return typed_fault_id_;
    int index = fault_combo_.current();
    // The index is -1 when the text shown matches no entry, and equals the size of the id list
    // when the note is chosen. Both mean no fault.
    if (index < 0 || static_cast<std::size_t>(index) >= _pending_fault_ids.size()) {
        return std::nullopt;
    }
    return _pending_fault_ids[static_cast<std::size_t>(index)];
}

void HealPage::_on_fault_selected() {
    if (_pending_fault_ids.empty()) return;
    if (fault_combo_.get() == MORE_FAULTS_NOTE) {
        // The note is no fault: nothing to act on until a fault is chosen or typed.
        action_combo_.set_values({});
        action_combo_.set("");
        detail_text_.set_text(MORE_FAULTS_NOTE);
        return;
    }
    std::optional<std::int64_t> id = _chosen_fault_id();
    if (!id) return;
    std::optional<std::string> fault_type = heal_queries::fault_type_of(*id);
    if (!fault_type) return;
    _show_fault(*fault_type);
}

bool HealPage::_choose_typed_fault() {
    std::string typed(text::trim(fault_id_entry_.get()));
    // Returns false after showing the box, so each check below can refuse in a single return
    // statement.
    auto refuse = [](const std::string& message) {
        dialogs().show_warning("提示", message);
        return false;
    };
    if (typed.empty()) return refuse("请输入故障ID");
    std::optional<std::int64_t> id = text::parse_integer(typed);
    // Catches text that is no number as well as numbers such as 0 and -3.
    if (!id || *id <= 0) {
        return refuse(fmt::format("故障ID应为正整数，而不是 {}", text::quote(typed)));
    }
    std::optional<Rows> found = heal_queries::fault_choice(*id);
    // A query that failed and a record that does not exist get different messages, since only the
    // first is worth retrying.
    if (!found) return refuse(fmt::format("查询故障记录 {} 失败，请稍后重试", *id));
    if (found->empty()) return refuse(fmt::format("故障记录 {} 不存在", *id));
    const Row& fault = found->front();
    std::string status = fault["status"].as_text();
    if (fault_status::is_closed(status)) {
        return refuse(fmt::format("故障记录 {} 的状态为 {}，无需自愈", *id, status));
    }
    // Assigned only after every check has passed, so a refused id leaves the earlier choice in
    // force.
    typed_fault_id_ = *id;
    // The same "—" fallback and text format as in _refresh_fault_combo; if they differed, the
    // combobox would not match its own list entry.
    std::string name = fault["device_name"].is_null() ? "—" : fault["device_name"].as_text();
    std::string fault_type = fault["fault_type"].as_text();
    // The list's own entry when the fault is among the choices; its text otherwise.
    fault_combo_.set(fmt::format("[ID={}] {} - {}", *id, name, fault_type));
    // Rewritten as a plain number so that _execute_manual_heal finds the entry equal to the chosen
    // id and does not check it again.
    fault_id_entry_.set(std::to_string(*id));
    _show_fault(fault_type);
    return true;
}

void HealPage::_show_fault(const std::string& fault_type) {
    std::vector<std::string> actions = HealEngine::get_heal_actions(fault_type);
    action_combo_.set_values(actions);
    // Without actions the box is emptied; otherwise the previous fault's action would stay on
    // display and be taken for this fault.
    if (actions.empty()) {
        action_combo_.set("");
    } else {
        action_combo_.set_current(0);
    }
    detail_text_.set_text(fmt::format(
        "故障类型: {}\n可用操作: {}\n\n💡 提示：系统会模拟执行自愈操作，真实环境中需要配合远程控制接口。",
        fault_type, join(actions, ", ")));
}

void HealPage::_execute_manual_heal() {
    // A typed id that was not chosen yet is checked now: the heal runs on what the entry says.
    std::string typed(text::trim(fault_id_entry_.get()));
    // With 42 chosen, an entry reading "42" goes straight on, while "43" is checked first. A
    // passed check also refills the actions and selects the first one, which the confirmation box
    // then names.
    if (!typed.empty() && (!typed_fault_id_ || typed != std::to_string(*typed_fault_id_))) {
        if (!_choose_typed_fault()) return;
    }
    // An empty list alone is no obstacle: a typed id can still be the choice.
    if (_pending_fault_ids.empty() && !typed_fault_id_) {
        dialogs().show_warning("提示", "请先选择一个故障");
        return;
    }
    std::optional<std::int64_t> id = _chosen_fault_id();
    if (!id) {
        if (fault_combo_.get() == MORE_FAULTS_NOTE) {
            dialogs().show_warning("提示", "请先选择一个故障");
        }
        return;
    }
    // Read after the typed id was handled, because that step may have replaced the action choices.
    std::string action = action_combo_.get();
    if (!dialogs().ask_yes_no("确认执行", fmt::format("确定要执行自愈操作吗？\n\n故障 ID={}\n操作: {}",
                                                    *id, action))) {
        return;
    }
    HealResult result = heal_engine_.manual_heal(*id, action);
    // The order of the branches matters: a result flagged real_device is reported as not executed,
    // whether or not it names an action. The last branch can dereference result.action because the
    // one before it took the results without one.
    if (result.success) {
        dialogs().show_info("✅ 自愈成功",
                            fmt::format("设备: {}\n操作: {}\n\n{}", result.device_name.value_or("—"),
                                        result.action.value_or(""), result.detail.value_or("")));
    } else if (result.real_device) {
        dialogs().show_warning("自愈未执行", result.message);
    } else if (!result.action) {
        // Refused before any action ran: the engine's message says why.
        dialogs().show_warning("❌ 自愈失败",
                               fmt::format("{}\n\n建议人工介入处理。", result.message));
    } else {
        dialogs().show_warning("❌ 自愈失败", fmt::format("操作: {}\n\n{}\n\n建议人工介入处理。",
                                                         *result.action, result.detail.value_or("")));
    }
    // Runs after failures as well as successes. The second call clears the typed id and selects
    // the first listed fault, so a repeated attempt on a typed fault needs its id again.
    refresh();
    _refresh_fault_combo();
}

}  // namespace nimbrel::ui
