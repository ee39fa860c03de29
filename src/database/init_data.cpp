/*
 * Fills a database with a repeatable demonstration set: devices, samples, faults, logs, alarm
 * rules and settings. init_demo_data decides whether to skip, clear or generate, then runs the
 * generators in turn. generate_devices returns the ids to which the sample, fault and heal
 * generators attach their rows, and generate_heal_logs reads back the fault records just written,
 * so it must follow generate_fault_records. Generators that draw random values use their own fixed
 * seeds, so the draws repeat between runs while the dates move with the current time. Rows are
 * collected in memory and handed to execute_many as one batch per table.
 */
#include "database/init_data.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using random::choice;
using random::Generator;
using random::uniform_int;
using random::uniform_real;

// A room with its own cabinets. generate_devices picks the room first and then one of that room's
// cabinets, so a location cannot pair a cabinet with a room that lacks it.
struct Room {
    std::string_view area;
    std::array<std::string_view, 3> cabinets;
};
constexpr std::array<Room, 3> ROOMS{{
    {"A区", {"01", "02", "03"}},
    {"B区", {"01", "02", "03"}},
    {"C区", {"01", "02", "03"}},
}};

// What is needed to make all devices of one type. The manufacturer lists differ in length, hence a
// vector, which keeps the table from being constexpr as ROOMS is.
struct TypeProfile {
    std::string_view device_type;
    int count;
    std::vector<std::string_view> manufacturers;
    std::string_view serial_prefix;
};

// Builds the table on the first call and returns the same object afterwards. The counts add up to
// 30 (10+5+3+4+4+2+2), a figure generate_devices prints as fixed text, so change both together.
// ip_address_for compares the type names literally.
const std::vector<TypeProfile>& type_profiles() {
    static const std::vector<TypeProfile> profiles{
        {"服务器", 10, {"戴尔", "惠普", "联想", "华为", "浪潮"}, "SV"},
        {"交换机", 5, {"华为", "H3C", "思科", "锐捷"}, "SW"},
        {"路由器", 3, {"华为", "H3C", "思科"}, "RT"},
        {"存储设备", 4, {"华为", "戴尔", "IBM", "EMC"}, "ST"},
        {"UPS电源", 4, {"山特", "APC", "艾默生", "华为"}, "UP"},
        {"空调", 2, {"大金", "艾默生", "海洛斯", "佳力图"}, "AC"},
        {"防火墙", 2, {"华为", "山石网科", "深信服", "启明"}, "FW"},
    };
    return profiles;
}

// Pads to at least two digits: 7 gives "07", 42 stays "42", and 100 would keep all three.
std::string two_digits(std::int64_t n) { return fmt::format("{:02d}", n); }

std::string hours_ago(std::int64_t hours) {
    return local_time::format(local_time::Clock::now() - std::chrono::hours(hours));
}

// Selects the address range by type: network equipment, then power and cooling, then the rest. A
// type name that matches neither test, a misspelt one included, ends up in the last range.
std::string ip_address_for(Generator& rng, std::string_view device_type) {
    std::string prefix;
    std::int64_t a;
    if (device_type == "交换机" || device_type == "路由器" || device_type == "防火墙") {
        prefix = "10.0.";
        a = uniform_int(rng, 0, 10);
    } else if (device_type == "UPS电源" || device_type == "空调") {
        prefix = "172.16.";
        a = uniform_int(rng, 0, 5);
    } else {
        prefix = "192.168.";
        a = uniform_int(rng, 0, 10);
    }
    // Keeps the last part off 0 and 255, the network and broadcast numbers of a 256-address block,
    // and off 1.
    std::int64_t b = uniform_int(rng, 2, 254);
    return fmt::format("{}{}.{}", prefix, a, b);
}

void print_rule() { console::print_line(text::repeat("=", 60)); }

