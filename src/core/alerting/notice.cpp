/*
 * Turns fault notices into the messages an operator receives, either one message per fault or a
 * digest of many. message_for chooses subject and lines from the kind of event and the flags of
 * the notice. The digest functions build a head and one line per entry, then pass both to
 * `listed`, which caps the list and records how many lines are head and how many entries were left
 * out. cut_to relies on those two counts to shorten a digest to a size limit, so they must stay in
 * step with the lines.
 */
#include "core/alerting/notice.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/local_time.hpp"
#include "utils/text.hpp"

namespace nimbrel::alerting {

// Gives the levels an order for sorting and for finding the highest. Any other text, the empty one
// included, ranks 0, so a digest can start from an empty level and let the first known one replace
// it.
int level_rank(const std::string& level) {
    if (level == "紧急") return 3;
    if (level == "严重") return 2;
    if (level == "一般") return 1;
    return 0;
}

namespace {

std::string device_line(const FaultNotice& n) {
    std::string detail = n.device_type;
    // The separator is added only after a device type, so a missing type or address leaves no
    // stray comma. With neither, the name stands without brackets.
    if (!n.ip_address.empty()) detail += (detail.empty() ? "" : "，") + n.ip_address;
    return detail.empty() ? n.device_name : fmt::format("{}（{}）", n.device_name, detail);
}

bool is_offline(const FaultNotice& n) {
    // An empty metric alone does not mean offline: a fault taken up from its record at start-up
    // has none either. The fault type is therefore compared as well.
    return n.metric.empty() && n.fault_type == OFFLINE_FAULT_TYPE;
}

std::string value_text(const FaultNotice& n) {
    // The test is for presence, so a reading of 0 is still shown as a number.
    return n.value ? text::format_real(*n.value) : "无数据";
}

std::string unlisted_line(std::size_t unlisted) {
    return fmt::format("另有 {} 条", unlisted);
}

// A digest's head, its listed lines (at most DIGEST_LISTED) and the count of the rest.
Message listed(Message m, const std::vector<std::string>& lines) {
    // Taken before any entry is added, so it counts the head alone. cut_to uses it to find where
    // the entries begin.
    m.head_lines = m.lines.size();
    const std::size_t shown = std::min(lines.size(), DIGEST_LISTED);
    m.lines.insert(m.lines.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown));
    // Faults and lines are in the same order, so cutting both to the same count keeps the attached
    // faults equal to those shown. A backlog digest carries no faults and skips this.
    if (m.faults.size() > shown) m.faults.resize(shown);
    m.unlisted = lines.size() - shown;
    if (m.unlisted > 0) m.lines.push_back(unlisted_line(m.unlisted));
    return m;
}

}  // namespace

namespace {

// "影响下级 12 台设备: 服务器-01、服务器-02 等 12 台", naming at most `listed`.
std::string behind_text(const FaultNotice& n, std::size_t listed) {
    std::string names;
    const std::size_t shown = std::min(listed, n.holds_back.size());
    for (std::size_t i = 0; i < shown; ++i) names += (i == 0 ? "" : "、") + n.holds_back[i];
    // The comparison is with the full count and not with the number of names held, so the total
    // also appears when fewer names than devices were supplied. With 12 devices and `listed` 2,
    // two names are followed by the total of 12.
    if (shown < n.holds_back_count) names += fmt::format(" 等 {} 台", n.holds_back_count);
    return fmt::format("影响下级 {} 台设备: {}", n.holds_back_count, names);
}

}  // namespace

std::string holds_back_text(const FaultNotice& n, std::size_t listed) {
    if (n.holds_back_count == 0) return "";
    return fmt::format("{} 离线，{}", n.device_name, behind_text(n, listed));
}

std::string metric_label(const std::string& metric) {
    static const std::pair<const char*, const char*> labels[] = {
        {"cpu_temp", "CPU温度"},          {"memory_usage", "内存使用率"},
        {"disk_usage", "磁盘使用率"},     {"network_latency", "网络延迟"},
        {"power_voltage", "电源电压"},    {"room_temp", "机房温度"},
        {"room_humidity", "机房湿度"}};
    for (const auto& [column, label] : labels) {
        if (metric == column) return label;
    }
    // A metric without a label is shown under its own column name, so the line still says what was
    // measured.
    return metric;
}

