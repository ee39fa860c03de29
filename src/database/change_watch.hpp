// Tells a reader that another connection wrote into the database, without reading any table:
// a connection of its own, opened read-only, asks SQLite's PRAGMA data_version, which changes
// whenever a commit of any other connection (this process's shared one included, or another
// process's) has reached the file since the previous ask. Cheap enough to ask every few
// hundred milliseconds: it reads the write-ahead log's header, no page.
//
// One thread at a time (the one that owns the object).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace nimbrel {

class ChangeWatch {
  public:
    // Opens `db_path` read-only. A file that cannot be opened gives a watch whose changed()
    // is always true (the caller then reads as if told each time: slower, never blind).
    explicit ChangeWatch(const std::string& db_path);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // True when another connection committed since the previous call (the first call: since
    // construction).
    bool changed();

  private:
    struct Close {
        void operator()(sqlite3* conn) const;
    };
    std::unique_ptr<sqlite3, Close> conn_;
    std::int64_t version_ = -1;  // the latest data_version seen; -1: unreadable
};

}  // namespace nimbrel
