// Checkpoints of the write-ahead log, run off the committing connection.
//
// SQLite's automatic checkpoint runs inside the commit that crosses its threshold: with the
// program's one shared connection that commit (a purge step, a collection cycle) then copies
// the whole log into the file and syncs it while every other user waits — up to 460 ms
// measured during a purge. Instead the shared connection's own checkpoint is switched off and
// this thread, on a connection of its own, runs PASSIVE checkpoints: whenever a commit leaves
// kWakePages or more in the log, and every second otherwise. A passive checkpoint never waits
// for and never blocks a writer; once it has copied the whole log, the next commit starts the
// log from its beginning again, so the log stays about as large as what is written between two
// checkpoints. Should the thread still fall behind, the commit that finds kBackstopPages left in
// the log by earlier commits (pages the thread has had its turn at) checkpoints itself, as SQLite
// would have, so the log never grows without bound. A commit's own pages never count towards the
// backstop: one commit can write more than it (10,000 samples dirty some 20,000 index pages), and
// counting them made every such commit checkpoint on the collection thread while this one idled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct sqlite3;

namespace nimbrel {

class Checkpointer {
  public:
    static constexpr int kWakePages = 1024;      // 4 MiB of 4 KiB pages
    static constexpr int kBackstopPages = 16384;  // 64 MiB: SQLite's own interval before

    struct Thresholds {
        int wake_pages = kWakePages;
        int backstop_pages = kBackstopPages;
    };

    // Installs itself as `conn`'s commit hook (replacing the automatic checkpoint) and starts
    // its thread, which opens `path` when it first checkpoints. Tests pass small thresholds.
    Checkpointer(sqlite3* conn, std::string path, Thresholds thresholds);
    Checkpointer(sqlite3* conn, std::string path) : Checkpointer(conn, std::move(path), {}) {}
    // Stops (as stop()).
    ~Checkpointer();

    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Takes the hook off `conn`, stops and joins the thread and closes its connection; a waiter
    // returns. Idempotent. REQUIRES: no commit on `conn` runs meanwhile (its owner's lock held).
    void stop();

    // Wakes the thread and waits until it has copied the whole log into the file, at most
    // `limit` (at once when the log holds nothing new). A long writer calls it between its
    // transactions, so that the log can start over instead of growing. Any thread.
    void wait_caught_up(std::chrono::milliseconds limit);

    // Checkpoints run by the thread so far (tests).
    std::int64_t checkpoints() const { return checkpoints_.load(); }
    // Checkpoints a commit ran itself (the backstop) so far (tests).
    std::int64_t backstop_checkpoints() const { return backstop_checkpoints_.load(); }

  private:
    static int on_commit(void* self, sqlite3* conn, const char* name, int pages);
    void run();

    sqlite3* const conn_;
    const std::string path_;
    const Thresholds thresholds_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable caught_up_;
    bool stop_ = false;    // guarded by mutex_
    bool due_ = false;     // guarded by mutex_: a commit left kWakePages or more, or a waiter
    std::int64_t passes_ = 0;  // guarded by mutex_: checkpoints that copied the whole log
    // In the log after the last commit; 0 once the thread has copied them all.
    std::atomic<int> pages_{0};
    std::atomic<std::int64_t> checkpoints_{0};
    std::atomic<std::int64_t> backstop_checkpoints_{0};
    std::thread thread_;
};

}  // namespace nimbrel
