/*
 * Checks the heal engine against a temporary database: which faults it refuses, what a heal writes
 * to the fault, the device and both logs, and how the simulated outcome is worded. Tests add
 * devices and faults through the fixture, call the engine and then read the tables back with SQL.
 * Steps the public interface hides, such as drawing an outcome, picking an action or re-checking a
 * device, are reached through HealEnginePeer. Outcomes are random but come from a seeded engine,
 * so tests either derive their expectations from the returned result or repeat until both outcomes
 * have turned up.
 */
#include "core/heal_engine.hpp"
#include "support/heal_engine_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/engine_fixture.hpp"
#include "core/sources/source_settings.hpp"
#include "utils/console.hpp"

namespace nimbrel {

namespace {

using testing::EngineTest;

// Cuts at each newline and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty piece, so index 0 of the result exists whatever the text. On the last piece `end` is npos;
// the length passed to substr is then far too large and is clamped to the end of the text.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Collects the detail lines the table holds for one fault type and action, as the set a simulated
// first line must come from. An unknown pair gives an empty set. Blank details are left out, so a
// result whose first line has no text after its mark does not count as a match.
std::set<std::string> template_lines(std::string_view fault_type, std::string_view action) {
    std::set<std::string> out;
    for (const auto& t : HEAL_ACTION_TEMPLATES) {
        if (t.fault_type != fault_type) continue;
        for (const auto& a : t.actions) {
            if (a.action != action) continue;
            for (auto line : a.details) {
                if (!line.empty()) out.emplace(line);
            }
        }
    }
    return out;
}

class HealEngineTest : public EngineTest {};

// Six heals are refused for three reasons: no such record, a closed status, or no action to run.
// The table counts come last so that they cover all six calls at once.
TEST_F(HealEngineTest, RefusalsWriteNothing) {
    std::int64_t device = add_device("srv", "告警");
    std::int64_t ignored = add_fault(device, "散热故障", "已忽略");
    std::int64_t handled = add_fault(device, "散热故障", "已处理");
    std::int64_t open = add_fault(device, "散热故障");
    std::int64_t unknown_type = add_fault(device, "未知故障");
    HealEngine engine(1);

    HealResult missing = engine.heal_fault(4242);
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "故障记录 4242 不存在");
    // Without a record there is no id to report, so the field stays empty; the refusals below do
    // have a record and carry its id.
    EXPECT_FALSE(missing.fault_id);

    HealResult skipped = engine.heal_fault(ignored);
    EXPECT_FALSE(skipped.success);
    EXPECT_EQ(skipped.message, "故障状态为 已忽略，跳过自愈");
    EXPECT_EQ(skipped.fault_id, ignored);
    EXPECT_FALSE(skipped.action);
    EXPECT_EQ(engine.heal_fault(handled).message, "故障状态为 已处理，跳过自愈");