// The fixed part of a fault record; generate_fault_records adds the device, the status and the
// times.
struct FaultTemplate {
    std::string_view fault_type, fault_level, fault_desc, diagnosis_result, repair_suggestion;
};
// The figures in the texts lie beyond the limits set in generate_alarm_rules, such as 85℃ against
// a maximum of 75, or 185V against a minimum of 200. They are plain text, so a changed limit needs
// a changed text here.
constexpr FaultTemplate FAULT_TEMPLATES[] = {
    {"散热故障", "紧急", "CPU温度达到85℃，超过安全阈值75℃",
     "初步诊断为散热系统故障，可能原因：1.风扇转速异常 2.散热片灰尘堵塞 3.室温过高",
     "建议：1.立即检查风扇转速 2.清理散热片灰尘 3.降低服务器负载 4.启动备用散热方案"},
    {"内存异常", "严重", "内存使用率持续92%，已超过90%阈值达2小时",
     "检测到内存使用率长期高位运行，可能存在内存泄漏或进程异常占用",
     "建议：1.排查异常进程 2.重启相关服务 3.考虑扩容内存"},
    {"磁盘告警", "严重", "磁盘使用率达到88%，即将耗尽",
     "存储空间严重不足，日志文件持续增长未及时清理",
     "建议：1.清理历史日志 2.扩容存储 3.设置自动清理策略"},
    {"网络故障", "一般", "网络延迟达到150ms，超过100ms阈值",
     "网络链路延迟异常，可能原因：1.网线损坏 2.交换机端口故障 3.网络拥堵",
     "建议：1.检查物理链路 2.切换备用链路 3.分析流量趋势"},
    {"电源故障", "紧急", "电源电压波动，最低降至185V",
     "UPS输出电压异常，可能存在电池老化或电源模块故障",
     "建议：1.立即切换备用电源 2.检查UPS电池组 3.联系厂商检修"},
    {"机房温度", "严重", "机房温度达到32℃，空调告警",
     "空调系统异常，冷通道温度超过安全阈值，影响所有设备",
     "建议：1.检查空调运行状态 2.疏通冷通道 3.降低设备负载"},
    {"散热故障", "一般", "CPU温度达到78℃，有上升趋势", "散热效率下降，可能与灰尘积累有关",
     "建议：1.定期清理灰尘 2.监控温度趋势 3.必要时更换散热组件"},
    {"内存异常", "一般", "内存使用率达到91%（瞬时峰值）",
     "检测到内存使用率瞬时峰值，可能与定时任务有关",
     "建议：1.观察是否持续 2.检查定时任务内存占用 3.优化应用程序"},
    {"磁盘告警", "一般", "磁盘使用率达到86%", "磁盘空间接近告警阈值",
     "建议：1.整理磁盘空间 2.清理临时文件"},
    {"网络故障", "严重", "网络延迟达到250ms，连接超时", "主链路故障，业务访问受影响",
     "建议：1.切换到备用链路 2.通知网络团队处理"},
};

struct HealTemplate {
    std::string_view heal_action, heal_result, detail;
};
// Entry k is linked to the fault record made from FAULT_TEMPLATES[k], so reordering either array
// changes which fault a heal log refers to.
constexpr HealTemplate HEAL_TEMPLATES[] = {
    {"清理日志文件", "成功", "成功清理 /var/log 下 2.3GB 历史日志文件，磁盘使用率从 88% 降至 45%"},
    {"切换备用链路", "成功", "检测到主链路延迟 250ms，自动切换到备用链路，延迟恢复至 12ms"},
    {"重启异常服务", "成功",
     "检测到内存泄漏进程 PID=1234，已自动重启服务，内存使用率从 92% 降至 35%"},
    {"切换备用电源", "失败", "切换命令执行超时（30秒），备用电源通信异常，需要人工介入"},
    {"清理灰尘", "失败", "远程清理操作不支持，需要现场物理处理，已创建维护工单"},
};

// Stops a generator before it asks choice for an element of an empty list. init_demo_data catches
// the exception, prints its text and returns false.
void require_devices(const std::vector<std::int64_t>& device_ids) {
    if (device_ids.empty()) throw std::runtime_error("没有可用的设备ID");
}

}  // namespace

