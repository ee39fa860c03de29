// Rule-based diagnosis: a device's latest sample against DEFAULT_THRESHOLDS, six rules, one
// open fault record per device and fault type, and the device's health score.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/row.hpp"

namespace nimbrel {

class DatabaseManager;
class OperationLogger;
class Transaction;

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

// Result of diagnose_device: one of three shapes. Read it with the accessors
// (`if (auto* d = r.diagnosed()) ... d->faults`) or std::visit over `shape`.
struct DiagnosisResult {
    // The latest sample was diagnosed (and the findings saved).
    struct Diagnosed {
        std::int64_t device_id = 0;
        std::string device_name;
        std::string device_type;
        bool has_fault = false;       // faults is not empty
        std::vector<Finding> faults;  // in rule order
        std::int64_t health_score = 100;
        std::string diagnosis_time;  // local "%Y-%m-%d %H:%M:%S"
        Row monitor_data;            // the diagnosed sample
    };
    // No device has that id; nothing was written.
    struct DeviceMissing {
        std::int64_t device_id = 0;
        std::string error = "设备不存在";
    };
    // The device has no sample yet; nothing was written.
    struct NoSample {
        std::int64_t device_id = 0;
        std::string device_name;
        std::string message = "暂无监控数据，跳过诊断";
        std::optional<std::int64_t> health_score;  // as stored; nothing when it is null
    };

    std::variant<Diagnosed, DeviceMissing, NoSample> shape;

    std::int64_t device_id() const {
        return std::visit([](const auto& s) { return s.device_id; }, shape);
    }
    // Only a diagnosis can find a fault.
    bool has_fault() const { return diagnosed() != nullptr && diagnosed()->has_fault; }

    // The shape held, or null when it is another.
    const Diagnosed* diagnosed() const { return std::get_if<Diagnosed>(&shape); }
    const DeviceMissing* device_missing() const { return std::get_if<DeviceMissing>(&shape); }
    const NoSample* no_sample() const { return std::get_if<NoSample>(&shape); }
};

// Keeps no state between calls. diagnose_device may run on several worker threads at once,
// on one instance or on several.
class AIDiagnosisEngine {
  public:
    // Binds to the shared database and logger (may throw when the logger cannot be built).
    AIDiagnosisEngine();

    // Diagnoses the device's latest sample (greatest timestamp): saves the findings, sets
    // health_score and updated_at (never status). Nothing is written for a missing device or
    // a device without samples. A database failure while saving the findings loses that
    // save (one transaction); any other database failure loses the failed write only; other
    // failures propagate. Any thread.
    DiagnosisResult diagnose_device(std::int64_t device_id);

    // Diagnoses every device in "在线", "告警" or "离线" (id order) and logs one summary.
    std::vector<DiagnosisResult> diagnose_all_devices();

    // The rules `sample` breaks (a monitor_data row, or any row with its metric columns), in
    // rule order, with their texts; nothing is written. A null metric breaks no rule.
    std::vector<Finding> find_faults(const Row& sample);

    // The sample's column a fault type's rule reads ("cpu_temp" for "散热故障"); empty for a
    // type of no rule.
    static std::string_view metric_key_of(std::string_view fault_type);

    // Saves findings as a diagnosis does (the open record of each fault type refreshed or
    // opened, the log entry) and sets the device's health score from them. Returns the open
    // record of each finding's fault type, by fault type; empty when nothing could be saved.
    std::map<std::string, std::int64_t> save_findings(std::int64_t device_id,
                                                      const std::vector<Finding>& faults);
    // The same as statements of `tx`, so that many devices' findings cost one commit. With
    // `keep_created_at` a refreshed record keeps when its fault began (the patrol's raise of a
    // fault whose record is still open).
    std::map<std::string, std::int64_t> save_findings(Transaction& tx, std::int64_t device_id,
                                                      const std::vector<Finding>& faults,
                                                      bool keep_created_at = false);

  private:
    friend class AIDiagnosisEnginePeer;  // tests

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
    // then logs the diagnosis. Each look-up and the write it decides run in one database
    // transaction, so overlapping diagnoses of one device never open two records of one
    // type. A failed transaction keeps none of the findings' writes; the log entry is
    // written all the same (it reports the diagnosis).
    void _save_fault_records(std::int64_t device_id, const std::string& device_name,
                             const std::vector<Finding>& faults, const Row& sample,
                             const std::string& diagnosis_time);

    // The writes of _save_fault_records in `tx`; the open record of each fault type.
    static std::map<std::string, std::int64_t> _write_fault_records(
        Transaction& tx, std::int64_t device_id, const std::vector<Finding>& faults,
        const std::string& diagnosis_time, bool keep_created_at = false);

    // The log entry of a diagnosis that found `faults`.
    static std::string _findings_entry(const std::string& device_name, std::int64_t device_id,
                                       const std::vector<Finding>& faults);

    DatabaseManager& db_;
    OperationLogger& logger_;
};

// A new AIDiagnosisEngine on every call.
AIDiagnosisEngine get_diagnosis_engine();

}  // namespace nimbrel