std::string duration_text(std::chrono::seconds lasted) {
    // A negative duration is shown as 0 seconds. From one hour on the seconds are dropped: 3725
    // gives 1 hour 2 minutes, while 125 gives 2 minutes 5 seconds. Hours are not split into days,
    // so 90000 gives 25 hours 0 minutes.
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
    const bool heal_failed = n.kind == PatrolEvent::Kind::heal_failed;
    const bool repeated = n.repeated || n.kind == PatrolEvent::Kind::reminder;
    const bool escalated = n.kind == PatrolEvent::Kind::escalated;
    // Several conditions can hold at once and the first match decides the subject. A recovery thus
    // stays a recovery even when `repeated` is set, and an offline device with others behind it is
    // announced that way even after maintenance; the maintenance note then appears in the body
    // alone.
    if (escalated) {
        m.subject = fmt::format("【升级】【{}】{} {}", n.level, n.device_name, n.fault_type);
    } else if (cleared) {
        m.subject = fmt::format("【已恢复】{} {}", n.device_name, n.fault_type);
    } else if (heal_failed) {
        m.subject = fmt::format("【自愈失败】{} {}", n.device_name, n.fault_type);
    } else if (repeated) {
        m.subject = fmt::format("【{}·仍未处理】{} {}", n.level, n.device_name, n.fault_type);
    } else if (is_offline(n) && n.holds_back_count > 0) {
        m.subject = fmt::format("【{}】{} 离线，影响下级 {} 台设备", n.level, n.device_name,
                                n.holds_back_count);
    } else if (n.after_maintenance) {
        m.subject = fmt::format("【{}】维护结束后仍异常: {} {}", n.level, n.device_name, n.fault_type);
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
        if (n.heal_result == "成功") m.lines.push_back("自愈结果: 成功");
        m.lines.push_back(fmt::format("恢复时间: {}", n.time));
    } else if (heal_failed) {
        // Without a metric there is no reading or threshold to name, so the line is left out.
        if (!n.metric.empty()) {
            m.lines.push_back(fmt::format("{}: 当前值 {}，阈值 {}", metric_label(n.metric),
                                          value_text(n), n.bound));
        }
        m.lines.push_back("自愈结果: 失败，需人工处理");
        m.lines.push_back(fmt::format("时间: {}", n.time));
    } else {
        if (is_offline(n)) {
            m.lines.push_back("状态: 离线，无应答");
            // A repeated notice leaves out the devices behind this one and keeps to the state
            // itself.
            if (!repeated && n.holds_back_count > 0) m.lines.push_back(holds_back_text(n));
        } else {
            m.lines.push_back(fmt::format("{}: 当前值 {}，阈值 {}", metric_label(n.metric),
                                          value_text(n), n.bound));
        }
        m.lines.push_back(fmt::format("时间: {}", n.time));
        if (repeated) m.lines.push_back("状态: 未处理");
        if (escalated) {
            m.lines.push_back(fmt::format("已持续: {}", duration_text(n.lasted)));
            m.lines.push_back("状态: 超时无人认领，已升级通知");
        }
        if (n.after_maintenance && !repeated) {
            m.lines.push_back("说明: 维护窗口期间发生，维护结束后仍未恢复");
        }
    }
    return m;
}

Message digest_for(const std::vector<FaultNotice>& raised) {
    // The list is copied into the by-value parameter, so sorting it does not disturb the caller's
    // order.
    return digest_for(PatrolEvent::Kind::raised, raised);
}

