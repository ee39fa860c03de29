// What the operator is told: one raise, one recovery, a fault still unhandled, a failed heal,
// an escalation ("【升级】", for the second receivers), or a digest of a cycle's many of one kind; written once as a subject and lines, and shaped
// per channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/alerting/patrol.hpp"

namespace nimbrel::alerting {

// A fault as told: the patrol's event with the device it concerns.
struct FaultNotice {
    PatrolEvent::Kind kind = PatrolEvent::Kind::raised;
    bool repeated = false;  // a reminder: still unhandled after notify_repeat_hours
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
    std::string heal_result;         // recoveries: the automatic heal's result ("成功"), if one ran
    // An offline raise: the devices held back behind it (at most HOLDS_BACK_LISTED names) and
    // how many they are.
    std::vector<std::string> holds_back;
    std::size_t holds_back_count = 0;
    // raised: held back by a maintenance window that has ended, the breach still there.
    bool after_maintenance = false;
};

// At most this many devices held back are named in a message; the rest are counted.
inline constexpr std::size_t HOLDS_BACK_LISTED = 20;

// "核心交换机-01 离线，影响下级 12 台设备: 服务器-01、服务器-02…": what an offline raise
// holds back, naming at most `listed` devices; empty when it holds nothing back.
std::string holds_back_text(const FaultNotice& notice, std::size_t listed = HOLDS_BACK_LISTED);

// One message for every channel.
struct Message {
    std::string subject;
    std::vector<std::string> lines;  // the body, one fact a line
    std::string level;               // the highest level concerned ("" for a test message)
    bool test = false;
    std::vector<FaultNotice> faults;  // what it tells (the generic webhook sends them as data)
    // A digest: its first head_lines lines say what it is, one line a fault follows each, and
    // when some are not listed, a last line "另有 {unlisted} 条".
    std::size_t head_lines = 0;
    std::size_t unlisted = 0;
};

// At most this many faults are listed in one digest; the rest are counted.
inline constexpr std::size_t DIGEST_LISTED = 200;

Message message_for(const FaultNotice& notice);
// One message for the many raises of one cycle.
Message digest_for(const std::vector<FaultNotice>& raised);
// One message for the many raises of one cycle still breaching after their maintenance window
// ended: digest_for's, titled "【维护结束】维护结束后仍异常: {n} 条告警".
Message after_maintenance_digest(std::vector<FaultNotice> raised);
// One message for the many events of one kind of one cycle (recoveries, reminders, failed
// heals; raises as digest_for), the highest levels listed first.
Message digest_for(PatrolEvent::Kind kind, std::vector<FaultNotice> notices);
// One message for messages that waited too long on a channel: their times and subjects.
struct Backlogged {
    std::string time;
    std::string subject;
    std::string level;
};
Message backlog_digest(const std::vector<Backlogged>& merged, const std::string& time);
Message test_message();

// `message` within `limit` as `size` measures it: a digest lists fewer faults and counts the
// rest ("另有 N 条"); any other message, and a digest that fits, as it is.
Message cut_to(const Message& message, std::size_t limit,
               const std::function<std::size_t(const Message&)>& size);

// 3 for "紧急", 2 "严重", 1 "一般", 0 otherwise.
int level_rank(const std::string& level);

// "CPU温度" for "cpu_temp"; an unknown column as it is.
std::string metric_label(const std::string& metric);
// "2 小时 5 分", "5 分 3 秒", "40 秒".
std::string duration_text(std::chrono::seconds lasted);

}  // namespace nimbrel::alerting
