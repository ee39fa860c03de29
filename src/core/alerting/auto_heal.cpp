#include "core/alerting/auto_heal.hpp"

#include <exception>

#include "core/heal_engine.hpp"
#include "utils/console.hpp"

namespace nimbrel {

AutoHealer::~AutoHealer() {
    stop();
}

void AutoHealer::heal(const std::vector<PatrolEvent>& events) {
    std::lock_guard lock(mutex_);
    bool queued = false;
    for (const PatrolEvent& event : events) {
        if (event.kind != PatrolEvent::Kind::raised || !event.fault_id) continue;
        if (!taken_.insert(*event.fault_id).second) continue;
        queue_.push_back(*event.fault_id);
        queued = true;
    }
    if (!queued) return;
    if (!thread_.joinable()) {
        stopping_ = false;
        thread_ = std::thread([this] { _run(); });
    }
    changed_.notify_all();
}

void AutoHealer::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
}

void AutoHealer::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void AutoHealer::_run() {
    HealEngine engine;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        std::int64_t fault_id = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            HealResult result = engine.heal_fault(fault_id);
            console::print("[自动自愈] 故障 {}: {}", fault_id, result.message);
        } catch (const std::exception& e) {
            console::print("[自动自愈] 故障 {} 自愈异常: {}", fault_id, e.what());
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

}  // namespace nimbrel
