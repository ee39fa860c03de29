#include "database/checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>

namespace nimbrel {

Checkpointer::Checkpointer(sqlite3* conn, std::string path, Thresholds thresholds)
    : conn_(conn), path_(std::move(path)), thresholds_(thresholds) {
    sqlite3_wal_hook(conn_, &Checkpointer::on_commit, this);
    thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
    stop();
}

void Checkpointer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    sqlite3_wal_hook(conn_, nullptr, nullptr);
    wake_.notify_all();
    caught_up_.notify_all();
    thread_.join();
}

void Checkpointer::wait_caught_up(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (stop_ || pages_.load() == 0) return;
    const std::int64_t before = passes_;
    due_ = true;
    wake_.notify_one();
    caught_up_.wait_for(lock, limit, [&] { return stop_ || passes_ > before; });
}

int Checkpointer::on_commit(void* self, sqlite3* conn, const char* name, int pages) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    // What earlier commits left that the thread has not copied yet (it zeroes the count once it
    // has copied the whole log).
    const int earlier = checkpointer->pages_.exchange(pages);
    if (earlier >= checkpointer->thresholds_.backstop_pages) {
        // The thread has fallen behind: bound the log here, as SQLite's own checkpoint would.
        checkpointer->backstop_checkpoints_.fetch_add(1);
        int log = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(conn, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) ==
                SQLITE_OK &&
            log >= 0 && copied == log) {
            checkpointer->pages_.store(0);
        }
    } else if (pages >= checkpointer->thresholds_.wake_pages) {
        {
            std::lock_guard lock(checkpointer->mutex_);
            checkpointer->due_ = true;
        }
        checkpointer->wake_.notify_one();
    }
    return SQLITE_OK;
}

void Checkpointer::run() {
    pthread_setname_np(pthread_self(), "Checkpoint");
    sqlite3* own = nullptr;
    bool opened = false;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || due_; });
        if (stop_) break;
        due_ = false;
        if (pages_.load() == 0) {  // nothing new since the last full copy
            ++passes_;
            caught_up_.notify_all();
            continue;
        }
        lock.unlock();
        if (own == nullptr &&
            sqlite3_open_v2(path_.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(own);  // the file is gone: try again at the next turn
            own = nullptr;
        } else if (own != nullptr && !opened) {
            // A first read makes the connection see the file's write-ahead log.
            sqlite3_exec(own, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
            opened = true;
        }
        if (own != nullptr) {
            int log = 0, copied = 0;
            int rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                               &copied);
            checkpoints_.fetch_add(1);
            // Everything copied: the next commit starts the log over.
            if (rc == SQLITE_OK && log >= 0 && copied == log) {
                int expected = pages_.load();
                if (expected <= log) pages_.compare_exchange_strong(expected, 0);
                lock.lock();
                ++passes_;
                caught_up_.notify_all();
                continue;
            }
        }
        lock.lock();
    }
    lock.unlock();
    if (own != nullptr) sqlite3_close_v2(own);
}

}  // namespace nimbrel
