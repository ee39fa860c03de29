/*
 * Checks the diagnosis engine at two levels. Hand-built rows go straight to its rules, scoring and
 * text steps through a peer class, with no stored data involved. The other tests store devices and
 * samples through the fixture, run a diagnosis, and compare the returned result with what the
 * database then holds in the device row, the fault records and the operation log. Samples must be
 * stored before the engine runs, since it works from the latest one.
 */
#include "core/ai_diagnosis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "core/engine_fixture.hpp"

namespace nimbrel {

// The engine's internal steps, for the tests below.
class AIDiagnosisEnginePeer {
  public:
    // Takes an engine because the rules run on an instance; the other three forwarders call static
    // members and need none.
    static std::vector<Finding> _run_rules(AIDiagnosisEngine& engine, const Row& sample) {
        return engine._run_rules(sample);
    }
    static std::int64_t _calculate_health_score(const std::vector<Finding>& faults) {
        return AIDiagnosisEngine::_calculate_health_score(faults);
    }
    static std::string _get_diagnosis_text(std::string_view fault_type, double value) {
        return AIDiagnosisEngine::_get_diagnosis_text(fault_type, value);
    }
    static std::string _get_suggestion(std::string_view fault_type) {
        return AIDiagnosisEngine::_get_suggestion(fault_type);
    }
};

namespace {

using Peer = AIDiagnosisEnginePeer;
using testing::EngineTest;
using testing::SampleValues;

// A sample row inside every band except `key`, which holds `value`.
Row sample_with(const std::string& key, Value value) {
    // Names and normal values pair up by index, so an entry added to one list needs its partner in
    // the other. The key must be one of these names: any other leaves the whole row normal, and a
    // case expecting no finding would then pass without testing its value.
    static const std::vector<std::string> kKeys{"cpu_temp",        "memory_usage",  "disk_usage",
                                                "network_latency", "power_voltage", "room_temp",
                                                "room_humidity"};
    // Each value lies inside its rule's limits, for example 220 between 200 and 240, so that a
    // finding can only come from the metric under test.
    static const std::vector<double> kNormal{50.0, 50.0, 50.0, 20.0, 220.0, 22.0, 50.0};
    std::vector<Value> values;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        values.push_back(kKeys[i] == key ? value : Value(kNormal[i]));
    }
    return Row(std::make_shared<const std::vector<std::string>>(kKeys), std::move(values));
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DiagnosisTest : public EngineTest {};

// The first limit of a rising metric is exclusive and the higher levels are inclusive: a CPU at
// 75.0 is fine, 75.01 is 一般 and 90.0 is already 紧急. Network latency has a middle level from 130 to
// just below 300. Voltage has no lower levels: 200 and 240 are both still fine, and anything
// outside them is 紧急 at once. Humidity has no rule, so even 5 and 95 find nothing.
TEST_F(DiagnosisTest, RuleBoundaries) {
    struct Case {
        const char* key;
        double value;
        const char* fault_type;  // nullptr: no finding
        const char* level;
    };
    const Case cases[] = {
        {"cpu_temp", 75.0, nullptr, nullptr},
        {"cpu_temp", 75.01, "散热故障", "一般"},
        {"cpu_temp", 89.99, "散热故障", "一般"},
        {"cpu_temp", 90.0, "散热故障", "紧急"},
        {"memory_usage", 90.0, nullptr, nullptr},
        {"memory_usage", 96.99, "内存异常", "一般"},
        {"memory_usage", 97.0, "内存异常", "紧急"},
        {"disk_usage", 85.01, "磁盘告警", "一般"},
        {"disk_usage", 95.0, "磁盘告警", "紧急"},
        {"network_latency", 100.0, nullptr, nullptr},
        {"network_latency", 129.99, "网络故障", "一般"},
        {"network_latency", 130.0, "网络故障", "严重"},
        {"network_latency", 299.99, "网络故障", "严重"},
        {"network_latency", 300.0, "网络故障", "紧急"},
        {"power_voltage", 199.99, "电源故障", "紧急"},
        {"power_voltage", 200.0, nullptr, nullptr},
        {"power_voltage", 240.0, nullptr, nullptr},
        {"power_voltage", 240.01, "电源故障", "紧急"},
        {"room_temp", 28.0, nullptr, nullptr},
        {"room_temp", 31.9, "机房温度", "一般"},
        {"room_temp", 32.0, "机房温度", "紧急"},
        {"room_humidity", 95.0, nullptr, nullptr},
        {"room_humidity", 5.0, nullptr, nullptr},
    };
    AIDiagnosisEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
        std::vector<Finding> faults = Peer::_run_rules(engine, sample_with(c.key, c.value));
        if (c.fault_type == nullptr) {
            EXPECT_TRUE(faults.empty());
            EXPECT_EQ(Peer::_calculate_health_score(faults), 100);
            continue;
        }
        // Exactly one finding shows that no other rule reacted, and the fatal check guards the
        // indexing below.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].fault_type, c.fault_type);
        EXPECT_EQ(faults[0].fault_level, c.level);
        EXPECT_EQ(faults[0].current_value, c.value);
    }
}

// Measured values keep at least one decimal and no padding, as in 80.0 and 85.12, while limits are
// written as whole numbers, as in 75. Stored descriptions use these same texts, so a change in
// number formatting shows up here first.
TEST_F(DiagnosisTest, FindingTextsWriteValuesShortestAndBoundsWhole) {
    struct Case {
        const char* key;
        double value;
        const char* metric;
        const char* threshold;
        const char* desc;
    };
    const Case cases[] = {
        {"cpu_temp", 80.0, "CPU温度", ">75℃", "CPU温度达到80.0℃，超过安全阈值75℃"},
        {"memory_usage", 92.5, "内存使用率", ">90%", "内存使用率92.5%，已超过90%阈值"},
        {"disk_usage", 85.12, "磁盘使用率", ">85%", "磁盘使用率达到85.12%，即将耗尽存储空间"},
        {"network_latency", 150.0, "网络延迟", ">100ms", "网络延迟达到150.0ms，网络传输受到影响"},
        {"power_voltage", 199.99, "电源电压", "200V ~ 240V",
         "电源电压异常（199.99V），超出正常范围 200V ~ 240V"},
        {"room_temp", 30.1, "机房温度", ">28℃", "机房温度达到30.1℃，已超过空调安全阈值"},
    };
    AIDiagnosisEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<Finding> faults = Peer::_run_rules(engine, sample_with(c.key, c.value));
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].metric, c.metric);
        EXPECT_EQ(faults[0].threshold, c.threshold);
        EXPECT_EQ(faults[0].desc, c.desc);
        EXPECT_EQ(faults[0].suggestion, Peer::_get_suggestion(faults[0].fault_type));
        // Only checked for being non-empty, because the analysis text can be picked at random from
        // several and has no single expected wording.
        EXPECT_FALSE(faults[0].diagnosis.empty());
    }
}

