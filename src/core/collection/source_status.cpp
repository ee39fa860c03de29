#include "core/collection/source_status.hpp"

#include "core/sources/metric_source.hpp"
#include "core/sources/real_collection.hpp"

namespace nimbrel::collection {

void SourceStatus::note(const std::vector<sources::DeviceOutcome>& outcomes,
                        const std::string& timestamp) {
    std::lock_guard lock(mutex_);
    unanswered_ = 0;
    credentials_unreadable_ = false;
    for (const sources::DeviceOutcome& outcome : outcomes) {
        SourceState& state = states_[outcome.device_id];
        if (outcome.reason == sources::CREDENTIALS_UNREADABLE) {
            // Not the device's silence: said once for all of them, beside the state it had.
            credentials_unreadable_ = true;
            state.last_error = outcome.reason;
            continue;
        }
        if (outcome.reason == "正在识别设备") {
            // No answer yet, and no silence either: what the cycle before found stands (a dead
            // agent's identification is tried again every other cycle).
            if (!state.answered_last && !state.last_error.empty()) ++unanswered_;
            continue;
        }
        state.answered_last = outcome.answered;
        if (outcome.answered) {
            state.last_answer = timestamp;
            state.last_error = outcome.reason;  // values it sent that cannot be, if any
            continue;
        }
        state.last_error = outcome.reason;
        ++unanswered_;
    }
}

std::map<std::int64_t, SourceState> SourceStatus::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

int SourceStatus::unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
}

bool SourceStatus::credentials_unreadable() const {
    std::lock_guard lock(mutex_);
    return credentials_unreadable_;
}

}  // namespace nimbrel::collection
