// What is told about each finished collection cycle: the patrol (core/alerting/
// patrol_observer.hpp), and whatever follows a cycle next. An observer guards its own state;
// the engine holds no lock of its own while it calls one.
#pragma once

namespace nimbrel::collection {

struct CycleResult;

class CycleObserver {
  public:
    virtual ~CycleObserver() = default;

    // After the cycle's samples are stored, on the thread that collected (the loop, or a
    // "立即采集" worker beside it). Keep it short: hand long work to a thread of its own.
    virtual void cycle_finished(const CycleResult& cycle) = 0;

    // The engine has stopped: work the observer runs by itself ends now, before the database
    // closes or is replaced. A later cycle may start it again.
    virtual void engine_stopped() {}
};

}  // namespace nimbrel::collection