// A null value and an absent column must both count as no finding; neither may be read as zero,
// nor raise an error that stops the remaining rules.
TEST_F(DiagnosisTest, NullOrMissingValueBreaksNoRule) {
    AIDiagnosisEngine engine;
    EXPECT_TRUE(Peer::_run_rules(engine, sample_with("cpu_temp", Value())).empty());
    EXPECT_TRUE(Peer::_run_rules(engine, Row()).empty());

    // Stored null: the other rules still apply.
    std::int64_t id = add_device("srv");
    SampleValues v;
    // The null CPU value comes ahead of the memory value in the rule order, so finding the memory
    // fault shows that the run went on past the null.
    v.cpu_temp = Value();
    v.memory_usage = 92.5;
    add_sample(id, v);
    DiagnosisResult r = engine.diagnose_device(id);
    ASSERT_TRUE(r.diagnosed());
    ASSERT_EQ(r.diagnosed()->faults.size(), 1u);
    EXPECT_EQ(r.diagnosed()->faults[0].fault_type, "内存异常");
}

// The expected scores agree with starting at 100 and taking off 30 for 紧急, 20 for 严重 and 10 for
// any other level, even an empty or unknown one. So 紧急 with 一般 leaves 60, and two unknown levels
// leave 80. Four 紧急 would come to -20, which is held at 0.
TEST_F(DiagnosisTest, HealthScore) {
    // Sets nothing but the level, the one field these scores are meant to depend on.
    auto findings = [](std::initializer_list<const char*> levels) {
        std::vector<Finding> out;
        for (const char* level : levels) {
            Finding f;
            f.fault_level = level;
            out.push_back(f);
        }
        return out;
    };
    EXPECT_EQ(Peer::_calculate_health_score({}), 100);
    EXPECT_EQ(Peer::_calculate_health_score(findings({"紧急", "一般"})), 60);
    EXPECT_EQ(Peer::_calculate_health_score(findings({"严重"})), 80);
    EXPECT_EQ(Peer::_calculate_health_score(findings({"", "其他"})), 80);
    EXPECT_EQ(
        Peer::_calculate_health_score(findings({"紧急", "紧急", "紧急", "紧急", "紧急", "紧急"})),
        0);
    EXPECT_EQ(Peer::_calculate_health_score(findings({"紧急", "紧急", "紧急", "紧急"})),
              0);  // clamped
}

