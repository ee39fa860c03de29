/*
 * Runs fault diagnosis on one device or on all of them, shows the results as they arrive, and
 * lists the stored fault records with actions to heal or close them. Both kinds of run share one
 * background task, so only one runs at a time. The task's code computes off the Tk thread and
 * touches widgets only through steps posted back to it. Each result is kept in a vector, with a
 * map from table item to its index, so that a double click finds the full result behind a row.
 * Finished runs and fault actions reload the fault table from the database.
 */
#include "ui/pages/diagnosis_page.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "config.hpp"
#include "core/alarm_engine.hpp"
#include "core/heal_engine.hpp"
#include "core/model/device_status.hpp"
#include "core/queries/fault_queries.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page_pieces.hpp"
#include "ui/kit/theme.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::ui {
namespace {

// Round brackets matter: they give 50 equal signs, while braces would make a string of two
// characters.
const std::string kRule(50, '=');

// How often a full run hands its new results to the Tk thread: often enough for the bar to
// move smoothly, seldom enough not to keep the Tk thread busy.
constexpr auto kPostInterval = std::chrono::milliseconds(40);

// The tag of a fault row by its handling status.
std::string fault_tag(const std::string& status) {
    // The closed check comes first and may cover more than one status. Whatever is neither closed
    // nor in processing counts as unhandled, unknown statuses included. The tag names must match
    // those configured in _build_notebook().
    if (fault_status::is_closed(status)) return "handled";
    if (status == fault_status::PROCESSING) return "processing";
    return "unhandled";
}

// The row of one result; nothing for a device that has gone.
std::optional<std::vector<std::string>> result_cells(const DiagnosisResult& result) {
    // A result has three possible forms: diagnosed, no sample, or neither. The cells follow the
    // order of RESULT_COLUMNS.
    if (const auto* d = result.diagnosed()) {
        std::string faults;
        for (const Finding& finding : d->faults) {
            // The separator goes before each name but the first, so two faults A and B give "A, B"
            // and none leaves the text empty for "无故障" below.
            if (!faults.empty()) faults += ", ";
            faults += finding.fault_type;
        }
        return std::vector<std::string>{
            d->device_name.empty() ? "—" : d->device_name,
            d->device_type.empty() ? "—" : d->device_type,
            faults.empty() ? "无故障" : faults,
            fmt::format("{} 分", d->health_score),
            d->has_fault ? "⚠ 有故障" : "✓ 正常",
        };
    }
    if (const auto* s = result.no_sample()) {
        // Nothing was diagnosed: no score, and no word that it is well.
        return std::vector<std::string>{s->device_name.empty() ? "—" : s->device_name, "—",
                                        "暂无监控数据", "—", "未诊断"};
    }
    return std::nullopt;
}

}  // namespace

// result_cells() fills rows in this order, so a column added or moved here needs the same change
// there.
const std::array<tk::Column, 5> DiagnosisPage::RESULT_COLUMNS{{
    {"device", "设备名称", 180, "w"},
    {"device_type", "类型", 80},
    {"faults", "发现故障", 200, "w"},
    {"health", "健康度", 70},
    {"has_fault", "状态", 80},
}};

// The id has to stay first: _selected_fault_id() reads it back from the first cell of the row.
const std::array<tk::Column, 7> DiagnosisPage::FAULT_COLUMNS{{
    {"id", "ID", 50},
    {"device", "设备", 150, "w"},
    {"type", "故障类型", 100},
    {"level", "等级", 60},
    {"desc", "描述", 300, "w"},
    {"status", "处理状态", 80},
    {"time", "发生时间", 130},
}};

DiagnosisPage::DiagnosisPage(const tk::Frame& parent, std::optional<std::uint32_t> heal_seed)
    : heal_seed_(heal_seed), frame_(parent, {{"-background", THEME.bg_dark}}) {
    TitleBand(frame_, "🔍 AI 智能诊断", "  基于规则引擎 + 决策树的故障智能分析");
    _build_action_bar();
    _build_progress_row();
    _build_notebook();
    // Fills the device choice at once, while the fault table waits for refresh().
    _refresh_device_combo();
}

