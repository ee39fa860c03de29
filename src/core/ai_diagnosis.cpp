/*
 * Turns one device's latest monitor sample into findings, fault records and a health score. A
 * fixed rule table is compared with configured thresholds; each breach becomes a Finding that
 * carries its level and its ready-made texts, and the score is worked out from those findings
 * alone. diagnose_device runs the whole path and writes the results, while find_faults and
 * save_findings offer its two halves separately, so a caller can batch the writes in its own
 * transaction. Both tables are constant and the random generator is per thread, so the engine
 * shares just its database and logger references between calls.
 */
#include "core/ai_diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "config.hpp"
#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"
#include "utils/local_time.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kOperator = "AI诊断引擎";
// Used both to look up a record and to insert one. The two must agree: a record inserted under
// another status would not be found next time, and each diagnosis would open a further one.
constexpr std::string_view kOpen = fault_status::OPEN;

// Latest by time; among samples of the same second the later insert wins. Served by the
// (device_id, timestamp) index, whose entries end in the rowid, without a sort.
constexpr std::string_view kLatestSampleSql =
    "SELECT * FROM monitor_data WHERE device_id = ? ORDER BY timestamp DESC, id DESC LIMIT 1";

// One rule per fault type. Texts are fmt patterns over {value}, {min} and {max}.
struct Rule {
    // Names two things at once: the entry asked of find_threshold and the column read from the
    // sample. A key missing from either side makes the rule skip silently.
    std::string_view metric_key;
    // Joins this table to kTexts and is also the type stored in fault_records, by which an open
    // record is found again. Renaming it here alone gives the fallback texts and leaves records
    // open under the old name.
    std::string_view fault_type;
    std::string_view metric;
    std::string_view threshold;
    // Filled at run time, so a misspelt placeholder compiles and then throws when the rule first
    // fires. A literal brace has to be doubled.
    std::string_view desc;
    std::optional<double> extreme;  // nothing: every breach is "紧急"
    // False means that a configured lower bound is ignored, so a very low reading of that metric
    // is no fault.
    bool checks_min;
};

// Table order is the order of findings, and so of the types listed in the log entry. A new rule
// needs a matching kTexts entry, a threshold under its key and a larger array size.
constexpr std::array<Rule, 6> kRules{{
    {"cpu_temp", "散热故障", "CPU温度", ">{max}℃", "CPU温度达到{value}℃，超过安全阈值{max}℃", 90.0,
     false},
    {"memory_usage", "内存异常", "内存使用率", ">{max}%", "内存使用率{value}%，已超过{max}%阈值",
     97.0, false},
    {"disk_usage", "磁盘告警", "磁盘使用率", ">{max}%", "磁盘使用率达到{value}%，即将耗尽存储空间",
     95.0, false},
    {"network_latency", "网络故障", "网络延迟", ">{max}ms",
     "网络延迟达到{value}ms，网络传输受到影响", 300.0, false},
    {"power_voltage", "电源故障", "电源电压", "{min}V ~ {max}V",
     "电源电压异常（{value}V），超出正常范围 {min}V ~ {max}V", std::nullopt, true},
    {"room_temp", "机房温度", "机房温度", ">{max}℃", "机房温度达到{value}℃，已超过空调安全阈值",
     32.0, false},
}};

struct TypeTexts {
    std::string_view fault_type;
    // One of the two is drawn at random, so both must be filled in: a missing second initializer
    // would leave an empty text that can still be drawn.
    std::array<std::string_view, 2> diagnoses;
    std::string_view suggestion;
};

