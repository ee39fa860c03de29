// The status bar's bell: "🔔 {n} 条新告警", the faults the patrol raised since the operator last
// opened the alarm page. Hidden at 0; a click opens the alarm page, which clears it.
//
// The patrol reports on the collection thread: relay() gives it a function that only counts and
// posts, and that finds nothing to do once the bell is gone. Everything else is Tk thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/alerting/patrol.hpp"
#include "tk/widgets.hpp"

namespace nimbrel::ui {

class AlarmBell {
  public:
    // A label on `bar`, packed at the right just left of `neighbour` while there is something
    // to show; a click calls `open`.
    AlarmBell(const tk::Frame& bar, const tk::Widget& neighbour, std::function<void()> open);
    AlarmBell(const AlarmBell&) = delete;
    AlarmBell& operator=(const AlarmBell&) = delete;

    // For the patrol's listener: adds the raises among a cycle's events. Any thread.
    std::function<void(const std::vector<PatrolEvent>&)> relay() const;

    // Tk thread.
    void add(int raised);
    void clear();
    int count() const { return count_; }
    const tk::Label& label() const { return label_; }

  private:
    void _show();

    tk::Label label_;
    tk::Widget neighbour_;
    int count_ = 0;
    // Expires with the bell; counts posted before that find it gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace nimbrel::ui
