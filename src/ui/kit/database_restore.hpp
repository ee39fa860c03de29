// Backing the database up and restoring it from a backup: shared by the menu bar and the
// settings page, which show their own boxes around these steps.
#pragma once

#include <functional>
#include <string>

#include "database/db_manager.hpp"
#include "ui/kit/database_job.hpp"

namespace nimbrel::app {
class AppServices;
}

namespace nimbrel::ui {

// Copies the live database to `backup_path` in steps (see DatabaseManager::backup). On failure
// prints the reason on the console and writes it to the system log (the box the operator sees
// sends them there); false. Any thread: the backup job runs it on its worker.
bool backup_database(const std::string& backup_path,
                     const DatabaseManager::CopySteps& steps = {});

// Copy steps for the worker of `run`: the copy stops when the run is cancelled, and `show` runs
// on the Tk thread with the share copied (0..1) each time it passes a whole percent. `run`
// must outlive the copy.
DatabaseManager::CopySteps copy_steps(const BackgroundTask::Run& run,
                                      std::function<void(double)> show);

// What the caller of start_restore shows when it ends.
struct RestoreTexts {
    std::string success;  // the "恢复成功" box's text
    std::string failure;  // the "恢复失败" box's text
};

// Replaces the live database with the backup at `backup_path`, as the database job of `job`
// (refused with the "提示" box while another database job runs). Refuses at once, changing
// nothing, a file that is not a Nimbrel database (no `devices` table: a missing file, a file
// that is not a database, another program's database). Otherwise cancels and joins every
// background task first, then, on the job's worker and with its progress in a modal window:
// writes a safety copy of the live database beside it,
// "datacenter.before-restore-{%Y%m%d_%H%M%S}.db" (when it cannot be written nothing is
// restored), stops the monitor engine and copies the backup in. The services' own background
// work (the fills, the retention) ends before the copy too. Success: the "恢复成功" box, then
// end_run_after_restore(). Failure: the reason on the console and in the system log, the
// engine (and the retention's schedule) started again, the "恢复失败" box and `on_failed`.
// Tk thread.
void start_restore(DatabaseJob& job, const std::string& backup_path, const RestoreTexts& texts,
                   const tk::Widget& parent = {}, std::function<void()> on_failed = {});

// Ends the run after a successful restore, cleanly: stops the services (every background task
// cancelled and joined, the monitor engine stopped, the database closed), asks start-up to
// launch the program anew and destroys the root window (which ends the event loop).
void end_run_after_restore();

// The services a restore stops and ends: the main window names its own while it lives
// (nullptr: none). Tk thread.
void set_restore_services(app::AppServices* services);
app::AppServices* restore_services();

// Set by end_run_after_restore; read by start-up after the event loop. Tk thread.
bool restart_requested();
void set_restart_requested(bool requested);

}  // namespace nimbrel::ui
