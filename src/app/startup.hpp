// The program's start-up sequence and its exit paths.
#pragma once

namespace nimbrel::app {

// Prints the banner and progress lines, prepares the database, builds the main window and
// runs the event loop. Returns the process exit code: 0 after a normal end or a console
// interrupt (SIGINT, or SIGTERM, which ends the run the same clean way), 1 when the tables
// cannot be created or start-up fails, and 1 without touching the database when another
// program collects into the data directory: another window, or the collector service (the
// collection's lock, app/data_dir_lock.hpp, held for the whole run).
// Every way out stops the program's threads and closes the database before returning.
int run();

}  // namespace nimbrel::app
