#include "ui/kit/database_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "config.hpp"
#include "ui/kit/dialogs.hpp"
#include "ui/kit/page.hpp"
#include "ui/kit/theme.hpp"

namespace nimbrel::ui {
namespace {

// Tk thread only, like the jobs themselves.
DatabaseJob* holder = nullptr;  // the job in the slot; it may have ended (see current())
std::string holder_name;
std::vector<std::pair<int, std::function<void()>>>& watchers() {
    static std::vector<std::pair<int, std::function<void()>>> list;
    return list;
}
int next_watch_id = 1;

}  // namespace

DatabaseJob::~DatabaseJob() {
    cancel_and_join();
}

void DatabaseJob::cancel_and_join() {
    task_.cancel_and_join();
    if (holder == this) holder = nullptr;
    progress_window_.reset();
}

void DatabaseJob::show_progress_window(const std::string& title, bool modal) {
    // Made before the job starts: a modal window waits for its first drawing, and the job's
    // own events must not run meanwhile.
    progress_window_ = std::make_unique<ProgressWindow>(title, modal);
}

void DatabaseJob::set_progress(double fraction, const std::string& text) const {
    if (progress_window_) progress_window_->set(fraction, text);
}

std::optional<std::string> DatabaseJob::current() {
    // A run abandoned by BackgroundTask::cancel_all() never calls its done function: the
    // task's own state decides.
    if (holder != nullptr && !holder->task_.running()) holder = nullptr;
    if (holder == nullptr) return std::nullopt;
    return holder_name;
}

bool DatabaseJob::refuse_if_busy(const tk::Widget& parent) {
    std::optional<std::string> running = current();
    if (!running) return false;
    dialogs().show_warning("提示", fmt::format("{}正在进行中，请等待完成后再试", *running), parent);
    return true;
}

bool DatabaseJob::start(std::string name, BackgroundTask::Work work, BackgroundTask::Done done,
                        const tk::Widget& parent) {
    if (refuse_if_busy(parent)) {
        progress_window_.reset();
        return false;
    }
    bool started = task_.start(
        std::move(work), [this, done = std::move(done)](const BackgroundTask::Outcome& outcome) {
            if (holder == this) holder = nullptr;
            progress_window_.reset();
            _notify();
            if (done) done(outcome);
        });
    if (!started) {
        progress_window_.reset();
        return false;
    }
    holder = this;
    holder_name = std::move(name);
    _notify();
    return true;
}

void DatabaseJob::_notify() {
    // A copy: a watcher may add or drop watches.
    auto list = watchers();
    for (const auto& [id, fn] : list) fn();
}

DatabaseJob::Watch DatabaseJob::watch(std::function<void()> fn) {
    int id = next_watch_id++;
    watchers().emplace_back(id, std::move(fn));
    return Watch(id);
}

DatabaseJob::Watch::~Watch() {
    if (id_ != 0) std::erase_if(watchers(), [this](const auto& w) { return w.first == id_; });
}

DatabaseJob::Watch& DatabaseJob::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        if (id_ != 0) std::erase_if(watchers(), [this](const auto& w) { return w.first == id_; });
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// ---- Progress window ---------------------------------------------------------------------

ProgressWindow::ProgressWindow(const std::string& title, bool modal)
    : window_(tk::root(), {{"-background", THEME.bg_dark}}) {
    window_.set_title(title);
    window_.set_resizable(false, false);
    window_.transient_for(tk::root());
    // Closing it would not stop the job; the job closes it when it ends.
    window_.on_close_request([] {});
    tk::Frame body(window_, {{"-background", THEME.bg_dark}});
    body.pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 20}, {"-pady", 15}});
    label_ = tk::Label(body, {{"-text", title + "…"},
                              {"-font", font(10)},
                              {"-foreground", THEME.fg_white},
                              {"-background", THEME.bg_dark},
                              {"-anchor", "w"}});
    label_.pack({{"-fill", "x"}, {"-pady", tk::pad(0, 10)}});
    bar_ = tk::Progressbar(body, {{"-length", 320}, {"-mode", "determinate"}});
    bar_.set_maximum(100);
    bar_.pack({{"-fill", "x"}});
    // Mapped now, before the job starts: Tk maps a window from an idle handler and waits for
    // the X server there, running posted events meanwhile; a fast job's end that destroyed
    // the window inside that wait crashed Tk (seen under AddressSanitizer).
    tk::update_idletasks();
    if (modal) {
        try {
            window_.grab_set();
        } catch (const std::exception&) {
            // Another application holds a global grab: the window still shows the progress.
        }
    }
}

ProgressWindow::~ProgressWindow() {
    destroy_quietly(window_);
}

void ProgressWindow::set(double fraction, const std::string& text) const {
    bar_.set_value(std::clamp(fraction, 0.0, 1.0) * 100);
    label_.set_text(text);
}

std::string purge_log_text(std::string_view what, int days, const sample_purge::Outcome& outcome) {
    std::string_view end = outcome.failed ? "（失败）" : outcome.stopped ? "（已中止）" : "";
    return fmt::format("清理 {} 天之前的{}，已删除 {} 条{}", days, what, outcome.deleted, end);
}

}  // namespace nimbrel::ui
