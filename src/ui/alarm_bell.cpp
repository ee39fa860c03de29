/*
 * Turns batches of patrol events into a number on a status bar label. The function from relay()
 * counts a batch on the thread that calls it and posts the number; add() and clear() then change
 * count_ and redraw through _show(), which packs or unpacks the label.
 */
#include "ui/alarm_bell.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config.hpp"
#include "tk/interp.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {

AlarmBell::AlarmBell(const tk::Frame& bar, const tk::Widget& neighbour, std::function<void()> open)
    : label_(bar, {{"-text", ""},
                   {"-font", font(9, true)},
                   {"-foreground", THEME.fg_yellow},
                   {"-background", THEME.sidebar_bg},
                   {"-cursor", "hand2"}}),
      neighbour_(neighbour) {
    label_.bind("<Button-1>", std::move(open));
}

std::function<void(const std::vector<PatrolEvent>&)> AlarmBell::relay() const {
    // A weak copy, because a strong one would keep the token alive and the check in the posted job
    // would pass after the bell is gone.
    std::weak_ptr<int> alive = alive_;
    AlarmBell* bell = const_cast<AlarmBell*>(this);
    return [bell, alive](const std::vector<PatrolEvent>& events) {
        auto raised = std::count_if(events.begin(), events.end(), [](const PatrolEvent& event) {
            return event.kind == PatrolEvent::Kind::raised && !event.held;
        });
        if (raised == 0) return;
        // The token is looked at on the Tk thread, where the bell is destroyed.
        tk::post([bell, alive, raised] {
            if (alive.lock()) bell->add(static_cast<int>(raised));
        });
    };
}

void AlarmBell::add(int raised) {
    count_ += raised;
    _show();
}

void AlarmBell::clear() {
    count_ = 0;
    _show();
}

void AlarmBell::_show() {
    if (count_ <= 0) {
        label_.set_text("");
        label_.pack_forget();
        return;
    }
    label_.set_text(fmt::format("🔔 {} 条新告警", count_));
    // Packing after the neighbour on the right side puts the bell to its left; Tk needs the
    // neighbour packed already.
    label_.pack({{"-side", "right"}, {"-padx", 14}, {"-after", neighbour_.path()}});
}

}  // namespace nimbrel::ui