constexpr std::array<TypeTexts, 6> kTexts{{
    {"散热故障",
     {"初步诊断为散热系统故障。可能原因分析：1)CPU风扇转速异常或停转；"
      "2)散热片积灰导致热传导下降；3)机房环境温度偏高加剧散热压力。",
      "检测到CPU温度持续高位，散热效率明显下降。建议优先排查风扇工作状态，"
      "其次考虑灰尘积累和环境温度因素。"},
     "建议修复步骤：\n"
     "1. 【紧急】检查CPU风扇转速，确认是否正常运转\n"
     "2. 清理散热片和机箱内的灰尘（建议半年一次）\n"
     "3. 降低服务器负载，关闭非必要进程\n"
     "4. 若风扇损坏，请更换同型号散热组件\n"
     "5. 检查机房空调运行状态"},
    {"内存异常",
     {"内存使用率持续高位，可能存在以下问题：1)应用程序内存泄漏；2)定时任务异常占用；"
      "3)系统缓存未及时释放。建议重点排查内存Top进程。",
      "检测到内存资源过度消耗，进程调度可能受到影响。若持续上升，系统将触发OOM（Out Of "
      "Memory），需及时干预。"},
     "建议修复步骤：\n"
     "1. 执行 'top' 或 '任务管理器' 查看内存 Top 进程\n"
     "2. 排查是否存在内存泄漏，考虑重启相关服务\n"
     "3. 清理系统缓存（echo 3 > /proc/sys/vm/drop_caches）\n"
     "4. 检查定时任务是否异常占用内存\n"
     "5. 长期方案：扩容内存或优化应用程序"},
    {"磁盘告警",
     {"磁盘空间接近耗尽，可能原因：1)日志文件持续增长未清理；2)临时文件堆积；"
      "3)应用数据膨胀。磁盘满将导致系统无法写入，必须尽快处理。",
      "磁盘使用率达到告警阈值，写入性能下降风险上升。建议立即执行清理并设置自动清理策略。"},
     "建议修复步骤：\n"
     "1. 查找大文件：du -sh /* | sort -rh | head -20\n"
     "2. 清理历史日志：find /var/log -name '*.log.*' -mtime +7 -delete\n"
     "3. 清理临时文件：rm -rf /tmp/* /var/tmp/*\n"
     "4. 检查Docker/虚拟机磁盘占用\n"
     "5. 设置自动清理策略或扩容磁盘"},
    {"网络故障",
     {"网络延迟异常升高，可能原因：1)物理链路故障（网线/光纤损坏）；"
      "2)交换机/路由器端口异常；3)网络拥堵或攻击。建议切换备用链路并排查。",
      "检测到网络传输质量下降，可能影响业务访问。"
      "建议分析流量监控、检查网络设备状态、必要时启用冗余链路。"},
     "建议修复步骤：\n"
     "1. 检查物理链路：更换网线/光纤测试\n"
     "2. 检查交换机/路由器端口状态\n"
     "3. 使用 tracert/traceroute 定位故障节点\n"
     "4. 切换到备用链路（如有）\n"
     "5. 联系网络管理员排查外部网络"},
    {"电源故障",
     {"电源电压异常，可能影响设备正常运行甚至损坏硬件。可能原因：1)市电波动；2)UPS电池老化；"
      "3)电源模块故障。需立即切换备用电源。",
      "电源系统检测到异常输出，存在设备停机和数据丢失风险。"
      "请立即执行应急预案：切换备用电源、隔离故障设备、通知电力运维。"},
     "建议修复步骤：\n"
     "1. 【紧急】立即切换到备用电源或UPS\n"
     "2. 检查市电输入是否稳定\n"
     "3. 检测UPS电池组状态，考虑更换老化电池\n"
     "4. 检查设备电源模块是否损坏\n"
     "5. 联系专业电力工程师检修"},
    {"机房温度",
     {"机房温度超标，空调系统可能存在故障或冷通道堵塞。高温会加速设备老化，"
      "严重时触发过热保护导致设备自动关机。",
      "机房环境温度已超过安全阈值，全体设备面临过热风险。"
      "请立即检查空调运行状态、疏通冷通道、必要时启动应急散热措施。"},
     "建议修复步骤：\n"
     "1. 【紧急】检查空调运行状态，确认压缩机是否工作\n"
     "2. 疏通冷通道，清理空调过滤网\n"
     "3. 关闭非必要设备，降低整体热负荷\n"
     "4. 检查空调冷媒是否泄漏\n"
     "5. 长期方案：优化机房气流组织"},
}};

// The pointer refers to the constant table, so it stays valid for the whole run. Callers have to
// handle null, which means that the type has no entry.
const TypeTexts* find_texts(std::string_view fault_type) {
    for (const TypeTexts& t : kTexts) {
        if (t.fault_type == fault_type) return &t;
    }
    return nullptr;
}

// Each worker thread draws from its own generator: nothing is shared, nothing to lock.
random::Generator& thread_generator() {
    // Seeded once, on the thread's first draw, and kept until that thread ends.
    thread_local random::Generator rng{std::random_device{}()};
    return rng;
}