TEST_F(DiagnosisTest, AnalysisTextsAndSuggestions) {
    std::set<std::string> seen;
    // The set folds repeated texts together, so its size is the number of different texts drawn.
    for (int i = 0; i < 200; ++i) seen.insert(Peer::_get_diagnosis_text("网络故障", 150));
    EXPECT_EQ(seen.size(), 2u);  // both texts occur (a miss has probability 2^-199)
    EXPECT_TRUE(
        seen.count("检测到网络传输质量下降，可能影响业务访问。"
                   "建议分析流量监控、检查网络设备状态、必要时启用冗余链路。"));
    // A type without texts of its own gets one fixed sentence, not an empty string.
    EXPECT_EQ(Peer::_get_diagnosis_text("未知", 1.0), "检测到异常，请排查。");

    std::string s = Peer::_get_suggestion("电源故障");
    EXPECT_EQ(s,
              "建议修复步骤：\n1. 【紧急】立即切换到备用电源或UPS\n2. 检查市电输入是否稳定\n"
              "3. 检测UPS电池组状态，考虑更换老化电池\n4. 检查设备电源模块是否损坏\n"
              "5. 联系专业电力工程师检修");
    for (const char* type : {"散热故障", "内存异常", "磁盘告警", "网络故障", "机房温度"}) {
        std::string text = Peer::_get_suggestion(type);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind("建议修复步骤：\n1. ", 0), 0u) << type;
        // Five line breaks and none at the end mean a heading followed by exactly five steps.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << type;
        EXPECT_NE(text.back(), '\n') << type;
    }
    EXPECT_EQ(Peer::_get_suggestion("未知"), "请运维人员现场排查处理。");
}

// Two outcomes end a diagnosis early: an unknown device, and a device without samples. The second
// still reports the device's name and its stored score, and neither may leave a trace in the
// database.
TEST_F(DiagnosisTest, MissingDeviceAndDeviceWithoutSamplesWriteNothing) {
    AIDiagnosisEngine engine;
    DiagnosisResult missing = engine.diagnose_device(999);
    EXPECT_EQ(missing.device_id(), 999);
    EXPECT_FALSE(missing.has_fault());
    ASSERT_TRUE(missing.device_missing());
    EXPECT_EQ(missing.device_missing()->error, "设备不存在");

    std::int64_t id = add_device("空设备", "在线", "服务器", 42);
    DiagnosisResult empty = engine.diagnose_device(id);
    EXPECT_EQ(empty.device_id(), id);
    EXPECT_FALSE(empty.has_fault());
    ASSERT_TRUE(empty.no_sample());
    EXPECT_EQ(empty.no_sample()->device_name, "空设备");
    EXPECT_EQ(empty.no_sample()->message, "暂无监控数据，跳过诊断");
    EXPECT_EQ(empty.no_sample()->health_score, 42);
    // A stored null score must come back as no value rather than as 0, which would read as the
    // worst possible health.
    get_db().execute("UPDATE devices SET health_score = NULL WHERE id = ?", {id});
    EXPECT_EQ(engine.diagnose_device(id).no_sample()->health_score, std::nullopt);
    get_db().execute("UPDATE devices SET health_score = 42 WHERE id = ?", {id});
    auto device = get_db().query_one("SELECT * FROM devices WHERE id = ?", {id});
    EXPECT_EQ(device->get_int("health_score"), 42);
    // The direct updates above set only the score, so the old time still standing here shows that
    // no diagnosis wrote to the device row.
    EXPECT_EQ(device->get_text("updated_at"), "2000-01-01 00:00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
}

// Follows one diagnosis into every place it writes. The sample has a CPU at 91.0, which is 紧急, and
// memory at 92.5, which is 一般, so the score is 60. The older sample carries no such values, so
// choosing it by mistake would lose both findings.
TEST_F(DiagnosisTest, DiagnosisSavesFindingsScoresDeviceAndLogs) {
    std::int64_t id = add_device("核心服务器", "告警");
    SampleValues old;
    old.timestamp = "2024-01-01 11:00:00";
    SampleValues latest;
    latest.cpu_temp = 91.0;
    latest.memory_usage = 92.5;
    latest.timestamp = "2024-01-01 12:00:00";
    add_sample(id, latest);
    add_sample(id, old);  // higher id, older time: not the latest sample

    AIDiagnosisEngine engine;
    DiagnosisResult result = engine.diagnose_device(id);
    EXPECT_TRUE(result.has_fault());
    ASSERT_TRUE(result.diagnosed());
    // Refers into the result above, which has to stay alive for as long as this is used.
    const DiagnosisResult::Diagnosed& r = *result.diagnosed();
    EXPECT_EQ(r.device_id, id);
    EXPECT_EQ(r.device_name, "核心服务器");
    EXPECT_EQ(r.device_type, "服务器");
    EXPECT_TRUE(r.has_fault);
    ASSERT_EQ(r.faults.size(), 2u);
    EXPECT_EQ(r.faults[0].fault_level, "紧急");
    EXPECT_EQ(r.faults[1].fault_level, "一般");
    EXPECT_EQ(r.health_score, 60);
    EXPECT_EQ(r.monitor_data.get_text("timestamp"), "2024-01-01 12:00:00");
    ASSERT_FALSE(r.diagnosis_time.empty());

    auto device = get_db().query_one("SELECT * FROM devices WHERE id = ?", {id});
    EXPECT_EQ(device->get_int("health_score"), 60);
    // One time is taken per run: the device row and the fault records carry the same value as the
    // returned result.
    EXPECT_EQ(device->get_text("updated_at"), r.diagnosis_time);
    EXPECT_EQ(device->get_text("status"), "告警");  // diagnosis never changes the status

    Rows records = get_db().query("SELECT * FROM fault_records ORDER BY id");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].get_text("fault_type"), "散热故障");
    EXPECT_EQ(records[0].get_text("fault_desc"), "CPU温度达到91.0℃，超过安全阈值75℃");
    // The analysis text may be picked at random, so the record must hold the very text that was
    // returned; building it a second time for saving could store a different one.
    EXPECT_EQ(records[0].get_text("diagnosis_result"), r.faults[0].diagnosis);
    EXPECT_EQ(records[0].get_text("repair_suggestion"), r.faults[0].suggestion);
    EXPECT_EQ(records[0].get_text("status"), "未处理");
    EXPECT_EQ(records[0].get_text("created_at"), r.diagnosis_time);
    EXPECT_TRUE(records[0]["resolved_at"].is_null());

    // The log has a single entry for the run, listing the fault types in the order of the
    // findings.
    Row entry = last_operation();
    EXPECT_EQ(entry.get_text("operation_type"), "诊断");
    EXPECT_EQ(entry.get_text("operation_content"),
              "对设备 核心服务器（ID=" + std::to_string(id) +
                  "）执行 AI 诊断，发现 2 个故障：散热故障、内存异常");
    EXPECT_EQ(entry.get_text("operator"), "AI诊断引擎");
}

