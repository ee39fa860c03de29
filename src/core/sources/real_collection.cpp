/*
 * Runs one cycle over the real devices and keeps their online state in step with the answers.
 * collect sorts the devices by method, hands each group to its source, and gathers the outcomes by
 * device id, adding failures of its own for SNMP devices that cannot be asked. It then walks the
 * devices in the caller's order and passes each outcome through _follow_status, which counts
 * streaks across cycles and changes the stored status when one is long enough. The sources and
 * streaks live as long as this object, so identifications and counts carry over between cycles.
 */
#include "core/sources/real_collection.hpp"

#include "core/logger.hpp"
#include "core/model/device_status.hpp"
#include "core/secrets/credential_store.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"

namespace nimbrel::sources {

RealCollection::RealCollection(DatabaseManager& db, std::string credentials_file)
    : db_(db), credentials_file_(std::move(credentials_file)), profiles_(load_profiles(db)) {}

RealCollection::~RealCollection() = default;

std::vector<DeviceOutcome> RealCollection::collect(const std::vector<CollectedDevice>& devices,
                                                   Clock::time_point deadline) {
    std::vector<const CollectedDevice*> snmp_devices, host_devices;
    for (const CollectedDevice& device : devices) {
        // A device in maintenance gets no outcome, so its streak stands still until it is
        // collected again.
        if (device.status == device_status::MAINTENANCE) continue;
        if (device.source.method == Method::snmp) snmp_devices.push_back(&device);
        if (device.source.method == Method::host) host_devices.push_back(&device);
    }
    std::map<std::int64_t, DeviceOutcome> outcomes;

    if (!host_devices.empty()) {
        // Made at the first cycle that needs it and kept; the SNMP source below is too, because it
        // holds the identifications.
        if (!host_) host_ = std::make_unique<HostMetricSource>();
        std::vector<SourceDevice> asked;
        for (const CollectedDevice* device : host_devices) {
            asked.push_back({device->id, device->ip_address, {}, "自动"});
        }
        for (DeviceOutcome& outcome : host_->collect(asked, deadline)) {
            outcomes[outcome.device_id] = std::move(outcome);
        }
    }
    if (!snmp_devices.empty()) {
        if (!snmp_) snmp_ = std::make_unique<SnmpMetricSource>(profiles_);
        // Opened anew in each cycle, so that an edited credential reaches the target. A changed
        // target then makes the SNMP source identify the device again.
        secrets::CredentialStore credentials(credentials_file_);
        secrets::report_file_condition(credentials);
        std::vector<SourceDevice> asked;
        for (const CollectedDevice* device : snmp_devices) {
            if (!credentials.ok()) {
                // An empty store is no proof that the credentials are gone.
                DeviceOutcome failed{device->id, false, {}, {}};
                failed.reason = CREDENTIALS_UNREADABLE;
                outcomes[device->id] = std::move(failed);
                continue;
            }
            const DeviceSource& source = device->source;
            std::optional<snmp::Credential> credential = credentials.find(source.credential_name);
            if (device->ip_address.empty() || !credential) {
                // Never a crash, never a guess: the device fails with the reason.
                DeviceOutcome failed{device->id, false, {}, {}};
                failed.reason = device->ip_address.empty()
                                    ? "未设置IP地址"
                                    : "凭据不存在: " + source.credential_name;
                outcomes[device->id] = std::move(failed);
                continue;
            }
            // The credential is copied into the target, so the request does not depend on the
            // store, which ends with this block.
            SourceDevice wanted{device->id, device->ip_address, {}, source.profile};
            wanted.target = {device->ip_address, static_cast<std::uint16_t>(source.port),
                             source.timeout_ms, source.retries, *credential};
            asked.push_back(std::move(wanted));
        }
        for (DeviceOutcome& outcome : snmp_->collect(asked, deadline)) {
            outcomes[outcome.device_id] = std::move(outcome);
        }
    }

    // The map is ordered by id; this restores the caller's order and leaves out devices that no
    // source was asked about.
    std::vector<DeviceOutcome> ordered;
    for (const CollectedDevice& device : devices) {
        auto found = outcomes.find(device.id);
        if (found == outcomes.end()) continue;
        // Must come before the move below, which takes the reason that the log entry quotes.
        _follow_status(device, found->second);
        ordered.push_back(std::move(found->second));
    }
    return ordered;
}

// With OFFLINE_AFTER at 3, misses 1 and 2 only count and miss 3 marks the device offline. Miss 4
// writes nothing, as the caller then passes the offline status. Two answers in a row bring it
// back; a miss between them resets the count to 0.
void RealCollection::_follow_status(const CollectedDevice& device, const DeviceOutcome& outcome) {
    // An identification under way is no answer yet, and no silence either; nor is a cycle
    // that could not read the credentials.
    if (outcome.reason == "正在识别设备" || outcome.reason == CREDENTIALS_UNREADABLE) return;
    // A device seen for the first time starts with both counts at 0.
    Streak& streak = streaks_[device.id];
    if (outcome.answered) {
        streak.missed = 0;
        ++streak.answered;
    } else {
        streak.answered = 0;
        ++streak.missed;
    }
    // At or beyond the count: the operator may have set the status by hand meanwhile, and the
    // streak goes on.
    if (!outcome.answered && streak.missed >= OFFLINE_AFTER &&
        device.status != device_status::OFFLINE) {
        mark_device_status(db_, device.id, device_status::OFFLINE);
        get_logger().log_operation(
            "修改",
            fmt::format("设备 {} 连续 {} 个采集周期无应答（{}），状态改为离线", device.name,
                        streak.missed, outcome.reason),
            "系统");
        console::print("[监控引擎] 设备 {} 连续 {} 个周期无应答，已标记为离线: {}", device.name,
                       streak.missed, outcome.reason);
    }
    // Only an offline device is brought back here; other statuses are left as they are, however
    // long it answers.
    if (outcome.answered && streak.answered >= ONLINE_AFTER &&
        device.status == device_status::OFFLINE) {
        mark_device_status(db_, device.id, device_status::ONLINE);
        get_logger().log_operation("修改", fmt::format("设备 {} 恢复应答，状态改为在线", device.name),
                                   "系统");
        console::print("[监控引擎] 设备 {} 恢复应答，已标记为在线", device.name);
    }
}

}  // namespace nimbrel::sources