    // An empty manual action counts as no action, even though this fault type has entries in the
    // table. The same refusal comes from heal_fault when its second argument is false and no
    // action is named.
    HealResult empty_action = engine.manual_heal(open, "");
    EXPECT_FALSE(empty_action.success);
    EXPECT_EQ(empty_action.message, "故障类型 '散热故障' 没有可用的自愈操作");
    EXPECT_EQ(empty_action.fault_id, open);
    EXPECT_EQ(engine.heal_fault(open, false).message, "故障类型 '散热故障' 没有可用的自愈操作");
    EXPECT_EQ(engine.heal_fault(unknown_type).message, "故障类型 '未知故障' 没有可用的自愈操作");

    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
    // The two are `open` and `unknown_type`: a refusal for want of an action must not move the
    // fault on to "处理中".
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE status = '未处理'"), 2);
}

// Each row of the state table: status before × outcome.
// The actions are simulated: a device collected for real is told so, and its record, its status
// and the heal logs stay as they were, whichever way the heal was asked for. A simulated
// device (no source row, or "模拟") is healed as before.
TEST_F(HealEngineTest, ADeviceCollectedForRealIsNeverReportedHealed) {
    struct Case {
        // Empty means the device gets no source row at all, which has to behave like the simulated
        // method.
        std::optional<sources::Method> method;
        bool refused;
    };
    const Case cases[] = {{sources::Method::snmp, true},
                          {sources::Method::host, true},
                          {sources::Method::simulated, false},
                          {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method ? std::string(sources::method_name(*c.method)) : "no source");
        std::int64_t device = add_device("dev", "告警");
        if (c.method) {
            sources::DeviceSource source;
            source.device_id = device;
            source.method = *c.method;
            source.credential_name = "机房";
            ASSERT_TRUE(sources::write_device_source(get_db(), source));
        }
        // One fault in each open status, so that heal_device further down finds both and the
        // status check covers both.
        std::int64_t automatic = add_fault(device, "散热故障");
        std::int64_t manual = add_fault(device, "内存异常", "处理中");
        HealEngine engine(3);
        console::Capture quiet;
        // The order matters: results[1] is the manual heal of the "处理中" fault, and its message is
        // checked for that status below.
        std::vector<HealResult> results{engine.heal_fault(automatic),
                                        engine.manual_heal(manual, "清理系统缓存")};
        // Asked for only when refused, because both faults are then certain to be still open and
        // the size must be 2. After a simulated heal the number left would depend on the random
        // outcomes.
        if (c.refused) {
            std::vector<HealResult> all = engine.heal_device(device);
            EXPECT_EQ(all.size(), 2u);
            results.insert(results.end(), all.begin(), all.end());
        }
        for (const HealResult& result : results) {
            EXPECT_EQ(result.real_device, c.refused);
            // For a simulated device the outcome is random, so nothing beyond the real_device flag
            // can be fixed here.
            if (!c.refused) continue;
            EXPECT_FALSE(result.success);
            EXPECT_FALSE(result.action);
            EXPECT_NE(result.message.find("仅为模拟"), std::string::npos) << result.message;
        }
        std::int64_t logs = count("SELECT COUNT(*) FROM heal_logs WHERE device_id = ?", {device});
        if (c.refused) {
            EXPECT_EQ(logs, 0);
            // Both faults must still be open and without a resolved_at; counting them in one
            // statement checks status and time together.
            EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE device_id = ? AND "
                            "status IN ('未处理', '处理中') AND resolved_at IS NULL",
                            {device}),
                      2);
            EXPECT_EQ(get_db()
                          .query_one("SELECT status FROM devices WHERE id = ?", {device})
                          ->get_text("status"),
                      "告警");
            EXPECT_NE(results[1].message.find("处理中"), std::string::npos) << results[1].message;
        } else {
            EXPECT_GE(logs, 2);
        }
    }
}