DiagnosisPage::~DiagnosisPage() {
    // The task must end before anything else goes, since its code holds `this` and pointers to the
    // engine and the device manager. Destroying the frame first would leave posted steps with no
    // widgets to write to.
    task_.cancel_and_join();
    destroy_quietly(frame_);
}

// ---- Layout ------------------------------------------------------------------------------

void DiagnosisPage::_build_action_bar() {
    FilterBar bar(frame_);
    bar.add_caption("选择设备:");
    // Read-only, so the text is always one of the generated choices or empty.
    // _on_diagnose_single() relies on that form to find the id.
    device_combo_ = tk::Combobox(bar.frame(), {{"-state", "readonly"}, {"-width", 25}});
    device_combo_.pack({{"-side", "left"}});
    bar.add_button("🔍 单设备诊断", [this] { _on_diagnose_single(); }, tk::pad(15, 5));
    bar.add_button("⚡ 全量诊断所有设备", [this] { run_full_diagnosis(); });
    bar.add_button("🔄 刷新设备列表", [this] { _refresh_device_combo(); });
}

void DiagnosisPage::_build_progress_row() {
    tk::Frame row(frame_, {{"-background", THEME.bg_dark}});
    row.pack({{"-fill", "x"}, {"-padx", 15}, {"-pady", 5}});
    progress_ = tk::Progressbar(
        row, {{"-orient", "horizontal"}, {"-length", 300}, {"-mode", "determinate"}});
    progress_.pack({{"-side", "left"}});
    status_label_ = tk::Label(row, {{"-text", "就绪"},
                                    {"-font", font(10)},
                                    {"-foreground", THEME.fg_gray},
                                    {"-background", THEME.bg_dark}});
    status_label_.pack({{"-side", "left"}, {"-padx", 15}});
}