// A clean sample still updates the device, lifting the score from 40 to 100, but it adds no fault
// record and no log entry.
TEST_F(DiagnosisTest, CleanSampleRestoresFullScoreWithoutRecords) {
    std::int64_t id = add_device("srv", "在线", "服务器", 40);
    add_sample(id);
    AIDiagnosisEngine engine;
    DiagnosisResult r = engine.diagnose_device(id);
    EXPECT_FALSE(r.has_fault());
    ASSERT_TRUE(r.diagnosed());
    EXPECT_TRUE(r.diagnosed()->faults.empty());
    EXPECT_EQ(r.diagnosed()->health_score, 100);
    EXPECT_EQ(count("SELECT health_score FROM devices WHERE id = ?", {id}), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
}

// A repeated fault updates the open record in place. Latency goes from 150, which is 严重, to 310,
// which is 紧急, and the record keeps its id while level, description and time follow the second
// run.
TEST_F(DiagnosisTest, RediagnosisRefreshesTheOneOpenRecord) {
    std::int64_t id = add_device("srv");
    SampleValues v;
    v.network_latency = 150.0;
    add_sample(id, v);
    AIDiagnosisEngine engine;
    engine.diagnose_device(id);
    std::int64_t first = count("SELECT id FROM fault_records");
    // Moves the time far back so that the refresh is visible even when both diagnoses fall within
    // the same second.
    get_db().execute("UPDATE fault_records SET created_at = '2000-01-01 00:00:00'");

    v.network_latency = 310.0;
    // The second sample needs a later time, because the latest sample is chosen by its timestamp.
    v.timestamp = "2024-01-01 12:05:00";
    add_sample(id, v);
    DiagnosisResult second = engine.diagnose_device(id);

    Rows records = get_db().query("SELECT * FROM fault_records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get_int("id"), first);
    EXPECT_EQ(records[0].get_text("fault_level"), "紧急");
    EXPECT_EQ(records[0].get_text("fault_desc"), "网络延迟达到310.0ms，网络传输受到影响");
    EXPECT_EQ(records[0].get_text("created_at"), second.diagnosed()->diagnosis_time);
    EXPECT_EQ(records[0].get_text("status"), "未处理");
}

// Only a record still in 未处理 may be refreshed. The three disk records in other states stay, so the
// new finding opens a fourth, which is the only open one of its type.
TEST_F(DiagnosisTest, ClosedOrInProgressRecordsAreNeverReused) {
    std::int64_t id = add_device("srv");
    SampleValues v;
    v.disk_usage = 90.0;
    add_sample(id, v);
    for (const char* status : {"处理中", "已处理", "已忽略"}) add_fault(id, "磁盘告警", status);
    add_fault(id, "散热故障");  // another type's open record stays as it is

    AIDiagnosisEngine engine;
    engine.diagnose_device(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE fault_type = '磁盘告警'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE fault_type = '磁盘告警' AND "
                    "status = '未处理'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE status = '处理中'"), 1);
    // The comparison itself is selected, so the query yields 1 when the time is unchanged. The
    // sample's CPU value is normal, and the open cooling record must not be touched by a run that
    // did not find that fault.
    EXPECT_EQ(count("SELECT created_at = '2024-01-01 12:00:00' FROM fault_records WHERE "
                    "fault_type = '散热故障'"),
              1);
}

// Workers diagnosing one device at once must leave one open record per type. Four workers
// released together hit the window between look-up and insert in most rounds when saving is
// not serialised; two hit it only now and then.
TEST_F(DiagnosisTest, OverlappingDiagnosesOfOneDeviceOpenOneRecordPerType) {
    std::int64_t id = add_device("srv");
    SampleValues v;
    // Three metrics break their rules at once, so each round has three types on which the workers
    // can collide.
    v.cpu_temp = 80.0;
    v.disk_usage = 96.0;
    v.power_voltage = 180.0;
    add_sample(id, v);

    AIDiagnosisEngine shared;
    constexpr int kRounds = 10;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        // Every round has to start without open records; with some left over, the workers would
        // merely refresh them and the race to insert would never occur.
        get_db().execute("DELETE FROM fault_records");
        // A latch can be used only once, so each round makes its own. It holds the workers back
        // until all four have arrived.
        std::latch start(kThreads);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&] {
                start.arrive_and_wait();
                shared.diagnose_device(id);
            });
        }
        // Joining comes before the query so that the counts are final, and before the latch that
        // the workers hold by reference goes out of scope.
        for (std::thread& w : workers) w.join();
        Rows per_type = get_db().query(
            "SELECT fault_type, COUNT(*) AS n FROM fault_records WHERE status = '未处理' "
            "GROUP BY fault_type");
        ASSERT_EQ(per_type.size(), 3u);
        for (const Row& row : per_type) {
            EXPECT_EQ(row.get_int("n"), 1) << row.get_text("fault_type") << " round " << round;
        }
    }
}

