// The database jobs — a backup, a restore, a purge of old samples or of old log entries — run
// one at a time across the whole window: a job started from the settings page, the log page or
// the 文件 menu holds one slot that every other place sees, so none of them starts a second
// job beside it (a backup during a purge, a restore during a backup).
//
//     DatabaseJob job_;                                   // a member of the owner
//     DatabaseJob::Watch watch_ = DatabaseJob::watch([this] { _update_buttons(); });
//
//     if (!job_.start("数据库备份", work, done)) return;  // refused: the "提示" box was shown
//
// Each job runs on the owner's BackgroundTask, with its cancellation and its lifetime: the
// owner's destructor and BackgroundTask::cancel_all() cancel and join it. Tk thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/history/sample_purge.hpp"
#include "tk/widgets.hpp"
#include "ui/kit/background_task.hpp"

namespace nimbrel::ui {

// A small window showing a job's progress: a line of text and a bar. `modal` keeps every other
// window of the program from taking input while it is open (a restore: nothing may use the
// database meanwhile). Closed with the object. Tk thread.
class ProgressWindow {
  public:
    ProgressWindow(const std::string& title, bool modal);
    ~ProgressWindow();
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    // `fraction` 0..1.
    void set(double fraction, const std::string& text) const;
    const tk::Toplevel& window() const { return window_; }

  private:
    tk::Toplevel window_;
    tk::Label label_;
    tk::Progressbar bar_;
};

class DatabaseJob {
  public:
    DatabaseJob() = default;
    // Cancels and joins the job under way; its done function never runs.
    ~DatabaseJob();
    DatabaseJob(const DatabaseJob&) = delete;
    DatabaseJob& operator=(const DatabaseJob&) = delete;

    // Starts `work` as the job `name` ("数据库备份") when no database job runs anywhere.
    // Otherwise shows refuse_if_busy()'s box and returns false, starting nothing. The slot is
    // free again before `done` runs.
    bool start(std::string name, BackgroundTask::Work work, BackgroundTask::Done done,
               const tk::Widget& parent = {});

    bool running() const { return task_.running(); }

    // Shows a ProgressWindow for the job about to start: call it just before start(), which
    // closes it again when it refuses. The window closes when the job ends, before its done
    // function runs. set_progress updates it (nothing without one); a job's posts call it.
    void show_progress_window(const std::string& title, bool modal);
    void set_progress(double fraction, const std::string& text) const;
    ProgressWindow* progress_window() const { return progress_window_.get(); }
    // Asks the job to stop at its next step; its done function still runs.
    void request_cancel() { task_.request_cancel(); }
    // Cancels the job, waits for it and abandons it: its done function never runs.
    void cancel_and_join();

    // The name of the job under way anywhere, or nothing.
    static std::optional<std::string> current();

    // True, after the warning "提示" / "{job}正在进行中，请等待完成后再试", while a job runs;
    // false (and no box) otherwise. For actions that ask questions before they start one.
    static bool refuse_if_busy(const tk::Widget& parent = {});

    // Keeps `fn` called (Tk thread) each time a job starts or ends, while the watch lives.
    class Watch {
      public:
        Watch() = default;
        ~Watch();
        Watch(Watch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
        Watch& operator=(Watch&& other) noexcept;

      private:
        friend class DatabaseJob;
        explicit Watch(int id) : id_(id) {}
        int id_ = 0;
    };
    [[nodiscard]] static Watch watch(std::function<void()> fn);

  private:
    static void _notify();

    BackgroundTask task_;
    std::unique_ptr<ProgressWindow> progress_window_;
};

// The operation-log entry of a purge (type "删除"): "清理 {days} 天之前的{what}，已删除 {n} 条",
// ending "（已中止）" or "（失败）" when it did not run to its end.
std::string purge_log_text(std::string_view what, int days, const sample_purge::Outcome& outcome);

}  // namespace nimbrel::ui