// Returns every id in the devices table in ascending order, not just those of this batch.
// init_demo_data calls it on an empty table, where the two are the same; on a filled table the
// older devices would be included.
std::vector<std::int64_t> generate_devices(DatabaseManager& db) {
    console::print_line("[演示数据] 正在生成 30 台设备数据...");
    // The order of the draws is part of the result: adding, removing or moving one shifts the
    // later values taken from this generator.
    Generator rng(42);
    // Repeated entries act as weights: 在保 fills three of the five places.
    static constexpr std::array<std::string_view, 5> kWarranty{"在保", "在保", "在保", "过保",
                                                               "延保"};
    static constexpr std::array<std::string_view, 4> kStatus{"在线", "离线", "告警", "维护中"};

    std::vector<Params> rows;
    for (const TypeProfile& profile : type_profiles()) {
        // Numbering restarts at 1 for each type, so type and number together keep the names
        // distinct: servers run from 01 to 10, then switches start at 01 again.
        for (int i = 1; i <= profile.count; ++i) {
            const Room& room = choice(rng, ROOMS);
            std::string_view cabinet = choice(rng, room.cabinets);
            std::string location = fmt::format("{}-{}机柜-U{}", room.area, cabinet,
                                               two_digits(uniform_int(rng, 1, 42)));
            std::string_view manufacturer = choice(rng, profile.manufacturers);
            std::string name =
                fmt::format("{}-{}-{}", profile.device_type, manufacturer, two_digits(i));
            std::string serial =
                fmt::format("{}{}", profile.serial_prefix, uniform_int(rng, 100000, 999999));
            std::string ip = ip_address_for(rng, profile.device_type);
            std::string purchase_date = local_time::format(
                local_time::Clock::now() - std::chrono::days(uniform_int(rng, 30, 1095)),
                local_time::DATE_FORMAT);
            std::string_view warranty = choice(rng, kWarranty);
            // The weights add up to 100 and so read as percentages. The drawn index selects from
            // kStatus: 0 (90%) is 在线, 1 (5%) 离线, 2 (3%) 告警 and 3 (2%) 维护中. Both lists must keep
            // the same order and length.
            std::discrete_distribution<int> status_weights{90, 5, 3, 2};
            std::string_view status = kStatus[static_cast<std::size_t>(status_weights(rng))];
            // The score is drawn after the status so that the two agree: an online device gets 80
            // to 100, an offline one 0 to 30. The last range, 30 to 60, is for 维护中, the one status
            // left.
            std::int64_t health = status == "在线"   ? uniform_int(rng, 80, 100)
                                  : status == "告警" ? uniform_int(rng, 50, 79)
                                  : status == "离线" ? uniform_int(rng, 0, 30)
                                                     : uniform_int(rng, 30, 60);
            // Values are bound by position, so these ten must keep the order of the column list in
            // the INSERT.
            rows.push_back({name, profile.device_type, ip, location, serial, manufacturer,
                            purchase_date, warranty, status, health});
        }
    }
    db.execute_many(
        "INSERT INTO devices (name, device_type, ip_address, location, serial_number, "
        "manufacturer, purchase_date, warranty_status, status, health_score) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);

    std::vector<std::int64_t> ids;
    // The ids are read back, not assumed to be 1 to 30: the column is AUTOINCREMENT, and SQLite
    // goes on counting after a DELETE, so a forced second run starts above the old ids.
    for (const Row& row : db.query("SELECT id FROM devices ORDER BY id")) {
        ids.push_back(row.get_int("id"));
    }
    if (!ids.empty()) {
        console::print("  ✅ 已生成 {} 台设备，设备ID: {}-{}", ids.size(), ids.front(),
                       ids.back());
    } else {
        console::print("  ✅ 已生成 {} 台设备，设备ID: -", 0);
    }
    return ids;
}

// Every device gets samples at the same 50 moments of the past week, so 30 devices make 1500 rows.
void generate_monitor_data(DatabaseManager& db, const std::vector<std::int64_t>& device_ids) {
    console::print("[演示数据] 正在生成 {} 台设备的历史监控数据...", device_ids.size());
    Generator rng(123);
    constexpr int kSamplesPerDevice = 50;
    // Seven days are 604800 seconds, and 604800 / 50 = 12096. As k runs from 0 to 49, the last
    // sample lies one step before now. Another sample count needs another step to span the week.
    constexpr auto kStep = std::chrono::seconds(12096);  // 3.36 hours
    const auto start = local_time::Clock::now() - std::chrono::days(7);

    std::vector<Params> rows;
    rows.reserve(device_ids.size() * kSamplesPerDevice);
    for (std::int64_t device_id : device_ids) {
        for (int k = 0; k < kSamplesPerDevice; ++k) {
            std::string timestamp = local_time::format(start + k * kStep);
            bool abnormal = random::chance(rng, 0.12);
            Params row{device_id};
            // An abnormal sample moves all seven metrics at once. Six of them have limits in
            // generate_alarm_rules, and the ranges lie on either side: cpu_temp is 76 to 95 here
            // and 20 to 72 in the other branch, around a maximum of 75. Moving a limit means
            // moving both ranges. Humidity has no rule.
            if (abnormal) {
                row.insert(row.end(), {uniform_real(rng, 76, 95), uniform_real(rng, 91, 99),
                                       uniform_real(rng, 86, 98), uniform_real(rng, 101, 500)});
                // Voltage has a limit on both sides, 200 and 240, so an even chance picks too low
                // or too high. It is pushed between the two inserts because power_voltage is the
                // fifth metric and values are bound by position.
                row.push_back(random::chance(rng, 0.5) ? uniform_real(rng, 180, 199)
                                                       : uniform_real(rng, 241, 270));
                row.insert(row.end(), {uniform_real(rng, 29, 38), uniform_real(rng, 71, 95)});
            } else {
                // Values in a braced list are evaluated from left to right, so the draws happen in
                // column order whatever the compiler.
                row.insert(row.end(), {uniform_real(rng, 20, 72), uniform_real(rng, 20, 88),
                                       uniform_real(rng, 20, 82), uniform_real(rng, 1, 95),
                                       uniform_real(rng, 205, 238), uniform_real(rng, 20, 27),
                                       uniform_real(rng, 35, 68)});
            }
            row.push_back(timestamp);
            rows.push_back(std::move(row));
        }
    }
    db.execute_many(
        "INSERT INTO monitor_data (device_id, cpu_temp, memory_usage, disk_usage, "
        "network_latency, power_voltage, room_temp, room_humidity, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
    console::print("  ✅ 已生成 {} 条监控数据（每台设备 {} 条）", rows.size(), kSamplesPerDevice);
}

void generate_fault_records(DatabaseManager& db, const std::vector<std::int64_t>& device_ids) {
    console::print_line("[演示数据] 正在生成 10 条故障记录...");
    require_devices(device_ids);
    Generator rng(234);
    static constexpr std::array<std::string_view, 6> kStatus{"已处理", "已处理", "已处理",
                                                             "未处理", "处理中", "已忽略"};
    std::vector<Params> rows;
    for (const FaultTemplate& t : FAULT_TEMPLATES) {
        std::int64_t device_id = choice(rng, device_ids);
        auto created = local_time::Clock::now() - std::chrono::hours(uniform_int(rng, 1, 72));
        std::string_view status = choice(rng, kStatus);
        // Keeps its default for 未处理 and 处理中; the two closed statuses get a time counted from the
        // record's own creation.
        Value resolved_at;
        if (status == "已处理" || status == "已忽略") {
            resolved_at =
                local_time::format(created + std::chrono::minutes(uniform_int(rng, 10, 240)));
        }
        rows.push_back({device_id, t.fault_type, t.fault_level, t.fault_desc,
                        t.diagnosis_result, t.repair_suggestion, status,
                        local_time::format(created), resolved_at});
    }
    db.execute_many(
        "INSERT INTO fault_records (device_id, fault_type, fault_level, fault_desc, "
        "diagnosis_result, repair_suggestion, status, created_at, resolved_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
    console::print("  ✅ 已生成 {} 条故障记录", rows.size());
}

void generate_heal_logs(DatabaseManager& db, const std::vector<std::int64_t>& device_ids) {
    console::print_line("[演示数据] 正在生成 5 条自愈操作日志...");
    require_devices(device_ids);
    // The fault records of this run are the newest ten; entry k refers to the k-th of them.
    std::vector<std::int64_t> fault_ids;
    for (const Row& row : db.query("SELECT id FROM fault_records ORDER BY id DESC LIMIT ?",
                                   {static_cast<int>(std::size(FAULT_TEMPLATES))})) {
        // The query delivers the newest first, and inserting at the front turns that round: ids 20
        // down to 11 become 11 to 20, and fault_ids[0] belongs to the first template.
        fault_ids.insert(fault_ids.begin(), row.get_int("id"));
    }

    Generator rng(345);
    std::vector<Params> rows;
    for (std::size_t k = 0; k < std::size(HEAL_TEMPLATES); ++k) {
        const HealTemplate& t = HEAL_TEMPLATES[k];
        // With fewer fault records than heal templates, the remaining logs get a default Value
        // instead of an index past the end.
        Value fault_id = k < fault_ids.size() ? Value(fault_ids[k]) : Value();
        std::int64_t device_id = choice(rng, device_ids);
        rows.push_back({device_id, fault_id, t.heal_action, t.heal_result, t.detail,
                        hours_ago(uniform_int(rng, 1, 48))});
    }
    db.execute_many(
        "INSERT INTO heal_logs (device_id, fault_id, heal_action, heal_result, detail, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        rows);
    console::print("  ✅ 已生成 {} 条自愈操作日志", rows.size());
}

// These are plain inserts into a table without a UNIQUE rule name, so a second call without
// clearing adds the six rules again.
void generate_alarm_rules(DatabaseManager& db) {
    console::print_line("[演示数据] 正在插入默认告警规则...");
    // The second value must be the name of a metric column of monitor_data; the next two are the
    // lower and upper limits.
    std::vector<Params> rows{
        {"CPU温度告警", "cpu_temp", 10, 75, "严重", 1},
        {"内存使用率告警", "memory_usage", 5, 90, "严重", 1},
        {"磁盘使用率告警", "disk_usage", 10, 85, "严重", 1},
        {"网络延迟告警", "network_latency", 0, 100, "一般", 1},
        {"电源电压告警", "power_voltage", 200, 240, "紧急", 1},
        {"机房温度告警", "room_temp", 18, 28, "严重", 1},
    };
    db.execute_many(
        "INSERT INTO alarm_rules (rule_name, metric_type, threshold_min, threshold_max, "
        "alarm_level, is_enabled) VALUES (?, ?, ?, ?, ?, ?)",
        rows);
    console::print("  ✅ 已插入 {} 条默认告警规则", rows.size());
}

void generate_system_config(DatabaseManager& db) {
    console::print_line("[演示数据] 正在插入系统默认配置...");
    std::vector<Params> rows{
        {"collect_interval", "5", "监控数据采集间隔（秒）"},
        {"data_retention", "30", "监控数据保留天数"},
        {"log_retention", "90", "日志保留天数"},
        {"app_version", "1.0.0", "软件版本号"},
        {"auto_heal_enabled", "1", "是否启用自动自愈功能 1启用/0禁用"},
    };
    // config_key is UNIQUE, so OR IGNORE skips a key that is already stored and leaves its value
    // as it was.
    db.execute_many(
        "INSERT OR IGNORE INTO system_config (config_key, config_value, description) "
        "VALUES (?, ?, ?)",
        rows);
    console::print("  ✅ 已插入 {} 条系统配置", rows.size());
}

void generate_operation_logs(DatabaseManager& db, const std::vector<std::int64_t>& device_ids) {
    console::print_line("[演示数据] 正在生成示例操作日志...");
    require_devices(device_ids);
    Generator rng(456);
    // Both ids are drawn before the entries because the texts contain them. They appear in the
    // text alone, as operation_logs has no device column.
    std::int64_t diagnosed = choice(rng, device_ids);
    std::int64_t healed = choice(rng, device_ids);

    // Owns its strings: two of the texts come from fmt::format, and a view of such a temporary
    // would dangle.
    struct Entry {
        std::string operation_type, operation_content, operator_name;
    };
    const Entry entries[] = {
        {"登录", "用户登录系统", "Torvane"},
        {"登录", "用户登录系统", "Lisendra"},
        {"新增", "新增设备 服务器-戴尔-01", "系统"},
        {"修改", "修改设备 交换机-华为-01 的状态为告警", "系统"},
        {"删除", "删除了 1 条过期监控数据", "系统"},
        {"诊断", fmt::format("对设备 ID={} 执行 AI 诊断", diagnosed), "系统"},
        {"自愈", fmt::format("对设备 ID={} 执行自愈操作：清理日志文件", healed), "系统"},
        {"导出", "导出故障记录为 Excel 文件", "系统"},
        {"配置", "修改告警阈值：CPU温度上限从 75℃ 调整为 78℃", "系统"},
        {"备份", "执行数据库备份，文件保存至 backup/datacenter_20260905.db", "系统"},
    };
    std::vector<Params> rows;
    for (const Entry& e : entries) {
        // Each entry draws its own time within the last 168 hours (seven days), so the order of
        // the ids is not the order of the times.
        rows.push_back({e.operation_type, e.operation_content, e.operator_name,
                        hours_ago(uniform_int(rng, 1, 168))});
    }
    db.execute_many(
        "INSERT INTO operation_logs (operation_type, operation_content, operator, created_at) "
        "VALUES (?, ?, ?, ?)",
        rows);
    console::print("  ✅ 已生成 {} 条操作日志", rows.size());
}

bool init_demo_data(bool force) {
    console::print_line("");
    print_rule();
    console::print_line("开始生成演示数据...");
    print_rule();

    DatabaseManager& db = get_db();
    // A count that fails (a damaged file) must not read as "no devices": demonstration data
    // would then be written into whatever is left.
    auto counted = db.try_query("SELECT COUNT(*) AS cnt FROM devices");
    if (!counted || counted->empty()) {
        console::print_line("⚠️  无法读取设备数量，跳过演示数据生成。");
        return false;
    }
    std::int64_t existing_count = counted->front().get_int("cnt");
    // Only the number of devices decides whether the database counts as filled; rows in other
    // tables are not looked at.
    if (existing_count > 0 && !force) {
        console::print_line("");
        console::print("⚠️  检测到数据库中已有 {} 台设备数据，跳过演示数据生成。", existing_count);
        console::print_line("   如需重新生成，请使用强制模式（force=True）。");
        console::print_line("");
        return true;
    }

    try {
        // Clearing depends on devices being present: with none, a forced run goes straight to the
        // generators.
        if (existing_count > 0) {
            console::print_line("");
            console::print_line("[警告] 强制模式：清空所有现有数据...");
            // SQL cannot bind a table name as a parameter, so the names are formatted into the
            // statement and come from this fixed list.
            for (std::string_view table : {"heal_logs", "fault_records", "monitor_data",
                                           "operation_logs", "devices", "alarm_rules",
                                           "system_config"}) {
                db.execute(fmt::format("DELETE FROM {}", table));
            }
            // The roll-ups of the samples just deleted; the new samples get theirs at the next
            // start (their ids lie above every id the roll-ups account for).
            for (std::string_view table : {"rollup_minute", "rollup_hour", "rollup_pending"}) {
                // init_db.hpp has no CREATE text for these tables, hence the check; a DELETE on a
                // missing table would be an SQL error.
                if (db.check_table_exists(table)) db.execute(fmt::format("DELETE FROM {}", table));
            }
            console::print_line("  ✅ 已清空所有表");
        }

        // The ids must exist before the samples, faults and logs that use them. The rules and the
        // settings depend on no other generator.
        std::vector<std::int64_t> device_ids = generate_devices(db);
        generate_monitor_data(db, device_ids);
        generate_fault_records(db, device_ids);
        generate_heal_logs(db, device_ids);
        generate_alarm_rules(db);
        generate_system_config(db);
        generate_operation_logs(db, device_ids);

        console::print_line("");
        print_rule();
        console::print_line("✅ 演示数据生成完成！");
        print_rule();
        console::print_line("");
        console::print_line("📊 数据统计：");
        // The totals are counted in the tables, not taken from the generated rows, so a setting
        // that was already stored is included.
        console::print("   - 设备数量:        {} 台", db.get_table_count("devices"));
        console::print("   - 监控数据记录:    {} 条", db.get_table_count("monitor_data"));
        console::print("   - 故障记录:        {} 条", db.get_table_count("fault_records"));
        console::print("   - 自愈日志:        {} 条", db.get_table_count("heal_logs"));
        console::print("   - 告警规则:        {} 条", db.get_table_count("alarm_rules"));
        console::print("   - 系统配置项:      {} 项", db.get_table_count("system_config"));
        console::print("   - 操作日志:        {} 条", db.get_table_count("operation_logs"));
        console::print_line("");
        return true;
    } catch (const std::exception& e) {
        // An exception from the clearing or from a generator ends the run here, and the generators
        // after it do not run.
        console::print_line("");
        console::print("[ERROR] 演示数据生成失败: {}", e.what());
        return false;
    }
}

}  // namespace nimbrel
