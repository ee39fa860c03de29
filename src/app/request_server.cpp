/*
 * Answers the requests that windows leave in the database, on two workers that poll it separately
 * and split the pending requests by kind: one drives the engine, the other runs tests and
 * discoveries. Both write their answer back under the request's id. The paused flag links the
 * control requests to the heartbeat: a stop sets it, a start clears it, and while it is set the
 * control loop beats in place of the engine's cycles.
 */
#include "app/request_server.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "core/collection/heartbeat.hpp"
#include "core/collection/requests.hpp"
#include "core/collection/source_requests.hpp"
#include "core/monitor_engine.hpp"
#include "core/secrets/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "database/change_watch.hpp"
#include "database/db_manager.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::app {
namespace {

using collection::RequestKind;
using collection::RequestState;

std::string kind_text(RequestKind kind) {
    switch (kind) {
        case RequestKind::collect_now: return "立即采集";
        case RequestKind::start: return "启动采集";
        case RequestKind::stop: return "停止采集";
        case RequestKind::test: return "测试连接";
        case RequestKind::discover: return "网络发现";
    }
    return "";
}

// Decides which thread owns a request: _answer_pending drops the kinds accepted here and
// _answer_sources skips the others, so no request is run by both. A new kind that waits for the
// network belongs here, or it holds up the control requests.
bool for_sources(RequestKind kind) {
    return kind == RequestKind::test || kind == RequestKind::discover;
}

}  // namespace

RequestServer::RequestServer(MonitorEngine& engine, bool paused, Options options)
    : engine_(engine), options_(std::move(options)), paused_(paused) {}

RequestServer::~RequestServer() {
    // Both threads use this object's members, so they are joined before any member is destroyed.
    stop();
}

void RequestServer::start() {
    // Read before the threads exist, so the worker needs no lock for it. An interval stored after
    // this read differs from it and is taken up by the worker's first pass.
    stored_interval_ = settings::read_real(settings::COLLECT_INTERVAL);
    worker_.start([this](const Worker::Stop& stop) { _serve(stop); });
    sources_worker_.start([this](const Worker::Stop& stop) { _serve_sources(stop); });
}

void RequestServer::stop() {
    // Both asked first: a test or a discovery under way ends at its next check meanwhile.
    sources_worker_.request_stop();
    worker_.stop_and_join();
    sources_worker_.stop_and_join();
}

void RequestServer::_serve(const Worker::Stop& stop) {
    try {
        ChangeWatch watch(get_db().db_path());
        // What was asked while no collector ran is answered now.
        bool changed = true;
        do {
            if (changed) {
                _answer_pending();
                _follow_interval();
            }
            // Looked at on every poll, changed or not, because a paused collector must go on
            // beating while the database is quiet. With a poll of 250 ms and an interval of 60 s,
            // about one call in 240 writes a beat.
            if (paused_.load()) _beat_paused(false);
            if (!stop.wait_for(options_.poll)) break;
            changed = watch.changed();
        } while (!stop.requested());
    } catch (const std::exception& e) {
        console::print("[采集服务] 处理窗口请求失败: {}", e.what());
    }
}

void RequestServer::_serve_sources(const Worker::Stop& stop) {
    try {
        ChangeWatch watch(get_db().db_path());
        // True at first, as in _serve, so that a test left pending by an earlier run does not wait
        // for another change.
        bool changed = true;
        do {
            if (changed) _answer_sources(stop);
            if (!stop.wait_for(options_.poll)) break;
            changed = watch.changed();
        } while (!stop.requested());
    } catch (const std::exception& e) {
        console::print("[采集服务] 处理窗口请求失败: {}", e.what());
    }
}

void RequestServer::_answer_sources(const Worker::Stop& stop) {
    DatabaseManager& db = get_db();
    for (const collection::Request& request : collection::pending_requests(db)) {
        if (!for_sources(request.kind)) continue;
        if (stop.requested()) return;
        // With this service's own store, read now: the window cannot read it.
        secrets::CredentialStore store(secrets::default_credentials_file());
        auto cancelled = [&stop] { return stop.requested(); };
        collection::SourceAnswer ran =
            request.kind == RequestKind::test
                ? collection::run_test_request(db, request, store, cancelled)
                : collection::run_discover_request(db, request, store, cancelled);
        // Stopped in the middle: left pending, the next start answers it in full.
        if (stop.requested()) return;
        console::print("[采集服务] 窗口请求{}（{}）: {}", kind_text(request.kind),
                       request.requested_by, ran.answer);
        // Not pending any more when the window gave up meanwhile: then nobody waits for it.
        collection::answer_request(db, request.id, ran.state, collection::epoch_now(), ran.answer,
                                   ran.result);
    }
}