// Arguments are matched by name, so a pattern may leave some out or use them in any order. With
// min "200" and max "240", "{min}V ~ {max}V" gives "200V ~ 240V". The numbers arrive as text, so
// their rounding is settled by the caller.
std::string fill(std::string_view pattern, const std::string& value, const std::string& min,
                 const std::string& max) {
    return fmt::format(fmt::runtime(pattern), fmt::arg("value", value), fmt::arg("min", min),
                       fmt::arg("max", max));
}

}  // namespace

AIDiagnosisEngine::AIDiagnosisEngine() : db_(get_db()), logger_(get_logger()) {}

AIDiagnosisEngine get_diagnosis_engine() {
    return AIDiagnosisEngine();
}

// Reads the device and then its sample, and returns early if either is absent, before the first
// write. The rules run in memory; fault records are saved next and the device row is updated last,
// as a separate statement outside the record transaction.
DiagnosisResult AIDiagnosisEngine::diagnose_device(std::int64_t device_id) {
    std::optional<Row> device = db_.query_one("SELECT * FROM devices WHERE id = ?", {device_id});
    if (!device) return {DiagnosisResult::DeviceMissing{.device_id = device_id}};

    std::string device_name = device->get_text("name");
    std::optional<Row> sample = db_.query_one(kLatestSampleSql, {device_id});
    if (!sample) {
        return {DiagnosisResult::NoSample{.device_id = device_id,
                                          .device_name = device_name,
                                          .health_score = (*device)["health_score"].opt_int()}};
    }

    std::vector<Finding> faults = _run_rules(*sample);
    // Taken once, so the fault records, the device's updated_at and the returned result all carry
    // the same time.
    std::string diagnosis_time = local_time::now_text();
    std::int64_t score = _calculate_health_score(faults);
    if (!faults.empty()) {
        _save_fault_records(device_id, device_name, faults, *sample, diagnosis_time);
    }
    // Runs without findings too, which is how a recovered device gets back to 100. Open fault
    // records are not closed by this.
    db_.execute("UPDATE devices SET health_score = ?, updated_at = ? WHERE id = ?",
                {score, diagnosis_time, device_id});

    // Read before the vector is moved into the result.
    bool has_fault = !faults.empty();
    return {DiagnosisResult::Diagnosed{.device_id = device_id,
                                       .device_name = std::move(device_name),
                                       .device_type = device->get_text("device_type"),
                                       .has_fault = has_fault,
                                       .faults = std::move(faults),
                                       .health_score = score,
                                       .diagnosis_time = std::move(diagnosis_time),
                                       .monitor_data = std::move(*sample)}};
}

std::vector<DiagnosisResult> AIDiagnosisEngine::diagnose_all_devices() {
    std::vector<DiagnosisResult> results;
    Rows devices = db_.query("SELECT id, name FROM devices WHERE status IN (?, ?, ?) ORDER BY id",
                             {device_status::ONLINE, device_status::ALARM, device_status::OFFLINE});
    std::int64_t faulty = 0;
    for (const Row& device : devices) {
        // Each device is read and saved on its own, so results already written stay if a later
        // device throws; the exception then ends the batch before the summary is logged.
        results.push_back(diagnose_device(device.get_int("id")));
        // Devices without a sample count as not faulty but are still part of the total in the
        // summary.
        if (results.back().has_fault()) ++faulty;
    }
    logger_.log_operation(
        "诊断",
        fmt::format("批量诊断完成：共 {} 台设备，发现 {} 台存在故障", results.size(), faulty),
        kOperator);
    return results;
}

std::vector<Finding> AIDiagnosisEngine::find_faults(const Row& sample) {
    return _run_rules(sample);
}

// Opens a transaction of its own around the overload below, and hands back ids only if that
// transaction succeeded.
std::map<std::string, std::int64_t> AIDiagnosisEngine::save_findings(
    std::int64_t device_id, const std::vector<Finding>& faults) {
    std::map<std::string, std::int64_t> records;
    if (faults.empty()) return records;
    if (!db_.transaction([&](Transaction& tx) { records = save_findings(tx, device_id, faults); })) {
        // The lambda may have filled the map before the transaction failed. Those ids could belong
        // to rolled-back inserts, so they must not reach the caller.
        records.clear();
    }
    return records;
}

