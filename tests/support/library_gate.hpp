// Holds the SNMP library's lock (snmp::detail::library_mutex) on a thread of its own until
// opened, or a deadline: a request waiting for its agent, or a probe, cannot end meanwhile.
// Lets a test show that a window went without waiting for its worker: the worker is provably
// still inside the library when the window is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/snmp/snmp_session.hpp"

namespace nimbrel::testing {

class LibraryGate {
  public:
    LibraryGate()
        : thread_([this] {
              std::unique_lock library(snmp::detail::library_mutex());
              std::unique_lock lock(mutex_);
              held_ = true;
              changed_.notify_all();
              timed_out_ =
                  !changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~LibraryGate() { open(); }
    LibraryGate(const LibraryGate&) = delete;
    LibraryGate& operator=(const LibraryGate&) = delete;

    // True once the gate let go by its deadline, not by open().
    bool timed_out() {
        std::lock_guard lock(mutex_);
        return timed_out_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;       // guarded by mutex_
    bool open_ = false;       // guarded by mutex_
    bool timed_out_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace nimbrel::testing
