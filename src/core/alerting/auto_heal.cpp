/*
 * Works off the heals queued in patrol_state on a background thread. A wake starts the thread if
 * needed and sets a flag; the thread then takes rows one at a time until none waits, runs the heal
 * engine outside the mutex and the transaction, and writes the outcome back together with the
 * message for a failure. The mutex covers only the flags and the thread handle: the queue lives in
 * the database, so several wakes may merge into one pass.
 */
#include "core/alerting/auto_heal.hpp"

#include <chrono>
#include <exception>

#include "core/alerting/outbox.hpp"
#include "core/heal_engine.hpp"
#include "core/model/device_status.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/local_time.hpp"

namespace nimbrel {
namespace {

const std::string kDiagnosisKey = "诊断:";

std::int64_t epoch_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AutoHealer::AutoHealer(DatabaseManager& db, Tell tell, std::optional<std::uint32_t> seed)
    : db_(db), tell_(std::move(tell)), seed_(seed) {}

AutoHealer::~AutoHealer() {
    stop();
}

void AutoHealer::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // Not joinable means never started or taken away by stop, so stopping_ must be reset here or
    // the new thread would leave at its first wait.
    if (!thread_.joinable()) {
        stopping_ = false;
        thread_ = std::thread([this] { _run(); });
    }
    changed_.notify_all();
}

void AutoHealer::stop() {
    // Moved out under the lock but joined without it: _run needs mutex_ to see stopping_ and
    // finish, so joining while holding it would deadlock.
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    woken_ = false;  // what waits stays in the table for the next wake
    changed_.notify_all();
}

void AutoHealer::wait_idle() {
    std::unique_lock lock(mutex_);
    // A pending wake counts only while there is a thread to serve it; otherwise this wait would
    // have nothing to end it.
    changed_.wait(lock, [this] { return (!woken_ || !thread_.joinable()) && !busy_; });
}

void AutoHealer::_run() {
    std::optional<HealEngine> engine;
    if (seed_) {
        engine.emplace(*seed_);
    } else {
        engine.emplace();
    }
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || woken_; });
        if (stopping_) break;
        // Cleared before the queue is read, so a wake that arrives during the pass leads to
        // another pass instead of being lost.
        woken_ = false;
        busy_ = true;
        bool more = true;
        while (more && !stopping_) {
            // Released for the heal, so that wake and stop can take the mutex meanwhile; stopping_
            // is looked at again between two heals.
            lock.unlock();
            try {
                more = _heal_next(*engine);
            } catch (const std::exception& e) {
                console::print("[自动自愈] 自愈异常: {}", e.what());
                more = false;
            }
            lock.lock();
        }
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

bool AutoHealer::_heal_next(HealEngine& engine) {
    std::optional<Row> next = db_.query_one(
        "SELECT s.device_id, s.fault_key, s.fault_id, f.status FROM patrol_state s "
        "LEFT JOIN fault_records f ON f.id = s.fault_id "
        "WHERE s.heal_pending = 1 ORDER BY s.raised_at, s.device_id, s.fault_key LIMIT 1");
    if (!next) return false;
    const std::int64_t device = next->get_int("device_id");
    const std::string key = next->get_text("fault_key");
    const Params where{device, key};
    // Only a record still open is healed: one handled meanwhile, or healed just before the
    // program stopped, is not healed a second time.
    if ((*next)["fault_id"].is_null() || (*next)["status"].opt_text() != fault_status::OPEN) {
        db_.execute("UPDATE patrol_state SET heal_pending = 0 WHERE device_id = ? AND fault_key = ?",
                    where);
        // True although nothing was healed: the caller goes on to the next row.
        return true;
    }
    const std::int64_t fault_id = next->get_int("fault_id");
    // Declared outside the try, so that a heal that throws still reaches the update that clears
    // heal_pending.
    HealResult result;
    try {
        result = engine.heal_fault(fault_id);
        console::print("[自动自愈] 故障 {}: {}", fault_id, result.message);
    } catch (const std::exception& e) {
        console::print("[自动自愈] 故障 {} 自愈异常: {}", fault_id, e.what());
    }
    // Only a stated result other than "成功" is told as a failure; a heal without a result is not.
    const bool failed = result.result && *result.result != "成功";
    std::optional<PatrolEvent> told;
    db_.transaction([&](Transaction& tx) {
        // The fault may have cleared meanwhile (its row is gone): the heal is logged all the same.
        std::optional<Row> row = tx.query_one(
            "SELECT level, metric, bound, raised_at, last_value FROM patrol_state "
            "WHERE device_id = ? AND fault_key = ? AND fault_id = ?",
            {device, key, fault_id});
        // The query matches fault_id too, which keeps this outcome off a row that now stands for
        // another record.
        if (!row) return;
        // A failure is told now: the next reminder counts from here.
        tx.execute(
            "UPDATE patrol_state SET heal_pending = 0, heal_action = ?, heal_result = ?, "
            "reminded_at = CASE WHEN ? THEN ? ELSE reminded_at END "
            "WHERE device_id = ? AND fault_key = ?",
            {result.action, result.result, failed ? 1 : 0, epoch_now(), device, key});
        if (!failed) return;
        PatrolEvent event;
        event.kind = PatrolEvent::Kind::heal_failed;
        event.device_id = device;
        // Cuts the prefix by bytes, 7 in UTF-8, so "诊断:X" gives "X"; the queued keys have to begin
        // with it.
        event.fault_type = key.substr(kDiagnosisKey.size());
        event.level = row->get_text("level");
        event.metric = row->get_text("metric");
        event.value = (*row)["last_value"].opt_real();
        event.bound = row->get_text("bound");
        event.fault_id = fault_id;
        event.raised_at = std::chrono::sys_seconds(std::chrono::seconds(row->get_int("raised_at")));
        event.heal_action = result.action.value_or("");
        event.heal_result = *result.result;
        event.heal_detail = result.detail.value_or("");
        // Its message is queued with the outcome it tells, or neither is.
        alerting::outbox::enqueue(tx, {event}, local_time::now_text());
        told = std::move(event);
    });
    if (told && tell_) tell_({*told});
    return true;
}

}  // namespace nimbrel