std::map<std::string, std::int64_t> AIDiagnosisEngine::save_findings(
    Transaction& tx, std::int64_t device_id, const std::vector<Finding>& faults,
    bool keep_created_at) {
    std::optional<Row> device = tx.query_one("SELECT name FROM devices WHERE id = ?", {device_id});
    // An empty list is not treated as a healthy result: nothing is written and the old score
    // stays. Only diagnose_device raises a score to 100.
    if (!device || faults.empty()) return {};
    std::string diagnosis_time = local_time::now_text();
    std::map<std::string, std::int64_t> records =
        _write_fault_records(tx, device_id, faults, diagnosis_time, keep_created_at);
    // Logged through `tx`, so the entry shares the fate of the findings, unlike in
    // _save_fault_records, where it is written after the transaction.
    logger_.log_operation(tx, "诊断", _findings_entry(device->get_text("name"), device_id, faults),
                          kOperator);
    // Counts just the findings passed in, not other records still open for the device. A caller
    // that passes part of a device's faults therefore sets a higher score than the full list
    // would.
    tx.execute("UPDATE devices SET health_score = ?, updated_at = ? WHERE id = ?",
               {_calculate_health_score(faults), diagnosis_time, device_id});
    return records;
}

std::string_view AIDiagnosisEngine::metric_key_of(std::string_view fault_type) {
    for (const Rule& rule : kRules) {
        if (rule.fault_type == fault_type) return rule.metric_key;
    }
    return {};
}

std::vector<Finding> AIDiagnosisEngine::_run_rules(const Row& sample) {
    std::vector<Finding> faults;
    for (const Rule& rule : kRules) {
        const Threshold* bounds = find_threshold(rule.metric_key);
        // A null value (the schema allows one) is no measurement: the rule does not fire.
        std::optional<double> value =
            sample.has(rule.metric_key) ? sample[rule.metric_key].opt_real() : std::nullopt;
        if (bounds == nullptr || !value) continue;
        // Both comparisons are strict, so a value equal to a bound is still normal: with a max of
        // 85, 85.0 passes and 85.1 is a breach.
        bool breach = *value > bounds->max || (rule.checks_min && *value < bounds->min);
        if (!breach) continue;

        std::string value_text = text::format_real(*value);
        std::string min_text = text::format_whole(bounds->min);
        std::string max_text = text::format_whole(bounds->max);
        Finding f;
        f.fault_type = rule.fault_type;
        // Levels are graded upwards only, so a voltage below its minimum would come out as "一般". A
        // rule without `extreme` skips that grading.
        f.fault_level = rule.extreme
                            ? _calc_fault_level(*value, bounds->max, bounds->min, *rule.extreme)
                            : std::string("紧急");
        f.metric = rule.metric;
        f.current_value = *value;
        f.threshold = fill(rule.threshold, value_text, min_text, max_text);
        f.desc = fill(rule.desc, value_text, min_text, max_text);
        // Drawn anew on each run, so diagnosing the same sample twice can change the stored text.
        f.diagnosis = _get_diagnosis_text(rule.fault_type, *value);
        f.suggestion = _get_suggestion(rule.fault_type);
        faults.push_back(std::move(f));
    }
    return faults;
}

// With upper 200 and extreme 300, the middle level starts at 260: 250 is "一般", 270 "严重" and 300
// "紧急". If 1.3 × upper lies above extreme, the middle level cannot occur: upper 80 gives 104, so
// with extreme 97 a value goes from "一般" straight to "紧急".
std::string AIDiagnosisEngine::_calc_fault_level(double value, double upper,
                                                 std::optional<double> /*lower*/, double extreme) {
    if (value >= extreme) return "紧急";
    if (value >= upper * 1.3) return "严重";
    return "一般";
}

std::string AIDiagnosisEngine::_get_diagnosis_text(std::string_view fault_type, double /*value*/) {
    const TypeTexts* texts = find_texts(fault_type);
    if (texts == nullptr) return "检测到异常，请排查。";
    return std::string(random::choice(thread_generator(), texts->diagnoses));
}

