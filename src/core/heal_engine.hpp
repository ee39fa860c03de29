// Simulated self-healing: an action per fault type, a drawn outcome, a heal_logs row, and the
// fault's and device's status afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/random.hpp"

namespace nimbrel {

class DatabaseManager;
class OperationLogger;

// One action with its simulated detail lines (unused slots are empty).
struct HealActionTemplate {
    std::string_view action;
    std::array<std::string_view, 2> details;
};

// The actions of one fault type in priority order (unused slots have an empty action).
struct HealTypeTemplates {
    std::string_view fault_type;
    std::array<HealActionTemplate, 3> actions;
};

inline constexpr std::array<HealTypeTemplates, 6> HEAL_ACTION_TEMPLATES{{
    {"散热故障",
     {{{"清理设备灰尘",
        {"模拟执行：通过远程清理工具清理散热片灰尘", "模拟执行：发送清理指令到设备BMC/iDRAC"}},
       {"降低CPU运行负载",
        {"模拟执行：调整CPU调度策略，限制最大使用率", "模拟执行：临时关闭非核心业务进程"}},
       {"调整风扇转速策略", {"模拟执行：修改风扇转速曲线，提高散热效率"}}}}},
    {"内存异常",
     {{{"重启内存异常服务",
        {"模拟执行：找到内存Top进程，执行服务重启", "模拟执行：重启占用内存过高的应用进程"}},
       {"清理系统缓存",
        {"模拟执行：echo 3 > /proc/sys/vm/drop_caches", "模拟执行：执行内存缓存清理脚本"}},
       {"释放僵尸进程", {"模拟执行：kill -9 僵尸进程PID"}}}}},
    {"磁盘告警",
     {{{"清理历史日志文件",
        {"模拟执行：find /var/log -name '*.log.*' -mtime +7 -delete",
         "模拟执行：执行日志轮转和清理脚本"}},
       {"清理临时文件",
        {"模拟执行：rm -rf /tmp/* /var/tmp/*", "模拟执行：清理临时目录中的过期文件"}},
       {"清理旧备份文件", {"模拟执行：删除保留期超过30天的备份文件"}}}}},
    {"网络故障",
     {{{"切换到备用链路",
        {"模拟执行：通过SDN控制器切换流量到备用链路", "模拟执行：修改路由表，启用备用链路"}},
       {"重启网卡接口", {"模拟执行：ifdown eth0 && ifup eth0", "模拟执行：重置网络接口配置"}},
       {"刷新ARP表", {"模拟执行：arp -d * 清除ARP缓存"}}}}},
    {"电源故障",
     {{{"切换到备用电源",
        {"模拟执行：通过UPS管理界面切换到备用电池组", "模拟执行：ATS自动切换到备用电源线路"}},
       {"调整UPS输出参数", {"模拟执行：重新校准UPS输出电压", "模拟执行：调整UPS告警阈值"}}}}},
    {"机房温度",
     {{{"调整空调运行参数", {"模拟执行：通过空调控制器下调设定温度", "模拟执行：提高空调风机转速"}},
       {"降低整体设备负载", {"模拟执行：关闭非必要服务器设备", "模拟执行：迁移部分VM到其他机房"}},
       {"启动备用空调", {"模拟执行：启动机房备用精密空调"}}}}},
}};

// One of which is drawn for each failed action.
inline constexpr std::array<std::string_view, 5> HEAL_FAILURE_REASONS{
    "执行超时：超过最大等待时间（30秒）", "命令执行失败：返回错误码 1",
    "权限不足：操作需要更高权限", "依赖服务异常：前置条件不满足", "通信失败：与目标设备连接中断"};

// Result of heal_fault / manual_heal, in one of four shapes:
// - executed: every member (success is result == "成功"),
//   message "自愈操作[{action}]执行{result}";
// - no such fault: success false, message "故障记录 {fault_id} 不存在";
// - already closed: success false, message "故障状态为 {status}，跳过自愈", fault_id;
// - no action: success false, message "故障类型 '{fault_type}' 没有可用的自愈操作", fault_id;
// - a device collected for real (SNMP, 本机): success false, no action, a message saying the
//   heal is only simulated and the record stays open, fault_id, device_id, device_name,
//   fault_type. Until real actions exist, nothing simulated is reported as done on it.
struct HealResult {
    bool success = false;
    std::string message;
    std::optional<std::int64_t> fault_id;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> fault_type;
    std::optional<std::string> action;
    std::optional<std::string> result;  // "成功" or "失败"
    std::optional<std::string> detail;  // four lines
    bool real_device = false;           // refused: the device is collected for real
};

struct HealStatistics {
    std::int64_t total = 0;
    std::int64_t success_count = 0;
    std::int64_t fail_count = 0;
    double success_rate = 0.0;  // percent, one decimal
    // Per heal_action: "成功" and "失败" (both present) → number of rows.
    std::map<std::string, std::map<std::string, std::int64_t>> by_action;
};

// Keeps no state between calls except its random generator. An instance is used by one
// thread at a time (the Tk thread).
class HealEngine {
  public:
    // Binds to the shared database and logger; the generator is seeded at random.
    HealEngine();
    // Same, with a fixed seed (reproducible draws).
    explicit HealEngine(std::uint32_t seed);

    // Heals one open fault with `selected_action` when given and not empty, else with an
    // automatic choice when `auto_select`. Writes a heal_logs row, moves the fault to
    // "已处理" (success) or "处理中" (failure), on success may return the device to "在线",
    // and logs the operation. Writes nothing for the four refusal shapes. A failed write is
    // lost and the result returned as computed.
    HealResult heal_fault(std::int64_t fault_id, bool auto_select = true,
                          const std::optional<std::string>& selected_action = std::nullopt);

    // Heals each of the device's faults that is neither "已处理" nor "已忽略", in id order.
    std::vector<HealResult> heal_device(std::int64_t device_id);

    // heal_fault with exactly `action` (not checked against the fault type's list).
    HealResult manual_heal(std::int64_t fault_id, const std::string& action);

    // The fault type's action names in priority order; empty for a type without actions.
    static std::vector<std::string> get_heal_actions(std::string_view fault_type);

    // Every fault type with its action names, in table order.
    static std::vector<std::pair<std::string, std::vector<std::string>>> get_all_strategies();

    // Counts over all heal_logs rows. On a failure, prints a line and returns what was filled.
    HealStatistics get_heal_statistics();

  private:
    friend class HealEnginePeer;  // tests

    // First action with probability 0.7, otherwise one of all the actions uniformly.
    // Nothing for a type without actions.
    std::optional<std::string> _select_best_action(std::string_view fault_type);

    // Outcome ("成功" with probability 0.75, else "失败") and the four-line detail.
    std::pair<std::string, std::string> _simulate_execution(std::string_view action,
                                                            std::string_view fault_type);

    // Sets the device to "在线" (updated_at now) when it has no "未处理" fault left.
    // Failures print a line and leave the device as it was.
    void _check_and_update_device_status(std::int64_t device_id);

    DatabaseManager& db_;
    OperationLogger& logger_;
    random::Generator rng_;  // used by the owning thread only
};

// A new HealEngine on every call.
HealEngine get_heal_engine();

}  // namespace nimbrel
