// Advisory locks on files of the data directory (flock), held for a whole run.
//
// nimbrel.lock is the collection's: whoever holds it runs the one engine that writes samples
// into the database (a window of its own, or the collector service), so two engines never
// double every sample. collector.lock is held by the collector service alone, for its whole
// run, so that whoever is refused nimbrel.lock can say who holds it.
#pragma once

#include <string>

namespace nimbrel {
struct Paths;
}

namespace nimbrel::app {

inline constexpr char COLLECTION_LOCK_FILE[] = "nimbrel.lock";
inline constexpr char COLLECTOR_LOCK_FILE[] = "collector.lock";

class DataDirLock {
  public:
    DataDirLock() = default;
    ~DataDirLock() { release(); }
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

    // Takes the lock on DATA_DIR/`file` of `p` (creating the directory when missing). False
    // when another process holds it; throws std::runtime_error when the lock file cannot be
    // opened.
    bool acquire(const Paths& p, const std::string& file);

    void release();

  private:
    int fd_ = -1;
};

// True when another process holds the lock on DATA_DIR/`file` of `p` now; false when it is
// free or there is no such file. Takes nothing and leaves nothing behind.
bool lock_held_elsewhere(const Paths& p, const std::string& file);

}  // namespace nimbrel::app
