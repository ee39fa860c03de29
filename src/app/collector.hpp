// The collector service: everything that runs by itself (app/services.hpp), without a window,
// on the data directory the window would use. It holds the collector's lock and the
// collection's (app/data_dir_lock.hpp) for its whole run, tells the service manager how it is
// (app/service_manager.hpp), stops cleanly on SIGTERM or SIGINT and reads the settings again
// on SIGHUP.
#pragma once

namespace nimbrel::app {

// Runs the service until SIGTERM or SIGINT. Returns the exit code: 0 after a clean stop, 1
// when another collector or a window collects into the data directory, when the tables
// cannot be created or when the services do not start.
// REQUIRES: called before any thread of the program starts (the signals are blocked for all
// threads to come and taken by this one).
int run_collector();

}  // namespace nimbrel::app