void DiagnosisPage::_build_notebook() {
    tk::Notebook notebook(frame_);
    notebook.pack(
        {{"-fill", "both"}, {"-expand", 1}, {"-padx", 15}, {"-pady", tk::pad(5, 15)}});

    tk::Frame results(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(results, " 诊断实时结果 ");
    result_tree_ =
        ScrolledTree(results, RESULT_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    // These two tag names are the ones _append_result() chooses between.
    result_tree_.tag_configure("faulty",
                               {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_red}});
    result_tree_.tag_configure("healthy",
                               {{"-background", "#1a3a2a"}, {"-foreground", THEME.fg_green}});
    result_tree_.bind("<Double-Button-1>", [this] { _on_show_diagnosis_detail(); });

    tk::Frame history(notebook, {{"-background", THEME.bg_dark}});
    notebook.add(history, " 历史故障记录 ");
    // The buttons are packed first so that they keep the bottom edge of the tab.
    tk::Frame buttons(history, {{"-background", THEME.bg_dark}});
    buttons.pack({{"-side", "bottom"}, {"-fill", "x"}, {"-pady", 8}});
    // The helper borrows `buttons` by reference, which is fine because it is used only within this
    // function; the click callbacks themselves do not hold it.
    auto action = [&buttons](std::string_view text, std::function<void()> fn) {
        tk::Button button(buttons, {{"-text", text}});
        button.on_click(std::move(fn));
        button.pack({{"-side", "left"}, {"-padx", tk::pad(0, 5)}});
    };
    action("🛠️ 自愈选中故障", [this] { _on_heal_selected(); });
    action("✓ 标记已处理", [this] { _on_mark_resolved(); });
    action("↺ 刷新", [this] { _refresh_fault_table(); });
    fault_tree_ = ScrolledTree(history, FAULT_COLUMNS, ScrolledTree::Options::in_panel()).tree();
    fault_tree_.tag_configure("handled",
                              {{"-background", "#1a3a2a"}, {"-foreground", THEME.fg_green}});
    fault_tree_.tag_configure("processing",
                              {{"-background", "#3a2f1a"}, {"-foreground", THEME.fg_yellow}});
    fault_tree_.tag_configure("unhandled",
                              {{"-background", "#3a1a1a"}, {"-foreground", THEME.fg_red}});
    fault_tree_.bind("<Double-Button-1>", [this] { _on_show_fault_detail(); });
}

// ---- Devices and runs --------------------------------------------------------------------

void DiagnosisPage::refresh() {
    // Reloads stored faults only. The results of the last run and the device choice are left
    // alone, so returning to the page does not lose them.
    _refresh_fault_table();
}

void DiagnosisPage::_refresh_device_combo() {
    try {
        std::vector<std::string> choices;
        for (const Row& device : device_manager_.list_devices()) {
            // The id is part of the text because names may repeat, and because the choice is all
            // that a single diagnosis has to go by.
            choices.push_back(
                fmt::format("{} (ID={})", device["name"].as_text(), device["id"].as_int()));
        }
        device_combo_.set_values(choices);
        // Goes back to the first device after each reload, whatever was chosen before. Index 0
        // exists only when the list is not empty.
        if (!choices.empty()) device_combo_.set_current(0);
    } catch (const std::exception& e) {
        console::print("[诊断页面] 刷新设备列表失败: {}", e.what());
    }
}

bool DiagnosisPage::_may_start_run() {
    // Each starter calls this before it clears results or changes the status line, so a refused
    // start leaves the running task's display untouched.
    if (!task_.running()) return true;
    dialogs().show_warning("提示", "已有诊断任务在运行中，请等待完成");
    return false;
}

void DiagnosisPage::_set_status(const std::string& text) {
    status_label_.set_text(text);
}

void DiagnosisPage::_clear_results() {
    // All three go together: the map holds indexes into the vector under the table's item names,
    // so clearing only one of them would leave entries pointing at nothing or at the wrong result.
    _diagnosis_results.clear();
    result_of_item_.clear();
    result_tree_.clear();
}

void DiagnosisPage::run_full_diagnosis() {
    if (!_may_start_run()) return;
    _clear_results();
    posts_made_ = 0;
    // Shared by the run and its end callback, so the counter lives as long as either needs it. It
    // is atomic because the run increments it on its own thread.
    auto posts = std::make_shared<std::atomic<int>>(0);
    // Plain pointers to members are enough, because the destructor joins the task before the
    // members go.
    AIDiagnosisEngine* engine = &diagnosis_engine_;
    DeviceManager* devices = &device_manager_;
    task_.start(
        [this, engine, devices, posts](const BackgroundTask::Run& run) {
            // Every step of the run goes through here so that it is counted. The references it
            // captures stay valid because it never outlives the run's function.
            auto post = [&run, &posts](std::function<void()> step) {
                ++*posts;
                run.post(std::move(step));
            };
            // The devices are listed once, so `total` and the order stay fixed for the whole run.
            // A device deleted meanwhile is still visited and comes back as a result without a
            // row.
            Rows listed = devices->list_devices();
            const std::size_t total = listed.size();
            // Turns a zero-based index into a one-based count: index 0 of 12 devices reads "诊断中
            // (1/12): " and the name.
            auto status_before = [&listed, total](std::size_t index) {
                return fmt::format("诊断中 ({}/{}): {}", index + 1, total,
                                   listed[index]["name"].as_text());
            };
            // The first status text is built here, on the run's side, and moved into the step. The
            // step may run after `listed` has gone, so it must not refer to it.
            post([this, total, first = total > 0 ? status_before(0) : std::string()] {
                // An empty bar for no devices at all.
                progress_.set_maximum(total > 0 ? static_cast<double>(total) : 1.0);
                progress_.set_value(0);
                if (!first.empty()) _set_status(first);
            });
            // Results reach the table in batches, at most one post per kPostInterval: a post
            // per device woke the Tk thread a thousand times and doubled the run's length.
            std::size_t with_faults = 0;
            std::vector<DiagnosisResult> batch;
            auto last_post = std::chrono::steady_clock::now();
            // `done` is the number of devices finished, which is also the index of the next one.
            // With 4 of 12 done, the bar goes to 4 and the status names device 5. When all are
            // done there is no next device, and the text is left for the closing step.
            auto flush = [&](std::size_t done) {
                std::string next = done < total ? status_before(done) : std::string();
                // The step takes over the batch, so the Tk thread and the run never share a
                // vector.
                post([this, batch = std::move(batch), done, next = std::move(next)] {
                    for (const DiagnosisResult& result : batch) _append_result(result);
                    progress_.set_value(static_cast<double>(done));
                    if (!next.empty()) _set_status(next);
                });
                // A moved-from vector has no promised contents; clearing makes it surely empty for
                // the next batch.
                batch.clear();
                last_post = std::chrono::steady_clock::now();
            };
            for (std::size_t i = 0; i < total; ++i) {
                // Cancelling takes effect between devices, not within one. Results still in the
                // batch are dropped, and the closing step is not posted.
                if (run.cancelled()) return;
                batch.push_back(engine->diagnose_device(listed[i]["id"].as_int()));
                if (batch.back().has_fault()) ++with_faults;
                // The clock is checked after each device, so a slow device delays a post but never
                // splits one. At 10 ms a device, the first flush comes after the fourth, at 40 ms.
                if (std::chrono::steady_clock::now() - last_post >= kPostInterval) flush(i + 1);
            }
            // Sends what the interval held back. If the loop flushed on the last device the batch
            // is empty, the bar is already full, and no extra post is made.
            if (!batch.empty()) flush(total);
            // Posted after the last batch, so that the summary replaces the progress text and the
            // fault table is read once all devices are done.
            post([this, total, with_faults] {
                _set_status(fmt::format("✅ 诊断完成：共 {} 台设备，发现 {} 台有故障", total,
                                        with_faults));
                _refresh_fault_table();
            });
        },
        [this, posts](const BackgroundTask::Outcome& outcome) {
            // For a run with two batches this gives 5: the opening step, two flushes, the closing
            // step and this callback. With no devices at all it gives 3.
            posts_made_ = posts->load() + 1;  // and this one
            if (outcome.error) {
                console::print("[诊断页面] 全量诊断异常: {}", *outcome.error);
                _set_status(fmt::format("❌ 诊断异常: {}", *outcome.error));
            }
        });
}

void DiagnosisPage::_on_diagnose_single() {
    std::string choice = device_combo_.get();
    if (choice.empty()) {
        dialogs().show_warning("提示", "请选择一台设备");
        return;
    }
    std::optional<std::int64_t> id;
    // Searches from the end because a device name may itself contain "ID=". From "ID=7 柜 (ID=12)"
    // the last match leaves "12)", and dropping the bracket gives 12.
    if (std::size_t at = choice.rfind("ID="); at != std::string::npos) {
        std::string digits = choice.substr(at + 3);
        while (!digits.empty() && digits.back() == ')') digits.pop_back();
        id = text::parse_integer(digits);
    }
    if (!id) {
        dialogs().show_error("错误", "无法解析设备 ID");
        return;
    }
    // Asked only once the id is known, so that a bad choice is reported as such even while another
    // run is going.
    if (!_may_start_run()) return;
    _set_status(fmt::format("诊断设备 ID={}...", *id));
    task_.start(
        [this, engine = &diagnosis_engine_, id = *id](const BackgroundTask::Run& run) {
            DiagnosisResult result = engine->diagnose_device(id);
            // The old results are cleared only when the new one is ready. If the diagnosis throws,
            // this step is never posted and the earlier results stay, with the error in the status
            // line.
            run.post([this, result = std::move(result)] {
                _clear_results();
                _append_result(result);
                _set_status("✅ 诊断完成");
                _refresh_fault_table();
            });
        },
        [this](const BackgroundTask::Outcome& outcome) {
            if (outcome.error) _set_status(fmt::format("❌ 诊断失败: {}", *outcome.error));
        });
}

void DiagnosisPage::_append_result(const DiagnosisResult& result) {
    // Stored even when no row follows, which is why the map keeps the index rather than assuming
    // that row and result numbers agree. If the second of three devices has gone, the two rows map
    // to indexes 0 and 2.
    _diagnosis_results.push_back(result);
    std::optional<std::vector<std::string>> cells = result_cells(result);
    if (!cells) return;  // the device has gone since the listing
    std::string item = result_tree_.insert(*cells, {result.has_fault() ? "faulty" : "healthy"});
    result_of_item_[item] = _diagnosis_results.size() - 1;
}

void DiagnosisPage::_update_result_table() {
    // The results are moved out first because _clear_results() empties the member. Appending them
    // again rebuilds the rows and the index map together.
    std::vector<DiagnosisResult> results = std::move(_diagnosis_results);
    _clear_results();
    for (const DiagnosisResult& result : results) _append_result(result);
}

// ---- Details -----------------------------------------------------------------------------

std::string DiagnosisPage::_detail_text(const DiagnosisResult& result) {
    std::string name = "—", type = "—", time = "—";
    std::string health = "0 分";
    // Points into `result` rather than copying; null means that nothing was diagnosed, which
    // differs from a diagnosis with an empty list.
    const std::vector<Finding>* faults = nullptr;
    const auto* no_sample = result.no_sample();
    if (const auto* d = result.diagnosed()) {
        name = d->device_name;
        type = d->device_type;
        time = d->diagnosis_time;
        health = fmt::format("{} 分", d->health_score);
        faults = &d->faults;
    } else if (no_sample != nullptr) {
        name = no_sample->device_name;
        health = "暂无数据";  // the stored score measures nothing without a sample
    }
    std::vector<std::string> lines{
        "设备: " + name,
        "类型: " + type,
        "健康度: " + health,
        "诊断时间: " + time,
        kRule,
    };
    // Faults come first, then the missing sample. Asking about the sample before the last branch
    // keeps a device without data from being reported as normal.
    if (faults != nullptr && !faults->empty()) {
        lines.insert(lines.end(), {"", fmt::format("发现 {} 个故障:", faults->size()), ""});
        int number = 0;
        for (const Finding& f : *faults) {
            lines.insert(lines.end(),
                         {fmt::format("--- 故障 {} ---", ++number), "类型: " + f.fault_type,
                          "等级: " + f.fault_level,
                          fmt::format("指标: {} = {}", f.metric, text::format_real(f.current_value)),
                          "描述: " + f.desc, "", "AI诊断: " + f.diagnosis, "",
                          "修复建议: " + f.suggestion, ""});
        }
    } else if (no_sample != nullptr) {
        lines.insert(lines.end(), {"", no_sample->message});
    } else {
        lines.insert(lines.end(), {"", "✓ 设备状态正常，未发现异常！"});
    }
    // Line breaks go between lines only, so the text does not end with one.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

void DiagnosisPage::_on_show_diagnosis_detail() {
    std::vector<std::string> selected = result_tree_.selection();
    if (selected.empty()) return;
    // The row's own result: devices may share a name.
    auto found = result_of_item_.find(selected.front());
    // A row without an entry is ignored, so the index used below always comes from
    // _append_result().
    if (found == result_of_item_.end()) return;
    _show_detail_dialog(_diagnosis_results.at(found->second));
}

void DiagnosisPage::_show_detail_dialog(const DiagnosisResult& result) {
    dialogs().show_info("AI 诊断详情", _detail_text(result));
}

// ---- Fault records -----------------------------------------------------------------------

void DiagnosisPage::_refresh_fault_table() {
    try {
        // Cleared before the query, so after a failure the table is empty rather than showing old
        // records.
        fault_tree_.clear();
        // An absent result means the query failed, while an empty one means there are no faults.
        // Only the former is turned into an exception, to share the logging below.
        std::optional<Rows> faults = fault_queries::recent_faults(MAX_FAULT_ROWS);
        if (!faults) throw std::runtime_error("查询故障记录失败");
        for (const Row& fault : *faults) {
            std::string desc = fault["fault_desc"].as_text();
            if (desc.empty()) {
                desc = "—";
            } else if (text::code_point_length(desc) > DESC_LENGTH) {
                // Counted in code points, since cutting UTF-8 by bytes could split a Chinese
                // character. A text of exactly DESC_LENGTH stays whole; one longer is cut to that
                // length and gets three dots.
                desc = text::take_code_points(desc, DESC_LENGTH) + "...";
            }
            // The table shows only the first 16 characters of the time; the detail dialog shows
            // the stored text in full.
            std::string time = text::take_code_points(fault["created_at"].as_text(), 16);
            std::string status = fault["status"].as_text();
            fault_tree_.insert(
                {fault["id"].as_text(),
                 fault["device_name"].is_null() ? "—" : fault["device_name"].as_text(),
                 fault["fault_type"].as_text(), fault["fault_level"].as_text(), desc, status,
                 time.empty() ? "—" : time},
                {fault_tag(status)});
        }
    } catch (const std::exception& e) {
        console::print("[诊断页面] 刷新故障表格失败: {}", e.what());
    }
}

std::optional<std::int64_t> DiagnosisPage::_selected_fault_id() const {
    std::vector<std::string> selected = fault_tree_.selection();
    if (selected.empty()) return std::nullopt;
    // There is no item map for this table: the id is parsed back from the row's first cell. Text
    // that is not a number gives no id, which callers treat like no selection.
    std::vector<std::string> values = fault_tree_.item_values(selected.front());
    if (values.empty()) return std::nullopt;
    return text::parse_integer(values.front());
}

void DiagnosisPage::_on_show_fault_detail() {
    std::optional<std::int64_t> id = _selected_fault_id();
    if (!id) return;
    // Reads the record again, because the row holds a shortened description and neither the
    // diagnosis nor the suggestion. If the record has gone, nothing opens.
    std::optional<Row> fault = fault_queries::fault_with_device(*id);
    if (!fault) return;
    const Row& f = *fault;
    std::string device = f["device_name"].is_null() ? "未知设备" : f["device_name"].as_text();
    std::string text = fmt::format(
        "设备: {} (ID={})\n故障类型: {}\n故障等级: {}\n处理状态: {}\n发生时间: {}\n{}\n\n"
        "故障描述:\n{}\n\nAI诊断分析:\n{}\n\n修复建议:\n{}\n",
        device, f["device_id"].as_text(), f["fault_type"].as_text(), f["fault_level"].as_text(),
        f["status"].as_text(), f["created_at"].as_text(), kRule, f["fault_desc"].as_text(),
        f["diagnosis_result"].as_text(), f["repair_suggestion"].as_text());
    dialogs().show_info("故障详情 - " + f["fault_type"].as_text(), text);
}

void DiagnosisPage::_on_heal_selected() {
    std::optional<std::int64_t> id = _selected_fault_id();
    if (!id) {
        dialogs().show_warning("提示", "请先选择一条故障记录");
        return;
    }
    if (!dialogs().ask_yes_no("确认自愈", fmt::format("确定要对故障 ID={} 执行自动自愈操作吗？", *id))) {
        return;
    }
    try {
        // A new engine is made for each healing. A seed given to the page goes to every one of
        // them; without a seed the engine is built with its defaults.
        HealEngine heal_engine = heal_seed_ ? HealEngine(*heal_seed_) : HealEngine();
        HealResult result = heal_engine.heal_fault(*id);
        if (result.success) {
            dialogs().show_info("自愈成功", fmt::format("自愈操作 [{}] 执行成功！\n\n{}",
                                                        result.action.value_or(""),
                                                        result.detail.value_or("")));
        } else if (!result.action) {
            // Refused before any action ran: the engine's message says why.
            dialogs().show_warning("自愈结果",
                                   fmt::format("{}\n\n建议人工介入处理", result.message));
        } else {
            dialogs().show_warning("自愈结果",
                                   fmt::format("自愈操作 [{}] 执行失败\n\n{}\n\n建议人工介入处理",
                                               *result.action, result.detail.value_or("")));
        }
        // Runs after failures too, as an attempt may have changed the record. Only an exception
        // skips it.
        _refresh_fault_table();
    } catch (const std::exception& e) {
        dialogs().show_error("错误", fmt::format("自愈执行异常: {}", e.what()));
    }
}

void DiagnosisPage::_on_mark_resolved() {
    std::optional<std::int64_t> id = _selected_fault_id();
    if (!id) {
        dialogs().show_warning("提示", "请先选择一条故障记录");
        return;
    }
    try {
        AlarmEngine alarm_engine;
        if (alarm_engine.mark_resolved(*id)) {
            dialogs().show_info("成功", "已标记为已处理");
            // The table is reloaded only after success, when the row's status and colour are due
            // to change.
            _refresh_fault_table();
        } else {
            dialogs().show_error("失败", "标记操作失败");
        }
    } catch (const std::exception& e) {
        dialogs().show_error("错误", e.what());
    }
}

}  // namespace nimbrel::ui
