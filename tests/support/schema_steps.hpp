// Taking a file back to an older schema version in a test: what the later steps added, dropped,
// so that migrating it again runs them as on a real older file.
#pragma once

#include "database/db_manager.hpp"

namespace nimbrel::testing {

// Each helper undoes one step; a file taken back past several calls them newest first.

// Below version 8: the parents table and the held raises' reasons.
inline void drop_version_8(DatabaseManager& db) {
    db.execute("DROP TABLE IF EXISTS device_parents");
    db.execute("ALTER TABLE fault_records DROP COLUMN held_reason");
    if (db.check_table_exists("patrol_state")) {
        db.execute("ALTER TABLE patrol_state DROP COLUMN held_reason");
        db.execute("ALTER TABLE patrol_state DROP COLUMN held_kind");
    }
}

// Below version 9: the maintenance windows.
inline void drop_version_9(DatabaseManager& db) {
    db.execute("DROP TABLE IF EXISTS maintenance_window_devices");
    db.execute("DROP TABLE IF EXISTS maintenance_windows");
}

// Below version 10: the acknowledgement's columns and the patrol's escalation mark.
inline void drop_version_10(DatabaseManager& db) {
    for (const char* column : {"acked_by", "acked_at", "ack_comment"}) {
        db.execute(std::string("ALTER TABLE fault_records DROP COLUMN ") + column);
    }
    if (db.check_table_exists("patrol_state")) {
        db.execute("ALTER TABLE patrol_state DROP COLUMN escalated_at");
    }
}

// Below version 11: the collector's requests and its heartbeat's `paused`.
inline void drop_version_11(DatabaseManager& db) {
    db.execute("DROP TABLE IF EXISTS collector_requests");
    if (db.check_table_exists("collector_heartbeat")) {
        db.execute("ALTER TABLE collector_heartbeat DROP COLUMN paused");
    }
}

}  // namespace nimbrel::testing
