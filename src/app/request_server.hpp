// The collector's side of the window's requests (core/collection/requests.hpp), and its eye on
// what windows write. A thread of its own asks PRAGMA data_version every few hundred
// milliseconds (database/change_watch.hpp); when the file changed it answers the pending
// requests in their order and takes up a collection interval a window stored (the wait under
// way restarts with it). Devices, rules and the patrol's settings need nothing here: every
// cycle reads them.
//
// A connection test or a discovery run waits for agents (a discovery of a silent block for
// many timeouts): a second thread answers those, so that "停止采集" or a paused beat never
// waits behind one.
//
// While the collection is stopped on a request no cycle beats: this thread refreshes the
// heartbeat (paused) and tells the watchdog every interval instead.
//
// Threads: start and stop for the owner's thread; the engine's start and stop are called only
// from this server's thread once it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "app/worker.hpp"

namespace nimbrel {
class MonitorEngine;
}

namespace nimbrel::app {

class RequestServer {
  public:
    struct Options {
        std::chrono::milliseconds poll{250};
        // Called while paused, every interval: the watchdog's ping.
        std::function<void()> alive;
    };

    // `paused`: the collection was left stopped at start (the standing order).
    RequestServer(MonitorEngine& engine, bool paused, Options options);
    // stop().
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    void start();
    // Ends the thread after the request under way. Safe twice.
    void stop();

    // True while the collection is stopped on a request. Any thread.
    bool paused() const { return paused_.load(); }

  private:
    void _serve(const Worker::Stop& stop);
    void _answer_pending();
    // The second thread: tests and discoveries.
    void _serve_sources(const Worker::Stop& stop);
    void _answer_sources(const Worker::Stop& stop);
    void _follow_interval();
    // The paused beat, when an interval has passed since the last one (or `now_due`).
    void _beat_paused(bool now_due);

    MonitorEngine& engine_;
    const Options options_;
    std::atomic<bool> paused_;
    // The server's thread only.
    double stored_interval_ = 0;
    std::chrono::steady_clock::time_point last_beat_{};
    Worker sources_worker_;
    Worker worker_;
};

}  // namespace nimbrel::app
