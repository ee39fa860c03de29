#include "core/alerting/notice.hpp"

#include <fmt/format.h>

#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::alerting {
namespace {

int level_rank(const std::string& level) {
    if (level == "紧急") return 3;
    if (level == "严重") return 2;
    if (level == "一般") return 1;
    return 0;
}

std::string device_line(const FaultNotice& n) {
    std::string detail = n.device_type;
    if (!n.ip_address.empty()) detail += (detail.empty() ? "" : "，") + n.ip_address;
    return detail.empty() ? n.device_name : fmt::format("{}（{}）", n.device_name, detail);
}

std::string value_text(const FaultNotice& n) {
    return n.value ? text::format_real(*n.value) : "无数据";
}

}  // namespace

std::string metric_label(const std::string& metric) {
    static const std::pair<const char*, const char*> labels[] = {
        {"cpu_temp", "CPU温度"},          {"memory_usage", "内存使用率"},
        {"disk_usage", "磁盘使用率"},     {"network_latency", "网络延迟"},
        {"power_voltage", "电源电压"},    {"room_temp", "机房温度"},
        {"room_humidity", "机房湿度"}};
    for (const auto& [column, label] : labels) {
        if (metric == column) return label;
    }
    return metric;
}

std::string duration_text(std::chrono::seconds lasted) {
    long long s = std::max<long long>(0, lasted.count());
    if (s >= 3600) return fmt::format("{} 小时 {} 分", s / 3600, s % 3600 / 60);
    if (s >= 60) return fmt::format("{} 分 {} 秒", s / 60, s % 60);
    return fmt::format("{} 秒", s);
}

Message message_for(const FaultNotice& n) {
    Message m;
    m.level = n.level;
    m.faults = {n};
    const bool cleared = n.kind == PatrolEvent::Kind::cleared;
    if (cleared) {
        m.subject = fmt::format("【已恢复】{} {}", n.device_name, n.fault_type);
    } else if (n.repeated) {
        m.subject = fmt::format("【{}·仍未处理】{} {}", n.level, n.device_name, n.fault_type);
    } else {
        m.subject = fmt::format("【{}】{} {}", n.level, n.device_name, n.fault_type);
    }
    m.lines.push_back(fmt::format("级别: {}", n.level));
    m.lines.push_back(fmt::format("设备: {}", device_line(n)));
    m.lines.push_back(fmt::format("故障类型: {}", n.fault_type));
    if (cleared) {
        // A fault taken up from its record at start-up has no metric: say only that it is over.
        m.lines.push_back(n.metric.empty()
                              ? std::string("已恢复正常")
                              : fmt::format("{}: 当前值 {}，已恢复正常", metric_label(n.metric),
                                            value_text(n)));
        m.lines.push_back(fmt::format("持续时间: {}", duration_text(n.lasted)));
        m.lines.push_back(fmt::format("恢复时间: {}", n.time));
    } else {
        m.lines.push_back(fmt::format("{}: 当前值 {}，阈值 {}", metric_label(n.metric),
                                      value_text(n), n.bound));
        m.lines.push_back(fmt::format("时间: {}", n.time));
        if (n.repeated) m.lines.push_back("状态: 未处理");
    }
    return m;
}

Message digest_for(const std::vector<FaultNotice>& raised) {
    Message m;
    m.faults = raised;
    for (const FaultNotice& n : raised) {
        if (level_rank(n.level) > level_rank(m.level)) m.level = n.level;
    }
    m.subject = fmt::format("【告警汇总】本轮巡检新增 {} 条告警", raised.size());
    m.lines.push_back(fmt::format("时间: {}", raised.empty() ? local_time::now_text()
                                                            : raised.front().time));
    m.lines.push_back(fmt::format("最高级别: {}", m.level));
    for (const FaultNotice& n : raised) {
        m.lines.push_back(fmt::format("[{}] {} {}: {} {}（阈值 {}）", n.level, device_line(n),
                                      n.fault_type, metric_label(n.metric), value_text(n),
                                      n.bound));
    }
    return m;
}

Message test_message() {
    Message m;
    m.test = true;
    m.subject = "【测试消息】Nimbrel 通知测试";
    m.lines.push_back("这是一条测试消息，收到即表示该通知渠道配置正确。");
    m.lines.push_back(fmt::format("时间: {}", local_time::now_text()));
    return m;
}

}  // namespace nimbrel::alerting
