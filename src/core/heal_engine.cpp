/*
 * Takes a fault through a simulated repair and stores what came of it. heal_fault is the path the
 * other healing calls lead into: heal_device runs it for each open fault, manual_heal with a fixed
 * action. After the refusals it settles on an action, draws an outcome, then writes the heal log,
 * the fault's status, on success perhaps the device's, and last the operation log. The draws share
 * one generator, so their order decides what a fixed seed yields. The statistics are counted
 * afresh from heal_logs on each call.
 */
#include "core/heal_engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <random>
#include <stdexcept>

#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"
#include "database/row.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kOperator = "自愈引擎";
// Both words are stored in heal_logs and compared again by get_heal_statistics, so with a changed
// kSuccess the rows already stored would count as failures.
constexpr std::string_view kSuccess = "成功";
constexpr std::string_view kFailure = "失败";
constexpr std::string_view kDefaultDetail = "模拟执行自愈操作";

// The pointer leads into the constant table and so stays valid; an unknown type gives null, which
// callers must test.
const HealTypeTemplates* find_templates(std::string_view fault_type) {
    for (const HealTypeTemplates& t : HEAL_ACTION_TEMPLATES) {
        if (t.fault_type == fault_type) return &t;
    }
    return nullptr;
}

// The detail lines of `action` under `fault_type`; the default line when there are none.
std::vector<std::string_view> detail_lines(std::string_view action, std::string_view fault_type) {
    std::vector<std::string_view> lines;
    // An empty name is kept out because unused action slots carry one too and would match it.
    if (const HealTypeTemplates* t = find_templates(fault_type); t && !action.empty()) {
        for (const HealActionTemplate& a : t->actions) {
            if (a.action != action) continue;
            for (std::string_view line : a.details) {
                // An action with one detail, such as "刷新ARP表", leaves its second slot empty;
                // skipping it keeps a blank line from being drawn.
                if (!line.empty()) lines.push_back(line);
            }
        }
    }
    // The list is never returned empty, so _simulate_execution has something to draw from even for
    // an action that manual_heal passed unchecked.
    if (lines.empty()) lines.push_back(kDefaultDetail);
    return lines;
}

// The collection method of a device collected for real ("SNMP", "本机"); nothing for a
// simulated one (no device_sources row, "模拟", or a file from before sources existed).
std::optional<std::string> real_method(DatabaseManager& db, std::int64_t device_id) {
    if (!db.check_table_exists("device_sources")) return std::nullopt;
    std::optional<Row> source =
        db.query_one("SELECT method FROM device_sources WHERE device_id = ?", {device_id});
    if (!source || source->get_text("method") == "模拟") return std::nullopt;
    return source->get_text("method");
}

}  // namespace

HealEngine::HealEngine() : HealEngine(std::random_device{}()) {}

HealEngine::HealEngine(std::uint32_t seed) : db_(get_db()), logger_(get_logger()), rng_(seed) {}

HealEngine get_heal_engine() {
    return HealEngine();
}

