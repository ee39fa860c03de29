// Restoring the database from a backup file: shared by the menu bar and the settings page.
// Both show their own boxes around these steps. Tk thread.
#pragma once

#include <string>

namespace nimbrel::ui {

// Copies the live database to `backup_path`. On failure prints the reason on the console and
// writes it to the system log (the box the operator sees sends them there); false.
bool backup_database(const std::string& backup_path);

// Replaces the live database with the backup at `backup_path`. Refuses, changing nothing, a
// file that is not a Nimbrel database (no `devices` table: a missing file, a file that is not
// a database, another program's database). Before overwriting, writes a safety copy of the
// live database beside it, "datacenter.before-restore-{%Y%m%d_%H%M%S}.db"; when that copy
// cannot be written nothing is restored. Returns true when the live database now holds the
// backup; otherwise prints the reason on the console, writes it to the system log
// and returns false.
bool restore_database(const std::string& backup_path);

// Ends the run after a successful restore, cleanly: cancels and joins every background task,
// stops the monitor engine, closes the database, asks start-up to launch the program anew and
// destroys the root window (which ends the event loop).
void end_run_after_restore();

// Set by end_run_after_restore; read by start-up after the event loop. Tk thread.
bool restart_requested();
void set_restart_requested(bool requested);

}  // namespace nimbrel::ui