Message digest_for(PatrolEvent::Kind kind, std::vector<FaultNotice> notices) {
    // The most severe faults come first, so those cut from the end of a long digest are the least
    // severe. The stable sort keeps the given order among equal levels.
    std::stable_sort(notices.begin(), notices.end(), [](const FaultNotice& a, const FaultNotice& b) {
        return level_rank(a.level) > level_rank(b.level);
    });
    Message m;
    m.faults = notices;
    for (const FaultNotice& n : notices) {
        if (level_rank(n.level) > level_rank(m.level)) m.level = n.level;
    }
    // The subject gives the number of all notices, including those that `listed` will not show.
    const std::size_t count = notices.size();
    switch (kind) {
        case PatrolEvent::Kind::cleared:
            m.subject = fmt::format("【恢复汇总】本轮巡检恢复 {} 条告警", count);
            break;
        case PatrolEvent::Kind::reminder:
            m.subject = fmt::format("【提醒汇总】{} 条告警仍未处理", count);
            break;
        case PatrolEvent::Kind::heal_failed:
            m.subject = fmt::format("【自愈失败汇总】本轮 {} 条故障自愈失败", count);
            break;
        case PatrolEvent::Kind::raised:
            m.subject = fmt::format("【告警汇总】本轮巡检新增 {} 条告警", count);
            break;
        case PatrolEvent::Kind::escalated:
            m.subject = fmt::format("【升级】{} 条告警超时无人认领", count);
            break;
    }
    // After the sort, the first notice is one of the highest level, and its time stands for the
    // digest. An empty list has no such notice and takes the current time.
    m.lines.push_back(fmt::format("时间: {}", notices.empty() ? local_time::now_text()
                                                             : notices.front().time));
    m.lines.push_back(fmt::format("最高级别: {}", m.level));
    std::vector<std::string> lines;
    lines.reserve(notices.size());
    for (const FaultNotice& n : notices) {
        // Recovery and failed healing are tested before offline, so an offline device that has
        // come back is listed as recovered. The remaining kinds share the two forms below.
        if (kind == PatrolEvent::Kind::cleared) {
            lines.push_back(fmt::format("[{}] {} {}: 已恢复正常，持续 {}", n.level, device_line(n),
                                        n.fault_type, duration_text(n.lasted)));
        } else if (kind == PatrolEvent::Kind::heal_failed) {
            lines.push_back(fmt::format("[{}] {} {}: 自愈失败", n.level, device_line(n),
                                        n.fault_type));
        } else if (is_offline(n)) {
            // A digest lists many: only the first few devices behind it are named.
            lines.push_back(fmt::format("[{}] {} {}{}", n.level, device_line(n), n.fault_type,
                                        n.holds_back_count == 0 ? "" : "，" + behind_text(n, 5)));
        } else {
            lines.push_back(fmt::format("[{}] {} {}: {} {}（阈值 {}）", n.level, device_line(n),
                                        n.fault_type, metric_label(n.metric), value_text(n),
                                        n.bound));
        }
    }
    return listed(std::move(m), lines);
}

Message after_maintenance_digest(std::vector<FaultNotice> raised) {
    // The count is read before the vector is moved away. Everything but the subject is kept from
    // the ordinary digest of raised faults.
    const std::size_t count = raised.size();
    Message m = digest_for(PatrolEvent::Kind::raised, std::move(raised));
    m.subject = fmt::format("【维护结束】维护结束后仍异常: {} 条告警", count);
    return m;
}

Message backlog_digest(const std::vector<Backlogged>& merged, const std::string& time) {
    Message m;
    for (const Backlogged& b : merged) {
        if (level_rank(b.level) > level_rank(m.level)) m.level = b.level;
    }
    m.subject = fmt::format("【积压汇总】{} 条通知未能及时发送", merged.size());
    m.lines.push_back(fmt::format("时间: {}", time));
    // The level is empty when no merged entry has a known one, and a word for "none" is shown in
    // its place. The entries below keep the order they were given in.
    m.lines.push_back(fmt::format("最高级别: {}", m.level.empty() ? "无" : m.level));
    std::vector<std::string> lines;
    lines.reserve(merged.size());
    for (const Backlogged& b : merged) lines.push_back(fmt::format("[{}] {}", b.time, b.subject));
    return listed(std::move(m), lines);
}

Message cut_to(const Message& message, std::size_t limit,
               const std::function<std::size_t(const Message&)>& size) {
    // A head_lines of 0 means the message has no list that could be shortened, so it is returned
    // whole even when it is over the limit.
    if (message.head_lines == 0 || size(message) <= limit) return message;
    // The closing count line is not an entry and is taken off too. With 13 lines, a head of 2 and
    // some entries already unlisted, 10 entries remain.
    const std::size_t listed_count =
        message.lines.size() - message.head_lines - (message.unlisted > 0 ? 1 : 0);
    // Each attempt starts from the full message. The resize also drops the old count line, and a
    // new one is added with the larger number: keeping 6 of 10 entries when 4 were already
    // unlisted gives 8.
    auto keeping = [&](std::size_t kept) {
        Message m = message;
        m.lines.resize(message.head_lines + kept);
        if (m.faults.size() > kept) m.faults.resize(kept);
        m.unlisted = message.unlisted + (listed_count - kept);
        if (m.unlisted > 0) m.lines.push_back(unlisted_line(m.unlisted));
        return m;
    };
    // The most lines that fit: fewer always fit at least as well.
    std::size_t low = 0;
    std::size_t high = listed_count;
    while (low < high) {
        // Rounding up is what ends the loop. With low 3 and high 4, mid is 4 and either branch
        // closes the gap; rounding down would give 3 and could leave low unchanged for ever.
        std::size_t mid = (low + high + 1) / 2;
        if (size(keeping(mid)) <= limit) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    // When not even one entry fits, low is 0 and the head with the count line is returned,
    // whatever its size.
    return keeping(low);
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