HealResult HealEngine::heal_fault(std::int64_t fault_id, bool auto_select,
                                  const std::optional<std::string>& selected_action) {
    HealResult out;
    std::optional<Row> fault =
        db_.query_one("SELECT * FROM fault_records WHERE id = ?", {fault_id});
    if (!fault) {
        out.message = fmt::format("故障记录 {} 不存在", fault_id);
        return out;
    }
    std::string status = fault->get_text("status");
    if (fault_status::is_closed(status)) {
        out.message = fmt::format("故障状态为 {}，跳过自愈", status);
        out.fault_id = fault_id;
        return out;
    }

    std::int64_t device_id = fault->get_int("device_id");
    std::string fault_type = fault->get_text("fault_type");
    // A missing device does not stop the heal: for id 7 the name becomes "未知设备(ID=7)" and goes
    // into the result and the operation log.
    std::optional<Row> device = db_.query_one("SELECT name FROM devices WHERE id = ?", {device_id});
    std::string device_name =
        device ? device->get_text("name") : fmt::format("未知设备(ID={})", device_id);

    // The actions are simulated: on a device collected for real nothing would be done, so
    // nothing is reported as done and the record stays open for the operator.
    if (std::optional<std::string> method = real_method(db_, device_id)) {
        out.message = fmt::format(
            "设备 {} 为真实采集设备（{}），自愈操作目前仅为模拟，不会对设备执行任何操作；"
            "故障记录保持“{}”，请人工处理",
            device_name, *method, status);
        out.fault_id = fault_id;
        out.device_id = device_id;
        out.device_name = std::move(device_name);
        out.fault_type = std::move(fault_type);
        out.real_device = true;
        return out;
    }

    std::optional<std::string> action;
    // A named action wins even when auto_select is true; the automatic choice is made only without
    // one.
    if (selected_action && !selected_action->empty()) {
        action = selected_action;
    } else if (auto_select) {
        action = _select_best_action(fault_type);
    }
    if (!action) {
        out.message = fmt::format("故障类型 '{}' 没有可用的自愈操作", fault_type);
        out.fault_id = fault_id;
        return out;
    }

    auto [outcome, detail] = _simulate_execution(*action, fault_type);
    // One timestamp serves the log row and the fault's resolved_at, so the two agree exactly.
    std::string now = local_time::now_text();
    db_.execute(
        "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {device_id, fault_id, *action, outcome, detail, now});
    bool healed = outcome == kSuccess;
    if (healed) {
        db_.execute("UPDATE fault_records SET status = ?, resolved_at = ? WHERE id = ?",
                    {fault_status::HANDLED, now, fault_id});
        // This must follow the update above: until the fault is marked handled, it could itself
        // count as open and hold the device back.
        _check_and_update_device_status(device_id);
    } else {
        // A failed heal sets no resolved_at, and heal_device's filter still lets this status
        // through, so a later run tries the fault again.
        db_.execute("UPDATE fault_records SET status = ? WHERE id = ?",
                    {fault_status::PROCESSING, fault_id});
    }
    // Success and failure are both logged; the refusals have returned before this point and leave
    // no entry.
    logger_.log_operation("自愈",
                          fmt::format("对故障 [{}] 执行自愈操作：{}，结果：{}。设备：{}",
                                      fault_type, *action, outcome, device_name),
                          kOperator);

    out.success = healed;
    out.message = fmt::format("自愈操作[{}]执行{}", *action, outcome);
    out.fault_id = fault_id;
    out.device_id = device_id;
    out.device_name = std::move(device_name);
    out.fault_type = std::move(fault_type);
    // The strings are moved only here, since the message and the log entry above still read them.
    out.action = std::move(action);
    out.result = std::move(outcome);
    out.detail = std::move(detail);
    return out;
}

std::vector<HealResult> HealEngine::heal_device(std::int64_t device_id) {
    std::vector<HealResult> results;
    // The ids are gathered before any healing, because heal_fault changes the very status this
    // filter tests. Each id yields one result, refusals included.
    Rows faults = db_.query(
        "SELECT id FROM fault_records WHERE device_id = ? AND status NOT IN (?, ?) ORDER BY id",
        {device_id, fault_status::HANDLED, fault_status::IGNORED});
    for (const Row& fault : faults) results.push_back(heal_fault(fault.get_int("id")));
    return results;
}

HealResult HealEngine::manual_heal(std::int64_t fault_id, const std::string& action) {
    // With auto_select off, an empty action ends in the "no action" refusal instead of a random
    // choice.
    return heal_fault(fault_id, false, action);
}

std::vector<std::string> HealEngine::get_heal_actions(std::string_view fault_type) {
    std::vector<std::string> actions;
    if (const HealTypeTemplates* t = find_templates(fault_type)) {
        for (const HealActionTemplate& a : t->actions) {
            // "电源故障" fills two of its three slots, so it returns two names.
            if (!a.action.empty()) actions.emplace_back(a.action);
        }
    }
    return actions;
}

std::vector<std::pair<std::string, std::vector<std::string>>> HealEngine::get_all_strategies() {
    std::vector<std::pair<std::string, std::vector<std::string>>> strategies;
    for (const HealTypeTemplates& t : HEAL_ACTION_TEMPLATES) {
        strategies.emplace_back(std::string(t.fault_type), get_heal_actions(t.fault_type));
    }
    return strategies;
}

std::optional<std::string> HealEngine::_select_best_action(std::string_view fault_type) {
    std::vector<std::string> actions = get_heal_actions(fault_type);
    // Tested first because front() needs an element.
    if (actions.empty()) return std::nullopt;
    // The second draw may also land on the first action: with three actions it gets 0.7 + 0.3 / 3
    // = 0.8 and the others 0.1 each.
    if (random::uniform_real(rng_, 0.0, 1.0) < 0.7) return actions.front();
    return random::choice(rng_, actions);
}

std::pair<std::string, std::string> HealEngine::_simulate_execution(std::string_view action,
                                                                    std::string_view fault_type) {
    // The outcome is drawn first, then the detail line, then the gain or the reason; reordering
    // these would change the results of a fixed seed.
    bool success = random::uniform_real(rng_, 0.0, 1.0) < 0.75;
    std::vector<std::string_view> lines = detail_lines(action, fault_type);
    std::string_view line = random::choice(rng_, lines);
    if (success) {
        // The gain appears only in the text; no health score is changed here.
        std::int64_t gain = random::uniform_int(rng_, 10, 30);
        return {
            std::string(kSuccess),
            fmt::format("✅ {}\n执行结果：操作成功完成\n影响范围：{} 故障已修复\n健康度提升：+{} 分",
                        line, fault_type, gain)};
    }
    std::string_view reason = random::choice(rng_, HEAL_FAILURE_REASONS);
    return {std::string(kFailure),
            fmt::format("❌ {}\n执行结果：操作失败\n失败原因：{}\n建议：需要人工介入处理", line,
                        reason)};
}

void HealEngine::_check_and_update_device_status(std::int64_t device_id) {
    try {
        // The check and the update share one transaction. The inner catch lets the callback end
        // normally after a failed statement; the outer one takes what the transaction itself
        // throws, so heal_fault still logs and returns its result.
        db_.transaction([&](Transaction& tx) {
            try {
                restore_online_if_clear(tx, device_id);
            } catch (const std::runtime_error&) {
                // The failed statement has printed its lines, as it would outside a
                // transaction, and nothing was written: the device stays as it was.
            }
        });
    } catch (const std::exception& e) {
        console::print("[自愈引擎] 更新设备状态异常: {}", e.what());
    }
}

HealStatistics HealEngine::get_heal_statistics() {
    HealStatistics stats;
    try {
        if (auto row = db_.query_one("SELECT COUNT(*) AS cnt FROM heal_logs")) {
            stats.total = row->get_int("cnt");
        }
        for (const Row& row : db_.query("SELECT heal_result, COUNT(*) AS cnt FROM heal_logs "
                                        "GROUP BY heal_result")) {
            // Whatever is not exactly "成功" counts as a failure, so the two counts together cover
            // every group.
            if (row.get_text("heal_result") == kSuccess) {
                stats.success_count += row.get_int("cnt");
            } else {
                stats.fail_count += row.get_int("cnt");
            }
        }
        // The guard avoids dividing by zero. Scaling by ten around the rounding keeps one decimal:
        // 2 of 3 gives 66.67, then 667, then 66.7.
        if (stats.total > 0) {
            double rate =
                static_cast<double>(stats.success_count) / static_cast<double>(stats.total) * 100.0;
            stats.success_rate = std::round(rate * 10.0) / 10.0;
        }
        for (const Row& row :
             db_.query("SELECT heal_action, heal_result, COUNT(*) AS cnt FROM heal_logs "
                       "GROUP BY heal_action, heal_result")) {
            // The first row of an action sets both results to 0 and later rows find that entry, so
            // an action with three successes and no failure still shows "失败" as 0.
            auto [it, inserted] = stats.by_action.try_emplace(
                row.get_text("heal_action"),
                std::map<std::string, std::int64_t>{{std::string(kSuccess), 0},
                                                    {std::string(kFailure), 0}});
            // Plain assignment is enough, as the grouping returns one row per action and result.
            it->second[row.get_text("heal_result")] = row.get_int("cnt");
        }
    } catch (const std::exception& e) {
        console::print("[自愈引擎] 获取统计失败: {}", e.what());
    }
    return stats;
}

}  // namespace nimbrel
