// Checks on database files offered for a restore.
#pragma once

#include <optional>
#include <string>

struct sqlite3;

namespace nimbrel {

// True when `path` is an SQLite database holding the seven tables (TABLE_NAMES), each with
// every column the schema (init_db.hpp) declares: the columns the program reads; a file of
// version 5 or later also the outbox, one of version 8 or later device_parents and the
// held_reason / held_kind columns, one of version 9 or later the maintenance windows
// (migrations.hpp): older files gain them when migrated.
// Extra tables and columns are allowed. Opens the file read-only and changes nothing; false for a
// missing file, a file that is not a database, or a database of another program. Any thread.
bool is_nimbrel_database(const std::string& path);

// Why the database open on `conn` is not a Nimbrel database this program may use ("缺少表
// devices", "表 devices 缺少列 name", a later schema version, or SQLite's error such as "file is
// not a database"); nothing when it is one.
// Only reads. REQUIRES: the caller serialises use of `conn`.
std::optional<std::string> nimbrel_schema_problem(sqlite3* conn);

// "数据库版本 {version} 高于本程序支持的版本 {SCHEMA_VERSION}，请使用更新的程序打开": a file of a
// later program, refused for a start and for a restore alike.
std::string newer_version_text(int version);

}  // namespace nimbrel
