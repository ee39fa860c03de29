// Rule-based diagnosis: a device's latest sample against DEFAULT_THRESHOLDS, six rules, one
// open fault record per device and fault type, and the device's health score.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
class OperationLogger;

// One broken rule.
struct Finding {
    std::string fault_type;
    std::string fault_level;     // "一般", "严重" or "紧急"
    std::string metric;          // the metric's display label
    double current_value = 0.0;  // as stored
    std::string threshold;       // the bound as shown
    std::string desc;
    std::string diagnosis;
    std::string suggestion;
};

// Result of diagnose_device, in one of three shapes:
// - diagnosed: device_id, device_name, device_type, has_fault, faults, health_score,
//   diagnosis_time, monitor_data;
// - no such device: device_id, has_fault false, error "设备不存在";
// - no sample: device_id, device_name, has_fault false, message "暂无监控数据，跳过诊断",
//   health_score (the stored score; nothing when it is null).
struct DiagnosisResult {
    std::int64_t device_id = 0;
    std::optional<std::string> device_name;
    std::optional<std::string> device_type;
    bool has_fault = false;
    std::optional<std::vector<Finding>> faults;  // in rule order
    std::optional<std::int64_t> health_score;
    std::optional<std::string> diagnosis_time;  // local "%Y-%m-%d %H:%M:%S"
    std::optional<Row> monitor_data;            // the diagnosed sample
    std::optional<std::string> error;
    std::optional<std::string> message;
};

// Keeps no state between calls. diagnose_device may run on several worker threads at once,
// on one instance or on several.
class AIDiagnosisEngine {
  public:
    // Binds to the shared database and logger (may throw when the logger cannot be built).
    AIDiagnosisEngine();

    // Diagnoses the device's latest sample (greatest timestamp): saves the findings, sets
    // health_score and updated_at (never status). Nothing is written for a missing device or
    // a device without samples. Database failures lose the failed write only; other failures
    // propagate. Any thread.
    DiagnosisResult diagnose_device(std::int64_t device_id);

    // Diagnoses every device in "在线", "告警" or "离线" (id order) and logs one summary.
    std::vector<DiagnosisResult> diagnose_all_devices();

    // The findings of one sample, in rule order. A null or missing value breaks no rule.
    std::vector<Finding> _run_rules(const Row& sample);

    // "紧急" at or above `extreme`, else "严重" at or above 1.3 × `upper`, else "一般".
    // The lower bound plays no part.
    static std::string _calc_fault_level(double value, double upper, std::optional<double> lower,
                                         double extreme);

    // One of the fault type's two analysis texts at random (the value does not enter it);
    // "检测到异常，请排查。" for an unknown type. Draws from a generator owned by the
    // calling thread, so workers never share one.
    static std::string _get_diagnosis_text(std::string_view fault_type, double value);

    // The fixed repair suggestion of the fault type; "请运维人员现场排查处理。" for an
    // unknown type.
    static std::string _get_suggestion(std::string_view fault_type);

    // 100 less 30 per "紧急", 20 per "严重", 10 per any other level; clamped to 0..100.
    static std::int64_t _calculate_health_score(const std::vector<Finding>& faults);

    // Refreshes the device's open ("未处理") record of each finding's type, or opens one,
    // then logs the diagnosis. Serialised process-wide, so overlapping diagnoses of one device
    // never open two records of one type.
    void _save_fault_records(std::int64_t device_id, const std::string& device_name,
                             const std::vector<Finding>& faults, const Row& sample,
                             const std::string& diagnosis_time);

  private:
    DatabaseManager& db;
    OperationLogger& logger;

    // Held across each look-up of an open record and the update or insert that follows.
    static std::mutex _save_lock;
};

// A new AIDiagnosisEngine on every call.
AIDiagnosisEngine get_diagnosis_engine();

}  // namespace nimbrel
