// What the collection last heard from each device collected for real (SNMP, 本机), kept in
// memory for the windows. Told by every cycle; read by any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

namespace sources {
struct DeviceOutcome;
}

// When a real device last answered, and why its last cycle brought nothing.
struct SourceState {
    std::optional<std::string> last_answer;  // local time "YYYY-MM-DD HH:MM:SS"
    // Why the last cycle brought nothing, or what it brought that cannot be (stored as NULL);
    // empty otherwise.
    std::string last_error;
    bool answered_last = false;
};

namespace collection {

class SourceStatus {
  public:
    // One cycle's outcomes of the real devices (none: the cycle had none), stamped `timestamp`.
    // An identification under way ("正在识别设备") leaves what the cycle before found; a cycle
    // that could not read the credentials file (sources::CREDENTIALS_UNREADABLE) says so once
    // for all its devices, which keep their state and do not count as unanswered.
    void note(const std::vector<sources::DeviceOutcome>& outcomes, const std::string& timestamp);

    // By device id.
    std::map<std::int64_t, SourceState> states() const;
    // How many real devices did not answer the last cycle.
    int unanswered() const;
    // True when the last cycle with SNMP devices could not read the credentials file.
    bool credentials_unreadable() const;

  private:
    // Held only for a moment: the windows read it while a cycle waits on its agents.
    mutable std::mutex mutex_;
    std::map<std::int64_t, SourceState> states_;  // guarded by mutex_
    int unanswered_ = 0;                          // guarded by mutex_
    bool credentials_unreadable_ = false;         // guarded by mutex_
};

}  // namespace collection
}  // namespace nimbrel