void RequestServer::_answer_pending() {
    DatabaseManager& db = get_db();
    std::vector<collection::Request> pending = collection::pending_requests(db);
    // Dropped before the loop, so that the pruning at the end runs only when this thread had a
    // request of its own.
    std::erase_if(pending, [](const collection::Request& r) { return for_sources(r.kind); });
    for (const collection::Request& request : pending) {
        // Taken anew for each request: a collection run for an earlier one may have lasted a
        // while, and that wait counts towards the age checked below.
        const std::int64_t now = collection::epoch_now();
        RequestState state = RequestState::done;
        std::string answer;
        switch (request.kind) {
            case RequestKind::collect_now:
                // Only this kind expires, and only past the limit, not at it. A stop or a start
                // that waited while no collector ran still takes effect.
                if (now - request.requested_at > collection::COLLECT_NOW_EXPIRES_SECONDS) {
                    state = RequestState::refused;
                    answer = "请求已过期";
                } else {
                    // Beside the loop, as the window's own "立即采集" runs beside its engine's.
                    answer = fmt::format("已采集 {} 台设备", engine_._do_collect());
                }
                break;
            case RequestKind::stop:
                if (paused_.load()) {
                    answer = "采集已处于停止状态";
                } else {
                    // The engine stops before the paused beat is written; the other way round, a
                    // cycle still finishing could write its own beat over it. The beat is forced
                    // because an earlier pause may have left a recent one: paused at 0 s, started
                    // at 10 s and stopped again at 20 s, an interval of 60 s would hold it back
                    // until 60 s.
                    engine_.stop();
                    paused_.store(true);
                    _beat_paused(true);
                    answer = "采集已停止";
                }
                break;
            case RequestKind::start:
                if (!paused_.load()) {
                    answer = "采集已在运行";
                } else {
                    // Before the start: the first cycle's beat then says running.
                    collection::write_heartbeat_paused(db, now, engine_.get_interval(), false);
                    paused_.store(false);
                    engine_.start();
                    answer = "采集已启动";
                }
                break;
            case RequestKind::test:
            case RequestKind::discover:
                break;  // the other thread's (_answer_sources)
        }
        console::print("[采集服务] 窗口请求{}（{}）: {}", kind_text(request.kind),
                       request.requested_by, answer);
        // Written after the action, so a window that reads "done" knows the engine's call has
        // returned. When the action throws, this is not reached and the request stays unanswered.
        collection::answer_request(db, request.id, state, collection::epoch_now(), answer);
    }
    if (!pending.empty()) collection::prune_requests(db, collection::epoch_now());
}

void RequestServer::_follow_interval() {
    const double stored = settings::read_real(settings::COLLECT_INTERVAL);
    // Other writes to the database lead here too, and setting an unchanged interval would restart
    // the engine's wait each time. Comparing the doubles exactly is enough, as both come from the
    // same setting without arithmetic.
    if (stored == stored_interval_) return;
    stored_interval_ = stored;
    engine_.set_interval(stored);
}

void RequestServer::_beat_paused(bool now_due) {
    // The steady clock measures the gap, so a change of the system time neither delays nor repeats
    // a beat; the row itself carries epoch time.
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(engine_.get_interval()));
    // A default time point means no beat yet, so the first call goes through. After that a beat is
    // due once its age reaches the interval: at 60 s, one 59 s old still holds the next back.
    if (!now_due && last_beat_ != std::chrono::steady_clock::time_point{} &&
        now - last_beat_ < interval) {
        return;
    }
    last_beat_ = now;
    collection::write_heartbeat_paused(get_db(), collection::epoch_now(), engine_.get_interval(),
                                       true);
    if (options_.alive) options_.alive();
}

}  // namespace nimbrel::app
