// What the operator is told: one raise, one recovery, a fault still unhandled, or a digest of
// a cycle's many raises; written once as a subject and lines, and shaped per channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/alerting/patrol.hpp"

namespace nimbrel::alerting {

// A fault as told: the patrol's event with the device it concerns.
struct FaultNotice {
    PatrolEvent::Kind kind = PatrolEvent::Kind::raised;
    bool repeated = false;  // still "未处理" after notify_repeat_hours
    std::int64_t device_id = 0;
    std::string device_name;
    std::string device_type;
    std::string ip_address;
    std::string fault_type;
    std::string level;
    std::string metric;
    std::optional<double> value;
    std::string bound;
    std::string time;                // local time of the cycle, "%Y-%m-%d %H:%M:%S"
    std::chrono::seconds lasted{0};  // recoveries
};

// One message for every channel.
struct Message {
    std::string subject;
    std::vector<std::string> lines;  // the body, one fact a line
    std::string level;               // the highest level concerned ("" for a test message)
    bool test = false;
    std::vector<FaultNotice> faults;  // what it tells (the generic webhook sends them as data)
};

Message message_for(const FaultNotice& notice);
// One message for the many raises of one cycle.
Message digest_for(const std::vector<FaultNotice>& raised);
Message test_message();

// "CPU温度" for "cpu_temp"; an unknown column as it is.
std::string metric_label(const std::string& metric);
// "2 小时 5 分", "5 分 3 秒", "40 秒".
std::string duration_text(std::chrono::seconds lasted);

}  // namespace nimbrel::alerting