// Forty rounds alternate between the two open statuses, twenty of each, and either may succeed or
// fail. Success closes the fault and stamps it; failure leaves or puts it in "处理中".
TEST_F(HealEngineTest, StatusTransitions) {
    std::int64_t device = add_device("srv", "维护中");
    HealEngine engine(7);
    std::set<std::pair<std::string, bool>> seen;
    for (int i = 0; i < 40; ++i) {
        std::string before = i % 2 ? "处理中" : "未处理";
        std::int64_t fault = add_fault(device, "网络故障", before);
        // A marker no heal would write. On failure it must still be there, which tells a column
        // left alone from one cleared or stamped anew.
        get_db().execute("UPDATE fault_records SET resolved_at = 'earlier' WHERE id = ?", {fault});
        HealResult r = engine.heal_fault(fault);
        ASSERT_TRUE(r.result);
        seen.emplace(before, r.success);

        auto record = get_db().query_one("SELECT * FROM fault_records WHERE id = ?", {fault});
        // The highest id is the row this round's heal has just written, as nothing else adds heal
        // logs in between.
        auto log = get_db().query_one("SELECT * FROM heal_logs ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(log->get_int("fault_id"), fault);
        EXPECT_EQ(log->get_int("device_id"), device);
        EXPECT_EQ(log->get_text("heal_action"), *r.action);
        EXPECT_EQ(log->get_text("heal_result"), *r.result);
        EXPECT_EQ(log->get_text("detail"), *r.detail);
        if (r.success) {
            EXPECT_EQ(*r.result, "成功");
            EXPECT_EQ(record->get_text("status"), "已处理");
            // Equal texts, so the fault and its log entry must share one time and not two readings
            // of the clock.
            EXPECT_EQ(record->get_text("resolved_at"), log->get_text("created_at"));
        } else {
            EXPECT_EQ(*r.result, "失败");
            EXPECT_EQ(record->get_text("status"), "处理中");
            EXPECT_EQ(record->get_text("resolved_at"), "earlier");
        }
    }
    EXPECT_EQ(seen.size(), 4u);  // every row of the table was met
}

// Whether the heal succeeds and which action it picks depend on the seed, so the expected message
// and log text are put together from the returned result and hold for either outcome.
TEST_F(HealEngineTest, ExecutedResultAndOperationLog) {
    std::int64_t device = add_device("存储-01", "告警");
    std::int64_t fault = add_fault(device, "磁盘告警");
    HealEngine engine(3);
    HealResult r = engine.heal_fault(fault);
    ASSERT_TRUE(r.action);
    EXPECT_EQ(r.fault_id, fault);
    EXPECT_EQ(r.device_id, device);
    EXPECT_EQ(r.device_name, "存储-01");
    EXPECT_EQ(r.fault_type, "磁盘告警");
    EXPECT_EQ(r.success, r.result == "成功");
    EXPECT_EQ(r.message, "自愈操作[" + *r.action + "]执行" + *r.result);
    Row entry = last_operation();
    EXPECT_EQ(entry.get_text("operation_type"), "自愈");
    EXPECT_EQ(entry.get_text("operation_content"), "对故障 [磁盘告警] 执行自愈操作：" + *r.action +
                                                       "，结果：" + *r.result + "。设备：存储-01");
    EXPECT_EQ(entry.get_text("operator"), "自愈引擎");

    // No device has the id 999. The result still needs a name to show, so one is made up from the
    // id.
    std::int64_t orphan = add_fault(999, "磁盘告警");
    EXPECT_EQ(engine.heal_fault(orphan).device_name, "未知设备(ID=999)");
}

// Both outcomes give four lines, but with different marks, second lines and endings. Fifty draws
// from one seeded engine must show each outcome at least once, or half of these checks would pass
// without having run.
TEST_F(HealEngineTest, DetailLines) {
    HealEngine engine(11);
    const std::set<std::string> reasons(HEAL_FAILURE_REASONS.begin(), HEAL_FAILURE_REASONS.end());
    const std::set<std::string> lines = template_lines("散热故障", "清理设备灰尘");
    bool success_seen = false, failure_seen = false;
    for (int i = 0; i < 50; ++i) {
        auto [outcome, detail] =
            HealEnginePeer::_simulate_execution(engine, "清理设备灰尘", "散热故障");
        std::vector<std::string> parts = split_lines(detail);
        ASSERT_EQ(parts.size(), 4u) << detail;
        if (outcome == "成功") {
            success_seen = true;
            EXPECT_EQ(parts[0].rfind("✅ ", 0), 0u);
            // The mark takes several bytes, so its length is taken from the string and not counted
            // as characters. What follows must be one of the table's lines for this action.
            EXPECT_TRUE(lines.count(parts[0].substr(std::string("✅ ").size())));
            EXPECT_EQ(parts[1], "执行结果：操作成功完成");
            EXPECT_EQ(parts[2], "影响范围：散热故障 故障已修复");
            ASSERT_EQ(parts[3].rfind("健康度提升：+", 0), 0u);
            // stoi stops at the first character that is not a digit, so the unit after the number
            // is ignored here. Rebuilding the whole line below catches anything else: a gain of 17
            // must read exactly "健康度提升：+17 分".
            int gain = std::stoi(parts[3].substr(std::string("健康度提升：+").size()));
            EXPECT_GE(gain, 10);
            EXPECT_LE(gain, 30);
            EXPECT_EQ(parts[3], "健康度提升：+" + std::to_string(gain) + " 分");
        } else {
            ASSERT_EQ(outcome, "失败");
            failure_seen = true;
            EXPECT_EQ(parts[0].rfind("❌ ", 0), 0u);
            EXPECT_TRUE(lines.count(parts[0].substr(std::string("❌ ").size())));
            EXPECT_EQ(parts[1], "执行结果：操作失败");
            // ASSERT and not EXPECT, because the next line cuts this prefix off by length and
            // would compare the wrong text if it were missing.
            ASSERT_EQ(parts[2].rfind("失败原因：", 0), 0u);
            EXPECT_TRUE(reasons.count(parts[2].substr(std::string("失败原因：").size())));
            EXPECT_EQ(parts[3], "建议：需要人工介入处理");
        }
    }
    EXPECT_TRUE(success_seen && failure_seen);

    // An action outside the table, or a type outside it: the default line.
    for (auto [action, type] :
         {std::pair{"重启异常服务", "散热故障"}, std::pair{"清理设备灰尘", "未知"}}) {
        auto [outcome, detail] = HealEnginePeer::_simulate_execution(engine, action, type);
        std::string first = split_lines(detail)[0];
        // The outcome is still drawn at random, so either mark may stand before the default text.
        EXPECT_TRUE(first == "✅ 模拟执行自愈操作" || first == "❌ 模拟执行自愈操作") << first;
    }
}

// "重启异常服务" is not among the actions listed for "电源故障", yet it is run and logged under its own
// name. Its detail then falls back to the default line, as the table has none for this pair.
TEST_F(HealEngineTest, ManualActionWinsAndIsNotCheckedAgainstTheTable) {
    std::int64_t fault = add_fault(add_device("srv"), "电源故障");
    HealEngine engine(5);
    HealResult r = engine.heal_fault(fault, true, "重启异常服务");
    EXPECT_EQ(r.action, "重启异常服务");
    EXPECT_NE(r.detail->find("模拟执行自愈操作"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs WHERE heal_action = '重启异常服务'"), 1);
}

// Runs the device check by itself, without a heal: three sets of other faults times three starting
// statuses. Only "未处理" holds a device back; a fault in "处理中" does not.
TEST_F(HealEngineTest, DeviceReturnsOnlineWhenNoOpenFaultIsLeft) {
    struct Case {
        std::vector<const char*> others;  // statuses of the device's other faults
        const char* expected;             // nullptr: unchanged
    };
    const Case cases[] = {
        {{}, "在线"},
        {{"处理中", "已处理", "已忽略"}, "在线"},
        {{"未处理"}, nullptr},
    };
    for (const Case& c : cases) {
        for (const char* before : {"告警", "维护中", "离线"}) {
            std::int64_t device = add_device("srv", before);
            for (const char* status : c.others) add_fault(device, "网络故障", status);
            add_fault(add_device("other"), "网络故障");  // another device's fault is no matter
            HealEnginePeer::_check_and_update_device_status(device);
            auto row = get_db().query_one("SELECT * FROM devices WHERE id = ?", {device});
            std::string expected = c.expected ? c.expected : before;
            EXPECT_EQ(row->get_text("status"), expected) << before;
            // Compares two truths: the row keeps its old time stamp exactly when the status is
            // unchanged. A check that rewrote the same status with a new time would fail here.
            EXPECT_EQ(row->get_text("updated_at") == "2000-01-01 00:00:00", expected == before);
        }
    }
}

// Covers the link from a successful heal to the device's status, where the test above calls the
// check directly.
TEST_F(HealEngineTest, SuccessfulHealOfTheLastOpenFaultBringsDeviceOnline) {
    std::int64_t device = add_device("srv", "告警");
    add_fault(device, "散热故障", "处理中");
    HealEngine engine(2);
    // Heal open faults until one succeeds: failures leave them "处理中", which holds nothing.
    bool healed = false;
    for (int i = 0; i < 20 && !healed; ++i) {
        std::int64_t fault = add_fault(device, "散热故障");
        healed = engine.heal_fault(fault).success;
        std::string status = get_db()
                                 .query_one("SELECT status FROM devices WHERE id = ?", {device})
                                 ->get_text("status");
        // After a failure no "未处理" fault is left either, since the failed one is now "处理中", yet
        // the device must stay in "告警". The device may therefore come back online only through a
        // success.
        EXPECT_EQ(status, healed ? "在线" : "告警");
    }
    EXPECT_TRUE(healed);
}

// The device has four faults, two of them open. The closed ones and the other device's fault give
// no result at all, not even a refusal, so the list has two entries and two logs are written.
TEST_F(HealEngineTest, HealDeviceHealsOpenFaultsInIdOrder) {
    std::int64_t device = add_device("srv", "告警");
    std::int64_t a = add_fault(device, "网络故障");
    add_fault(device, "网络故障", "已处理");
    std::int64_t b = add_fault(device, "内存异常", "处理中");
    add_fault(device, "机房温度", "已忽略");
    add_fault(add_device("other"), "网络故障");
    std::vector<HealResult> results = HealEngine(9).heal_device(device);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].fault_id, a);
    EXPECT_EQ(results[1].fault_id, b);
    EXPECT_EQ(count("SELECT COUNT(*) FROM heal_logs"), 2);
}

TEST_F(HealEngineTest, Statistics) {
    HealEngine engine(1);
    HealStatistics empty = engine.get_heal_statistics();
    EXPECT_EQ(empty.total, 0);
    EXPECT_EQ(empty.success_count, 0);
    EXPECT_EQ(empty.fail_count, 0);
    // With no logs the rate is 0 and not the outcome of dividing by zero.
    EXPECT_EQ(empty.success_rate, 0.0);
    EXPECT_TRUE(empty.by_action.empty());

    for (auto [action, result] :
         {std::pair{"清理临时文件", "成功"}, std::pair{"清理临时文件", "成功"},
          std::pair{"重启异常服务", "失败"}}) {
        // Rows are written straight into the table, as real heals would give random counts.
        get_db().execute("INSERT INTO heal_logs (heal_action, heal_result) VALUES (?, ?)",
                         {action, result});
    }
    HealStatistics stats = engine.get_heal_statistics();
    EXPECT_EQ(stats.total, 3);
    EXPECT_EQ(stats.success_count, 2);
    EXPECT_EQ(stats.fail_count, 1);
    // Two of three is 66.666… percent, rounded to one decimal place. The comparison is exact, so
    // an unrounded rate would fail.
    EXPECT_EQ(stats.success_rate, 66.7);
    using Counts = std::map<std::string, std::int64_t>;
    // Both outcomes are listed for an action even when one never occurred, so a reader of the map
    // finds a 0 and not a missing key.
    EXPECT_EQ(stats.by_action["清理临时文件"], (Counts{{"成功", 2}, {"失败", 0}}));
    EXPECT_EQ(stats.by_action["重启异常服务"], (Counts{{"成功", 0}, {"失败", 1}}));
}

// The order is part of what is promised: callers get types and actions as the table lists them,
// and the proportions test relies on the first action being the favoured one.
TEST_F(HealEngineTest, ActionsAndStrategiesInTableOrder) {
    EXPECT_EQ(HealEngine::get_heal_actions("电源故障"),
              (std::vector<std::string>{"切换到备用电源", "调整UPS输出参数"}));
    EXPECT_TRUE(HealEngine::get_heal_actions("未知").empty());
    auto strategies = HealEngine::get_all_strategies();
    std::vector<std::string> types;
    for (const auto& [type, actions] : strategies) types.push_back(type);
    EXPECT_EQ(types, (std::vector<std::string>{"散热故障", "内存异常", "磁盘告警", "网络故障",
                                               "电源故障", "机房温度"}));
    EXPECT_EQ(strategies[0].second,
              (std::vector<std::string>{"清理设备灰尘", "降低CPU运行负载", "调整风扇转速策略"}));
}

// Fixed seeds; the tolerances are more than five standard deviations wide.
TEST_F(HealEngineTest, RandomProportions) {
    constexpr int kDraws = 4000;
    HealEngine engine(20240101);
    int successes = 0;
    for (int i = 0; i < kDraws; ++i) {
        successes +=
            HealEnginePeer::_simulate_execution(engine, "刷新ARP表", "网络故障").first == "成功";
    }
    // One standard deviation here is the root of 0.75 × 0.25 / 4000, about 0.0068, so 0.04 is
    // nearly six of them.
    EXPECT_NEAR(successes / double(kDraws), 0.75, 0.04);

    struct Case {
        const char* fault_type;
        // Expected share of the first listed action. For "散热故障" the other two actions divide the
        // remaining 0.2 between them.
        double first_share;
    };
    for (const Case& c : {Case{"散热故障", 0.8}, Case{"电源故障", 0.85}}) {
        std::vector<std::string> actions = HealEngine::get_heal_actions(c.fault_type);
        std::map<std::string, int> picks;
        for (int i = 0; i < kDraws; ++i)
            ++picks[*HealEnginePeer::_select_best_action(engine, c.fault_type)];
        // Every action must have been drawn at least once, so the favoured one does not shut out
        // the rest.
        EXPECT_EQ(picks.size(), actions.size());
        EXPECT_NEAR(picks[actions[0]] / double(kDraws), c.first_share, 0.04) << c.fault_type;
    }
    EXPECT_FALSE(HealEnginePeer::_select_best_action(engine, "未知"));
}

// With the fault table gone the check cannot tell whether open faults remain. It must neither
// throw nor take the failure for "none left", which would bring the device online.
TEST_F(HealEngineTest, DeviceStatusFailureLeavesDeviceAsItWas) {
    std::int64_t device = add_device("srv", "告警");
    get_db().execute("DROP TABLE fault_records");
    console::Capture out;
    HealEnginePeer::_check_and_update_device_status(device);
    EXPECT_EQ(
        get_db().query_one("SELECT status FROM devices WHERE id = ?", {device})->get_text("status"),
        "告警");
}

}  // namespace
}  // namespace nimbrel