// Only the device in 维护中 is left out. A device without a sample still appears in the results and
// in the total, so the summary reads 3 devices with 1 faulty. Results come in the order in which
// the devices were added.
TEST_F(DiagnosisTest, DiagnoseAllSkipsDevicesInMaintenanceAndLogsSummary) {
    SampleValues faulty;
    faulty.room_temp = 33.0;
    std::int64_t a = add_device("a", "在线");
    std::int64_t b = add_device("b", "离线");
    std::int64_t c = add_device("c", "维护中");
    std::int64_t d = add_device("d", "告警");
    add_sample(a, faulty);
    add_sample(b);
    add_sample(c, faulty);
    // d has no sample

    AIDiagnosisEngine engine;
    std::vector<DiagnosisResult> results = engine.diagnose_all_devices();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].device_id(), a);
    EXPECT_TRUE(results[0].has_fault());
    EXPECT_EQ(results[1].device_id(), b);
    EXPECT_FALSE(results[1].has_fault());
    EXPECT_EQ(results[2].device_id(), d);
    EXPECT_TRUE(results[2].no_sample());
    // This device has the same faulty sample as the first one, so the absence of records shows it
    // was skipped, not found healthy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fault_records WHERE device_id = ?", {c}), 0);
    // The summary has to be the last entry, written after whatever the single diagnoses log.
    Row entry = last_operation();
    EXPECT_EQ(entry.get_text("operation_content"), "批量诊断完成：共 3 台设备，发现 1 台存在故障");
    EXPECT_EQ(entry.get_text("operator"), "AI诊断引擎");
}

}  // namespace
}  // namespace nimbrel