std::string AIDiagnosisEngine::_get_suggestion(std::string_view fault_type) {
    const TypeTexts* texts = find_texts(fault_type);
    if (texts == nullptr) return "请运维人员现场排查处理。";
    return std::string(texts->suggestion);
}

// One finding of each level gives 100 - 30 - 20 - 10 = 40. Four "紧急" would give -20, which the
// clamp turns into 0. Levels are matched by their exact text, so a renamed level would fall into
// the 10-point branch.
std::int64_t AIDiagnosisEngine::_calculate_health_score(const std::vector<Finding>& faults) {
    std::int64_t score = 100;
    for (const Finding& f : faults) {
        if (f.fault_level == "紧急") {
            score -= 30;
        } else if (f.fault_level == "严重") {
            score -= 20;
        } else {
            score -= 10;
        }
    }
    return std::clamp<std::int64_t>(score, 0, 100);
}

void AIDiagnosisEngine::_save_fault_records(std::int64_t device_id, const std::string& device_name,
                                            const std::vector<Finding>& faults,
                                            const Row& /*sample*/,
                                            const std::string& diagnosis_time) {
    // The look-up and the write it decides form one transaction: otherwise two workers
    // could both find no open record and both open one.
    db_.transaction(
        [&](Transaction& tx) { _write_fault_records(tx, device_id, faults, diagnosis_time); });
    logger_.log_operation("诊断", _findings_entry(device_name, device_id, faults), kOperator);
}

// Needs the caller's transaction to cover the whole loop, since each look-up decides the write
// after it. If two findings share a type, the second refreshes the record the first has just
// opened, and the map holds one entry for both.
std::map<std::string, std::int64_t> AIDiagnosisEngine::_write_fault_records(
    Transaction& tx, std::int64_t device_id, const std::vector<Finding>& faults,
    const std::string& diagnosis_time, bool keep_created_at) {
    std::map<std::string, std::int64_t> records;
    for (const Finding& f : faults) {
        // Matches the open status alone: a record moved to another status is left as it is, and a
        // new one is opened beside it. Should several be open, the one with the lowest id is
        // refreshed each time.
        std::optional<Row> open = tx.query_one(
            "SELECT id FROM fault_records WHERE device_id = ? AND fault_type = ? AND "
            "status = ? ORDER BY id LIMIT 1",
            {device_id, f.fault_type, kOpen});
        if (open && keep_created_at) {
            tx.execute(
                "UPDATE fault_records SET fault_level = ?, fault_desc = ?, "
                "diagnosis_result = ?, repair_suggestion = ? WHERE id = ?",
                {f.fault_level, f.desc, f.diagnosis, f.suggestion, open->get_int("id")});
            records[f.fault_type] = open->get_int("id");
        } else if (open) {
            // Moves created_at to this diagnosis, so the record then shows when the fault was last
            // seen, and date filters on created_at follow it.
            tx.execute(
                "UPDATE fault_records SET fault_level = ?, fault_desc = ?, "
                "diagnosis_result = ?, repair_suggestion = ?, created_at = ? WHERE id = ?",
                {f.fault_level, f.desc, f.diagnosis, f.suggestion, diagnosis_time,
                 open->get_int("id")});
            records[f.fault_type] = open->get_int("id");
        } else {
            tx.execute(
                "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, "
                "diagnosis_result, repair_suggestion, status, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {device_id, f.fault_type, f.fault_level, f.desc, f.diagnosis, f.suggestion,
                 kOpen, diagnosis_time});
            // Has to come straight after the INSERT on the same connection, because another insert
            // would replace the id. The SELECT has no table and yields exactly one row, so the
            // result is dereferenced unchecked.
            records[f.fault_type] = tx.query_one("SELECT last_insert_rowid() AS id")->get_int("id");
        }
    }
    return records;
}

std::string AIDiagnosisEngine::_findings_entry(const std::string& device_name,
                                               std::int64_t device_id,
                                               const std::vector<Finding>& faults) {
    std::string types;
    for (const Finding& f : faults) {
        // The separator goes in before every type but the first, giving "散热故障、内存异常" for two
        // findings.
        if (!types.empty()) types += "、";
        types += f.fault_type;
    }
    return fmt::format("对设备 {}（ID={}）执行 AI 诊断，发现 {} 个故障：{}", device_name, device_id,
                       faults.size(), types);
}

}  // namespace nimbrel
